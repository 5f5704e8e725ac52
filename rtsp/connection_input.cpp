#include "rtsp/connection_input.h"

#include <cerrno>
#include <cstring>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.h"
#include "common/log_limit.h"
#include "common/settings.h"
#include "common/base64.h"
#include "rtsp/request.h"
#include "rtsp/request_parser.h"
#include "session/connection_writer.h"
#include "session/session.h"
#include "session/sockets.h"
#include "conn/websocket_frame.h"

namespace {

// Per slot, the main thread's alone; each starts afresh when its connection
// takes up the transport, so nothing of a slot's earlier client remains.
WsDecoder gWs[kMaxSessions];
Base64Stream gBase64[kMaxSessions];
// Where framed input is read before it is decoded into the request buffer.
uint8_t gRaw[kRequestBufferSize];
// The base64 text of a POST that joined a tunnel and came with its header
// block, not yet decoded: taken up a piece per pass, as a read would bring
// it, so that none is lost and the per-pass bound holds. Per slot, from
// joining until drained (or the slot's next tunnel).
struct TunnelCarry {
    std::vector<char> text;
    size_t off;  // bytes of text already decoded
};
TunnelCarry gCarry[kMaxSessions];
// A session's carried text is at most what one request buffer holds.
constexpr size_t kCarryMax = kRequestBufferSize;  // bytes

void releaseCarry(int index) {
    std::vector<char>().swap(gCarry[index].text);
    gCarry[index].off = 0;
}

// What the GET half of a tunnel is read with: nothing but its end is expected.
constexpr size_t kTunnelGetRead = 512;  // bytes

// The most bytes a WebSocket read may decode so that the request buffer
// fills as far as a plain read does (one byte short of it).
size_t framedRoom(int index) {
    const uint32_t room = guser[index].requestSpaceLeft();
    return room > 1 ? room - 1 : 0;
}

void takeWebSocketBytes(int index, const uint8_t* raw, size_t n) {
    SessionRecord& s = guser[index];
    uint32_t total = 0;
    const uint32_t room = uint32_t(framedRoom(index));
    bool ping = false;
    uint8_t pong[kWsMaxControlPayload];
    size_t pongLen = 0;
    WsStep last{};
    for (size_t at = 0; at < n;) {
        uint8_t* out = reinterpret_cast<uint8_t*>(s.requestBuffer) + s.fRequestBytesAlreadySeen + total;
        last = wsDecode(&gWs[index], raw + at, n - at, out, room - total, kLargestRequest);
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
    // What arrived before a close (a TEARDOWN) is handled first; a session
    // it ends answers the close all the same.
    if (last.event == WsEvent::kClose) s.wsCloseCode = kWsCloseNormal;
    handleDecodedBytes(index, total);
    if (s.inUse == 0) return;
    if (ping) answerPing(index, pong, int(pongLen));
    if (last.event == WsEvent::kClose) {
        logRtsp("  index %d: WebSocket closed by the client (%d)", index, int(last.code));
        DeleteUser(index);
    } else if (last.event == WsEvent::kError) {
        logRtsp("  index %d: WebSocket frame refused, closing with %d", index, int(last.code));
        s.wsCloseCode = last.code;
        DeleteUser(index);
    }
}

// The tunnel's POST connection has ended or is replaced.
void dropTunnelInput(int index) {
    SessionRecord& s = guser[index];
    if (s.clientInputSocket > 0 && s.clientInputSocket != s.clientSocket) close(s.clientInputSocket);
    s.clientInputSocket = 0;
}

// The base64 characters that may be read for tunnel session `index`: their
// decoding fills the request buffer as far as a plain read does, one byte
// short of it.
size_t tunnelTextRoom(int index) {
    const uint32_t space = guser[index].requestSpaceLeft();
    return space > 0 ? base64TextFor(gBase64[index], space - 1) : 0;
}

void readTunnelInput(int index, int fd) {
    SessionRecord& s = guser[index];
    if (tunnelInputPending(index)) return;  // what came earlier goes first
    size_t room = tunnelTextRoom(index);
    if (room == 0) {
        // The next group might not fit: as a plain read that fills the
        // buffer, what it holds goes, and the POST is read all the same.
        logRtsp("  index %d: tunnel request buffer full, reset", index);
        dropBufferedRequests(index);
        room = tunnelTextRoom(index);
    }
    // The text is read into gRaw, whatever room its decoding would have.
    if (room > sizeof gRaw) room = sizeof gRaw;
    ssize_t n = recv(fd, gRaw, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        logRtsp("  index %d: tunnel POST connection %d ended", index, fd);
        dropTunnelInput(index);
        s.lastActiveTime = uint32_t(livenessNow());
        return;
    }
    takeTunnelBytes(index, reinterpret_cast<const char*>(gRaw), size_t(n));
}

}  // namespace

void startWebSocketInput(int index, const uint8_t* raw, size_t n) {
    gWs[index] = WsDecoder{};
    if (n > 0) takeWebSocketBytes(index, raw, n);
}

void startTunnelInput(int index) {
    gBase64[index] = Base64Stream{};
    releaseCarry(index);
}

void replaceTunnelInput(int index, int fd) {
    dropTunnelInput(index);
    guser[index].clientInputSocket = fd;
}

void takeTunnelBytes(int index, const char* raw, size_t n) {
    TunnelCarry& c = gCarry[index];
    if (c.text.size() - c.off + n > kCarryMax) {
        // More than a request buffer waits already: the client sends far
        // faster than it reads its answers. Its POST goes, with what it
        // brought, so that no later byte is decoded out of place.
        logRtsp("  index %d: tunnel input dropped, %d bytes; POST closed", index, int(n));
        dropTunnelInput(index);
        return;
    }
    c.text.insert(c.text.end(), raw, raw + n);
    takeTunnelCarry(index);
}

bool tunnelInputPending(int index) {
    const SessionRecord& s = guser[index];
    return s.inUse != 0 && s.transport == kHttpTunnel && gCarry[index].off < gCarry[index].text.size();
}

void takeTunnelCarry(int index) {
    SessionRecord& s = guser[index];
    TunnelCarry& c = gCarry[index];
    if (!tunnelInputPending(index) || s.requestsWaiting != 0) return;
    size_t room = tunnelTextRoom(index);
    if (room == 0) {
        logRtsp("  index %d: tunnel request buffer full, reset", index);
        dropBufferedRequests(index);
        room = tunnelTextRoom(index);
    }
    const size_t left = c.text.size() - c.off;
    const size_t take = left < room ? left : room;
    long m = decodeBase64Stream(&gBase64[index], c.text.data() + c.off, take,
                                reinterpret_cast<unsigned char*>(s.requestBuffer) + s.fRequestBytesAlreadySeen);
    if (m < 0) {
        logRtsp("  index %d: invalid base64 on the tunnel, closed", index);
        DeleteUser(index);
        return;
    }
    c.off += take;
    if (c.off == c.text.size()) releaseCarry(index);
    handleDecodedBytes(index, uint32_t(m));
}

void readConnection(int index, int fd) {
    SessionRecord& s = guser[index];
    ClientLineScope lines(index);
    struct sockaddr_in from;
    memset(&from, 0, sizeof from);
    if (s.transport == kPlainTcp) {
        // One byte short of the free room: a client that pipelines more than
        // the buffer holds has its requests wait in its connection, rather
        // than filling the buffer and having them all dropped. A header
        // block that cannot fit is still dropped at the low-water mark.
        unsigned room = s.requestSpaceLeft() > 1 ? s.requestSpaceLeft() - 1 : s.requestSpaceLeft();
        int n = receiveFromSocket(fd, reinterpret_cast<unsigned char*>(s.requestBuffer + s.fRequestBytesAlreadySeen),
                                  room, &from);
        handleRequestBytes(index, n);
        return;
    }
    if (s.transport == kHttpTunnel && fd != s.clientSocket) {
        readTunnelInput(index, fd);
        return;
    }
    size_t room = s.transport == kHttpTunnel ? kTunnelGetRead : framedRoom(index);
    if (room == 0) return;
    int n = receiveFromSocket(fd, gRaw, unsigned(room), &from);
    if (n <= 0) {
        handleRequestBytes(index, n);  // the connection has ended: so has the session
    } else if (s.transport == kWebSocket) {
        takeWebSocketBytes(index, gRaw, size_t(n));
    } else {
        s.lastActiveTime = uint32_t(livenessNow());  // a tunnel's GET half: its bytes mean nothing
    }
}
