#include "rtsp/liveness.h"

#include <cstdint>
#include <pthread.h>

#include "common/settings.h"
#include "common/log.h"
#include "session/session.h"

namespace {

constexpr int32_t kQuietSeconds = 15;      // silence before stall steps count, s
// How long a request may take from its first byte (a handshake from the
// connection's acceptance), and a tunnel's GET may wait for its first POST:
// bytes that make no progress hold no slot.
constexpr int64_t kUnitCompleteMs = 10000;  // ms of the liveness clock
constexpr int64_t kTunnelPostWaitMs = 10000;  // ms of the liveness clock

// Whether the unit at the head of the session's input is incomplete (a
// request, a frame, a handshake), rather than complete requests waiting
// their turn or nothing at all.
bool headUnitIncomplete(SessionRecord& s) {
    if (s.conn == nullptr) return false;
    const Connection& c = *s.conn;
    if (s.requestsWaiting != 0 || s.answerAfterMs != 0) return false;
    return connectionMidUnit(c) || (framingOf(c) != Framing::kUndecided && s.requestInput().len > 0);
}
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
        reportLeftOut(s.gateLines, i);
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
        const int64_t nowMs = livenessNowMs();
        if (s.conn != nullptr && !s.conn->handshakeDone) {
            // A transport's handshake (TLS) counts from the connection's
            // acceptance, not from the sweep that first saw it.
            if (nowMs - s.conn->openedMs >= kUnitCompleteMs) {
                logRtsp("  CheckLiveness: client %s index %d TLS handshake not complete in %d s, delete!!!\n",
                        ipText(s.clientAddr(), ip), i, int((nowMs - s.conn->openedMs) / 1000));
                DeleteUser(i);
                continue;
            }
        } else if (!headUnitIncomplete(s)) {
            s.partialSinceMs = 0;
        } else if (s.partialSinceMs == 0) {
            s.partialSinceMs = nowMs;
        } else if (nowMs - s.partialSinceMs >= kUnitCompleteMs) {
            logRtsp("  CheckLiveness: client %s index %d request not complete in %d s, delete!!!\n",
                    ipText(s.clientAddr(), ip), i, int((nowMs - s.partialSinceMs) / 1000));
            DeleteUser(i);
            continue;
        }
        if (s.conn != nullptr && framingOf(*s.conn) == Framing::kTunnelGet && s.tunnelJoined == 0 &&
            nowMs - s.conn->openedMs >= kTunnelPostWaitMs) {
            logRtsp("  CheckLiveness: client %s index %d tunnel without a POST for %d s, delete!!!\n",
                    ipText(s.clientAddr(), ip), i, int((nowMs - s.conn->openedMs) / 1000));
            DeleteUser(i);
            continue;
        }
        // A connection that takes nothing of what it owes for as long holds
        // its slot for nothing, whatever it streams.
        const int64_t stalledMs = s.conn != nullptr ? connectionStalledMs(*s.conn, nowMs) : 0;
        if (stalledMs >= int64_t(kSessionTimeout) * 1000) {
            logRtsp("  CheckLiveness: client %s index %d takes nothing for %d s, delete!!!\n", ipText(s.clientAddr(), ip),
                    i, int(stalledMs / 1000));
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
