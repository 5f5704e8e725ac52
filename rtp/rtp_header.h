// The 16 bytes in front of every RTP payload: the interleave prefix ('$',
// channel id, 16-bit length) and the 12-byte RTP header. Over TCP the whole
// area goes out, over UDP the RTP packet from offset 4.
#pragma once

#include <cstdint>

constexpr int kInterleavePrefixLen = 4;  // bytes
constexpr int kRtpHeaderLen = 12;        // bytes

// Writes the 16 bytes at `area`, all multi-byte fields big-endian: '$',
// `interleavedChannel`, payloadLen + 12 (modulo 65536), 0x80, marker bit OR
// payload type, `seq`, `timestamp` (RTP clock ticks), `ssrc`.
void writePacketHeader(uint8_t* area, uint8_t interleavedChannel, int payloadLen, uint8_t payloadType, bool marker,
                       uint16_t seq, uint32_t timestamp, uint32_t ssrc);
