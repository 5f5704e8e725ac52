// The per-channel limit on key-frame requests.
#include <gtest/gtest.h>

#include "rtp/key_frame_requests.h"

namespace {

TEST(KeyFrameRequests, OnePerGapAndNoneWhileOneIsUnanswered) {
    struct Case {
        bool everSent;
        uint32_t now, last;
        bool answered;
        KeyRequestAction expected;
    };
    const Case cases[] = {
        {false, 5, 0, false, KeyRequestAction::kSend},           // the channel's first request
        {true, 1100, 1000, false, KeyRequestAction::kWaitPending},  // out and unanswered
        {true, 1999, 1000, false, KeyRequestAction::kWaitPending},
        {true, 2000, 1000, false, KeyRequestAction::kSend},       // unanswered for a second: ask again
        {true, 1100, 1000, true, KeyRequestAction::kDefer},       // answered, but too soon
        {true, 1249, 1000, true, KeyRequestAction::kDefer},
        {true, 1250, 1000, true, KeyRequestAction::kSend},
        // Across the wrap of the ms clock: 356 ms, and 164 ms.
        {true, 100, 0xFFFFFF00u, true, KeyRequestAction::kSend},
        {true, 100, 0xFFFFFFC0u, true, KeyRequestAction::kDefer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.now << " " << c.last << " " << c.answered);
        EXPECT_EQ(decideKeyFrameRequest(c.everSent, c.now, c.last, c.answered), c.expected);
    }
}

}  // namespace
