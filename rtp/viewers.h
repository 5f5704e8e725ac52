// Who receives a stream channel's frames. A stream channel is what a
// session's tracks name: 0 main video, 1 sub video, 3 live audio. Every
// stream-side look at "is this session a viewer of channel c" is made here.
// Read without the session's lock these answers are hints; whoever sends
// asks again under userMutex and uses the track that answer gave.
#pragma once

#include <utility>

#include "session/session.h"

// The session's track on stream channel `channel`: the audio track when it
// is set up on the channel, else the video track when it is set up and the
// session's stream (chn) is the channel; nullptr when neither.
inline const TrackRecord* channelTrack(const SessionRecord& s, int channel) {
    if (s.audioTrack().setUp != 0 && s.audioTrack().ringChn == channel) return &s.audioTrack();
    return s.videoTrack().setUp != 0 && s.chn == channel ? &s.videoTrack() : nullptr;
}

// The track on which session `s` takes stream channel `channel`'s frames
// when it is sent any, or nullptr: the slot is in use, play start gave it a
// socket, it is neither a replay nor the back channel (no stream thread
// serves those), and it has a track on the channel. The RTP sender asks
// this rather than viewerTrack: a session that paused in the middle of a
// video frame still gets the rest of that frame (decideAdmission,
// rtp/rtp_sender.h).
inline const TrackRecord* takingTrack(const SessionRecord& s, int channel) {
    if (s.inUse == 0 || s.isReplay != 0 || s.isAudioBack != 0 || s.streamSocket <= 0) return nullptr;
    return channelTrack(s, channel);
}

// The track on which session `s` is a viewer of stream channel `channel`:
// it takes the channel and plays; nullptr when it is no viewer. A video
// viewer receives pictures once its key-frame gate is open (keyFrameSeen);
// the RTCP sender reports on a UDP track only when the client named an RTCP
// port (the track's rtcpSocket).
inline const TrackRecord* viewerTrack(const SessionRecord& s, int channel) {
    return s.isPlaying.loadAcquire() != 0 ? takingTrack(s, channel) : nullptr;
}

inline bool isViewerOf(const SessionRecord& s, int channel) { return viewerTrack(s, channel) != nullptr; }

// The senders write the counters of the track they send on.
inline TrackRecord* takingTrack(SessionRecord& s, int channel) {
    return const_cast<TrackRecord*>(takingTrack(std::as_const(s), channel));
}
inline TrackRecord* viewerTrack(SessionRecord& s, int channel) {
    return const_cast<TrackRecord*>(viewerTrack(std::as_const(s), channel));
}

// Whether the reader of stream channel `channel` follows the media ring. That
// is wider than its viewers: a channel is followed from a session's first
// request that names it (a DESCRIBE of it, a SETUP of the audio track; a
// session names channel 0 until its DESCRIBE), so that the PLAY finds the
// reader already at the live end. A reader that starts afresh at a PLAY
// would forget the key-frame request the PLAY has just made, and a viewer
// still waiting 250 ms later would ask for another.
inline bool channelFollowed(int channel) {
    for (int i = 0; i < kMaxSessions; i++) {
        const SessionRecord& s = guser[i];
        if (s.inUse == 1 && s.requestParsed == 1 && (s.chn == channel || channelTrack(s, channel) != nullptr)) {
            return true;
        }
    }
    return false;
}
