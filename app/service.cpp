#include "app/service.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/select.h>
#include <unistd.h>

#include "app/held_connections.h"
#include "app/listeners.h"
#include "app/session_pass.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "common/settings.h"
#include "conn/closing_connections.h"
#include "conn/connection.h"
#include "conn/tls_session.h"
#include "ipc/msg_queue.h"
#include "rtp/play_control.h"
#include "rtsp/liveness.h"
#include "rtsp/publishing_watch.h"
#include "rtsp/rtcp_receiver.h"
#include "session/session.h"
#include "conn/sockets.h"
#include "shm/status_block.h"

namespace {

// The main loop's select() state, the main thread's alone.
fd_set readSet;          // rebuilt by setallSocket on every pass
int fMaxNumSockets = 0;  // highest descriptor + 1; never lowered

void raiseMaxSockets(int fd) {
    if (fd >= fMaxNumSockets) fMaxNumSockets = fd + 1;
}

// Whether the main loop reads session `s`'s connection (and a tunnel's
// POST) this pass: not while requests wait for a later pass (their
// readiness to be read must not wake the loop either), nor when the input
// has no room to read into.
bool readsConnection(const SessionRecord& s) {
    return s.requestsWaiting == 0 && s.conn != nullptr && connectionHasReadRoom(*s.conn);
}
bool readsTunnelPost(const SessionRecord& s) {
    return s.requestsWaiting == 0 && s.tunnelPost != nullptr && s.conn != nullptr && s.conn->in.room() > 0;
}

void watch(int fd) {
    if (fd <= 0 || fd >= FD_SETSIZE) return;
    FD_SET(fd, &readSet);
    raiseMaxSockets(fd);
}

bool isSet(int fd, const fd_set& set) { return fd > 0 && fd < FD_SETSIZE && FD_ISSET(fd, &set); }

// Socket upkeep, every pass: keeps the listening sockets, deletes the
// sessions whose connection descriptor went bad and rebuilds readSet from
// the listening sockets and the live connections. Returns 0.
int setallSocket() {
    keepListening();
    FD_ZERO(&readSet);
    for (int sock : listenSockets) watch(sock);
    watch(tlsListenSocket);
    int held[kHeldMax];
    for (int k = 0, n = heldConnectionFds(held); k < n; k++) watch(held[k]);
    for (int i = 0; i < kMaxSessions; i++) {
        SessionRecord& s = guser[i];
        if (s.inUse == 0) continue;
        int sock = s.clientSocket;
        if (sock > 0 && MyFstat(sock) != 0) {
            DeleteUser(i);
            continue;
        }
        if (readsConnection(s)) watch(sock);
        // A tunnel's POST connection, when it has one, carries its requests.
        if (readsTunnelPost(s)) watch(s.tunnelPost->fd);
        if (gPrintDebug > 2) {
            logRtsp(" fMaxNumSockets = %2d, guser[%2d], ip 0x%x port %5d sock %d ", fMaxNumSockets, i, s.clientIpCopy,
                    int(s.clientPort), int(s.streamSocket));
        }
    }
    return 0;
}

int gInitialised = 0;
void* gLwlibMapping = nullptr;
time_t gLastLivenessSecond = 0;
// Messages are received into this buffer (at most 128 bytes).
unsigned char gMsgBuffer[512];

bool handleInboxMessage() {
    ssize_t n = mq_receive(gMainInbox, reinterpret_cast<char*>(gMsgBuffer), 128, nullptr);
    if (n < 0) {
        logPerror("\r\n[RTSP]  mq_receive failure on mqfd");
        return false;
    }
    MsgHeader header;
    memset(&header, 0, sizeof header);
    memcpy(&header, gMsgBuffer, size_t(n) < sizeof header ? size_t(n) : sizeof header);
    switch (header.mainOperation) {
    case WDG_TICK_QUERY:
        sendWatchdogFeed(5671);
        break;
    case OP_ACCEPTED_1407:
    case OP_ACCEPTED_1501:
        break;
    default:
        logRtsp("  unknown operation 0x%x error \n", unsigned(header.mainOperation));
        break;
    }
    return true;
}

// A restarted camera application may have published a new status block or
// re-created its queues; looked at once a second (monotonic), even while
// stopped.
void followCameraRestart() {
    static time_t last = 0;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (ts.tv_sec == last) return;
    last = ts.tv_sec;
    followWallClockOffset();
    statusBlockFollowReplacement(statusBlockPath());
    reopenReplacedQueues();
}

// Held connections are looked at every pass, so that one held too long is
// let go even when nothing else happens; and last, after the accepts and
// reads, because what they close (a refused one, a tunnel's POST it
// replaces, a tunnel it ends) may have its number reused by an accept, which
// would then find this pass's stale readiness bit. `writable` is the pass's
// write set (nullptr when select() found nothing ready); their handshake
// steps (TLS) count in *handshakeSteps against the pass's bound.
void serviceHeldConnections(const fd_set* writable, int* handshakeSteps) {
    int held[kHeldMax];
    for (int k = 0, n = heldConnectionFds(held); k < n; k++) {
        const bool ready = writable != nullptr;
        if (serviceHeldConnection(held[k], ready && isSet(held[k], readSet), ready && isSet(held[k], *writable),
                                  *handshakeSteps < kHandshakeStepsPerPass)) {
            (*handshakeSteps)++;
        }
    }
}

// Connections whose session ended with bytes still owed get them out as
// their sockets take them, and go once done or overdue.
void serviceClosingConnections(const fd_set* writable) {
    if (writable != nullptr) {
        int fds[kClosingMax];
        for (int k = 0, n = closingConnectionFds(fds); k < n; k++) {
            if (isSet(fds[k], *writable)) flushClosingConnection(fds[k]);
        }
    }
    sweepClosingConnections();
}

}  // namespace

int rtspsvr_init() {
    if (gInitialised == 1) {
        logRtsp(" rtspsvr_init is already init ok!");
        return 0;
    }
    resetChannelPlayState();
    initSessionLocks();
    LwlibOpenMsgQueue();
    gLwlibMapping = lwlib_get_sharemem(statusBlockPath());
    if (gLwlibMapping == nullptr) {
        logRtsp(" rtspsvr_init: call lwlib_get_sharemem return error!!!");
        return -1;
    }
    if constexpr (kTlsBuilt) {
        // The certificate names the device by the address the camera gives.
        char ip[16];
        const uint32_t device = statusDevIpAddr();
        tlsStart(tlsCertPath(), tlsKeyPath(), device != 0 ? ipText(device, ip) : nullptr);
    }
    gInitialised = 1;
    logRtsp("  rtspsvr_init ok! \n");
    return 0;
}

void mainLoopPass() {
    followCameraRestart();
    watchPublishing(publishingClockMs());
    if (statusHaltFlag() != 0 || statusDevState() == 2) {
        for (int i = 0; i < kMaxSessions; i++) {
            if (guser[i].inUse != 0) DeleteUser(i);
        }
        logOut(" V ");
        sleep(5);
        sendWatchdogFeed(5603);
        return;
    }

    readReceiverReports();
    time_t now = livenessNow();
    if (now != gLastLivenessSecond) {
        gLastLivenessSecond = now;
        CheckLiveness();
    }

    reportLeftOutLines();
    setallSocket();
    int inbox = int(gMainInbox);
    if (inbox >= 0 && inbox < FD_SETSIZE) {
        FD_SET(inbox, &readSet);
        raiseMaxSockets(inbox);
    }
    int maxFd = fMaxNumSockets;

    // Watched for writing: a connection with requests left buffered (by the
    // per-pass bound, or because an earlier response still waits in its
    // output), taken up as soon as it can take a response; a connection that
    // owes bytes (the rest of a large frame, a queued response), which gets
    // them as soon as it can take them, not with the channel's next frame;
    // and the connections that linger to finish their last answer.
    fd_set writeSet;
    FD_ZERO(&writeSet);
    bool waiting = false;
    auto watchWrite = [&](int fd) {
        if (fd <= 0 || fd >= FD_SETSIZE) return;
        FD_SET(fd, &writeSet);
        if (fd >= maxFd) maxFd = fd + 1;
        waiting = true;
    };
    // Input already in hand (undecoded frames or text, bytes a transport
    // holds) is taken up on the next pass without waiting, as bytes the
    // socket brought would be.
    bool inHand = false;
    for (int i = 0; i < kMaxSessions; i++) {
        const SessionRecord& s = guser[i];
        if (s.inUse == 0 || s.conn == nullptr) continue;
        // A slowed answer waits for its time, not for the socket.
        const bool held = s.answerAfterMs != 0;
        if ((s.requestsWaiting != 0 && !held) || connectionOwes(*s.conn) || s.conn->handshakeWantsWrite) {
            watchWrite(s.clientSocket);
        }
        if (s.requestsWaiting == 0 &&
            (connectionHasUndecoded(*s.conn) || s.conn->type->bufferedInput(s.conn))) {
            inHand = true;
        }
        if (held && livenessNowMs() >= s.answerAfterMs) inHand = true;
    }
    int closing[kClosingMax];
    for (int k = 0, n = closingConnectionFds(closing); k < n; k++) watchWrite(closing[k]);
    int held[kHeldMax];
    for (int k = 0, n = heldConnectionFds(held); k < n; k++) {
        if (heldConnectionWantsWrite(held[k])) watchWrite(held[k]);
    }

    struct timeval timeout;
    timeout.tv_sec = 0;
    timeout.tv_usec = inHand ? 0 : 50000;
    int ready = select(maxFd, &readSet, waiting ? &writeSet : nullptr, nullptr, &timeout);
    if (ready < 0) {
        logPerror("\r\n[RTSP]  select error2 ");
        usleep(10000);
        return;
    }
    int handshakeSteps = 0;
    if (ready == 0 && !inHand) {
        serviceClosingConnections(nullptr);
        serviceHeldConnections(nullptr, &handshakeSteps);
        return;
    }
    if (!waiting) FD_ZERO(&writeSet);

    if (inbox >= 0 && inbox < FD_SETSIZE && FD_ISSET(inbox, &readSet)) {
        // A receive failure abandons the pass before intake and requests.
        if (!handleInboxMessage()) {
            serviceClosingConnections(&writeSet);
            serviceHeldConnections(&writeSet, &handshakeSteps);
            return;
        }
    }

    for (int sock : listenSockets) {
        if (sock > 0 && FD_ISSET(sock, &readSet)) incomingConnectionHandler(sock);
    }
    if (isSet(tlsListenSocket, readSet)) incomingConnectionHandler(tlsListenSocket, true);

    for (int i = 0; i < kMaxSessions; i++) serveSession(i, readSet, writeSet, &handshakeSteps);
    serviceClosingConnections(&writeSet);
    serviceHeldConnections(&writeSet, &handshakeSteps);
}

void mainLoop() {
    for (;;) mainLoopPass();
}
