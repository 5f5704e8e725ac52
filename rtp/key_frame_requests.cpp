#include "rtp/key_frame_requests.h"

#include <atomic>
#include <ctime>

#include "ipc/msg_queue.h"

namespace {

constexpr int kVideoChannels = 2;

// Shared by the main thread (play start) and the channel's stream thread;
// a send is claimed by a compare-and-swap on lastSentMs, so at most one of
// them sends within the gap.
struct ChannelRequests {
    std::atomic<uint32_t> everSent{0};
    std::atomic<uint32_t> lastSentMs{0};    // monotonic ms
    std::atomic<uint32_t> groupsAtSend{0};  // groupsRead when the last request went out
    std::atomic<uint32_t> groupsRead{0};    // key-frame groups read; written by the stream thread
    std::atomic<uint32_t> deferred{0};      // 1: a viewer wanted a request the limit held back
    std::atomic<uint32_t> lossWaiting{0};   // 1: a lost picture waits for a key-frame group
};
ChannelRequests gRequests[kVideoChannels];

uint32_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

KeyRequestAction decide(ChannelRequests& r, uint32_t now, uint32_t* last) {
    *last = r.lastSentMs.load();
    const bool answered = r.groupsRead.load() != r.groupsAtSend.load();
    return decideKeyFrameRequest(r.everSent.load() != 0, now, *last, answered);
}

// Sends when this thread wins the claim on the channel's send slot.
bool claimAndSend(int ch, ChannelRequests& r, uint32_t now, uint32_t last) {
    if (!r.lastSentMs.compare_exchange_strong(last, now)) return false;
    r.everSent = 1;
    r.groupsAtSend = r.groupsRead.load();
    r.deferred = 0;
    sendKeyFrameRequest(ch);
    return true;
}

}  // namespace

KeyRequestAction decideKeyFrameRequest(bool everSent, uint32_t nowMs, uint32_t lastSentMs, bool answered) {
    if (!everSent) return KeyRequestAction::kSend;
    const uint32_t since = nowMs - lastSentMs;
    if (!answered && since < kKeyRequestPendingMs) return KeyRequestAction::kWaitPending;
    return since < kKeyRequestMinGapMs ? KeyRequestAction::kDefer : KeyRequestAction::kSend;
}

bool requestKeyFrameForViewer(int ch) {
    if (ch < 0 || ch >= kVideoChannels) return false;
    ChannelRequests& r = gRequests[ch];
    const uint32_t now = nowMs();
    uint32_t last;
    switch (decide(r, now, &last)) {
        case KeyRequestAction::kSend:
            if (claimAndSend(ch, r, now, last)) return true;
            r.deferred = 1;  // the stream thread sent one just now
            return false;
        case KeyRequestAction::kWaitPending:
            r.deferred = 1;  // asked again only if the request goes unanswered
            return false;
        case KeyRequestAction::kDefer:
            r.deferred = 1;
            return false;
    }
    return false;
}

bool requestKeyFrameForPictureLoss(int ch) {
    if (ch < 0 || ch >= kVideoChannels) return false;
    // Marked before the ask, so that a key frame read meanwhile clears it.
    gRequests[ch].lossWaiting = 1;
    return requestKeyFrameForViewer(ch);
}

void noteKeyFrameGroupRead(int ch) {
    if (ch < 0 || ch >= kVideoChannels) return;
    gRequests[ch].lossWaiting = 0;
    gRequests[ch].groupsRead.store(gRequests[ch].groupsRead.load() + 1);
}

void serviceKeyFrameRequests(int ch, bool viewerWaiting) {
    if (ch < 0 || ch >= kVideoChannels) return;
    ChannelRequests& r = gRequests[ch];
    if (r.deferred.load() == 0) return;
    if (!viewerWaiting && r.lossWaiting.load() == 0) {
        r.deferred = 0;
        return;
    }
    const uint32_t now = nowMs();
    uint32_t last;
    KeyRequestAction a = decide(r, now, &last);
    // While a request is under way the viewer waits for its answer; should
    // that never come, it is asked again once the request counts as lost.
    if (a == KeyRequestAction::kSend) {
        claimAndSend(ch, r, now, last);
    }
}

void forgetUnansweredKeyFrameRequest(int ch) {
    if (ch < 0 || ch >= kVideoChannels) return;
    ChannelRequests& r = gRequests[ch];
    r.groupsAtSend = r.groupsRead.load() - 1;
    // The key frame it asked for may have been published before the reader
    // started, so a viewer still waiting is asked for again once the limit
    // allows, instead of waiting for the camera's next natural key frame.
    r.deferred = 1;
}

void resetKeyFrameRequests() {
    for (ChannelRequests& r : gRequests) {
        r.everSent = 0;
        r.lastSentMs = 0;
        r.groupsAtSend = 0;
        r.groupsRead = 0;
        r.deferred = 0;
        r.lossWaiting = 0;
    }
}
