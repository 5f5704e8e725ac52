#include "rtsp/http_intake.h"

#include <cstring>

#include "common/log.h"
#include "common/log_limit.h"
#include "common/settings.h"
#include "rtsp/connection_input.h"
#include "conn/http_handshake.h"
#include "rtsp/request.h"
#include "session/connection_writer.h"
#include "session/session.h"
#include "session/sockets.h"

namespace {

// With this many free bytes or fewer and the header block still open, the
// request is refused (as an RTSP request is dropped at the same mark).
constexpr uint32_t kLowWater = 1024;
static_assert(kCookieSize == size_t(kTunnelCookieSize), "a record holds any cookie the parser takes");

// The bytes after a header block, moved out of the request buffer before
// the connection's new transport decodes them (main thread).
char gAfterHeader[kRequestBufferSize];

void refuse(int index, bool answer, const char* why, size_t (*build)(char*, size_t) = buildHttpBadRequest) {
    logRtsp("  index %d: HTTP request refused: %s", index, why);
    if (answer) {
        char text[128];
        size_t n = build(text, sizeof text);
        (void)writeResponseWhole(index, text, int(n));
    }
    DeleteUser(index);
}

// The session whose tunnel GET has `cookie`, or -1.
int findTunnel(const char* cookie) {
    for (int i = 0; i < kMaxSessions; i++) {
        const SessionRecord& s = guser[i];
        if (s.inUse != 0 && s.transport == kHttpTunnel && strcmp(s.tunnelCookie, cookie) == 0) return i;
    }
    return -1;
}

void setTransport(int index, ConnTransport transport) {
    pthread_mutex_lock(&userMutex[index]);
    guser[index].transport = transport;
    pthread_mutex_unlock(&userMutex[index]);
}

}  // namespace

namespace {

// The buffered first bytes: false when they are no HTTP request (the
// transport is then decided: RTSP), else true (waiting or handled).
bool takeHttpRequest(int index) {
    SessionRecord& s = guser[index];
    const char* buf = s.requestBuffer;
    const size_t len = s.fRequestBytesAlreadySeen;
    switch (classifyHttpStart(buf, len)) {
    case HttpStart::kNotHttp: s.transportDecided = 1; return false;
    case HttpStart::kNeedMore: return true;
    case HttpStart::kHttp: break;
    }
    HttpHandshake h;
    const long headerLen = parseHttpHandshake(buf, len, &h);
    if (headerLen == kHttpIncomplete) {
        if (s.requestSpaceLeft() <= kLowWater) refuse(index, true, "header block too long");
        return true;
    }
    if (headerLen == kHttpMalformed) {
        refuse(index, true, "malformed header");
        return true;
    }
    const size_t rest = len - size_t(headerLen);
    memcpy(gAfterHeader, buf + headerLen, rest);
    s.fRequestBytesAlreadySeen = 0;
    s.transportDecided = 1;

    char answer[512];
    switch (httpKind(h)) {
    case HttpKind::kWebSocket: {
        size_t n = buildUpgradeAnswer(h, answer, sizeof answer);
        if (writeResponseWhole(index, answer, int(n)) != 0) {
            DeleteUser(index);
            return true;
        }
        setTransport(index, kWebSocket);
        logRtsp("  index %d: WebSocket, subprotocol %s", index, chosenSubprotocol(h));
        startWebSocketInput(index, reinterpret_cast<const uint8_t*>(gAfterHeader), rest);
        return true;
    }
    case HttpKind::kTunnelGet: {
        if (findTunnel(h.cookie) >= 0) {
            refuse(index, false, "a tunnel has this cookie already");
            return true;
        }
        size_t n = buildTunnelAnswer(answer, sizeof answer);
        if (writeResponseWhole(index, answer, int(n)) != 0) {
            DeleteUser(index);
            return true;
        }
        strcpy(s.tunnelCookie, h.cookie);
        s.clientInputSocket = 0;  // the GET carries the server's bytes alone
        setTransport(index, kHttpTunnel);
        startTunnelInput(index);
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
        // tunnel's record closes it.
        const int fd = s.clientSocket;
        pthread_mutex_lock(&userMutex[index]);
        s.clientSocket = 0;
        s.clientInputSocket = 0;
        s.streamSocket = 0;
        pthread_mutex_unlock(&userMutex[index]);
        logRtsp("  index %d: POST joins the HTTP tunnel of index %d", index, tunnel);
        DeleteUser(index);
        replaceTunnelInput(tunnel, fd);
        takeTunnelBytes(tunnel, gAfterHeader, rest);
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

void readFirstBytes(int index, int fd) {
    SessionRecord& s = guser[index];
    ClientLineScope lines(index);
    struct sockaddr_in from;
    memset(&from, 0, sizeof from);
    // As a plain read: one byte short of the free room.
    const uint32_t room = s.requestSpaceLeft();
    unsigned ask = room > 1 ? room - 1 : room;
    int n = receiveFromSocket(fd, reinterpret_cast<unsigned char*>(s.requestBuffer + s.fRequestBytesAlreadySeen), ask,
                              &from);
    if (n <= 0 || uint32_t(n) >= room) {
        handleRequestBytes(index, n);
        return;
    }
    s.fRequestBytesAlreadySeen += uint32_t(n);
    if (takeHttpRequest(index)) {
        if (s.inUse != 0) {
            s.lastActiveTime = uint32_t(livenessNow());
            s.livenessMark = s.livenessMark + 1;
        }
        return;
    }
    // RTSP: the request layer takes the new bytes as a plain read's.
    s.fRequestBytesAlreadySeen -= uint32_t(n);
    handleRequestBytes(index, n);
}
