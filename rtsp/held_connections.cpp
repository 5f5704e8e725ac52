#include "rtsp/held_connections.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.h"
#include "rtsp/connection_input.h"
#include "conn/http_handshake.h"
#include "session/session.h"

namespace {

constexpr size_t kHeldBytes = 2048;  // a POST's header block, bytes

struct Held {
    int fd;                   // 0 = free
    struct sockaddr_in peer;  // network order
    long sinceMs;             // monotonic ms at acceptance
    size_t len;               // bytes in buf
    char buf[kHeldBytes];
};
Held gHeld[kHeldMax];

long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A null cookie matches any live tunnel, which is how holdConnection asks whether one exists at
// all.
int findTunnel(const char* cookie) {
    for (int i = 0; i < kMaxSessions; i++) {
        const SessionRecord& s = guser[i];
        if (s.inUse != 0 && s.transport == kHttpTunnel && (cookie == nullptr || strcmp(s.tunnelCookie, cookie) == 0)) {
            return i;
        }
    }
    return -1;
}

void refuse(Held& h) {
    refuseConnection(h.fd, h.peer);
    h.fd = 0;
}

// What the held bytes say: -1 wait, 0 refuse, 1 handed over.
int decide(Held& h) {
    switch (classifyHttpStart(h.buf, h.len)) {
    case HttpStart::kNotHttp: return 0;
    // A full buffer that still decides nothing is refused, so a waiting place has room for at
    // least one more byte. Otherwise the next recv would ask for 0 bytes and its result of 0 would
    // read as a close.
    case HttpStart::kNeedMore: return h.len < kHeldBytes ? -1 : 0;
    case HttpStart::kHttp: break;
    }
    HttpHandshake req;
    long headerLen = parseHttpHandshake(h.buf, h.len, &req);
    if (headerLen == kHttpIncomplete) return h.len < kHeldBytes ? -1 : 0;
    if (headerLen == kHttpMalformed || httpKind(req) != HttpKind::kTunnelPost) return 0;
    const int tunnel = findTunnel(req.cookie);
    if (tunnel < 0 || guser[tunnel].clientAddr() != h.peer.sin_addr.s_addr) return 0;  // from the GET's address alone
    logRtsp("  POST joins the HTTP tunnel of index %d (the table is full)", tunnel);
    replaceTunnelInput(tunnel, h.fd);
    // The tunnel has the descriptor now; clearing it here keeps refuse and the timeout away from
    // it.
    h.fd = 0;
    takeTunnelBytes(tunnel, h.buf + headerLen, h.len - size_t(headerLen));
    return 1;
}

}  // namespace

bool holdConnection(int sock, const struct sockaddr_in& peer) {
    if (findTunnel(nullptr) < 0) return false;
    for (Held& h : gHeld) {
        if (h.fd != 0) continue;
        h.fd = sock;
        h.peer = peer;
        h.sinceMs = nowMs();
        h.len = 0;
        return true;
    }
    return false;
}

int heldConnectionFds(int fds[kHeldMax]) {
    int n = 0;
    for (const Held& h : gHeld) {
        if (h.fd != 0) fds[n++] = h.fd;
    }
    return n;
}

void serviceHeldConnection(int fd, bool readable) {
    for (Held& h : gHeld) {
        // Free places hold 0, so an fd of 0 must not match one.
        if (h.fd != fd || fd == 0) continue;
        if (readable) {
            ssize_t n = recv(fd, h.buf + h.len, kHeldBytes - h.len, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                refuse(h);
                return;
            }
            if (n > 0) h.len += size_t(n);
            int verdict = decide(h);
            if (verdict == 1) return;
            if (verdict == 0) {
                refuse(h);
                return;
            }
        }
        // Reached without readable data too, so a silent client also runs out of time.
        if (nowMs() - h.sinceMs > kHoldMs) refuse(h);
        return;
    }
}
