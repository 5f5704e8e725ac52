// Where a viewer's video starts: the first key-frame group after its PLAY.
#pragma once

#include <cstdint>

// A camera clock that moved back by more than this (90 kHz ticks, 60 s) has
// restarted: no frame the ring held at the PLAY is that much older than the
// newest one, so a group stamped that far back is a new clock's.
constexpr uint32_t kClockRestartTicks = 60u * 90000u;

// Whether a key-frame group stamped `groupTs` was published after the frame
// stamped `liveAfterTs` (the channel's newest at the viewer's PLAY), both in
// 90 kHz ticks modulo 2^32: later by the modular difference, or earlier by
// more than kClockRestartTicks (a camera application restarted with another
// clock). Only the viewer's first key frame is held to this; a gate re-armed
// later opens on the next group whatever its timestamp.
inline bool publishedAfterPlay(uint32_t groupTs, uint32_t liveAfterTs) {
    const int32_t ahead = int32_t(groupTs - liveAfterTs);
    return ahead > 0 || ahead < -int32_t(kClockRestartTicks);
}
