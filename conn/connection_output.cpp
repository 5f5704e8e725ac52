// A connection's write path: responses and interleaved frames go to its
// transport at once as far as it takes them, and what it does not take of
// a unit that has started waits in the connection's output queue, to go
// out before anything else. Nothing here waits for the socket.
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "conn/connection.h"

namespace {

constexpr size_t kQueueMin = 16 * 1024;  // first allocation, bytes; a queue this small stays when empty

size_t queued(const Connection& c) { return c.outTail - c.outHead; }

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Makes room for `more` bytes at the queue's tail; false when the queue
// would grow beyond `limit` or memory is short.
bool queueRoom(Connection& c, size_t more, size_t limit) {
    if (queued(c) + more > limit) return false;
    if (c.outHead > 0 && c.outTail + more > c.outCap) {
        memmove(c.outBytes, c.outBytes + c.outHead, queued(c));
        c.outTail -= c.outHead;
        c.outHead = 0;
    }
    if (c.outTail + more <= c.outCap) return true;
    size_t cap = c.outCap == 0 ? kQueueMin : c.outCap;
    while (cap < c.outTail + more) cap *= 2;
    if (cap > kOutputMax) cap = kOutputMax;
    uint8_t* bytes = new (std::nothrow) uint8_t[cap];
    if (bytes == nullptr) return false;
    if (c.outTail > 0) memcpy(bytes, c.outBytes, c.outTail);
    delete[] c.outBytes;
    c.outBytes = bytes;
    c.outCap = cap;
    return true;
}

// Copies bytes [from, from + n) of the stream that `iov` describes to `dst`.
void gather(uint8_t* dst, const struct iovec* iov, int iovcnt, size_t from, size_t n) {
    for (int i = 0; i < iovcnt && n > 0; i++) {
        const size_t len = iov[i].iov_len;
        if (from >= len) {
            from -= len;
            continue;
        }
        const size_t take = len - from < n ? len - from : n;
        memcpy(dst, static_cast<const uint8_t*>(iov[i].iov_base) + from, take);
        dst += take;
        n -= take;
        from = 0;
    }
}

// Appends bytes [from, bytes) of the stream to the queue, within `limit`.
bool queueStream(Connection& c, const struct iovec* iov, int iovcnt, size_t from, size_t bytes, size_t limit) {
    if (from >= bytes) return true;
    if (!queueRoom(c, bytes - from, limit)) return false;
    gather(c.outBytes + c.outTail, iov, iovcnt, from, bytes - from);
    c.outTail += bytes - from;
    return true;
}

// The transport's write of the stream; the bytes it took (0 when none) or
// -1 when the connection failed.
long writeSome(Connection& c, const struct iovec* iov, int iovcnt) {
    ssize_t n = c.type->writev(&c, iov, iovcnt);
    if (n >= 0) return long(n);
    return wouldBlock(errno) ? 0 : -1;
}

// Sends the queue, then a pong due, then what the transport itself holds,
// without waiting. Returns the bytes handed over, or -1 when the
// connection failed.
long sendQueued(Connection& c) {
    long total = 0;
    while (queued(c) > 0) {
        struct iovec one = {c.outBytes + c.outHead, queued(c)};
        long n = writeSome(c, &one, 1);
        if (n < 0) return -1;
        if (n == 0) break;
        c.outHead += size_t(n);
        c.outSent += uint64_t(n);
        total += n;
    }
    if (queued(c) == 0) {
        c.outHead = 0;
        c.outTail = 0;
        if (c.outCap > kQueueMin) {
            // A burst's queue goes once it has drained.
            delete[] c.outBytes;
            c.outBytes = nullptr;
            c.outCap = 0;
        }
        if (c.pongLen > 0) {
            struct iovec one = {c.pong, c.pongLen};
            long n = writeSome(c, &one, 1);
            if (n < 0) return -1;
            if (n > 0) {
                // Started: its rest is owed as a frame's rest is.
                if (size_t(n) < c.pongLen && queueRoom(c, c.pongLen - size_t(n), kOutputMax)) {
                    memcpy(c.outBytes + c.outTail, c.pong + n, c.pongLen - size_t(n));
                    c.outTail += c.pongLen - size_t(n);
                }
                c.outSent += uint64_t(n);
                c.pongLen = 0;
                total += n;
            }
        }
    }
    if (c.type->unsentOutput(&c) && c.type->flush(&c) < 0) return -1;
    return total;
}

bool owesNow(const Connection& c) { return queued(c) > 0 || c.pongLen > 0 || c.type->unsentOutput(&c); }

// Records whether the connection owes bytes and since when they have not
// moved. The caller holds outLock.
void noteOwed(Connection& c, bool moved) {
    const bool owes = owesNow(c);
    if (!owes) {
        c.stalledSinceMs = 0;
    } else if (moved || c.stalledSinceMs == 0) {
        c.stalledSinceMs = connectionNowMs();
    }
    c.owing.store(owes, std::memory_order_relaxed);
}

// The '$' frames of a stream, each in a WebSocket binary frame of its own,
// so that a frame the queue cannot take is dropped whole with its header.
// Per thread: the stream threads and the main thread write at once.
struct Framed {
    std::vector<struct iovec> iov;
    std::vector<uint8_t> heads;       // the frame headers, one after another
    std::vector<size_t> headEntries;  // which entries of iov are headers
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
        const size_t hlen = wsFrameHeader(kWsBinary, len, head);
        // The header's place in `heads` stands in iov_base until the walk ends.
        f.headEntries.push_back(f.iov.size());
        f.iov.push_back(iovec{reinterpret_cast<void*>(f.heads.size()), hlen});
        f.heads.insert(f.heads.end(), head, head + hlen);
        f.bytes += hlen + len;
        for (size_t left = len; left > 0;) {
            const size_t avail = iov[entry].iov_len - inEntry;
            if (avail == 0) {
                entry++;
                inEntry = 0;
                continue;
            }
            const size_t take = avail < left ? avail : left;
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

// Length of the unit (an interleaved frame, or on a WebSocket its binary
// frame) that starts at byte `at` of the stream.
size_t unitLength(const struct iovec* iov, int iovcnt, size_t at, bool webSocket) {
    uint8_t head[4] = {0, 0, 0, 0};
    gather(head, iov, iovcnt, at, 4);
    if (webSocket) return wsServerFrameLength(head);
    return 4 + (size_t(head[2]) << 8 | head[3]);
}

FrameWrite writeFramesLocked(Connection& c, const struct iovec* iov, int iovcnt, size_t bytes, bool keep,
                             bool* moved) {
    if (bytes == 0 || iovcnt <= 0) return FrameWrite::kDropped;
    const bool webSocket = c.framing == Framing::kWebSocket;
    if (webSocket) {
        wrapInWebSocketFrames(iov, iovcnt, bytes);
        iov = tFramed.iov.data();
        iovcnt = int(tFramed.iov.size());
        bytes = tFramed.bytes;
    }
    long n = 0;
    if (owesNow(c)) {
        long flushed = sendQueued(c);
        if (flushed > 0) *moved = true;
    }
    if (!owesNow(c)) n = writeSome(c, iov, iovcnt);
    if (n <= 0) {
        // The connection owes earlier bytes or is full: frames under way
        // wait behind them, anything else is dropped whole.
        if (keep && queueStream(c, iov, iovcnt, 0, bytes, kOutputFramesMax)) return FrameWrite::kWritten;
        return FrameWrite::kDropped;
    }
    *moved = true;
    c.outSent += uint64_t(n);
    if (size_t(n) == bytes) return FrameWrite::kWritten;
    // The frames have started on the wire: the rest of the one that was
    // cut is queued first, whatever the bound, so the framing never breaks;
    // the frames after it follow while the bound allows.
    size_t at = 0;
    for (;;) {
        size_t next = at + unitLength(iov, iovcnt, at, webSocket);
        if (next > size_t(n)) {
            if (next > bytes) next = bytes;  // a malformed tail: keep what there is
            if (!queueStream(c, iov, iovcnt, size_t(n), next, kOutputMax)) return FrameWrite::kPartlyLost;
            if (!queueStream(c, iov, iovcnt, next, bytes, kOutputFramesMax)) return FrameWrite::kPartlyLost;
            return FrameWrite::kWritten;
        }
        at = next;
    }
}

}  // namespace

FrameWrite connectionWriteFrames(Connection& c, const struct iovec* iov, int iovcnt, size_t bytes, bool keep) {
    std::lock_guard<std::mutex> guard(c.outLock);
    bool moved = false;
    const FrameWrite result = writeFramesLocked(c, iov, iovcnt, bytes, keep, &moved);
    noteOwed(c, moved);
    return result;
}

int connectionWriteResponse(Connection& c, const char* data, size_t len) {
    std::lock_guard<std::mutex> guard(c.outLock);
    uint8_t head[10];
    size_t hlen = 0;
    if (c.framing == Framing::kWebSocket) hlen = wsFrameHeader(kWsBinary, uint64_t(len), head);
    struct iovec two[2] = {{head, hlen}, {const_cast<char*>(data), len}};
    const struct iovec* iov = hlen > 0 ? two : two + 1;
    const int iovcnt = hlen > 0 ? 2 : 1;
    const size_t total = hlen + len;
    bool moved = false;
    long n = 0;
    if (owesNow(c)) {
        long flushed = sendQueued(c);
        if (flushed < 0) return -1;
        moved = flushed > 0;
    }
    if (!owesNow(c)) n = writeSome(c, iov, iovcnt);
    if (n < 0) {
        noteOwed(c, moved);
        return -1;
    }
    c.outSent += uint64_t(n);
    // What the connection did not take waits, whole, behind what it owes.
    const bool kept = queueStream(c, iov, iovcnt, size_t(n), total, kOutputMax);
    c.responseEnd = c.outSent + queued(c);
    noteOwed(c, moved || n > 0);
    if (!kept) errno = ENOBUFS;
    return kept ? 0 : -1;
}

bool connectionResponseWaiting(Connection& c) {
    std::lock_guard<std::mutex> guard(c.outLock);
    return c.responseEnd > c.outSent;
}

bool connectionOwes(const Connection& c) { return c.owing.load(std::memory_order_relaxed); }

void connectionRefreshOwing(Connection& c) {
    std::lock_guard<std::mutex> guard(c.outLock);
    noteOwed(c, false);
}

long connectionFlush(Connection& c) {
    std::lock_guard<std::mutex> guard(c.outLock);
    const long sent = sendQueued(c);
    noteOwed(c, sent > 0);
    return sent;
}

void connectionQueuePong(Connection& c, const uint8_t* payload, size_t len) {
    if (len > kWsMaxControlPayload) return;
    std::lock_guard<std::mutex> guard(c.outLock);
    // A later ping's pong replaces one not yet started.
    c.pongLen = wsFrameHeader(kWsPong, uint64_t(len), c.pong);
    memcpy(c.pong + c.pongLen, payload, len);
    c.pongLen += len;
    bool moved = false;
    if (queued(c) == 0) moved = sendQueued(c) > 0;
    noteOwed(c, moved);
}

int64_t connectionStalledMs(Connection& c, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(c.outLock);
    if (!owesNow(c) || c.stalledSinceMs == 0) return 0;
    return nowMs - c.stalledSinceMs;
}
