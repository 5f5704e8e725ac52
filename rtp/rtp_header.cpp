#include "rtp/rtp_header.h"

namespace {

void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

void writePacketHeader(uint8_t* area, uint8_t interleavedChannel, int payloadLen, uint8_t payloadType, bool marker,
                       uint16_t seq, uint32_t timestamp, uint32_t ssrc) {
    area[0] = '$';
    area[1] = interleavedChannel;
    put16(area + 2, uint32_t(payloadLen + kRtpHeaderLen) & 0xFFFF);
    area[4] = 0x80;
    area[5] = uint8_t((payloadType & 0x7F) | (marker ? 0x80 : 0));
    put16(area + 6, seq);
    put32(area + 8, timestamp);
    put32(area + 12, ssrc);
}
