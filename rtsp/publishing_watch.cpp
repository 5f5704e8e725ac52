#include "rtsp/publishing_watch.h"

#include <ctime>

#include "shm/media_ring.h"

namespace {

struct ChannelWatch {
    bool looked = false;    // the position below was read at least once
    int position = -1;      // writer's next descriptor index at the last look
    bool moved = false;     // seen to move at least once since the first look
    int64_t movedAtMs = 0;  // ms, monotonic: the last look that saw it move
};
ChannelWatch gWatch[kRingChannels];

constexpr int kWatchedChannels[] = {0, 1, 4};

void look(int ch, int64_t nowMs) {
    ChannelWatch& w = gWatch[ch];
    // The writer's position wraps every 500 frames; between two looks (one
    // pass of the main loop) a camera publishes a few at most.
    const int position = MediaDataNextWriteIndex(ch);
    if (position < 0) return;
    if (!w.looked) {
        w.looked = true;
        w.position = position;
        return;
    }
    if (position == w.position) return;
    w.position = position;
    w.moved = true;
    w.movedAtMs = nowMs;
}

bool realChannelPublishing(int ringChannel) { return channelPublishing(ringChannel, publishingClockMs()); }

}  // namespace

bool (*gChannelPublishing)(int ringChannel) = realChannelPublishing;

int64_t publishingClockMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void watchPublishing(int64_t nowMs) {
    for (int ch : kWatchedChannels) look(ch, nowMs);
}

bool channelPublishing(int ringChannel, int64_t nowMs) {
    bool watched = false;
    for (int ch : kWatchedChannels) watched = watched || ch == ringChannel;
    if (!watched) return false;
    // A ring the start-up could not attach is attached here, as the readers
    // of a description would; the watch begins with this look.
    if (gpMediaData.load(std::memory_order_acquire) == nullptr && MediaDataInit(0) != 0) return false;
    look(ringChannel, nowMs);
    const ChannelWatch& w = gWatch[ringChannel];
    return w.moved && nowMs - w.movedAtMs <= kSilentChannelMs;
}

void resetPublishingWatchForTest() {
    for (ChannelWatch& w : gWatch) w = ChannelWatch();
}
