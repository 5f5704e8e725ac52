// The payload of an RTP packet a client sends (RFC 3550 5.1): the fixed
// header, its CSRC list, a header extension and padding taken off. Pure: no
// state, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

// Why a packet yields no payload.
enum class RtpFault : uint8_t {
    kNone,
    kShort,      // fewer than the 12 bytes of the fixed header
    kVersion,    // version is not 2
    kCsrc,       // the CSRC list runs past the packet
    kExtension,  // the extension's 4-byte head or its words run past the packet
    kPadding,    // padding flag with a count of 0 or more than the bytes after the headers
};

struct RtpPayload {
    RtpFault fault;
    uint8_t payloadType;   // 7 bits
    uint16_t sequence;
    const uint8_t* data;   // into the packet; null on a fault
    size_t len;            // bytes; may be 0 for a packet that carries none
};

// Reads the RTP packet at packet[0, len) (any len, packet may be null when
// len is 0) and never reads outside it. Returns the payload span (fault
// kNone), or the fault with data null and len 0.
RtpPayload rtpPayload(const uint8_t* packet, size_t len);
