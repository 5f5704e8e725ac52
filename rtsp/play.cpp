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

namespace {

// The RTP-Info entries (RFC 2326 12.33) of the tracks the PLAY starts, the
// order startSessionStreams starts them in, appended at out[0, size): each
// track's URL and where its first packet starts. Empty when the PLAY starts
// no track the server sends (the back channel, a replay).
void describeTrackStarts(int index, char* out, size_t size) {
    SessionRecord& s = guser[index];
    out[0] = '\0';
    if (s.isAudioBack != 0 || s.isReplay != 0) return;
    size_t used = 0;
    for (int k = 0; k < 2; k++) {
        const TrackRecord& t = s.track[k];
        if (t.setUp == 0 || s.trackUrl[k][0] == '\0') continue;
        TrackStartPoint start;
        if (!gStreamControl.trackStart(index, k == 0 ? int(s.chn) : int(t.ringChn), &start)) continue;
        int n = snprintf(out + used, size - used, "%surl=%s;seq=%u;rtptime=%u", used > 0 ? "," : "",
                         s.trackUrl[k], unsigned(start.seq), unsigned(start.rtptime));
        if (n < 0 || size_t(n) >= size - used) return;
        used += size_t(n);
    }
}

}  // namespace

RequestOutcome handleCmd_PLAY(int index, const char* cseq) {
    SessionRecord& s = guser[index];
    char rtpInfo[2 * kTrackUrlSize + 64];
    describeTrackStarts(index, rtpInfo, sizeof rtpInfo);
    snprintf(s.responseBuffer, kResponseBufferSize,
             "RTSP/1.0 200 OK\r\nCSeq: %s\r\nSession: %08X\r\nRange: npt=now-\r\n%s%s%s\r\n", cseq,
             s.fOurSessionId, rtpInfo[0] != '\0' ? "RTP-Info: " : "", rtpInfo, rtpInfo[0] != '\0' ? "\r\n" : "");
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
