// AAC payloads in the MPEG-4 generic format, AAC-hbr mode: a 16-bit
// AU-headers-length, one AU header (13-bit AU-size, 3-bit AU-index 0), then
// the raw AAC frame. An ADTS frame read at kAacReadOffset of the packet
// buffer loses its 7-byte header in place: the AU header section goes over
// its last four bytes, so the payload starts at kAacPayloadOffset and the
// packet header fits in front of it.
#pragma once

#include <cstdint>

constexpr int kAacPacketBufferSize = 1024;  // bytes
constexpr int kAacReadOffset = 13;          // where the ADTS frame is read to
constexpr int kAacReadCapacity = 676;       // bytes the reader may write
constexpr int kAacPayloadOffset = 16;       // AU header section
constexpr int kAacMaxPayload = 671;         // bytes
constexpr int kAdtsHeaderLen = 7;           // bytes, no CRC
constexpr int kRtpPtAac = 97;               // audAlgorithm of AAC

// Milliseconds to the 8 kHz RTP clock, modulo 2^32.
inline uint32_t audioRtpTimestamp(uint32_t ms) { return ms * 8u; }

// RTP payload length for a ring frame of `frameSize` bytes: frameSize - 7 + 4
// for AAC (the ADTS header goes, the AU header section comes), frameSize - 4
// for any other codec. Negative when the frame is shorter than that.
inline int aacPayloadLength(uint32_t frameSize, int audAlgorithm) {
    return audAlgorithm == kRtpPtAac ? int(frameSize) - kAdtsHeaderLen + 4 : int(frameSize) - 4;
}

// Writes the 4-byte AU header section at `p` for a raw AAC frame of
// `rawSize` bytes (0 to 8191): 00 10, then AU-size << 3 big-endian.
inline void aacWriteAuHeaderSection(uint8_t* p, int rawSize) {
    p[0] = 0x00;
    p[1] = 0x10;
    p[2] = uint8_t((rawSize >> 5) & 0xFF);
    p[3] = uint8_t((rawSize << 3) & 0xFF);
}
