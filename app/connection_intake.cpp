#include "app/connection_intake.h"

#include <cstring>

#include "app/connection_input.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "common/settings.h"
#include "conn/connection.h"
#include "conn/http_handshake.h"
#include "rtsp/request.h"
#include "session/connection_writer.h"
#include "session/session.h"

namespace {

// With this many free bytes or fewer and the header block still open, the
// request is refused (as an RTSP request is dropped at the same mark).
constexpr uint32_t kLowWater = 1024;
static_assert(kCookieSize == size_t(kTunnelCookieSize), "a record holds any cookie the parser takes");

void refuse(int index, bool answer, const char* why, size_t (*build)(char*, size_t) = buildHttpBadRequest) {
    logRtsp("  index %d: HTTP request refused: %s", index, why);
    if (answer) {
        char text[128];
        size_t n = build(text, sizeof text);
        (void)writeResponseWhole(index, text, int(n));
    }
    DeleteUser(index);
}

// The framing changes under the session's lock, since the stream threads
// read it when they write frames.
bool setFraming(int index, Framing framing) {
    pthread_mutex_lock(&userMutex[index]);
    const bool ok = connectionSetFraming(*guser[index].conn, framing);
    pthread_mutex_unlock(&userMutex[index]);
    return ok;
}

// Bytes that came after the header block, moved out of the input before the
// connection's new framing takes them up (main thread).
uint8_t gAfterHeader[kConnectionInputSize];

// The buffered first bytes: false when they are no HTTP request (the
// connection then carries RTSP), else true (waiting or handled).
bool takeHttpRequest(int index) {
    SessionRecord& s = guser[index];
    Connection& c = *s.conn;
    const char* buf = c.in.text();
    const size_t len = c.in.len;
    switch (classifyHttpStart(buf, len)) {
    case HttpStart::kNotHttp: return false;
    case HttpStart::kNeedMore: return true;
    case HttpStart::kHttp: break;
    }
    HttpHandshake h;
    const long headerLen = parseHttpHandshake(buf, len, &h);
    if (headerLen == kHttpIncomplete) {
        if (c.in.room() <= kLowWater) refuse(index, true, "header block too long");
        return true;
    }
    if (headerLen == kHttpMalformed) {
        refuse(index, true, "malformed header");
        return true;
    }
    const size_t rest = len - size_t(headerLen);
    memcpy(gAfterHeader, buf + headerLen, rest);
    c.in.len = 0;

    char answer[512];
    switch (httpKind(h)) {
    case HttpKind::kWebSocket: {
        size_t n = buildUpgradeAnswer(h, answer, sizeof answer);
        if (writeResponseWhole(index, answer, int(n)) != 0 || !setFraming(index, Framing::kWebSocket)) {
            DeleteUser(index);
            return true;
        }
        logRtsp("  index %d: WebSocket, subprotocol %s", index, chosenSubprotocol(h));
        if (rest > 0) {
            memcpy(c.in.bytes, gAfterHeader, rest);
            c.in.len = uint32_t(rest);
            takeDecodedInput(index, connectionDecode(c));
        }
        return true;
    }
    case HttpKind::kTunnelGet: {
        if (findTunnel(h.cookie) >= 0) {
            refuse(index, false, "a tunnel has this cookie already");
            return true;
        }
        size_t n = buildTunnelAnswer(answer, sizeof answer);
        if (writeResponseWhole(index, answer, int(n)) != 0 || !setFraming(index, Framing::kTunnelGet)) {
            DeleteUser(index);
            return true;
        }
        strcpy(s.tunnelCookie, h.cookie);
        logRtsp("  index %d: HTTP tunnel opened", index);
        return true;
    }
    case HttpKind::kTunnelPost: {
        const int tunnel = findTunnel(h.cookie);
        if (tunnel < 0) {
            refuse(index, false, "no tunnel has this cookie");
            return true;
        }
        if (guser[tunnel].clientAddr() != s.clientAddr()) {
            // Knowing the cookie is not enough to speak into a session that
            // may have authenticated: the POST comes from where the GET did.
            refuse(index, false, "the tunnel's GET came from another address");
            return true;
        }
        // The connection changes owner: this record lets go of it, the
        // tunnel's record holds it.
        pthread_mutex_lock(&userMutex[index]);
        Connection* post = s.conn;
        s.conn = nullptr;
        s.clientSocket = 0;
        s.streamSocket = 0;
        pthread_mutex_unlock(&userMutex[index]);
        logRtsp("  index %d: POST joins the HTTP tunnel of index %d", index, tunnel);
        DeleteUser(index);
        if (!joinTunnel(tunnel, post, gAfterHeader, rest)) connectionRelease(post);
        return true;
    }
    case HttpKind::kWrongVersion:
        refuse(index, true, "a WebSocket version other than 13", buildWrongVersionAnswer);
        return true;
    case HttpKind::kBad: break;
    }
    refuse(index, true, "not an upgrade to rtsp.onvif.org or binary, nor a tunnel");
    return true;
}

}  // namespace

int findTunnel(const char* cookie) {
    for (int i = 0; i < kMaxSessions; i++) {
        const SessionRecord& s = guser[i];
        if (s.inUse != 0 && s.conn != nullptr && framingOf(*s.conn) == Framing::kTunnelGet &&
            (cookie == nullptr || strcmp(s.tunnelCookie, cookie) == 0)) {
            return i;
        }
    }
    return -1;
}

bool joinTunnel(int tunnel, Connection* post, const uint8_t* bytes, size_t n) {
    SessionRecord& s = guser[tunnel];
    ClientLineScope lines(tunnel);
    if (s.tunnelPost != nullptr) {
        // A POST whose client has closed it is read to its end first; one
        // still open keeps the tunnel's input, so no second POST can slip
        // its bytes in between.
        if (!connectionPeerHungUp(*s.tunnelPost)) {
            logRtsp("  index %d: a second POST while the first is open, refused", tunnel);
            return false;
        }
        for (;;) {
            ReadResult r = connectionReadTunnelText(*s.tunnelPost, *s.conn);
            if (r.added > 0 || r.invalidText) takeDecodedInput(tunnel, r);
            if (s.inUse == 0) return false;
            if (r.ended || !r.moved) break;
        }
        connectionRelease(s.tunnelPost);
        s.tunnelPost = nullptr;
    }
    ReadResult r;
    if (!connectionTakeTunnelText(*s.conn, bytes, n, &r)) {
        // More than the tunnel's text buffer waits already: the client sends
        // far faster than it reads its answers. Its POST goes, with what it
        // brought, so that no later byte is decoded out of place.
        logRtsp("  index %d: tunnel input dropped, %d bytes; POST closed", tunnel, int(n));
        return false;
    }
    connectionSetFraming(*post, Framing::kTunnelPost);
    s.tunnelPost = post;
    s.tunnelJoined = 1;
    if (r.added > 0 || r.invalidText) takeDecodedInput(tunnel, r);
    return true;
}

void readFirstBytes(int index) {
    SessionRecord& s = guser[index];
    ClientLineScope lines(index);
    Connection& c = *s.conn;
    const uint32_t room = c.in.room();
    ReadResult r = connectionRead(c);
    if (r.ended) {
        handleRequestBytes(index, r.status);
        return;
    }
    if (r.added == 0) return;
    if (uint32_t(r.added) >= room) {
        handleRequestBytes(index, int(r.added));
        return;
    }
    if (takeHttpRequest(index)) {
        if (s.inUse != 0) {
            s.lastActiveTime = uint32_t(livenessNow());
            s.livenessMark = s.livenessMark + 1;
        }
        return;
    }
    // RTSP: the request layer takes the new bytes as a plain read's.
    setFraming(index, Framing::kRtsp);
    handleRequestBytes(index, int(r.added));
}
