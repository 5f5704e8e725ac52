/*
 * Carries bytes from a session's connection, or from its tunnel's POST, to the request layer.
 * Decoded WebSocket and tunnel input goes through takeDecodedInput, while plain RTSP bytes and the
 * end of a connection go straight to handleRequestBytes. Handling input can delete the session, so
 * code that runs on afterwards tests inUse before it touches the record again.
 */
#include "app/connection_input.h"

#include "common/log.h"
#include "common/log_limit.h"
#include "common/settings.h"
#include "rtsp/request.h"
#include "session/session.h"

void takeDecodedInput(int index, const ReadResult& r) {
    SessionRecord& s = guser[index];
    ClientLineScope lines(index);
    // What arrived before a close (a TEARDOWN) is handled first; a session
    // it ends answers the close all the same.
    if (r.event == WsEvent::kClose) s.conn->closeCode = kWsCloseNormal;
    handleDecodedBytes(index, uint32_t(r.added));
    // The requests just handled may have ended the session, and then conn must not be used nor the
    // record deleted again.
    if (s.inUse == 0) return;
    if (r.event == WsEvent::kClose) {
        logRtsp("  index %d: WebSocket closed by the client (%d)", index, int(r.code));
        DeleteUser(index);
    } else if (r.event == WsEvent::kError) {
        logRtsp("  index %d: WebSocket frame refused, closing with %d", index, int(r.code));
        s.conn->closeCode = r.code;
        DeleteUser(index);
    } else if (r.invalidText) {
        logRtsp("  index %d: invalid base64 on the tunnel, closed", index);
        DeleteUser(index);
    }
}

void readConnection(int index) {
    SessionRecord& s = guser[index];
    ClientLineScope lines(index);
    Connection& c = *s.conn;
    ReadResult r = connectionRead(c);
    if (r.ended) {
        // r.status stands where a byte count would, so the request layer learns of the end through
        // its usual call.
        handleRequestBytes(index, r.status);  // the connection has ended: so has the session
        return;
    }
    switch (framingOf(c)) {
    case Framing::kRtsp:
        if (r.added > 0) handleRequestBytes(index, int(r.added));
        return;
    case Framing::kWebSocket:
        if (r.moved) takeDecodedInput(index, r);
        return;
    default:
        return;  // a tunnel's GET half: its bytes mean nothing
    }
}

void readTunnelPost(int index) {
    SessionRecord& s = guser[index];
    ClientLineScope lines(index);
    Connection* post = s.tunnelPost;
    if (post == nullptr) return;
    ReadResult r = connectionReadTunnelText(*post, *s.conn);
    if (r.moved || r.invalidText) takeDecodedInput(index, r);
    // If handling the input ended the session or changed its POST, post is no longer this
    // function's to release.
    if (s.inUse == 0 || s.tunnelPost != post) return;
    if (r.ended) {
        logRtsp("  index %d: tunnel POST connection %d ended", index, post->fd);
        connectionRelease(post);
        s.tunnelPost = nullptr;
    }
}

void decodePendingInput(int index) {
    SessionRecord& s = guser[index];
    if (s.inUse == 0 || s.conn == nullptr || s.requestsWaiting != 0 || !connectionHasUndecoded(*s.conn)) return;
    ClientLineScope lines(index);
    ReadResult r = connectionDecode(*s.conn);
    if (r.moved || r.invalidText || r.event != WsEvent::kNone) takeDecodedInput(index, r);
}
