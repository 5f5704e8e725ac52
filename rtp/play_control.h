// Play control: the bridge from PLAY to the stream threads, and the
// per-channel play state the threads share with it.
#pragma once

#include <cstdint>

#include "common/relaxed.h"

// Stream types: the `type` of play start and the index of the play state.
enum StreamType : int {
    kStreamMainVideo = 0,
    kStreamSubVideo = 1,
    kStreamThirdVideo = 2,
    kStreamLiveAudio = 3,
    kStreamAudioBack = 4,
    kStreamReplay = 5,
};

struct ChannelPlayState {
    Relaxed<uint32_t> ifplay;  // 1 after the channel's first play start
    Relaxed<uint32_t> synced;  // 0 = the next poll looks for its starting point
    // Stop handshake: play stop counts up stopRequested (main thread); the
    // channel's thread copies it to stopAcknowledged between two polls.
    Relaxed<uint32_t> stopRequested;
    Relaxed<uint32_t> stopAcknowledged;
};
extern ChannelPlayState gChannelPlay[5];

// Zeroes the channel play state (rtspsvr_init).
void resetChannelPlayState();

// Prepares session `user` for stream `type` after its PLAY was answered:
// sending socket, send-buffer size, resend buffer, isPlaying; starts the
// channel or asks the media manager for a key frame. 0, or -1 when refused.
int LWHandle_play_start(int user, int type);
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

// PAUSE of session `user`: nothing more is sent to it until its next PLAY,
// which resumes live from the next key frame. Other sessions and the
// channel's reader are untouched. Always 0.
int LWHandle_session_pause(int user);
