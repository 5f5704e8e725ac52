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
    BadHeader,    // not version 2 SR/RR without padding; value = the header word
};

struct RtcpScan {
    size_t consumed;  // bytes of complete, valid frames at the head
    int frames;       // number of those frames
    RtcpStop stop;    // why the scan stopped
    uint32_t value;   // see RtcpStop
};

// Walks buf[0, len) from its start over complete RTCP frames whose first
// packet passes the RFC 3550 header test (header & 0xE0FE0000 ==
// 0x80C80000). Reads nothing outside the buffer; a payload shorter than the
// 4-byte header word is a bad header (the word is read from the payload
// bytes alone, zero-padded).
RtcpScan scanInterleavedRtcp(const uint8_t* buf, size_t len);
