#include "rtp/frame_wait.h"

#include <cerrno>
#include <pthread.h>
#include <time.h>

#include "rtp/stream_control.h"
#include "rtp/viewers.h"
#include "session/session.h"
#include "shm/media_ring.h"

namespace {

constexpr int64_t kIdlePeriodUs = 20000;   // the camera is silent: the old poll period
constexpr int64_t kUnwatchedUs = 200000;   // nobody watches: longest sleep without a wake-up
constexpr int64_t kLateStepUs = 5000;      // looks once a frame is well overdue
constexpr int kPollsAfterFrame = 3;        // immediate polls after the ring moved
constexpr int64_t kStalledUs = 1000000;    // no frame for this long: the camera is not publishing
constexpr int64_t kBurstUs = 3000;         // frames closer than this belong to one burst (slices, groups)
constexpr int64_t kMaxIntervalUs = 500000; // longer gaps are pauses, not the frame rate
constexpr int64_t kLongestSleepUs = 200000; // so that a viewer's leaving is noticed

void sleepUntil(int64_t us) {
    struct timespec t;
    t.tv_sec = time_t(us / 1000000);
    t.tv_nsec = long(us % 1000000) * 1000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// What wakes a sleeping stream thread: one per stream type a stream thread
// serves (main, sub, third video, live audio). Set up on first use.
struct Wakeup {
    pthread_mutex_t lock;
    pthread_cond_t cond;   // on CLOCK_MONOTONIC
    uint32_t count;        // wake-ups so far, guarded by lock
};
constexpr int kWakeups = kStreamLiveAudio + 1;
Wakeup gWakeup[kWakeups];

void initWakeups() {
    for (Wakeup& w : gWakeup) {
        pthread_condattr_t a;
        pthread_condattr_init(&a);
        pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
        pthread_mutex_init(&w.lock, nullptr);
        pthread_cond_init(&w.cond, &a);
        pthread_condattr_destroy(&a);
        w.count = 0;
    }
}
pthread_once_t gWakeupsReady = PTHREAD_ONCE_INIT;

Wakeup* wakeupOf(int streamChannel) {
    if (streamChannel < 0 || streamChannel >= kWakeups) return nullptr;
    pthread_once(&gWakeupsReady, initWakeups);
    return &gWakeup[streamChannel];
}

uint32_t wakeCount(int streamChannel) {
    Wakeup* w = wakeupOf(streamChannel);
    if (w == nullptr) return 0;
    pthread_mutex_lock(&w->lock);
    const uint32_t n = w->count;
    pthread_mutex_unlock(&w->lock);
    return n;
}

// Sleeps until `us` (monotonic) or a wake-up after the `seen` ones; returns
// the wake-up count.
uint32_t sleepUnlessWoken(int streamChannel, uint32_t seen, int64_t us) {
    Wakeup* w = wakeupOf(streamChannel);
    if (w == nullptr) {
        sleepUntil(us);
        return seen;
    }
    struct timespec t;
    t.tv_sec = time_t(us / 1000000);
    t.tv_nsec = long(us % 1000000) * 1000;
    pthread_mutex_lock(&w->lock);
    while (w->count == seen) {
        if (pthread_cond_timedwait(&w->cond, &w->lock, &t) == ETIMEDOUT) break;
    }
    const uint32_t n = w->count;
    pthread_mutex_unlock(&w->lock);
    return n;
}

}  // namespace

void wakeStreamThread(int streamChannel) {
    Wakeup* w = wakeupOf(streamChannel);
    if (w == nullptr) return;
    pthread_mutex_lock(&w->lock);
    w->count++;
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->lock);
}

int64_t frameWaitNowUs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

int64_t frameWaitNextLook(int64_t nowUs, int64_t lastFrameUs, int64_t intervalUs, int64_t deviationUs,
                          int64_t stepUs) {
    // A camera that has stopped publishing (or not started) is looked at as
    // seldom as an unwatched channel.
    if (nowUs - lastFrameUs > kStalledUs) return nowUs + kIdlePeriodUs;
    const int64_t late = stepUs > kLateStepUs ? stepUs : kLateStepUs;
    if (intervalUs <= 0) return nowUs + late;
    // Wake a little before the frame is due: by twice the usual deviation
    // and half a step, at most a quarter of the interval. A steady camera's
    // frame is then found at the first or the second look.
    int64_t margin = 2 * deviationUs + stepUs / 2;
    if (margin > intervalUs / 4) margin = intervalUs / 4;
    const int64_t due = lastFrameUs + intervalUs;
    if (nowUs < due - margin) return due - margin;
    if (nowUs < due + margin + late) return nowUs + stepUs;
    return nowUs + late;
}

FrameWait::FrameWait(int streamChannel, int ringChannel, int64_t stepUs)
    : stream_(streamChannel), ring_(ringChannel), step_(stepUs), seen_(-1), wakes_(wakeCount(streamChannel)),
      pollsAgain_(0), wasWatched_(false),
      anchored_(false), lastFrameUs_(0), intervalUs_(0), deviationUs_(0) {}

bool FrameWait::watched() const {
    for (int i = 0; i < kMaxSessions; i++) {
        if (isViewerOf(guser[i], stream_)) return true;
    }
    return false;
}

int FrameWait::position() const { return MediaDataNextWriteIndex(ring_); }

void FrameWait::frameSeen(int64_t nowUs) {
    const int64_t gap = nowUs - lastFrameUs_;
    if (anchored_ && gap < kBurstUs) return;  // the rest of a burst
    if (anchored_ && gap < kMaxIntervalUs) {
        if (intervalUs_ == 0) {
            intervalUs_ = gap;
        } else {
            const int64_t error = gap - intervalUs_;
            intervalUs_ += error / 8;
            deviationUs_ += ((error < 0 ? -error : error) - deviationUs_) / 8;
        }
    }
    anchored_ = true;
    lastFrameUs_ = nowUs;
}

void FrameWait::wait() {
    if (!watched()) {
        wasWatched_ = false;
        pollsAgain_ = 0;
        // A play start wakes the thread; the wake-ups counted before the
        // look at the sessions are not waited for again.
        wakes_ = sleepUnlessWoken(stream_, wakes_, frameWaitNowUs() + kUnwatchedUs);
        seen_ = position();
        return;
    }
    if (!wasWatched_) {
        // A viewer arrived: poll at once, the reader finds its start; the
        // camera's pace is learnt again from the frames that follow.
        wasWatched_ = true;
        seen_ = position();
        lastFrameUs_ = frameWaitNowUs();
        anchored_ = false;
        intervalUs_ = 0;
        deviationUs_ = 0;
        return;
    }
    if (pollsAgain_ > 0) {
        pollsAgain_--;
        return;
    }
    for (;;) {
        const int pos = position();
        const int64_t now = frameWaitNowUs();
        if (pos != seen_) {
            seen_ = pos;
            frameSeen(now);
            pollsAgain_ = kPollsAfterFrame;
            return;
        }
        int64_t next = frameWaitNextLook(now, lastFrameUs_, intervalUs_, deviationUs_, step_);
        if (next - now > kLongestSleepUs) next = now + kLongestSleepUs;
        sleepUntil(next);
        if (!watched()) return;
    }
}
