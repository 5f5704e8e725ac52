/*
 * Keeps accepted connections in a fixed table until their first bytes show whether they are a
 * tunnel's POST. holdConnection fills a free slot, the main loop watches the descriptors
 * heldConnectionFds lists, and serviceHeldConnection moves one on by a handshake step or by a read
 * that decide then judges. A slot is emptied either by refusal or by joinTunnel taking the
 * connection over.
 */
#include "app/held_connections.h"

#include <cstring>

#include "app/connection_intake.h"
#include "common/log.h"
#include "conn/http_handshake.h"
#include "session/session.h"

namespace {

// What a POST's header block may take in a held connection's input.
constexpr uint32_t kHeldBytes = 2048;  // bytes

struct Held {
    Connection* c;  // nullptr = free
    int64_t sinceMs;  // liveness-clock ms at acceptance
};
Held gHeld[kHeldMax];

void refuse(Held& h) {
    refuseConnection(h.c);
    // Frees the slot; a caller must not use the connection after this.
    h.c = nullptr;
}

// What the held bytes say: -1 wait, 0 refuse, 1 handed over.
int decide(Held& h) {
    InputBuffer& in = h.c->in;
    switch (classifyHttpStart(in.text(), in.len)) {
    case HttpStart::kNotHttp: return 0;
    case HttpStart::kNeedMore: return in.len < kHeldBytes ? -1 : 0;
    case HttpStart::kHttp: break;
    }
    HttpHandshake req;
    long headerLen = parseHttpHandshake(in.text(), in.len, &req);
    // The limit binds an unfinished block alone: 2047 bytes still wait, 2048 are refused, and a
    // complete block is not measured against it.
    if (headerLen == kHttpIncomplete) return in.len < kHeldBytes ? -1 : 0;
    if (headerLen == kHttpMalformed || httpKind(req) != HttpKind::kTunnelPost) return 0;
    const int tunnel = findTunnel(req.cookie);
    if (tunnel < 0 || guser[tunnel].clientAddr() != h.c->peer.sin_addr.s_addr) return 0;  // from the GET's address alone
    logRtsp("  POST joins the HTTP tunnel of index %d (the table is full)", tunnel);
    if (!joinTunnel(tunnel, h.c, in.bytes + headerLen, in.len - size_t(headerLen))) return 0;
    // The tunnel owns the connection now, so the slot is cleared without releasing it.
    h.c = nullptr;
    return 1;
}

}  // namespace

bool holdConnection(Connection* c) {
    if (findTunnel(nullptr) < 0) return false;
    for (Held& h : gHeld) {
        if (h.c != nullptr) continue;
        h.c = c;
        // Later bytes do not renew this time, so handshake and header block share one kHoldMs.
        h.sinceMs = connectionNowMs();
        return true;
    }
    return false;
}

int heldConnectionFds(int fds[kHeldMax]) {
    int n = 0;
    for (const Held& h : gHeld) {
        if (h.c != nullptr) fds[n++] = h.c->fd;
    }
    return n;
}

bool heldConnectionWantsWrite(int fd) {
    for (const Held& h : gHeld) {
        if (h.c != nullptr && h.c->fd == fd) return !h.c->handshakeDone && h.c->handshakeWantsWrite;
    }
    return false;
}

bool serviceHeldConnection(int fd, bool readable, bool writable, bool mayStep) {
    for (Held& h : gHeld) {
        if (h.c == nullptr || h.c->fd != fd) continue;
        Connection& c = *h.c;
        // select() does not report input the transport has already taken from the socket, so it is
        // counted here.
        readable = readable || c.type->bufferedInput(&c);
        if (!c.handshakeDone) {
            // A POST inside TLS: its handshake first, within the pass's bound.
            const bool ready = c.handshakeWantsWrite ? writable : readable;
            bool stepped = false;
            if (ready && mayStep) {
                stepped = true;
                if (connectionHandshake(c) == HandshakeStep::kFailed) {
                    refuse(h);
                    return true;
                }
            }
            // Tested even when no step was taken, so a silent peer goes too: at 1000 ms it stays,
            // at 1001 it is refused.
            if (connectionNowMs() - h.sinceMs > kHoldMs) refuse(h);
            return stepped;
        }
        if (readable) {
            ReadResult r = connectionRead(*h.c);
            if (r.ended) {
                refuse(h);
                return false;
            }
            int verdict = decide(h);
            // The slot is already empty, and the age test below could pass its null pointer to
            // refuse.
            if (verdict == 1) return false;
            if (verdict == 0) {
                refuse(h);
                return false;
            }
        }
        if (connectionNowMs() - h.sinceMs > kHoldMs) refuse(h);
        return false;
    }
    return false;
}
