#include "session/session.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/settings.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "conn/closing_connections.h"

SessionRecord guser[kMaxSessions];
pthread_mutex_t userMutex[kMaxSessions];
int nextUserSlot = 0;
int audioBackOwner = -1;
int replayOwner = -1;
int replayPid = -1;

void initSessionLocks() {
    for (pthread_mutex_t& m : userMutex) pthread_mutex_init(&m, nullptr);
}

uint32_t random32() {
    uint32_t a = uint32_t(random());
    uint32_t b = uint32_t(random());
    return a | (b << 31);
}

void seedRandomFromEntropy() {
    unsigned seed = 0;
    int fd = open("/dev/urandom", O_RDONLY);
    if (fd < 0 || read(fd, &seed, sizeof seed) != ssize_t(sizeof seed)) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        seed = unsigned(tv.tv_sec) ^ unsigned(tv.tv_usec) ^ unsigned(getpid());
    }
    if (fd >= 0) close(fd);
    srandom(seed);
}

const char* ipText(uint32_t addr, char buf[16]) {
    struct in_addr a;
    a.s_addr = addr;
    if (inet_ntop(AF_INET, &a, buf, 16) == nullptr) strcpy(buf, "0.0.0.0");
    return buf;
}

bool sessionTableFull() {
    for (const SessionRecord& s : guser) {
        if (s.inUse == 0) return false;
    }
    return true;
}

void refuseConnection(Connection* c) {
    if (c == nullptr) return;
    PeerLineScope lines(c->peer.sin_addr.s_addr);
    char ip[16];
    logRtsp("  %s-> reach max user, rejected! ", ipText(c->peer.sin_addr.s_addr, ip));
    connectionRelease(c);
}

int createSession(int sock, const struct sockaddr_in& peer) {
    Connection* c = connectionOpen(sock, peer);
    if (c == nullptr) {
        logPerror("\r\n[RTSP]  session buffers");
        return -1;
    }
    return createSession(c);
}

int createSession(Connection* c) {
    int slot = -1;
    for (int i = 0; i < kMaxSessions; i++) {
        int candidate = (nextUserSlot + i) % kMaxSessions;
        if (guser[candidate].inUse == 0) {
            slot = candidate;
            break;
        }
    }
    if (slot < 0) {
        refuseConnection(c);
        return -1;
    }
    char* response = new (std::nothrow) char[kResponseBufferSize];
    if (response == nullptr) {
        // Without its buffer the record could not answer a request: refuse
        // the connection rather than create a half record.
        logPerror("\r\n[RTSP]  session buffers");
        connectionRelease(c);
        return -1;
    }
    nextUserSlot = (slot + 1) % kMaxSessions;
    resetClientLines(slot);

    SessionRecord& s = guser[slot];
    s = SessionRecord{};
    s.fOurSessionId = uint32_t(random());
    s.conn = c;
    s.clientSocket = c->fd;
    s.streamSocket = c->fd;
    s.clientSockAddr = c->peer;
    s.clientIpCopy = c->peer.sin_addr.s_addr;
    s.clientPort = c->peer.sin_port;
    s.responseBuffer = response;
    s.lastActiveTime = uint32_t(livenessNow());
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    s.openedSec = int32_t(tv.tv_sec);
    s.openedUsec = int32_t(tv.tv_usec);
    s.ssrc = random32();
    s.inUse = 1;
    logRtsp("  add to guser[%d], fOurSessionId = 0x%x, ssrc 0x%08x ", slot,
            s.fOurSessionId, s.ssrc);
    return slot;
}

void DeleteUser(int index) {
    if (index < 0 || index >= kMaxSessions) return;
    SessionRecord& s = guser[index];
    {
        // Counted against the client's address, as its accept was: a host
        // that connects and closes in a loop cannot fill the log.
        PeerLineScope lines(s.clientAddr());
        logRtsp("  DeleteUser %d, ip 0x%x mode %d sock %d !", index, ntohl(s.clientAddr()), int(s.mode),
                int(s.clientSocket));
    }
    // What it releases of the server's own is the server's news: never left out.
    ClientLineScope unlimited(-1);
    pthread_mutex_lock(&userMutex[index]);
    delete[] s.responseBuffer;
    // Every descriptor the record holds is closed exactly once: the track
    // sockets may be the connection's own (interleaved, back channel), which
    // its release closes.
    const int connFd = s.clientSocket;
    int owned[5] = {s.videoTrack().rtpSocket, s.audioTrack().rtpSocket, s.streamSocket, s.videoTrack().rtcpSocket,
                    s.audioTrack().rtcpSocket};
    for (int i = 0; i < 5; i++) {
        bool seen = owned[i] == connFd;
        for (int j = 0; j < i; j++) seen = seen || owned[j] == owned[i];
        if (owned[i] > 0 && !seen) close(owned[i]);
    }
    // What the connection owes (the answer that ended the session) still
    // goes out; the POST half of a tunnel carries nothing to the client.
    connectionFinish(s.conn);
    connectionRelease(s.tunnelPost);
    // The owner of either back channel (ch4.aud or the ONVIF track) lets it go.
    if (audioBackOwner == index) {
        logOut("\n*************** here close audio out **************************\n");
        audioBackOwner = -1;
    }
    if (s.isReplay != 0 && replayOwner == index) {
        logRtsp("  user %d force exit pid %d! ", index, replayPid);
        replayPid = -1;
        replayOwner = -1;
    }
    s = SessionRecord{};
    pthread_mutex_unlock(&userMutex[index]);
}
