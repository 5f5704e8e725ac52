/*
 * Fills the interleave prefix and RTP header in place; the caller provides 16 writable bytes.
 */
#include "rtp/rtp_header.h"

#include "common/big_endian.h"

void writePacketHeader(uint8_t* area, uint8_t interleavedChannel, int payloadLen, uint8_t payloadType, bool marker,
                       uint16_t seq, uint32_t timestamp, uint32_t ssrc) {
    area[0] = '$';
    area[1] = interleavedChannel;
    // Counts the RTP header but not the prefix: a 1000-byte payload gives 1012.
    putBigEndian16(area + 2, uint32_t(payloadLen + kRtpHeaderLen) & 0xFFFF);
    area[4] = 0x80;
    area[5] = uint8_t((payloadType & 0x7F) | (marker ? 0x80 : 0));
    putBigEndian16(area + 6, seq);
    putBigEndian32(area + 8, timestamp);
    putBigEndian32(area + 12, ssrc);
}
