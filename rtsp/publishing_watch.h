// Whether the camera application is publishing a channel of the media ring.
// A camera application that is gone leaves its ring behind, frames and
// parameter sets still readable; a stream described from it would answer
// every request and never play. So the main loop watches the writer's
// position of each live channel and DESCRIBE asks whether it moved lately.
//
// The watch is the main thread's alone. It reads the ring's header the way
// the stream threads do (an acquire load of the writer's position, never a
// write), so it shares nothing with them.
#pragma once

#include <cstdint>

// A channel whose writer's position has not moved for this long (or never,
// since the watch began) is not being published.
constexpr int64_t kSilentChannelMs = 3000;  // ms, monotonic clock

// The watch's clock: the monotonic clock, in ms.
int64_t publishingClockMs();

// Looks at the writer's position of ring channels 0, 1 and 4 and notes, at
// `nowMs`, each one that moved since the last look. A channel's first look
// only learns its position. Never attaches the ring (before it is attached
// there is nothing to look at) and makes no system call: the main loop
// calls it every pass, and main() once before the loop.
void watchPublishing(int64_t nowMs);

// Whether ring channel `ringChannel` (0, 1 or 4) was seen to move within the
// last kSilentChannelMs before `nowMs`, looking once more first. False for
// any other channel, for one not seen to move since the watch began (an
// empty channel; one the camera stopped writing before it), and while no
// ring can be attached (this attaches it, as a ring reader would).
bool channelPublishing(int ringChannel, int64_t nowMs);

// Where DESCRIBE asks: channelPublishing at publishingClockMs() by default;
// a test puts a stand-in here. Main thread.
extern bool (*gChannelPublishing)(int ringChannel);

// Forgets every channel's position and movement, as before the first look.
void resetPublishingWatchForTest();
