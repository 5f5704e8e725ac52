#include "app/service.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/select.h>
#include <unistd.h>

#include "app/listeners.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "common/settings.h"
#include "ipc/msg_queue.h"
#include "rtp/play_control.h"
#include "rtsp/connection_input.h"
#include "rtsp/held_connections.h"
#include "rtsp/http_intake.h"
#include "rtsp/liveness.h"
#include "rtsp/request.h"
#include "rtsp/rtcp_receiver.h"
#include "session/connection_writer.h"
#include "session/session.h"
#include "session/sockets.h"
#include "shm/status_block.h"

namespace {

// The main loop's select() state, the main thread's alone.
fd_set readSet;          // rebuilt by setallSocket on every pass
int fMaxNumSockets = 0;  // highest descriptor + 1; never lowered

void raiseMaxSockets(int fd) {
    if (fd >= fMaxNumSockets) fMaxNumSockets = fd + 1;
}

// Socket upkeep, every pass: keeps the listening sockets, deletes the
// sessions whose connection descriptor went bad and rebuilds readSet from
// the listening sockets and the live connections. Returns 0.
int setallSocket() {
    keepListening();
    FD_ZERO(&readSet);
    for (int sock : listenSockets) {
        if (sock <= 0) continue;
        FD_SET(sock, &readSet);
        raiseMaxSockets(sock);
    }
    int held[kHeldMax];
    for (int k = 0, n = heldConnectionFds(held); k < n; k++) {
        if (held[k] >= FD_SETSIZE) continue;
        FD_SET(held[k], &readSet);
        raiseMaxSockets(held[k]);
    }
    for (int i = 0; i < kMaxSessions; i++) {
        SessionRecord& s = guser[i];
        if (s.inUse == 0) continue;
        int sock = s.clientSocket;
        if (sock > 0) {
            if (MyFstat(sock) != 0) {
                DeleteUser(i);
            } else if (sock < FD_SETSIZE) {
                FD_SET(sock, &readSet);
                raiseMaxSockets(sock);
            }
        }
        // A tunnel's POST connection, when it has one, carries its requests.
        int input = s.clientInputSocket;
        if (input > 0 && input != sock && input < FD_SETSIZE) {
            FD_SET(input, &readSet);
            raiseMaxSockets(input);
        }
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
// would then find this pass's stale readiness bit.
void serviceHeldConnections(bool anyReady) {
    int held[kHeldMax];
    for (int k = 0, n = heldConnectionFds(held); k < n; k++) {
        serviceHeldConnection(held[k], anyReady && held[k] < FD_SETSIZE && FD_ISSET(held[k], &readSet));
    }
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
    gInitialised = 1;
    logRtsp("  rtspsvr_init ok! \n");
    return 0;
}

void mainLoopPass() {
    followCameraRestart();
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
    // per-pass bound, or because the client was not taking its responses),
    // taken up as soon as it can take a response; and an interleaved
    // connection that owes the rest of a large frame, which gets it as soon
    // as it can take it, not with the channel's next frame.
    fd_set writeSet;
    FD_ZERO(&writeSet);
    bool waiting = false;
    for (int i = 0; i < kMaxSessions; i++) {
        const SessionRecord& s = guser[i];
        int sock = s.clientSocket;
        if (s.inUse == 0 || sock <= 0 || sock >= FD_SETSIZE) continue;
        if (s.requestsWaiting != 0) {
            // Nothing more is read from it meanwhile, so its readiness to be
            // read must not wake the loop either.
            FD_CLR(sock, &readSet);
            int input = s.clientInputSocket;
            if (input > 0 && input < FD_SETSIZE) FD_CLR(input, &readSet);
        } else if (s.mode != RTP_TCP || s.streamSocket != sock || !connectionOwesBytes(i)) {
            continue;
        }
        FD_SET(sock, &writeSet);
        if (sock >= maxFd) maxFd = sock + 1;
        waiting = true;
    }

    // Tunnel text kept from a joining POST is taken up on the next pass
    // without waiting, as bytes the connection had brought would be.
    bool carried = false;
    for (int i = 0; i < kMaxSessions; i++) {
        carried = carried || (guser[i].requestsWaiting == 0 && tunnelInputPending(i));
    }
    struct timeval timeout;
    timeout.tv_sec = 0;
    timeout.tv_usec = carried ? 0 : 50000;
    int ready = select(maxFd, &readSet, waiting ? &writeSet : nullptr, nullptr, &timeout);
    if (ready < 0) {
        logPerror("\r\n[RTSP]  select error2 ");
        usleep(10000);
        return;
    }
    if (ready == 0 && !carried) {
        serviceHeldConnections(false);
        return;
    }

    if (inbox >= 0 && inbox < FD_SETSIZE && FD_ISSET(inbox, &readSet)) {
        // A receive failure abandons the pass before intake and requests.
        if (!handleInboxMessage()) {
            serviceHeldConnections(true);
            return;
        }
    }

    for (int sock : listenSockets) {
        if (sock > 0 && FD_ISSET(sock, &readSet)) incomingConnectionHandler(sock);
    }

    for (int i = 0; i < kMaxSessions; i++) {
        SessionRecord& s = guser[i];
        if (s.inUse == 0) continue;
        int sock = s.clientSocket;
        if (s.requestsWaiting != 0) {
            // Its pipeline is served before anything more is read from it.
            if (sock > 0 && sock < FD_SETSIZE && FD_ISSET(sock, &writeSet)) handleWaitingRequests(i);
            continue;
        }
        if (sock <= 0 || sock >= FD_SETSIZE) continue;
        // Kept tunnel text counts as this pass's read of the POST.
        const bool tookCarry = tunnelInputPending(i);
        if (tookCarry) takeTunnelCarry(i);
        if (s.inUse == 0) continue;
        if (FD_ISSET(sock, &writeSet)) flushOwedBytes(i);
        const int input = s.clientInputSocket;
        if (FD_ISSET(sock, &readSet)) {
            if (s.transportDecided == 0) {
                readFirstBytes(i, sock);
            } else {
                readConnection(i, sock);
            }
        }
        if (s.inUse != 0 && !tookCarry && input > 0 && input != sock && input < FD_SETSIZE &&
            FD_ISSET(input, &readSet) && s.clientInputSocket == input) {
            readConnection(i, input);
        }
    }
    serviceHeldConnections(true);
}

void mainLoop() {
    for (;;) mainLoopPass();
}
