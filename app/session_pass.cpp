#include "app/session_pass.h"

#include "app/connection_input.h"
#include "app/connection_intake.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "common/settings.h"
#include "conn/connection.h"
#include "rtsp/request.h"
#include "session/session.h"

namespace {

bool isSet(int fd, const fd_set& set) { return fd > 0 && fd < FD_SETSIZE && FD_ISSET(fd, &set); }

// One step of session `index`'s transport handshake; a failed one ends the
// session with one line, within its address's budget.
void advanceHandshake(int index) {
    SessionRecord& s = guser[index];
    if (connectionHandshake(*s.conn) != HandshakeStep::kFailed) return;
    {
        PeerLineScope lines(s.clientAddr());
        char ip[16];
        logRtsp("  %s: index %d TLS handshake failed: %s", ipText(s.clientAddr(), ip), index,
                s.conn->type->failure(s.conn));
    }
    DeleteUser(index);
}

}  // namespace

void serveSession(int i, const fd_set& readSet, const fd_set& writeSet, int* handshakeSteps) {
    SessionRecord& s = guser[i];
    if (s.inUse == 0 || s.conn == nullptr) return;
    const int sock = s.clientSocket;
    const bool writable = isSet(sock, writeSet);
    if (!s.conn->handshakeDone) {
        // A transport's handshake (TLS) costs public-key work: a bounded
        // number of steps a pass, so that handshakes back to back cannot
        // hold the loop from everyone else.
        const bool ready = isSet(sock, readSet) || writable || s.conn->type->bufferedInput(s.conn);
        if (ready && *handshakeSteps < kHandshakeStepsPerPass) {
            (*handshakeSteps)++;
            advanceHandshake(i);
        }
        return;
    }
    if (writable && connectionOwes(*s.conn)) connectionFlush(*s.conn);
    if (s.requestsWaiting != 0) {
        // Its pipeline is served before anything more is read from it.
        if (s.answerAfterMs != 0 ? livenessNowMs() >= s.answerAfterMs : writable) handleWaitingRequests(i);
        return;
    }
    // Input in hand counts as this pass's read of the connection.
    const bool hadUndecoded = connectionHasUndecoded(*s.conn);
    if (hadUndecoded) decodePendingInput(i);
    if (s.inUse == 0 || s.conn == nullptr) return;
    Connection* post = s.tunnelPost;
    const bool postReady = post != nullptr && isSet(post->fd, readSet);
    if (isSet(sock, readSet) || s.conn->type->bufferedInput(s.conn)) {
        if (framingOf(*s.conn) == Framing::kUndecided) {
            readFirstBytes(i);
        } else if (!hadUndecoded || framingOf(*s.conn) == Framing::kTunnelGet) {
            readConnection(i);
        }
    }
    if (s.inUse != 0 && !hadUndecoded && postReady && s.tunnelPost == post) readTunnelPost(i);
}
