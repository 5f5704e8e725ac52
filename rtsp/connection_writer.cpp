#include "rtsp/connection_writer.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include "rtsp/session.h"

namespace {

constexpr int kResponseWaitMs = 250;     // longest the main loop waits for one response
constexpr uint32_t kErrMuchLimit = 99;   // failed sends in a row before sendErrMuchFlag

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
    return r > 0 && (p.revents & POLLOUT) != 0;
}

void countFailure(SessionRecord& s) {
    uint32_t failed = s.sendErrNum + 1;
    s.sendErrNum = failed;
    if (failed > kErrMuchLimit) s.sendErrMuchFlag = 1;
    s.keyFrameSeen = 0;
}

void countSuccess(SessionRecord& s) {
    if (s.sendErrNum != 0 || s.sendErrMuchFlag != 0) {
        s.sendErrNum = 0;
        s.sendErrMuchFlag = 0;
        s.sendErrMuchTimes = 0;
    }
}

}  // namespace

int writeInterleavedFrame(int index, const unsigned char* frame, int len) {
    SessionRecord& s = guser[index];
    int fd = s.streamSocket;
    if (len <= 0 || len > kMaxInterleavedFrame || !flushPending(s, fd)) {
        countFailure(s);
        return 0;
    }
    ssize_t n = sendSome(fd, frame, size_t(len));
    if (n <= 0) {
        countFailure(s);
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
    pthread_mutex_lock(&userMutex[index]);
    int fd = s.clientSocket;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int result = 0;
    while (!flushPending(s, fd)) {
        if (!waitWritable(fd, start)) {
            result = -1;
            break;
        }
    }
    int sent = 0;
    while (result == 0 && sent < len) {
        ssize_t n = sendSome(fd, data + sent, size_t(len - sent));
        if (n > 0) {
            sent += int(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            result = -1;
        } else if (!waitWritable(fd, start)) {
            errno = ETIMEDOUT;
            result = -1;
        }
    }
    pthread_mutex_unlock(&userMutex[index]);
    return result;
}
