#include "app/listeners.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/held_connections.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "common/settings.h"
#include "conn/connection.h"
#include "conn/tls_session.h"
#include "conn/tls_transport.h"
#include "session/session.h"
#include "conn/sockets.h"
#include "shm/status_block.h"

uint16_t listenPorts[3] = {defaultListenPort(0), defaultListenPort(1), defaultListenPort(2)};
int listenSockets[3] = {-1, -1, -1};
int tlsListenSocket = -1;

namespace {

constexpr int64_t kBindRetryMs = 1000;
// When a listening port that could not be bound is tried again (monotonic ms).
int64_t gBindRetryAtMs[3] = {0, 0, 0};
int64_t gTlsBindRetryAtMs = 0;

int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// Its lines name setallSocket, the upkeep it is part of.
void keepListening() {
    // The configured port moves the first listening socket; the fixed ports
    // are always served and never configured away.
    int32_t configured = statusRtspPort();
    uint16_t p = uint16_t(configured & 0xffff);
    if (p != listenPorts[0] && p != 0 && p != defaultListenPort(1) && p != defaultListenPort(2)) {
        listenPorts[0] = p;
        gBindRetryAtMs[0] = 0;
        if (listenSockets[0] > 0) {
            close(listenSockets[0]);
            listenSockets[0] = -1;
        }
    }
    const int64_t now = monotonicMs();
    for (int i = 0; i < 3; i++) {
        if (listenSockets[i] != -1 || now < gBindRetryAtMs[i]) continue;
        listenSockets[i] = setUpOurSocket(listenPorts[i]);
        if (listenSockets[i] == -1) {
            logRtsp("  setallSocket listen port %d error", listenPorts[i]);
            logPerror("\r\n[RTSP]  setUpOurSocket return error ");
            // Retried on a pass a second later; the loop does not wait for it.
            gBindRetryAtMs[i] = now + kBindRetryMs;
        } else {
            logRtsp("  setallSocket listen port %d ok, sock=%d \r\n", listenPorts[i],
                    listenSockets[i]);
        }
    }
    for (int& sock : listenSockets) {
        if (sock > 0 && MyFstat(sock) != 0) {
            close(sock);
            sock = -1;
        }
    }
    if constexpr (kTlsBuilt) {
        if (tlsOn() && tlsListenSocket == -1 && now >= gTlsBindRetryAtMs) {
            tlsListenSocket = setUpOurSocket(tlsListenPort());
            if (tlsListenSocket == -1) {
                logRtsp("  setallSocket listen port %d error", tlsListenPort());
                logPerror("\r\n[RTSP]  setUpOurSocket return error ");
                gTlsBindRetryAtMs = now + kBindRetryMs;
            } else {
                logRtsp("  setallSocket listen port %d (TLS) ok, sock=%d \r\n", tlsListenPort(), tlsListenSocket);
            }
        }
        if (tlsListenSocket > 0 && MyFstat(tlsListenSocket) != 0) {
            close(tlsListenSocket);
            tlsListenSocket = -1;
        }
    }
}

void incomingConnectionHandler(int listenSocket, bool tls) {
    struct sockaddr_in peer;
    socklen_t peerLen = sizeof peer;
    memset(&peer, 0, sizeof peer);
    int sock = accept(listenSocket, reinterpret_cast<struct sockaddr*>(&peer), &peerLen);
    if (sock < 0) {
        perror("\r\n accept() failed ");
        return;
    }
    // What a connection coming and going prints counts against its address.
    PeerLineScope lines(peer.sin_addr.s_addr);
    if (sock >= FD_SETSIZE) {
        // select() cannot watch it; refuse rather than corrupt the read set.
        close(sock);
        return;
    }
    int one = 1;
    if (gPrintDebug <= 1) {
        if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
            logPerror("\nERROR: set TCP_NODELAY fail");
            close(sock);
            return;
        }
        logOut("\r\n incomingConnectionHandler set TCP_NODELAY ok!!! ");
    }
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0) {
        logPerror("");
        logPerror("\nERROR: setsockopt SO_KEEPALIVE fail");
        close(sock);
        return;
    }
    logRtsp(" SO_KEEPALIVE set on socket %d \n", sock);
    setNonBlocking(sock);
    increaseSendBuffer(sock, kSocketSendBuffer);
    char ip[16];
    logRtsp("  accept()ed connection from %s, clientSocket %d \r\n", ipText(peer.sin_addr.s_addr, ip), sock);
    Connection* c = nullptr;
    if constexpr (kTlsBuilt) {
        if (tls) c = connectionOpenTls(sock, peer);
    }
    if (!tls) c = connectionOpen(sock, peer);
    if (c == nullptr) {
        logPerror("\r\n[RTSP]  session buffers");
        return;
    }
    // A full table may still take a tunnel's POST, which needs no record.
    if (sessionTableFull() && holdConnection(c)) return;
    createSession(c);
}
