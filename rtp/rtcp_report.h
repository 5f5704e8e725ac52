// RTCP sender reports (RFC 3550): the compound packet a sender sends for a
// track, a sender report without report blocks followed by an SDES packet
// with the CNAME. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kRtcpSenderReportLen = 28;  // bytes, SR without report blocks
constexpr size_t kRtcpCompoundMax = 300;     // bytes, SR + SDES with a CNAME of up to 255 bytes

struct SenderReportFields {
    uint32_t ssrc;
    uint32_t ntpSeconds;   // NTP time of rtpTimestamp: seconds since 1900
    uint32_t ntpFraction;  // ... and the fraction of a second, in 2^-32 s
    uint32_t rtpTimestamp;  // RTP clock ticks of the same instant
    uint32_t packetCount;   // RTP packets sent on the track
    uint32_t octetCount;    // RTP payload bytes sent on the track
    const char* cname;      // canonical name, 1 to 255 bytes
};

// Writes the compound packet (SR, then SDES with one chunk: SSRC, CNAME, end
// of list, padding to 32 bits) into out[0, cap). Returns its length, a
// multiple of 4, or -1 when it does not fit or the CNAME is empty or longer
// than 255 bytes. Every field is big-endian.
int buildSenderReport(uint8_t* out, size_t cap, const SenderReportFields& f);

// Microseconds since 1970 (the wall clock) as an NTP timestamp.
void unixMicrosToNtp(uint64_t us, uint32_t* seconds, uint32_t* fraction);

// One channel's mapping from the camera's frame time (ms) to the wall clock
// (microseconds since 1970), learnt from when frames are read: a frame is
// read a little after it was published, never before, so the smallest
// (read time - frame time) seen is the best offset. A window of 10 s whose
// smallest difference lies more than 5 ms above the offset (clock drift, a
// clock step) moves the offset up to it; a smaller difference moves it down
// at once.
class CameraWallClock {
public:
    void sample(uint32_t frameMs, uint64_t readWallUs);
    bool mapped() const { return mapped_; }
    // Wall-clock microseconds of camera time `frameMs`; 0 while unmapped.
    uint64_t wallMicrosOf(uint32_t frameMs) const;

private:
    bool mapped_ = false;
    int64_t offsetUs_ = 0;     // wall us - frame ms * 1000
    int64_t windowMinUs_ = 0;  // smallest difference of the current window
    uint64_t windowStartUs_ = 0;
};
