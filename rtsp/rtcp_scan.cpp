/*
 * Steps over whole interleaved frames and reports where and why it stopped, leaving the frame that
 * stopped it unconsumed.
 */
#include "rtsp/rtcp_scan.h"

RtcpScan scanInterleavedRtcp(const uint8_t* buf, size_t len) {
    RtcpScan r{0, 0, RtcpStop::End, 0};
    size_t at = 0;
    // `at` grows only by frames that fit, so len - at cannot wrap.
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
        if (size_t(payload) + 4 > len - at) {
            r.stop = RtcpStop::Incomplete;
            break;
        }
        uint32_t header = 0;
        for (int i = 0; i < 4; i++) header = header << 8 | (i < payload ? buf[at + 4 + i] : 0);
        // The mask ignores the report count and the lowest type bit: 0x81C90007 gives 0x80C80000,
        // so types 200 and 201 both pass.
        if (payload < 4 || (header & 0xE0FE0000u) != 0x80C80000u) {
            r.stop = RtcpStop::BadHeader;
            r.value = header;
            break;
        }
        at += size_t(payload) + 4;
        r.frames++;
    }
    r.consumed = at;
    return r;
}
