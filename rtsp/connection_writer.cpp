#include "rtsp/connection_writer.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include "session/session.h"

namespace {

constexpr int kResponseWaitMs = 250;     // longest the main loop waits for one response
constexpr uint32_t kErrMuchLimit = 99;   // failed sends in a row before sendErrMuchFlag
// Room for the rest of the largest video frame: a key-frame group of 0x61000
// bytes in packets of at most 1300 data bytes, each with 18 bytes of
// framing, FU and RTP header.
constexpr int kSpillCapacity = 404 * 1024;  // bytes

// Frames kept for a session: the rest of a video frame the connection could
// not take at once. A byte queue, guarded by userMutex[index]; tied to the
// session it was filled for, so that a later session in the slot never
// receives it. Allocated when needed, freed when empty.
struct Spill {
    uint8_t* bytes;
    int len;         // bytes queued
    int off;         // bytes of them already sent
    uint64_t owner;  // session identity (fOurSessionId, ssrc)
};
Spill gSpill[kMaxSessions];

// A response has started on the connection and is not complete: new frames
// must not be written in its middle. Guarded by userMutex[index].
bool gResponseActive[kMaxSessions];

uint64_t identity(const SessionRecord& s) { return uint64_t(s.fOurSessionId) << 32 | s.ssrc; }

Spill& spillOf(int index) {
    Spill& k = gSpill[index];
    uint64_t who = identity(guser[index]);
    if (k.owner != who) {
        delete[] k.bytes;
        k = Spill{nullptr, 0, 0, who};
    }
    return k;
}

// send() without SIGPIPE; -1 with errno, else bytes written.
ssize_t sendSome(int fd, const void* p, size_t n) { return send(fd, p, n, MSG_NOSIGNAL); }

// Sends what is pending, then what is kept, without waiting. True when
// nothing is left.
bool flushOwed(int index, int fd) {
    SessionRecord& s = guser[index];
    while (s.pendingLen > s.pendingOff) {
        ssize_t n = sendSome(fd, s.pendingOut + s.pendingOff, size_t(s.pendingLen - s.pendingOff));
        if (n <= 0) return false;
        s.pendingOff += int(n);
    }
    s.pendingLen = 0;
    s.pendingOff = 0;
    Spill& k = spillOf(index);
    while (k.len > k.off) {
        ssize_t n = sendSome(fd, k.bytes + k.off, size_t(k.len - k.off));
        if (n <= 0) return false;
        k.off += int(n);
    }
    delete[] k.bytes;
    k.bytes = nullptr;
    k.len = 0;
    k.off = 0;
    return true;
}

// Appends a frame to the session's spill; false when it does not fit.
bool keepFrame(int index, const unsigned char* frame, int len) {
    Spill& k = spillOf(index);
    if (k.bytes == nullptr) {
        k.bytes = new (std::nothrow) uint8_t[kSpillCapacity];
        if (k.bytes == nullptr) return false;
        k.len = 0;
        k.off = 0;
    }
    if (k.len + len > kSpillCapacity) {
        if (k.off == 0 || k.len - k.off + len > kSpillCapacity) return false;
        memmove(k.bytes, k.bytes + k.off, size_t(k.len - k.off));
        k.len -= k.off;
        k.off = 0;
    }
    memcpy(k.bytes + k.len, frame, size_t(len));
    k.len += len;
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

int writeInterleavedFrame(int index, const unsigned char* frame, int len, bool keep) {
    SessionRecord& s = guser[index];
    int fd = s.streamSocket;
    if (len <= 0 || len > kMaxInterleavedFrame) {
        countFailedSend(index);
        return 0;
    }
    if (gResponseActive[index] || !flushOwed(index, fd)) {
        // The connection owes earlier bytes: a frame under way waits behind
        // them, anything else is dropped.
        if (keep && keepFrame(index, frame, len)) return 1;
        countFailedSend(index);
        return 0;
    }
    ssize_t n = sendSome(fd, frame, size_t(len));
    if (n <= 0) {
        if (keep && keepFrame(index, frame, len)) return 1;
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
    // other sessions. Once the response has started, new frames for this
    // session are dropped until it is complete.
    for (;;) {
        if (!gResponseActive[index] && flushOwed(index, fd)) gResponseActive[index] = true;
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
    // Frames kept while the response went out follow it now if they can.
    if (result == 0) flushOwed(index, fd);
    pthread_mutex_unlock(&userMutex[index]);
    return result;
}
