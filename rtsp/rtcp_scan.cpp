/*
 * Both functions walk a buffer by the lengths it carries, checking each against the bytes left
 * before stepping. scanInterleavedRtcp tests the first header word of each '$' frame's payload,
 * then has rtcpAsksForKeyFrame walk the packets inside. Neither keeps state between calls.
 */
#include "rtsp/rtcp_scan.h"

namespace {

constexpr uint8_t kRtcpPsfb = 206;
constexpr uint8_t kFmtPli = 1;
constexpr uint8_t kFmtFir = 4;

// The mask drops the count bits and the lowest type bit: 0x81C90007 becomes 0x80C80000, so types
// 200 and 201 both pass.
bool isReport(uint32_t header) { return (header & 0xE0FE0000u) == 0x80C80000u; }
bool isFeedback(uint32_t header) { return (header & 0xE0FF0000u) == 0x80CE0000u; }

}  // namespace

bool rtcpAsksForKeyFrame(const uint8_t* p, size_t len) {
    size_t at = 0;
    while (len - at >= 4 && (p[at] & 0xC0) == 0x80) {
        const size_t words = size_t(p[at + 2]) << 8 | p[at + 3];  // length of the packet in 32-bit words, minus one
        const size_t size = (words + 1) * 4;
        if (size > len - at) break;
        const uint8_t fmt = p[at] & 0x1F;
        // A PLI takes 12 bytes, so words is 2; one FIR entry adds 8 bytes, making it 4.
        if (p[at + 1] == kRtcpPsfb && ((fmt == kFmtPli && words >= 2) || (fmt == kFmtFir && words >= 4))) return true;
        at += size;
    }
    return false;
}

RtcpScan scanInterleavedRtcp(const uint8_t* buf, size_t len) {
    RtcpScan r{0, 0, RtcpStop::End, 0, 0};
    size_t at = 0;
    while (len - at > 3 && buf[at] == '$') {
        uint8_t channel = buf[at + 1];
        uint16_t payload = uint16_t(buf[at + 2] << 8 | buf[at + 3]);
        if (channel > kRtcpMaxChannelId) {
            r.stop = RtcpStop::BadChannel;
            r.value = channel;
            break;
        }
        if (payload > kRtcpMaxPayload) {
            r.stop = RtcpStop::TooLong;
            r.value = payload;
            break;
        }
        // Comes after the channel and length limits, so a frame breaking those is reported before
        // its payload arrives.
        if (size_t(payload) + 4 > len - at) {
            r.stop = RtcpStop::Incomplete;
            break;
        }
        uint32_t header = 0;
        for (int i = 0; i < 4; i++) header = header << 8 | (i < payload ? buf[at + 4 + i] : 0);
        if (payload < 4 || !(isReport(header) || isFeedback(header))) {
            r.stop = RtcpStop::BadHeader;
            r.value = header;
            break;
        }
        if (rtcpAsksForKeyFrame(buf + at + 4, payload)) r.keyFrameChannels |= 1u << channel;
        at += size_t(payload) + 4;
        r.frames++;
    }
    // A frame that stopped the scan is left out and starts at this offset.
    r.consumed = at;
    return r;
}
