// Key-frame requests to the camera's media manager, limited per video
// channel: at most one per 250 ms, and none while an earlier one is still
// unanswered (a viewer that joins meanwhile waits for that key frame). A
// request the limit holds back is sent by the channel's stream thread once
// it may, if a viewer still waits for a key frame by then.
#pragma once

#include <cstdint>

constexpr uint32_t kKeyRequestMinGapMs = 250;   // ms between two requests of a channel
constexpr uint32_t kKeyRequestPendingMs = 1000; // ms an unanswered request is waited for

enum class KeyRequestAction {
    kSend,         // ask the camera now
    kWaitPending,  // a request is out and unanswered: its key frame will come
    kDefer,        // too soon after the last request: ask later if still needed
};

// Pure decision. `everSent`: the channel has sent a request; `lastSentMs`:
// when (ms, any monotonic clock; differences wrap); `answered`: a key-frame
// group has been read on the channel since then.
KeyRequestAction decideKeyFrameRequest(bool everSent, uint32_t nowMs, uint32_t lastSentMs, bool answered);

// A viewer starts playing video channel `ch` (0 or 1) and needs a key frame:
// sends RMM_REQUEST_I_FRAME now, or leaves it to the limit as above. True
// when the request was sent now. Main thread.
bool requestKeyFrameForViewer(int ch);

// A viewer of video channel `ch` lost a picture (any thread): asks as
// requestKeyFrameForViewer does; a request the limit holds back stays
// wanted, as for a viewer waiting for its first key frame, until a
// key-frame group is read. True when the request was sent now.
bool requestKeyFrameForPictureLoss(int ch);

// Stream thread of channel `ch`: a key-frame group has been read.
void noteKeyFrameGroupRead(int ch);

// Stream thread of channel `ch`, once per poll: sends a request that the
// limit held back when it may now and `viewerWaiting` (some playing session
// of the channel still waits for its first key frame) or a lost picture
// still waits for one; forgets it when nobody waits any more.
void serviceKeyFrameRequests(int ch, bool viewerWaiting);

// Stream thread of `channel`: its reader starts again at the live end, so
// the answer to a request made meanwhile may lie behind it; that request no
// longer counts as under way, and a viewer still waiting is asked for again
// (within the limit) by serviceKeyFrameRequests.
void forgetUnansweredKeyFrameRequest(int ch);

// Forgets every channel's request history (start-up and tests).
void resetKeyFrameRequests();
