// The per-channel limit on key-frame requests.
#include <gtest/gtest.h>

#include <unistd.h>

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

// A reader that restarts at the live end may have passed over the key frame
// a viewer asked for: the stream thread asks again once the gap allows,
// rather than leaving the viewer to the camera's next natural key frame.
TEST(KeyFrameRequests, AReaderRestartAsksAgainForAWaitingViewer) {
    for (bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "reader restarted" : "request answered");
        resetKeyFrameRequests();
        EXPECT_TRUE(requestKeyFrameForViewer(0));
        if (restarted) {
            forgetUnansweredKeyFrameRequest(0);
        } else {
            noteKeyFrameGroupRead(0);
        }
        usleep((kKeyRequestMinGapMs + 20) * 1000);
        serviceKeyFrameRequests(0, true);
        // Asked again by the stream thread: a joiner now is too soon after it.
        EXPECT_EQ(requestKeyFrameForViewer(0), !restarted);
    }
    resetKeyFrameRequests();
}

// A lost picture asks within the same limit. One the limit holds back is
// asked for once the gap allows, though no viewer waits for its first key
// frame, unless a key frame was read meanwhile: that answered it.
TEST(KeyFrameRequests, APictureLossHeldBackIsAskedForLaterUnlessAKeyFrameCame) {
    for (bool keyFrameCame : {false, true}) {
        SCOPED_TRACE(keyFrameCame ? "a key frame came" : "none came");
        resetKeyFrameRequests();
        EXPECT_TRUE(requestKeyFrameForPictureLoss(1));
        noteKeyFrameGroupRead(1);
        // A flood right after: nothing more goes out now.
        for (int k = 0; k < 50; k++) EXPECT_FALSE(requestKeyFrameForPictureLoss(1));
        if (keyFrameCame) noteKeyFrameGroupRead(1);
        usleep((kKeyRequestMinGapMs + 20) * 1000);
        serviceKeyFrameRequests(1, false);
        // Sent by the stream thread just now: a request now is held back.
        EXPECT_EQ(requestKeyFrameForViewer(1), keyFrameCame);
    }
    resetKeyFrameRequests();
}

}  // namespace
