// Wrong passwords slow their own address down, one answer after another,
// and nobody else's.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "rtsp/auth_throttle.h"

namespace {

const uint32_t kGuesser = inet_addr("192.0.2.66");
const uint32_t kOwner = inet_addr("192.0.2.1");

class AuthThrottle : public ::testing::Test {
protected:
    void SetUp() override { resetAuthThrottle(); }
    void TearDown() override { resetAuthThrottle(); }
    int64_t fail(uint32_t addr, int64_t now, bool* starts = nullptr) {
        bool s = false;
        int64_t at = authFailureAnswerAt(addr, now, &s);
        if (starts != nullptr) *starts = s;
        return at;
    }
};

TEST_F(AuthThrottle, WaitsDoubleOneAnswerAfterAnotherUpToTheLongest) {
    const int64_t t = 1000000;
    bool starts = false;
    for (int k = 0; k < kFreeFailures; k++) {
        EXPECT_EQ(fail(kGuesser, t, &starts), t) << k;
        EXPECT_FALSE(starts);
    }
    // Eight connections at once gain nothing: their answers queue.
    const int64_t expected[] = {1000, 3000, 7000, 15000, 31000, 61000, 91000, 121000};
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(fail(kGuesser, t, &starts), t + expected[k]) << k;
        EXPECT_EQ(starts, k == 0);
    }
    // Others are never slowed.
    EXPECT_EQ(fail(kOwner, t), t);
    // Later, alone, each wait is the longest.
    EXPECT_EQ(fail(kGuesser, t + 200000), t + 200000 + kLongestWaitMs);
}

TEST_F(AuthThrottle, ASuccessOrAQuarterHourOfQuietForgets) {
    struct Case {
        const char* what;
        bool succeed;
        int64_t later;
    } cases[] = {
        {"a success", true, 0},
        {"fifteen minutes of quiet", false, kQuietResetMs},
        {"not quite fifteen minutes", false, kQuietResetMs - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetAuthThrottle();
        const int64_t t = 5000;
        for (int k = 0; k <= kFreeFailures; k++) fail(kGuesser, t);
        if (c.succeed) authSuccess(kGuesser);
        const int64_t now = t + c.later;
        const bool forgotten = c.succeed || c.later >= kQuietResetMs;
        EXPECT_EQ(fail(kGuesser, now) == now, forgotten);
    }
}

TEST_F(AuthThrottle, TheTableIsBoundedAndTheLeastRecentGoes) {
    for (int k = 0; k <= kFreeFailures; k++) fail(kGuesser, 10);
    // As many other addresses as the table holds, each failing later.
    for (int a = 0; a < kThrottledAddresses; a++) fail(htonl(0x0A000001 + uint32_t(a)), 20 + a);
    // The guesser's record was the oldest: it starts afresh.
    EXPECT_EQ(fail(kGuesser, 100), 100);
}

}  // namespace
