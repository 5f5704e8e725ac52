// Sender report building and the camera-to-wall clock mapping.
#include <gtest/gtest.h>

#include <cstring>

#include "rtp/rtcp_report.h"

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

TEST(SenderReport, CompoundOfSrAndSdesCname) {
    SenderReportFields f{0x11223344, 0xE0000001, 0x80000000, 90000, 7, 9000, "rtspd@10.0.0.2"};
    uint8_t out[kRtcpCompoundMax];
    const int n = buildSenderReport(out, sizeof out, f);
    // SR: 28 bytes; SDES: 4 + SSRC 4 + type, length, 14 bytes, end, padding to 24.
    ASSERT_EQ(n, 28 + 4 + 24);
    const uint8_t sr[28] = {0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44, 0xE0, 0, 0, 1, 0x80, 0, 0, 0,
                            0, 1, 0x5F, 0x90, 0, 0, 0, 7, 0, 0, 0x23, 0x28};
    EXPECT_EQ(memcmp(out, sr, 28), 0);
    const uint8_t* s = out + 28;
    EXPECT_EQ(s[0], 0x81);
    EXPECT_EQ(s[1], 202);
    EXPECT_EQ(s[2] << 8 | s[3], (4 + 24) / 4 - 1);
    EXPECT_EQ(be32(s + 4), 0x11223344u);
    EXPECT_EQ(s[8], 1);
    EXPECT_EQ(s[9], 14);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + 10), 14), "rtspd@10.0.0.2");
    for (int k = 24; k < 28; k++) EXPECT_EQ(s[k], 0) << k;  // end of list and padding

    // A CNAME whose item ends on a word boundary still gets a whole word of
    // end-of-list bytes; names that cannot be sent are refused.
    f.cname = "ab";  // 4 + 2 + 2 = 8 bytes of chunk, so 12 with the end
    EXPECT_EQ(buildSenderReport(out, sizeof out, f), 28 + 4 + 12);
    f.cname = "";
    EXPECT_EQ(buildSenderReport(out, sizeof out, f), -1);
    std::string longName(256, 'x');
    f.cname = longName.c_str();
    EXPECT_EQ(buildSenderReport(out, sizeof out, f), -1);
    f.cname = "rtspd";
    EXPECT_EQ(buildSenderReport(out, 40, f), -1);  // too small a buffer
}

TEST(SenderReport, WallClockToNtp) {
    uint32_t s, f;
    unixMicrosToNtp(0, &s, &f);
    EXPECT_EQ(s, 2208988800u);
    EXPECT_EQ(f, 0u);
    unixMicrosToNtp(1700000000500000ull, &s, &f);
    EXPECT_EQ(s, 1700000000u + 2208988800u);
    EXPECT_EQ(f, 0x80000000u);
}

TEST(CameraWallClock, SmallestReadDelayWinsAndDriftMovesItUp) {
    CameraWallClock c;
    EXPECT_FALSE(c.mapped());
    const uint64_t wall0 = 1700000000000000ull;
    // Frames read 12, 3 and 7 ms after their camera time (offset: wall0).
    c.sample(1000, wall0 + 1000 * 1000 + 12000);
    c.sample(1040, wall0 + 1040 * 1000 + 3000);
    c.sample(1080, wall0 + 1080 * 1000 + 7000);
    ASSERT_TRUE(c.mapped());
    EXPECT_EQ(c.wallMicrosOf(2000), wall0 + 2000 * 1000 + 3000);
    // The camera's clock falls 20 ms behind: after a whole window of larger
    // delays the mapping follows; a window within 5 ms leaves it alone.
    for (uint32_t ms = 1120; ms < 1120 + 9000; ms += 40) c.sample(ms, wall0 + ms * 1000ull + 24000);
    EXPECT_EQ(c.wallMicrosOf(20000), wall0 + 20000 * 1000ull + 3000);  // the window still holds the 3 ms
    for (uint32_t ms = 10120; ms < 10120 + 12000; ms += 40) c.sample(ms, wall0 + ms * 1000ull + 24000);
    EXPECT_EQ(c.wallMicrosOf(30000), wall0 + 30000 * 1000ull + 24000);
    for (uint32_t ms = 22120; ms < 22120 + 22000; ms += 40) c.sample(ms, wall0 + ms * 1000ull + 27000);
    EXPECT_EQ(c.wallMicrosOf(50000), wall0 + 50000 * 1000ull + 24000);
}

}  // namespace
