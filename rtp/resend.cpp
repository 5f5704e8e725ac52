/*
 * Each call first takes in the new packet, if the episode rules admit it, then writes stored
 * frames from the read offset until the buffer is drained or a write fails. Offsets, episode tag
 * and failure counts live in the session record, so a later call, even with len 0, resumes where
 * this one stopped. What a short send left over goes out before the next frame, which keeps the
 * '$' framing on the connection whole.
 */
#include "rtp/resend.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>

#include "common/log.h"
#include "session/session.h"

namespace {

constexpr int kFreeTail = 16;        // bytes an episode's appends leave free, bytes
constexpr int kMaxFrameData = 1314;  // largest RTP part of a stored frame, bytes
constexpr uint32_t kErrMuchLimit = 99;

// Writes what send() left of an earlier frame on this connection; a resent
// frame must not start inside it. True when nothing is left.
bool flushPendingOut(SessionRecord& s, int fd) {
    while (s.pendingLen > s.pendingOff) {
        ssize_t n = send(fd, s.pendingOut + s.pendingOff, size_t(s.pendingLen - s.pendingOff), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.pendingOff += int(n);
    }
    s.pendingLen = 0;
    s.pendingOff = 0;
    return true;
}

// One frame to the connection: the bytes written (a short write leaves its
// rest pending), or -1 with errno.
ssize_t writeFrame(SessionRecord& s, const unsigned char* frame, int len) {
    int fd = s.streamSocket;
    if (!flushPendingOut(s, fd)) {
        // send() can return 0 without setting errno; resend_pkt cleared it beforehand, so 0 here
        // means no reason was given and EAGAIN stands in.
        if (errno == 0) errno = EAGAIN;
        return -1;
    }
    ssize_t n = send(fd, frame, size_t(len), MSG_NOSIGNAL);
    // The flush above has emptied pendingOut, so it can be overwritten: of a 1318-byte frame with
    // 500 bytes taken, the last 818 are kept.
    if (n > 0 && n < len) {
        memcpy(s.pendingOut, frame + n, size_t(len - n));
        s.pendingLen = int(len - n);
        s.pendingOff = 0;
    }
    return n;
}

// failTime is kept, so packets with the same tag can still be appended afterwards; clearing
// resendHasKey lets another tag start an episode.
void emptyBuffer(SessionRecord& s) {
    s.resendReadOff = 0;
    s.resendWriteOff = 0;
    s.resendHasKey = 0;
}

void countFailedWrite(int i, SessionRecord& s) {
    uint32_t before = s.udpSendErrCount;
    s.udpSendErrCount = before + 1;
    // Logs the first three failures in each 512, so that a dead link does not flood the log.
    if (before % 512 <= 2) {
        logRtsp("  resend_pkt: TCP send to 0x%x port %d sock %d error!", s.clientIpCopy,
                int(s.clientPort), int(s.streamSocket));
        logPerror("\r\n[RTSP] error info");
    }
    uint32_t failed = s.sendErrNum;
    s.sendErrNum = failed + 1;
    if (failed % 100 == 1) {
        char ip[16];
        logRtsp(" resend_pkt: index %2d ip %s mode %d vid net fail %4d, maybe link down %d!", i,
                ipText(s.clientAddr(), ip), int(s.mode), int(s.sendErrNum), int(s.sendErrMuchTimes));
    }
    if (s.sendErrNum > kErrMuchLimit) s.sendErrMuchFlag = 1;
    if (gPrintDebug == 2) {
        logRtsp(" resend_pkt: index %2d, sendErrNum=%4d, MuchFlag=%d, Times=%d ", i,
                int(s.sendErrNum), int(s.sendErrMuchFlag), int(s.sendErrMuchTimes));
    }
}

}  // namespace

int resend_pkt(int i, const unsigned char* data, int len, int tag, int startFlag) {
    SessionRecord& s = guser[i];
    if (s.resendBuffer == nullptr) {
        logRtsp("  resend_pkt: index %d, resend buf is NULL error!", i);
        return -1;
    }
    int size = s.resendBufferSize;
    if (s.resendWriteOff + len > size) {
        logRtsp("  resend_pkt: index %d, resend offsetwrite 0x%x + len 0x%x > 0x%x error!", i,
                unsigned(int(s.resendWriteOff)), unsigned(len), unsigned(size));
        return -1;
    }

    if (len > 0) {
        int w = s.resendWriteOff;
        if (tag == s.failTime) {
            // A packet that would reach into the tail is dropped, and the stored ones are still
            // written; with a buffer of 98304 bytes the last end allowed is 98287.
            if (w + len + kFreeTail < size) {
                memcpy(s.resendBuffer + w, data, size_t(len));
                s.resendWriteOff = w + len;
            }
        } else if (s.resendHasKey == 0 && startFlag == 1) {
            // A new episode starts with a key frame.
            s.resendHasKey = 1;
            memcpy(s.resendBuffer + w, data, size_t(len));
            s.resendWriteOff = w + len;
            s.failTime = tag;
        }
    }
    if (s.failTime == 0 || size == 0) return -1;

    int result = 0;
    while (s.resendReadOff < s.resendWriteOff) {
        int r = s.resendReadOff;
        const unsigned char* f = s.resendBuffer + r;
        int stored = s.resendWriteOff - r;
        // Big-endian length after '$' and the channel: 0x05 0x22 is 1314. Fewer than 4 stored
        // bytes give 0, which the checks below reject.
        int frameData = stored >= 4 ? (f[2] << 8) | f[3] : 0;
        const char* fault = nullptr;
        if (f[0] != '$') {
            fault = "error! ";
        } else if (stored >= 2 && f[1] > 2) {
            fault = "error2! ";
        } else if (stored < 4 || frameData < 1 || frameData > kMaxFrameData || frameData + 4 > stored) {
            // A frame must also lie wholly within what was stored.
            fault = "error3! ";
        }
        if (fault != nullptr) {
            unsigned char b[8] = {0};
            memcpy(b, f, size_t(stored < 8 ? stored : 8));
            logRtsp("  resend_pkt: index %d, R 0x%x, resend data len %d+%d=%d: 0x%x %x %x %x  %x %x %x %x %s",
                    i, unsigned(r), 4, frameData, frameData + 4, b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                    b[7], fault);
            // With a bad header the start of the next frame cannot be found, so everything stored
            // is given up.
            emptyBuffer(s);
            return -1;
        }
        errno = 0;
        ssize_t n = writeFrame(s, f, frameData + 4);
        // The read offset stays put, as no byte of this frame went out; the next call sends it
        // again from its '$'.
        if (n < 0) {
            countFailedWrite(i, s);
            result = -1;
            break;
        }
        result = int(n);
        // Moves past the whole frame even after a short write, since its rest now sits in
        // pendingOut.
        s.resendReadOff = r + frameData + 4;
        s.sendErrNum = 0;
        s.sendErrMuchFlag = 0;
        s.sendErrMuchTimes = 0;
    }

    if (s.resendReadOff >= s.resendWriteOff) {
        if (s.resendHasKey != 0) {
            emptyBuffer(s);
            logRtsp("  resend_pkt: index %d, failTime 0x%x, resend all ok!", i,
                    unsigned(int(s.failTime)));
        } else if (gPrintDebug == 1) {
            logRtsp("  resend_pkt: index %d, empty no I ok! len %d !", i, len);
        }
    }
    return result;
}
