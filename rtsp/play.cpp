#include "rtsp/play.h"

#include <cstdio>

#include "rtp/stream_control.h"
#include "rtsp/responses.h"
#include "session/session.h"

bool refusePlayWithoutSetup(int index, const char* cseq) {
    SessionRecord& s = guser[index];
    // Nothing was set up: there is no session to play, and no channel is
    // touched (a pipelined flood of such PLAYs costs the loop nothing).
    if (s.videoTrack().setUp != 0 || s.audioTrack().setUp != 0 || s.backChannelSetUp != 0) return false;
    respondSessionNotFound(index, cseq);
    return true;
}

RequestOutcome handleCmd_PLAY(int index, const char* cseq) {
    SessionRecord& s = guser[index];
    snprintf(s.responseBuffer, kResponseBufferSize,
             "RTSP/1.0 200 OK\r\nCSeq: %s\r\nSession: %08X\r\nRange: npt=now-\r\n\r\n", cseq, s.fOurSessionId);
    return RequestOutcome::kStartStreams;
}

int startSessionStreams(int index) {
    SessionRecord& s = guser[index];
    int r1 = 0, r2 = 0;
    if (s.isAudioBack != 0) {
        r1 = gStreamControl.playStart(index, kStreamAudioBack);
    } else if (s.isReplay != 0) {
        r1 = gStreamControl.playStart(index, kStreamReplay);
    } else {
        // The ONVIF back channel is claimed first: a session refused it
        // ends before its streams start.
        if (s.backChannelSetUp != 0 && gStreamControl.playStart(index, kStreamAudioBack) == -1) return -1;
        if (s.videoTrack().setUp != 0) r1 = gStreamControl.playStart(index, s.chn);
        if (s.audioTrack().setUp != 0) r2 = gStreamControl.playStart(index, s.audioTrack().ringChn);
    }
    return r1 == -1 || r2 == -1 ? -1 : 0;
}
