/*
 * Lays out the RTCP compound packet byte by byte and supplies the times it carries. A clock object
 * learns the camera-to-wall offset from samples and turns a frame time into Unix microseconds,
 * which unixMicrosToNtp splits into the two NTP words of a report. Nothing here locks, so a
 * CameraWallClock shared between threads needs outside locking.
 */
#include "rtp/rtcp_report.h"

#include <cstring>

#include "common/big_endian.h"

namespace {

constexpr uint8_t kRtcpSr = 200;
constexpr uint8_t kRtcpSdes = 202;
constexpr uint8_t kSdesCname = 1;
constexpr uint64_t kNtpUnixOffset = 2208988800u;  // seconds from 1900 to 1970
constexpr int64_t kWindowUs = 10000000;
constexpr int64_t kRaiseThresholdUs = 5000;

}  // namespace

int buildSenderReport(uint8_t* out, size_t cap, const SenderReportFields& f) {
    const size_t nameLen = f.cname != nullptr ? strlen(f.cname) : 0;
    if (nameLen == 0 || nameLen > 255) return -1;
    // SDES: header, SSRC, CNAME item, at least one end-of-list byte, padding.
    const size_t chunk = (4 + 2 + nameLen + 1 + 3) / 4 * 4;
    // A 15-byte CNAME gives chunk = 25 / 4 * 4 = 24 and total = 28 + 4 + 24 = 56.
    const size_t total = kRtcpSenderReportLen + 4 + chunk;
    if (total > cap) return -1;
    // The zeroes also serve as the SDES end-of-list byte and padding, which no later line writes.
    memset(out, 0, total);
    out[0] = 0x80;  // version 2, no padding, no report blocks
    out[1] = kRtcpSr;
    putBigEndian16(out + 2, kRtcpSenderReportLen / 4 - 1);
    putBigEndian32(out + 4, f.ssrc);
    putBigEndian32(out + 8, f.ntpSeconds);
    putBigEndian32(out + 12, f.ntpFraction);
    putBigEndian32(out + 16, f.rtpTimestamp);
    putBigEndian32(out + 20, f.packetCount);
    putBigEndian32(out + 24, f.octetCount);
    uint8_t* s = out + kRtcpSenderReportLen;
    s[0] = 0x81;  // version 2, one chunk
    s[1] = kRtcpSdes;
    putBigEndian16(s + 2, uint32_t((4 + chunk) / 4 - 1));
    putBigEndian32(s + 4, f.ssrc);
    s[8] = kSdesCname;
    s[9] = uint8_t(nameLen);
    memcpy(s + 10, f.cname, nameLen);
    return int(total);
}

// The remainder is below 2^20, so the shift fits 64 bits; half a second, 500000, yields 2^31.
void unixMicrosToNtp(uint64_t us, uint32_t* seconds, uint32_t* fraction) {
    *seconds = uint32_t(us / 1000000 + kNtpUnixOffset);
    *fraction = uint32_t(((us % 1000000) << 32) / 1000000);
}

void CameraWallClock::sample(uint32_t frameMs, uint64_t readWallUs) {
    const int64_t d = int64_t(readWallUs) - int64_t(frameMs) * 1000;
    if (!mapped_) {
        mapped_ = true;
        offsetUs_ = d;
        windowMinUs_ = d;
        windowStartUs_ = readWallUs;
        return;
    }
    if (d < offsetUs_) offsetUs_ = d;
    if (d < windowMinUs_) windowMinUs_ = d;
    const int64_t span = int64_t(readWallUs - windowStartUs_);
    // A negative span means the wall clock stepped back; the window restarts from the new time.
    if (span >= kWindowUs || span < 0) {
        // With an offset of 1000, a window minimum of 7000 raises it and 5500 does not.
        if (windowMinUs_ > offsetUs_ + kRaiseThresholdUs) offsetUs_ = windowMinUs_;
        windowMinUs_ = d;
        windowStartUs_ = readWallUs;
    }
}

uint64_t CameraWallClock::wallMicrosOf(uint32_t frameMs) const {
    if (!mapped_) return 0;
    return uint64_t(int64_t(frameMs) * 1000 + offsetUs_);
}
