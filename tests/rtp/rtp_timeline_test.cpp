/*
 * Feeds camera millisecond stamps, paired with the times they were read, through CameraClockSteps
 * and checks that large clock jumps are replaced by one frame interval. State carries from one
 * take() to the next, so reads go in order and stepped() is asked after each. The last test checks
 * resumedRtpTime, which moves an RTP time on by elapsed milliseconds at a clock rate.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rtp/rtp_timeline.h"

namespace {

struct Read {
    uint32_t frameMs;   // the camera's stamp
    int64_t readMs;     // when it was read
    uint32_t expected;  // its continuous time
    // True only for the read that meets the jump; later reads stay shifted but report false.
    bool step;
};

}  // namespace

TEST(CameraClockSteps, StepsAreTakenOutOneFrameIntervalOn) {
    const uint32_t k8h = 29880000;  // 8.3 hours, ms
    struct Case {
        const char* name;
        std::vector<Read> reads;
    } cases[] = {
        {"steady", {{1000, 0, 1000, false}, {1040, 40, 1040, false}, {1080, 80, 1080, false}}},
        {"8.3 hours on, then steady",
         {{1000, 0, 1000, false}, {1040, 40, 1040, false}, {1080 + k8h, 80, 1080, true}, {1120 + k8h, 120, 1120, false}}},
        {"10 minutes back",
         {{700000, 0, 700000, false}, {700040, 40, 700040, false}, {100080, 80, 700080, true},
          {100120, 120, 700120, false}}},
        {"two steps add up",
         {{1000, 0, 1000, false}, {1040, 40, 1040, false}, {5000000, 80, 1080, true}, {5000040, 120, 1120, false},
          {40, 160, 1160, true}, {80, 200, 1200, false}}},
        {"the interval learnt from the stamps, not from the pictures' units",
         {{1000, 0, 1000, false}, {1000, 1, 1000, false}, {1033, 33, 1033, false}, {1033, 34, 1033, false},
          {9000000, 66, 1066, true}}},
        {"a camera that paused 10 s keeps its gap",
         {{1000, 0, 1000, false}, {1040, 40, 1040, false}, {11040, 10040, 11040, false}}},
        {"frames read 5 s late are no step", {{1000, 0, 1000, false}, {1040, 5000, 1040, false}}},
        {"a step of a few seconds stays", {{1000, 0, 1000, false}, {3900, 40, 3900, false}}},
        {"the camera's ms wrap", {{4294967290u, 0, 4294967290u, false}, {34, 40, 34, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per case, since the shift and learnt interval outlive a read.
        CameraClockSteps steps;
        for (size_t k = 0; k < c.reads.size(); k++) {
            SCOPED_TRACE(k);
            EXPECT_EQ(steps.take(c.reads[k].frameMs, c.reads[k].readMs), c.reads[k].expected);
            EXPECT_EQ(steps.stepped(), c.reads[k].step);
        }
    }
}

TEST(CameraClockSteps, AReaderStartingAgainMeetsNoStepAndKeepsTheShift) {
    CameraClockSteps steps;
    steps.take(1000, 0);
    EXPECT_EQ(steps.take(9000000, 40), 1040u);
    // The raw stamp difference, 8999000, without subtracting the 40 ms allowed for the frame.
    EXPECT_EQ(steps.lastStepMs(), 9000000 - 1000);
    // Unsigned, so a backward shift is a huge value and adding it wraps modulo 2^32.
    const uint32_t shift = steps.shiftMs();
    steps.restart();
    // Nobody watched for an hour: the stamps moved on with the time.
    EXPECT_EQ(steps.take(12600000, 3600040), 12600000 + shift);
    EXPECT_FALSE(steps.stepped());
}

TEST(RtpTimeline, AResumedTrackGoesOnByTheTimeSince) {
    // 2000 ms at 90000 Hz is 180000 ticks.
    EXPECT_EQ(resumedRtpTime(1000, 2000, 90000), 1000u + 180000u);
    EXPECT_EQ(resumedRtpTime(4294967000u, 1000, 8000), uint32_t(4294967000u + 8000u));  // wraps
    EXPECT_EQ(resumedRtpTime(5, 0, 44100), 5u);
}
