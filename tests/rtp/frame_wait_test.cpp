// When a stream thread looks at the ring next, given what it learnt of the
// camera's frame interval.
#include <gtest/gtest.h>

#include "rtp/frame_wait.h"

namespace {

TEST(FrameWait, NextLookAroundTheDueTime) {
    struct Case {
        const char* what;
        int64_t now, interval, deviation, step;
        int64_t expected;  // relative to the last frame, which was seen at 100000 us
    };
    const int64_t last = 100000;
    const Case cases[] = {
        {"no interval learnt yet: every 5 ms", 5000, 0, 0, 1000, 10000},
        {"no frame for over a second: every 20 ms", 1000001, 40000, 0, 1000, 1020001},
        {"steady 40 ms camera: sleep until half a step before it is due", 1000, 40000, 0, 1000, 39500},
        {"jittery camera: earlier by twice the deviation", 1000, 40000, 3000, 1000, 33500},
        {"margin at most a quarter of the interval", 1000, 40000, 50000, 1000, 30000},
        {"inside the window: every step", 39500, 40000, 0, 1000, 40500},
        {"overdue but within the window's tail", 45000, 40000, 0, 1000, 46000},
        {"well overdue: every 5 ms", 47000, 40000, 0, 1000, 52000},
        {"audio's coarser step", 1000, 128000, 0, 4000, 126000},
        {"audio inside its window", 126000, 128000, 0, 4000, 130000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(frameWaitNextLook(last + c.now, last, c.interval, c.deviation, c.step) - last, c.expected);
    }
}

}  // namespace
