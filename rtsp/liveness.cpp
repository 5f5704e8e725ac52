#include "rtsp/liveness.h"

#include <cstdint>
#include <pthread.h>

#include "common/settings.h"
#include "common/log.h"
#include "session/session.h"

namespace {

constexpr int32_t kQuietSeconds = 15;      // silence before stall steps count, s
constexpr int32_t kCheckFailLimit = 19;    // deletion at 20 stall steps or flagged checks
constexpr int32_t kSendErrLimit = 199999;  // deletion at 200000 failed sends

}  // namespace

void CheckLiveness() {
    const int32_t now = int32_t(livenessNow());
    for (int i = 0; i < kMaxSessions; i++) {
        SessionRecord& s = guser[i];
        if (s.inUse == 0) continue;
        char ip[16];
        if (s.isReplay != 0 && s.replayEnded != 0) {
            logRtsp("  CheckLiveness: client %s index %d replay reach end, delete!!!\n",
                    ipText(s.clientAddr(), ip), i);
            DeleteUser(i);
            continue;
        }
        if (s.isAudioBack != 0 && s.audioBackReplaced != 0) {
            logRtsp("  CheckLiveness: client %s index %d audio back, has been deleted by other new!!!\n",
                    ipText(s.clientAddr(), ip), i);
            DeleteUser(i);
            continue;
        }
        // A stream thread clears the count on a successful send, under the
        // same lock: the count-up here cannot overwrite that reset.
        pthread_mutex_lock(&userMutex[i]);
        if (s.sendErrMuchFlag != 0) {
            s.sendErrMuchTimes = s.sendErrMuchTimes + 1;
        } else {
            s.sendErrMuchTimes = 0;
        }
        pthread_mutex_unlock(&userMutex[i]);
        if (gPrintDebug == 2) {
            logRtsp("  CheckLiveness: user %2d, sendErrNum %5d sendErrMuchFlag %d, sendErrMuchTimes %d ",
                    i, int32_t(s.sendErrNum), int(s.sendErrMuchFlag), int32_t(s.sendErrMuchTimes));
        }
        // RTSP's session timeout: a connection that does not stream is
        // closed, and a UDP viewer deleted, once nothing (no request, no
        // receiver report) has been heard from it for a minute, so idle or
        // vanished clients cannot hold the slots. Streaming interleaved
        // sessions keep the rules below.
        bool streaming = s.isPlaying != 0 || (s.isAudioBack != 0 && audioBackOwner == i) ||
                         (s.isReplay != 0 && replayOwner == i);
        if (!(streaming && s.mode == RTP_TCP) && now - int32_t(s.lastActiveTime) >= kSessionTimeout) {
            logRtsp("  CheckLiveness: client %s index %d nothing heard for %d s, delete!!!\n",
                    ipText(s.clientAddr(), ip), i, int(now - int32_t(s.lastActiveTime)));
            DeleteUser(i);
            continue;
        }
        if (s.mode != RTP_TCP) continue;
        bool quiet = int32_t(s.lastActiveTime) + kQuietSeconds < now;
        if (quiet && (s.isReplay != 0 || s.isAudioBack != 0)) {
            // Data read since the last stall step (the mark moved) starts a
            // new silence: only one continuous silence counts, so a
            // push-to-talk user's pauses do not add up.
            if (s.livenessLastMark != s.livenessMark) {
                s.livenessLastMark = uint32_t(s.livenessMark);
                s.livenessStallCount = 0;
            }
            s.livenessStallCount = s.livenessStallCount + 1;
        }
        if (int32_t(s.sendErrMuchTimes) > kCheckFailLimit || int32_t(s.livenessStallCount) > kCheckFailLimit ||
            int32_t(s.sendErrNum) > kSendErrLimit) {
            logRtsp("  CheckLiveness: client %s index %d net send fail %d(%d), check fail %d, maybe link "
                    "down, delete!!!\n",
                    ipText(s.clientAddr(), ip), i, int32_t(s.sendErrNum), int32_t(s.sendErrMuchTimes),
                    int32_t(s.livenessStallCount));
            DeleteUser(i);
        }
    }
}
