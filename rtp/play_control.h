// rtp/ layer: the streaming side (stream threads, packetizers, RTP and RTCP
// senders, two-way audio). It stands on session/, ipc/, shm/ and common/; the
// control plane reaches it only through rtp/stream_control.h.
//
// Play control: the bridge from PLAY to the stream threads, and the
// per-channel play state the threads share with it.
#pragma once

#include <cstdint>

#include "common/relaxed.h"
#include "rtp/stream_control.h"

struct ChannelPlayState {
    Relaxed<uint32_t> ifplay;  // 1 after the channel's first play start
    // Restart handshake: play start counts up syncRequested (main thread);
    // the channel's thread copies it to syncDone once a poll has found its
    // starting point again. They differ while a restart is wanted.
    Relaxed<uint32_t> syncRequested;
    Relaxed<uint32_t> syncDone;
    // Stop handshake: play stop counts up stopRequested (main thread); the
    // channel's thread copies it to stopAcknowledged between two polls.
    Relaxed<uint32_t> stopRequested;
    Relaxed<uint32_t> stopAcknowledged;
};
extern ChannelPlayState gChannelPlay[5];

// Zeroes the channel play state and has every channel look for its starting
// point again (rtspsvr_init).
void resetChannelPlayState();

// Starts channel `type` (0 to 3). 0, or -1 for an unknown type.
int _LWHandle_play_start(int type);
// Stops channel `type` (0 to 3) without waiting: 0, or -1 for an unknown
// type. The channel's thread has finished any poll in progress once
// LWHandle_play_stopped(type) is true. Not invoked by the server.
int LWHandle_play_stop(int type);
// True when channel `type`'s thread has acknowledged the last play stop
// (always true for an unknown type).
bool LWHandle_play_stopped(int type);
// Stream thread of channel `type`, between two polls: acknowledges a stop.
void acknowledgeChannelStop(int type);

