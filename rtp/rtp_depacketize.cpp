/*
 * Moves one cursor past the variable-length header parts, then trims padding from the end; what
 * lies between is the payload. Each length is checked against the packet before the bytes it
 * covers are passed over, and the first failure returns at once.
 */
#include "rtp/rtp_depacketize.h"

namespace {

constexpr size_t kFixedHeader = 12;  // bytes
constexpr size_t kExtensionHead = 4;  // bytes: profile word and length in 32-bit words

RtpPayload fault(RtpFault f) { return RtpPayload{f, 0, 0, nullptr, 0}; }

}  // namespace

RtpPayload rtpPayload(const uint8_t* packet, size_t len) {
    if (packet == nullptr || len < kFixedHeader) return fault(RtpFault::kShort);
    if ((packet[0] >> 6) != 2) return fault(RtpFault::kVersion);
    const bool padding = (packet[0] & 0x20) != 0;
    const bool extension = (packet[0] & 0x10) != 0;
    const size_t csrcCount = packet[0] & 0x0F;
    size_t at = kFixedHeader + 4 * csrcCount;
    // Keeps at <= len, so the unsigned len - at below cannot wrap. A first byte of 0x82 means two
    // CSRCs: at = 20.
    if (at > len) return fault(RtpFault::kCsrc);
    if (extension) {
        if (len - at < kExtensionHead) return fault(RtpFault::kExtension);
        const size_t words = size_t(packet[at + 2]) << 8 | packet[at + 3];
        at += kExtensionHead;
        if (len - at < 4 * words) return fault(RtpFault::kExtension);
        at += 4 * words;
    }
    size_t end = len;
    if (padding) {
        // The count is the packet's last byte and counts itself.
        const size_t pad = packet[len - 1];
        // A pad equal to end - at is accepted and leaves an empty payload.
        if (pad == 0 || pad > end - at) return fault(RtpFault::kPadding);
        end -= pad;
    }
    RtpPayload p;
    p.fault = RtpFault::kNone;
    p.payloadType = packet[1] & 0x7F;
    p.sequence = uint16_t(packet[2] << 8 | packet[3]);
    p.data = packet + at;
    p.len = end - at;
    return p;
}
