// A connection's life and its read path: the one place where a client's
// bytes are read, each read bounded by the buffer it fills, and where what
// the framing carries is decoded into RTSP bytes.
#include "conn/connection.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <poll.h>

#include "common/settings.h"

namespace {

// Allocates an input buffer of kConnectionInputSize bytes once.
bool allocate(InputBuffer& b) {
    if (b.bytes != nullptr) return true;
    b.bytes = new (std::nothrow) uint8_t[kConnectionInputSize];
    if (b.bytes == nullptr) return false;
    b.cap = kConnectionInputSize;
    b.len = 0;
    return true;
}

void release(InputBuffer& b) {
    delete[] b.bytes;
    b = InputBuffer{};
}

// The one read: at most `limit` bytes (never more than the buffer's room)
// through the connection's transport, appended to `into`. The transport's
// result: > 0 bytes, 0 the peer closed, -1 with errno.
ssize_t readInto(Connection& c, InputBuffer& into, uint32_t limit) {
    const uint32_t ask = limit < into.room() ? limit : into.room();
    if (ask == 0) {
        errno = EAGAIN;  // a full buffer is read later, never taken for a closed peer
        return -1;
    }
    ssize_t n = c.type->read(&c, into.tail(), ask);
    const int err = errno;
    if (n > 0) into.len += uint32_t(n);
    if (c.type->encrypted) connectionRefreshOwing(c);  // a read may leave an alert to send
    errno = err;
    return n;
}

// What the transport's read result means for the caller.
void noteRead(ReadResult& r, ssize_t n) {
    if (n > 0) {
        r.moved = true;
        return;
    }
    if (n == 0) {
        r.ended = true;
        r.status = 0;
        return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    r.ended = true;
    r.status = -1;
    r.err = errno;
}

// The room a decoder may fill in the RTSP bytes: one byte short of the
// free room, so that they fill as far as a plain read does.
uint32_t decodeRoom(const InputBuffer& b) { return b.room() > 1 ? b.room() - 1 : 0; }

// Decodes the WebSocket frames held in c.in into c.decoded as far as it has
// room. The latest ping of the batch is answered; a close or an error stops
// the decoding (what came before it is kept).
void decodeWebSocket(Connection& c, ReadResult& r) {
    const uint32_t room = decodeRoom(c.decoded);
    uint32_t total = 0;
    size_t at = 0;
    bool ping = false;
    uint8_t pong[kWsMaxControlPayload];
    size_t pongLen = 0;
    WsStep last{};
    while (at < c.in.len) {
        last = wsDecode(&c.ws, c.in.bytes + at, c.in.len - at, c.decoded.tail() + total, room - total,
                        kWsMaxFrame);
        at += last.consumed;
        total += uint32_t(last.produced);
        if (last.event == WsEvent::kPing) {
            // Only the latest of several pings is answered (the protocol
            // allows it), so a flood of them costs one pong per read.
            ping = true;
            memcpy(pong, last.payload, last.payloadLen);
            pongLen = last.payloadLen;
            continue;
        }
        if (last.event != WsEvent::kNone || last.consumed == 0) break;
    }
    c.in.drop(uint32_t(at));
    c.decoded.len += total;
    r.added += total;
    if (at > 0) r.moved = true;
    if (ping) connectionQueuePong(c, pong, pongLen);
    if (last.event == WsEvent::kClose || last.event == WsEvent::kError) {
        r.event = last.event;
        r.code = last.code;
    }
}

// Decodes the base64 text held in c.in (a tunnel's GET) into c.decoded as
// far as it has room.
void decodeTunnelText(Connection& c, ReadResult& r) {
    const size_t take = base64TextFor(c.base64, decodeRoom(c.decoded));
    const size_t n = take < c.in.len ? take : c.in.len;
    if (n == 0) return;
    long m = decodeBase64Stream(&c.base64, c.in.text(), n, c.decoded.tail());
    if (m < 0) {
        r.invalidText = true;
        return;
    }
    c.in.drop(uint32_t(n));
    c.decoded.len += uint32_t(m);
    r.added += m;
    r.moved = true;
}

void decode(Connection& c, ReadResult& r) {
    if (c.framing == Framing::kWebSocket) decodeWebSocket(c, r);
    if (c.framing == Framing::kTunnelGet) decodeTunnelText(c, r);
}

}  // namespace

int64_t connectionNowMs() { return livenessNowMs(); }

HandshakeStep connectionHandshake(Connection& c) {
    if (c.handshakeDone) return HandshakeStep::kDone;
    const HandshakeStep step = c.type->handshake(&c);
    c.handshakeWantsWrite = step == HandshakeStep::kWantWrite;
    if (step == HandshakeStep::kDone) c.handshakeDone = true;
    return step;
}

Connection* connectionOpen(int fd, const struct sockaddr_in& peer, const ConnectionType* type) {
    Connection* c = new (std::nothrow) Connection;
    if (c == nullptr || !allocate(c->in)) {
        delete c;
        // The descriptor has no owner yet but this call: closed here, once.
        Connection bare;
        bare.fd = fd;
        type->close(&bare);
        return nullptr;
    }
    c->fd = fd;
    c->type = type;
    c->peer = peer;
    c->openedMs = connectionNowMs();
    return c;
}

bool connectionSetFraming(Connection& c, Framing framing) {
    if ((framing == Framing::kWebSocket || framing == Framing::kTunnelGet) && !allocate(c.decoded)) return false;
    if (framing == Framing::kWebSocket) c.ws = WsDecoder{};
    if (framing == Framing::kTunnelGet) {
        c.base64 = Base64Stream{};
        c.in.len = 0;  // from now on it holds the POSTs' text
    }
    std::lock_guard<std::mutex> guard(c.outLock);
    c.framing = framing;
    return true;
}

InputBuffer& rtspInput(Connection& c) {
    return c.framing == Framing::kWebSocket || c.framing == Framing::kTunnelGet ? c.decoded : c.in;
}

bool connectionHasUndecoded(const Connection& c) {
    return (c.framing == Framing::kWebSocket || c.framing == Framing::kTunnelGet) && c.in.len > 0;
}

bool connectionMidUnit(const Connection& c) {
    if (!c.handshakeDone) return true;
    switch (c.framing) {
    case Framing::kUndecided: return c.in.len > 0;
    case Framing::kWebSocket: return c.in.len > 0 || c.ws.headerLen > 0 || c.ws.inPayload != 0;
    case Framing::kTunnelGet: return c.in.len > 0 || c.base64.count > 0;
    default: return false;
    }
}

bool connectionHasReadRoom(const Connection& c) {
    switch (c.framing) {
    case Framing::kTunnelGet: return true;    // read into a scrap
    case Framing::kTunnelPost: return true;   // the caller asks the tunnel's text buffer
    default: return c.in.room() > 0;
    }
}

ReadResult connectionRead(Connection& c) {
    ReadResult r;
    if (c.framing == Framing::kTunnelGet) {
        // The GET half carries nothing from the client but its end.
        uint8_t scrap[512];
        InputBuffer sink;
        sink.bytes = scrap;
        sink.cap = sizeof scrap;
        noteRead(r, readInto(c, sink, sink.cap));
        r.moved = false;  // its bytes are no progress
        return r;
    }
    if (c.framing == Framing::kRtsp || c.framing == Framing::kUndecided) {
        // One byte short of the free room: a client that pipelines more than
        // the buffer holds has its requests wait in its connection, rather
        // than filling the buffer and having them all dropped.
        const uint32_t room = c.in.room();
        const uint32_t before = c.in.len;
        noteRead(r, readInto(c, c.in, room > 1 ? room - 1 : room));
        r.added = long(c.in.len - before);
        return r;
    }
    noteRead(r, readInto(c, c.in, c.in.room()));
    if (!r.ended) decode(c, r);
    return r;
}

ReadResult connectionReadTunnelText(Connection& post, Connection& tunnel) {
    ReadResult r;
    noteRead(r, readInto(post, tunnel.in, tunnel.in.room()));
    if (!r.invalidText) decode(tunnel, r);
    return r;
}

ReadResult connectionDecode(Connection& c) {
    ReadResult r;
    decode(c, r);
    return r;
}

bool connectionPeerHungUp(const Connection& c) {
    struct pollfd p = {c.fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool connectionTakeTunnelText(Connection& tunnel, const uint8_t* bytes, size_t n, ReadResult* r) {
    if (n > tunnel.in.room()) return false;
    memcpy(tunnel.in.tail(), bytes, n);
    tunnel.in.len += uint32_t(n);
    decode(tunnel, *r);
    return true;
}

void connectionRelease(Connection* c) {
    if (c == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(c->outLock);
        if (c->framing == Framing::kWebSocket && c->outTail == c->outHead && c->handshakeDone && c->fd > 0) {
            // A WebSocket client is told why (1001 when the server ends the
            // session), unless the close would cut a unit that has started;
            // a full connection is not waited for.
            const uint16_t code = c->closeCode != 0 ? c->closeCode : kWsCloseGoingAway;
            uint8_t frame[4] = {uint8_t(0x80 | kWsClose), 2, uint8_t(code >> 8), uint8_t(code)};
            struct iovec one = {frame, sizeof frame};
            (void)c->type->writev(c, &one, 1);
            (void)c->type->flush(c);
        }
        delete[] c->outBytes;
        c->outBytes = nullptr;
    }
    c->type->close(c);
    release(c->in);
    release(c->decoded);
    delete c;
}
