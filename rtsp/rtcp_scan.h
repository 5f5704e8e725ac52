// Interleaved RTCP frames ('$', channel id, 16-bit length in network order,
// payload) as a client sends them on its RTSP connection.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t kRtcpMaxChannelId = 5;
constexpr uint16_t kRtcpMaxPayload = 1314;  // bytes

enum class RtcpStop {
    End,          // 3 bytes or fewer left, or the next byte is not '$'
    BadChannel,   // channel id above kRtcpMaxChannelId; value = the id
    TooLong,      // payload above kRtcpMaxPayload; value = the length
    Incomplete,   // the frame's payload has not fully arrived
    BadHeader,    // not version 2 SR, RR or PSFB without padding; value = the header word
};

struct RtcpScan {
    size_t consumed;  // bytes of complete, valid frames at the head
    int frames;       // number of those frames
    RtcpStop stop;    // why the scan stopped
    uint32_t value;   // see RtcpStop
    uint32_t keyFrameChannels;  // bit c: a frame of those on channel c asks for a key frame
};

// Walks buf[0, len) from its start over complete RTCP frames whose first
// packet passes the RFC 3550 header test (header & 0xE0FE0000 ==
// 0x80C80000: an SR or RR) or is a payload-specific feedback message alone
// (RFC 5506 reduced size: header & 0xE0FF0000 == 0x80CE0000). Reads nothing
// outside the buffer; a payload shorter than the 4-byte header word is a bad
// header (the word is read from the payload bytes alone, zero-padded).
RtcpScan scanInterleavedRtcp(const uint8_t* buf, size_t len);

// Whether the RTCP packet p[0, len) (compound or alone) holds a key-frame
// request: a Picture Loss Indication (RFC 4585 6.3.1: PT 206, FMT 1, with
// both SSRCs) or a Full Intra Request (RFC 5104 4.3.1: PT 206, FMT 4, with
// one FCI entry at least). The packets are walked by their length words as
// far as they are version 2 and lie within len; reads nothing outside.
bool rtcpAsksForKeyFrame(const uint8_t* p, size_t len);
