#include "rtsp/connection_writer.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include "rtsp/session.h"

namespace {

constexpr int kResponseWaitMs = 250;     // longest the main loop waits for one response
constexpr uint32_t kErrMuchLimit = 99;   // failed sends in a row before sendErrMuchFlag

// A response has started on the connection and is not complete: frames must
// not be written in its middle. Guarded by userMutex[index].
bool gResponseActive[kMaxSessions];

// send() without SIGPIPE; -1 with errno, else bytes written.
ssize_t sendSome(int fd, const void* p, size_t n) { return send(fd, p, n, MSG_NOSIGNAL); }

// Sends what is pending without waiting. True when nothing is left.
bool flushPending(SessionRecord& s, int fd) {
    while (s.pendingLen > s.pendingOff) {
        ssize_t n = sendSome(fd, s.pendingOut + s.pendingOff, size_t(s.pendingLen - s.pendingOff));
        if (n <= 0) return false;
        s.pendingOff += int(n);
    }
    s.pendingLen = 0;
    s.pendingOff = 0;
    return true;
}

long msSince(const struct timespec& start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Waits until `fd` can take bytes or the budget since `start` is spent.
bool waitWritable(int fd, const struct timespec& start) {
    long left = kResponseWaitMs - msSince(start);
    if (left <= 0) return false;
    struct pollfd p;
    p.fd = fd;
    p.events = POLLOUT;
    p.revents = 0;
    int r = poll(&p, 1, int(left));
    return r > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

void countSuccess(SessionRecord& s) {
    if (s.sendErrNum != 0 || s.sendErrMuchFlag != 0) {
        s.sendErrNum = 0;
        s.sendErrMuchFlag = 0;
        s.sendErrMuchTimes = 0;
    }
}

}  // namespace

void countFailedSend(int index) {
    SessionRecord& s = guser[index];
    uint32_t failed = s.sendErrNum + 1;
    s.sendErrNum = failed;
    if (failed > kErrMuchLimit) s.sendErrMuchFlag = 1;
    s.keyFrameSeen = 0;
}

long interleavedRoom(int index) {
    SessionRecord& s = guser[index];
    int fd = s.streamSocket;
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    int queued = 0;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0 || ioctl(fd, SIOCOUTQ, &queued) != 0) {
        return LONG_MAX;
    }
    // The kernel reports twice the size asked for and spends part of it on
    // its own bookkeeping; half of it is reliably available to payload.
    return long(sndbuf) / 2 - queued - (s.pendingLen - s.pendingOff);
}

bool interleavedIdle(int index) {
    SessionRecord& s = guser[index];
    int queued = 0;
    if (ioctl(s.streamSocket, SIOCOUTQ, &queued) != 0) return true;
    return queued == 0 && s.pendingLen == s.pendingOff;
}

int writeInterleavedFrame(int index, const unsigned char* frame, int len) {
    SessionRecord& s = guser[index];
    int fd = s.streamSocket;
    if (len <= 0 || len > kMaxInterleavedFrame || gResponseActive[index] || !flushPending(s, fd)) {
        countFailedSend(index);
        return 0;
    }
    ssize_t n = sendSome(fd, frame, size_t(len));
    if (n <= 0) {
        countFailedSend(index);
        return 0;
    }
    if (n < len) {
        // The frame has started on the wire: its rest must follow before
        // anything else is written on this connection.
        memcpy(s.pendingOut, frame + n, size_t(len - n));
        s.pendingLen = int(len - n);
        s.pendingOff = 0;
    }
    countSuccess(s);
    return 1;
}

int writeResponseWhole(int index, const char* data, int len) {
    SessionRecord& s = guser[index];
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pthread_mutex_lock(&userMutex[index]);
    int fd = s.clientSocket;
    int result = 0;
    int sent = 0;
    // The lock is held only while bytes are written; the waits for the
    // connection happen without it, so the stream threads keep serving the
    // other sessions. Once the response has started, frames for this
    // session are dropped until it is complete.
    for (;;) {
        if (!gResponseActive[index] && flushPending(s, fd)) gResponseActive[index] = true;
        if (gResponseActive[index]) {
            while (sent < len) {
                ssize_t n = sendSome(fd, data + sent, size_t(len - sent));
                if (n > 0) {
                    sent += int(n);
                    continue;
                }
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) result = -1;
                break;
            }
            if (sent == len || result != 0) break;
        }
        pthread_mutex_unlock(&userMutex[index]);
        bool writable = waitWritable(fd, start);
        pthread_mutex_lock(&userMutex[index]);
        if (!writable) {
            errno = ETIMEDOUT;
            result = -1;
            break;
        }
        if (s.inUse == 0 || s.clientSocket != fd) {
            // The record went away while we waited (the main thread alone
            // deletes records, so this only guards against misuse).
            errno = EBADF;
            result = -1;
            break;
        }
    }
    // A frame dropped while the response was under way has re-armed the
    // key-frame gate (writeInterleavedFrame counts it as a failed send).
    gResponseActive[index] = false;
    pthread_mutex_unlock(&userMutex[index]);
    return result;
}
