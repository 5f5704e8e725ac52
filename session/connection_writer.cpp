#include "session/connection_writer.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include "session/session.h"
#include "conn/websocket_frame.h"

namespace {

constexpr int kResponseWaitMs = 250;     // longest the main loop waits for one response
constexpr uint32_t kErrMuchLimit = 99;   // failed sends in a row before sendErrMuchFlag
// Most bytes kept for one session: a whole key-frame group at the ring's
// frame limit (0x60000 bytes and its parameter sets) in packets of at least
// 1295 data bytes, each with 18 bytes of framing, FU and RTP header.
constexpr size_t kSpillMax = 448 * 1024;  // bytes
constexpr size_t kSpillMin = 16 * 1024;   // first allocation, bytes
constexpr int kMaxIov = 1024;             // entries one sendmsg() takes

// Frames kept for a session: the rest of a video frame the connection could
// not take at once. A byte queue, guarded by userMutex[index]; tied to the
// session it was filled for, so that a later session in the slot never
// receives it. Allocated when needed, freed when empty.
struct Spill {
    uint8_t* bytes;
    size_t cap;      // bytes allocated
    size_t len;      // bytes queued
    size_t off;      // bytes of them already sent
    uint64_t owner;  // session identity (fOurSessionId, ssrc)
};
Spill gSpill[kMaxSessions];

// A response has started on the connection and is not complete: new frames
// must not be written in its middle. Guarded by userMutex[index].
bool gResponseActive[kMaxSessions];

// The connection owes bytes (pendingOut or the spill is not empty): a hint
// for the main loop, which then waits for the connection to take them.
// Written under userMutex[index], read without it.
std::atomic<uint8_t> gOwing[kMaxSessions];

uint64_t identity(const SessionRecord& s) { return uint64_t(s.fOurSessionId) << 32 | s.ssrc; }

// A pong not yet started on a WebSocket connection: it goes out after the
// owed bytes, never in their middle and never waited for; a later ping's
// replaces it. Guarded by userMutex[index]; tied to its session as the spill.
struct PongDue {
    uint8_t frame[2 + kWsMaxControlPayload];
    size_t len;      // bytes of frame, 0 = none due
    uint64_t owner;  // session identity
};
PongDue gPong[kMaxSessions];

bool pongDue(int index) { return gPong[index].len != 0 && gPong[index].owner == identity(guser[index]); }

Spill& spillOf(int index) {
    Spill& k = gSpill[index];
    uint64_t who = identity(guser[index]);
    if (k.owner != who) {
        delete[] k.bytes;
        k = Spill{nullptr, 0, 0, 0, who};
    }
    return k;
}

// send() without SIGPIPE; -1 with errno, else bytes written.
ssize_t sendSome(int fd, const void* p, size_t n) { return send(fd, p, n, MSG_NOSIGNAL); }

bool spillRoom(Spill& k, size_t more);

// Sends what is pending, then what is kept, then a pong due, without waiting; adds the
// bytes written to *sent when given. True when nothing is left.
bool flushOwed(int index, int fd, size_t* sent = nullptr) {
    SessionRecord& s = guser[index];
    size_t ignored = 0;
    size_t& total = sent != nullptr ? *sent : ignored;
    while (s.pendingLen > s.pendingOff) {
        ssize_t n = sendSome(fd, s.pendingOut + s.pendingOff, size_t(s.pendingLen - s.pendingOff));
        if (n <= 0) return false;
        s.pendingOff += int(n);
        total += size_t(n);
    }
    s.pendingLen = 0;
    s.pendingOff = 0;
    Spill& k = spillOf(index);
    while (k.len > k.off) {
        ssize_t n = sendSome(fd, k.bytes + k.off, k.len - k.off);
        if (n <= 0) return false;
        k.off += size_t(n);
        total += size_t(n);
    }
    delete[] k.bytes;
    k.bytes = nullptr;
    k.cap = 0;
    k.len = 0;
    k.off = 0;
    if (!pongDue(index)) return true;
    PongDue& p = gPong[index];
    ssize_t n = sendSome(fd, p.frame, p.len);
    if (n <= 0) return false;
    total += size_t(n);
    if (size_t(n) < p.len) {
        // Started: the rest is owed as a frame's rest is.
        if (spillRoom(k, p.len - size_t(n))) {
            memcpy(k.bytes + k.len, p.frame + n, p.len - size_t(n));
            k.len += p.len - size_t(n);
        }
        p.len = 0;
        return false;
    }
    p.len = 0;
    return true;
}

// Records whether session `index`'s connection owes bytes. The caller
// holds userMutex[index].
void noteOwed(int index) {
    const SessionRecord& s = guser[index];
    const Spill& k = gSpill[index];
    const bool owes = s.inUse != 0 && (s.pendingLen > s.pendingOff || (k.owner == identity(s) && k.len > k.off));
    guser[index].outputOwed = owes ? 1 : 0;
    // A pong not started cuts nothing, but the main loop sends it when it can.
    gOwing[index].store(owes || (s.inUse != 0 && pongDue(index)) ? 1 : 0, std::memory_order_relaxed);
}

// Makes room for `more` bytes in the session's spill; false when the spill
// would grow beyond kSpillMax or memory is short.
bool spillRoom(Spill& k, size_t more) {
    if (k.off > 0 && k.len + more > k.cap) {
        memmove(k.bytes, k.bytes + k.off, k.len - k.off);
        k.len -= k.off;
        k.off = 0;
    }
    if (k.len + more <= k.cap) return true;
    if (k.len + more > kSpillMax) return false;
    size_t cap = k.cap == 0 ? kSpillMin : k.cap;
    while (cap < k.len + more) cap *= 2;
    if (cap > kSpillMax) cap = kSpillMax;
    uint8_t* bytes = new (std::nothrow) uint8_t[cap];
    if (bytes == nullptr) return false;
    if (k.len > 0) memcpy(bytes, k.bytes, k.len);
    delete[] k.bytes;
    k.bytes = bytes;
    k.cap = cap;
    return true;
}

// Copies bytes [from, from + n) of the stream that `iov` describes to `dst`.
void gather(uint8_t* dst, const struct iovec* iov, int iovcnt, size_t from, size_t n) {
    for (int i = 0; i < iovcnt && n > 0; i++) {
        size_t len = iov[i].iov_len;
        if (from >= len) {
            from -= len;
            continue;
        }
        size_t take = len - from < n ? len - from : n;
        memcpy(dst, static_cast<const uint8_t*>(iov[i].iov_base) + from, take);
        dst += take;
        n -= take;
        from = 0;
    }
}

uint8_t byteAt(const struct iovec* iov, int iovcnt, size_t at) {
    uint8_t b = 0;
    gather(&b, iov, iovcnt, at, 1);
    return b;
}

// Appends bytes [from, bytes) of the stream to the session's spill.
bool keepStream(int index, const struct iovec* iov, int iovcnt, size_t from, size_t bytes) {
    if (from >= bytes) return true;
    Spill& k = spillOf(index);
    if (!spillRoom(k, bytes - from)) return false;
    gather(k.bytes + k.len, iov, iovcnt, from, bytes - from);
    k.len += bytes - from;
    return true;
}

// Writes the stream once (one sendmsg() per kMaxIov entries) and returns
// the bytes written; 0 when the connection took nothing.
size_t writeStream(int fd, const struct iovec* iov, int iovcnt) {
    size_t written = 0;
    for (int at = 0; at < iovcnt; at += kMaxIov) {
        int count = iovcnt - at < kMaxIov ? iovcnt - at : kMaxIov;
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_iov = const_cast<struct iovec*>(iov + at);
        m.msg_iovlen = size_t(count);
        ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        written += size_t(n);
        size_t want = 0;
        for (int i = at; i < at + count; i++) want += iov[i].iov_len;
        if (size_t(n) < want) break;
    }
    return written;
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
    if (len <= 0 || len > kMaxInterleavedFrame) {
        countFailedSend(index);
        return 0;
    }
    struct iovec one;
    one.iov_base = const_cast<unsigned char*>(frame);
    one.iov_len = size_t(len);
    return writeInterleavedFrames(index, &one, 1, size_t(len), keep);
}

namespace {

// The '$' frames of a stream, each in a WebSocket binary frame of its own,
// so that a frame the spill cannot take is dropped whole with its header.
// Per thread: the stream threads and the main thread write at once.
struct Framed {
    std::vector<struct iovec> iov;
    std::vector<uint8_t> heads;        // the frame headers, one after another
    std::vector<size_t> headEntries;   // which entries of iov are headers
    size_t bytes = 0;
};
thread_local Framed tFramed;

// Wraps the stream of '$' frames in iov (`bytes` in all) into tFramed, in
// one walk over the entries.
void wrapInWebSocketFrames(const struct iovec* iov, int iovcnt, size_t bytes) {
    Framed& f = tFramed;
    f.iov.clear();
    f.heads.clear();
    f.headEntries.clear();
    f.bytes = 0;
    int entry = 0;
    size_t inEntry = 0;  // bytes of iov[entry] already taken
    // Byte `k` ahead of the walk's position.
    auto peek = [&](size_t k) -> uint8_t {
        int e = entry;
        size_t o = inEntry + k;
        while (e < iovcnt && o >= iov[e].iov_len) o -= iov[e++].iov_len;
        return e < iovcnt ? static_cast<const uint8_t*>(iov[e].iov_base)[o] : 0;
    };
    for (size_t at = 0; at < bytes;) {
        size_t len = 4 + (size_t(peek(2)) << 8 | peek(3));
        if (len > bytes - at) len = bytes - at;  // a malformed tail: framed as it is
        uint8_t head[10];
        size_t hlen = wsFrameHeader(kWsBinary, len, head);
        // The header's place in `heads` stands in iov_base until the walk ends.
        f.headEntries.push_back(f.iov.size());
        f.iov.push_back(iovec{reinterpret_cast<void*>(f.heads.size()), hlen});
        f.heads.insert(f.heads.end(), head, head + hlen);
        f.bytes += hlen + len;
        for (size_t left = len; left > 0;) {
            size_t avail = iov[entry].iov_len - inEntry;
            if (avail == 0) {
                entry++;
                inEntry = 0;
                continue;
            }
            size_t take = avail < left ? avail : left;
            f.iov.push_back(iovec{static_cast<uint8_t*>(iov[entry].iov_base) + inEntry, take});
            inEntry += take;
            left -= take;
        }
        at += len;
    }
    // The headers' places become pointers now that `heads` no longer moves.
    for (size_t i : f.headEntries) {
        f.iov[i].iov_base = f.heads.data() + reinterpret_cast<size_t>(f.iov[i].iov_base);
    }
}

// Length of the unit (an interleaved frame, or on a WebSocket connection
// its binary frame) that starts at byte `at` of the stream.
size_t unitLength(const struct iovec* iov, int iovcnt, size_t at, bool webSocket) {
    if (webSocket) {
        uint8_t head[4];
        gather(head, iov, iovcnt, at, 4);
        return wsServerFrameLength(head);
    }
    return 4 + (size_t(byteAt(iov, iovcnt, at + 2)) << 8 | byteAt(iov, iovcnt, at + 3));
}

int writeFramesOnce(int index, const struct iovec* iov, int iovcnt, size_t bytes, bool keep) {
    SessionRecord& s = guser[index];
    int fd = s.streamSocket;
    if (bytes == 0 || iovcnt <= 0) {
        countFailedSend(index);
        return 0;
    }
    const bool webSocket = s.transport == kWebSocket;
    if (webSocket) {
        wrapInWebSocketFrames(iov, iovcnt, bytes);
        iov = tFramed.iov.data();
        iovcnt = int(tFramed.iov.size());
        bytes = tFramed.bytes;
    }
    size_t n = 0;
    if (!gResponseActive[index] && flushOwed(index, fd)) n = writeStream(fd, iov, iovcnt);
    if (n == 0) {
        // The connection owes earlier bytes or is full: frames under way
        // wait behind them, anything else is dropped whole.
        if (keep && keepStream(index, iov, iovcnt, 0, bytes)) return 1;
        countFailedSend(index);
        return 0;
    }
    if (n < bytes) {
        // The frames have started on the wire: the rest of the frame that
        // was cut goes out first (pendingOut), the frames after it follow
        // from the spill. Frame boundaries come from the '$' lengths (or
        // the WebSocket frames' own).
        size_t at = 0;
        for (;;) {
            size_t next = at + unitLength(iov, iovcnt, at, webSocket);
            if (next > n) {
                if (next > bytes) next = bytes;  // a malformed tail: keep what there is
                if (next - n > sizeof s.pendingOut) next = n;  // not a frame of ours: all to the spill
                gather(s.pendingOut, iov, iovcnt, n, next - n);
                s.pendingLen = int(next - n);
                s.pendingOff = 0;
                if (!keepStream(index, iov, iovcnt, next, bytes)) {
                    // Out of room: the frames after the cut one are lost
                    // whole and the client waits for a key frame.
                    countFailedSend(index);
                    return 1;
                }
                break;
            }
            at = next;
        }
    }
    countSuccess(s);
    return 1;
}

}  // namespace

int writeInterleavedFrames(int index, const struct iovec* iov, int iovcnt, size_t bytes, bool keep) {
    const int result = writeFramesOnce(index, iov, iovcnt, bytes, keep);
    noteOwed(index);
    return result;
}

bool connectionOwesBytes(int index) {
    return index >= 0 && index < kMaxSessions && gOwing[index].load(std::memory_order_relaxed) != 0;
}

void flushOwedBytes(int index) {
    if (index < 0 || index >= kMaxSessions) return;
    SessionRecord& s = guser[index];
    pthread_mutex_lock(&userMutex[index]);
    size_t sent = 0;
    if (s.inUse != 0 && s.streamSocket > 0 && !gResponseActive[index]) flushOwed(index, s.streamSocket, &sent);
    noteOwed(index);
    // A connection that takes nothing although it looked writable (a
    // failed one) is left to the next frame's write, so that the main loop
    // does not spin on it.
    if (sent == 0) gOwing[index].store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&userMutex[index]);
}

namespace {

// Sends bytes [sent, hlen + len) of head[0, hlen) followed by data[0, len),
// without waiting: bytes written, or -1 with errno.
ssize_t sendFrom(int fd, const uint8_t* head, size_t hlen, const char* data, size_t len, size_t sent) {
    if (sent >= hlen) return sendSome(fd, data + (sent - hlen), len - (sent - hlen));
    struct iovec two[2];
    two[0].iov_base = const_cast<uint8_t*>(head + sent);
    two[0].iov_len = hlen - sent;
    two[1].iov_base = const_cast<char*>(data);
    two[1].iov_len = len;
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = two;
    m.msg_iovlen = len > 0 ? 2 : 1;
    return sendmsg(fd, &m, MSG_NOSIGNAL);
}

// Writes head[0, hlen) and data[0, len) whole as one unit on the session's
// clientSocket (writeResponseWhole's contract).
int writeWhole(int index, const uint8_t* head, size_t hlen, const char* data, int len) {
    SessionRecord& s = guser[index];
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pthread_mutex_lock(&userMutex[index]);
    int fd = s.clientSocket;
    int result = 0;
    const size_t total = hlen + size_t(len);
    size_t sent = 0;
    // The lock is held only while bytes are written; the waits for the
    // connection happen without it, so the stream threads keep serving the
    // other sessions. Once the response has started, new frames for this
    // session are dropped until it is complete.
    for (;;) {
        if (!gResponseActive[index] && flushOwed(index, fd)) gResponseActive[index] = true;
        if (gResponseActive[index]) {
            while (sent < total) {
                ssize_t n = sendFrom(fd, head, hlen, data, size_t(len), sent);
                if (n > 0) {
                    sent += size_t(n);
                    continue;
                }
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) result = -1;
                break;
            }
            if (sent == total || result != 0) break;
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
    noteOwed(index);
    pthread_mutex_unlock(&userMutex[index]);
    return result;
}

}  // namespace

int writeResponseWhole(int index, const char* data, int len) {
    uint8_t head[10];
    size_t hlen = 0;
    if (guser[index].transport == kWebSocket) hlen = wsFrameHeader(kWsBinary, uint64_t(len), head);
    return writeWhole(index, head, hlen, data, len);
}

void answerPing(int index, const uint8_t* payload, int len) {
    if (len < 0 || size_t(len) > kWsMaxControlPayload) return;
    SessionRecord& s = guser[index];
    pthread_mutex_lock(&userMutex[index]);
    PongDue& p = gPong[index];
    p.len = wsFrameHeader(kWsPong, uint64_t(len), p.frame);
    memcpy(p.frame + p.len, payload, size_t(len));
    p.len += size_t(len);
    p.owner = identity(s);
    if (s.clientSocket > 0 && !gResponseActive[index]) flushOwed(index, s.clientSocket);
    noteOwed(index);
    pthread_mutex_unlock(&userMutex[index]);
}
