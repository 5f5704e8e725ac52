/*
 * Runs the server's main thread as a loop of short passes around one select() call. Each pass
 * first follows a camera restart, then either idles in the halted state or does the liveness check
 * and waits for input. Ready descriptors are served in a fixed order: the message inbox, new
 * connections, then client requests. rtspsvr_init() has to succeed before the first pass, because
 * it attaches the status block and opens the library queues.
 */
#include "core/service.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/select.h>
#include <unistd.h>

#include "common/settings.h"
#include "core/log.h"
#include "core/msg_queue.h"
#include "rtp/play_control.h"
#include "rtsp/liveness.h"
#include "rtsp/request.h"
#include "rtsp/session.h"
#include "rtsp/sockets.h"
#include "shm/status_block.h"

namespace {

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
    // A message shorter than the header leaves the missing fields zero, instead of taking bytes an
    // earlier message left in the buffer.
    memcpy(&header, gMsgBuffer, size_t(n) < sizeof header ? size_t(n) : sizeof header);
    switch (header.mainOperation) {
    case WDG_TICK_QUERY:
        sendWatchdogFeed(5671);
        break;
    case OP_ACCEPTED_1407:
    case OP_ACCEPTED_1501:
        break;
    default:
        logOut("\r\n[%x][RTSP]  unknown operation 0x%x error \n", logTime(), unsigned(header.mainOperation));
        break;
    }
    return true;
}

// A restarted camera application may have published a new status block or
// re-created its queues; looked at once a second, even while stopped.
void followCameraRestart() {
    static time_t last = 0;
    time_t now = time(nullptr);
    // Tests for a different second, not a later one, so a wall clock set back does not suspend the
    // check.
    if (now == last) return;
    last = now;
    statusBlockFollowReplacement(statusBlockPath());
    reopenReplacedQueues();
}

}  // namespace

int rtspsvr_init() {
    if (gInitialised == 1) {
        logOut("\r\n[%x][RTSP] rtspsvr_init is already init ok!", logTime());
        return 0;
    }
    resetChannelPlayState();
    initSessionLocks();
    LwlibOpenMsgQueue();
    gLwlibMapping = lwlib_get_sharemem(statusBlockPath());
    if (gLwlibMapping == nullptr) {
        logOut("\r\n[%x][RTSP] rtspsvr_init: call lwlib_get_sharemem return error!!!", logTime());
        return -1;
    }
    // Set only once the status block is mapped, so a call after a failed one runs the start-up
    // again.
    gInitialised = 1;
    logOut("\r\n[%x][RTSP]  rtspsvr_init ok! \n", logTime());
    return 0;
}

void mainLoopPass() {
    followCameraRestart();
    // While halted, the pass returns before the inbox is read, so tick queries go unanswered; the
    // feed after the sleep is sent unasked for that reason.
    if (statusHaltFlag() != 0 || statusDevState() == 2) {
        for (int i = 0; i < kMaxSessions; i++) {
            if (guser[i].inUse != 0) DeleteUser(i);
        }
        logOut(" V ");
        sleep(5);
        sendWatchdogFeed(5603);
        return;
    }

    time_t now = livenessNow();
    if (now != gLastLivenessSecond) {
        gLastLivenessSecond = now;
        CheckLiveness();
    }

    setallSocket();
    int inbox = int(gMainInbox);
    if (inbox >= 0 && inbox < FD_SETSIZE) {
        FD_SET(inbox, &readSet);
        // select() takes the highest descriptor plus one: inbox 9 with fMaxNumSockets at 7 raises
        // it to 10.
        if (inbox >= fMaxNumSockets) fMaxNumSockets = inbox + 1;
    }

    struct timeval timeout;
    // Filled in on every pass because Linux select() overwrites it with the time left. The 50 ms
    // limit keeps the once-a-second work going when no input arrives.
    timeout.tv_sec = 0;
    timeout.tv_usec = 50000;
    int ready = select(fMaxNumSockets, &readSet, nullptr, nullptr, &timeout);
    if (ready < 0) {
        logPerror("\r\n[RTSP]  select error2 ");
        // After an error the set's contents are unspecified, so no descriptor is tested; the pause
        // keeps a lasting error from spinning the loop.
        usleep(10000);
        return;
    }
    if (ready == 0) return;

    if (inbox >= 0 && inbox < FD_SETSIZE && FD_ISSET(inbox, &readSet)) {
        // A receive failure abandons the pass before intake and requests.
        if (!handleInboxMessage()) return;
    }

    for (int sock : listenSockets) {
        if (sock > 0 && FD_ISSET(sock, &readSet)) incomingConnectionHandler(sock);
    }

    for (int i = 0; i < kMaxSessions; i++) {
        SessionRecord& s = guser[i];
        if (s.inUse == 0) continue;
        int sock = s.clientSocket;
        if (sock <= 0 || sock >= FD_SETSIZE || !FD_ISSET(sock, &readSet)) continue;
        struct sockaddr_in from;
        memset(&from, 0, sizeof from);
        // Appends behind the bytes already received, so a request may arrive in pieces. The result
        // goes on unchanged, even when it brings no data.
        int n = receiveFromSocket(sock, reinterpret_cast<unsigned char*>(s.requestBuffer + s.fRequestBytesAlreadySeen),
                                  s.requestSpaceLeft, &from);
        handleRequestBytes(i, n);
    }
}

void mainLoop() {
    for (;;) mainLoopPass();
}
