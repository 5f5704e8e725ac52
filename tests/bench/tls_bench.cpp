// Figures of the TLS engine (prints them; asserts nothing), the server on
// the main thread and its clients (mbedTLS's client API) on a thread of
// their own, over loopback TCP:
//   - handshakes one after another: the server's time from accept to done,
//     its CPU time, its longest single tlsHandshakeStep call, and the
//     client's time from connect to done;
//   - memory per session (the heap the sessions hold: made, during the
//     handshake, after it), for `sessions` at once;
//   - CPU per MB sent as RTP-sized pieces (1316 bytes, eight to a tlsSendv)
//     against the same pieces over plain TCP (sendmsg).
// Under qemu-arm the cross-built program measures the ARM server (and
// client) emulated.
//   usage: tls_bench [handshakes (50)] [sessions (16)] [megabytes (32)]
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "conn/tls_session.h"
#include "tests/conn/tls_peer.h"

namespace {

constexpr size_t kPiece = 1316;  // bytes: an RTP packet of the video stream
constexpr int kPiecesPerWrite = 8;

double clockMs(clockid_t id) {
    struct timespec t;
    clock_gettime(id, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}
double wallMs() { return clockMs(CLOCK_MONOTONIC); }
double cpuMs() { return clockMs(CLOCK_THREAD_CPUTIME_ID); }

void waitFor(int fd, short events) {
    struct pollfd p = {fd, events, 0};
    poll(&p, 1, 5000);
}

int connectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        perror("connect");
        exit(1);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The client's handshake, waiting on the socket as it asks.
bool clientHandshake(tlstest::Peer& peer, int fd) {
    for (;;) {
        int r = peer.handshake();
        if (r == 0) return true;
        if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) return false;
        waitFor(fd, r == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT);
    }
}

// Reads and drops everything until the server closes (over TLS when peer is given).
void clientDrain(tlstest::Peer* peer, int fd) {
    unsigned char buf[16384];
    for (;;) {
        if (peer != nullptr) {
            int r = peer->read(buf, sizeof buf);
            if (r > 0) continue;
            if (r < 0) return;  // close_notify or the end
        } else {
            ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) continue;
            if (r == 0 || errno != EAGAIN) return;
        }
        waitFor(fd, POLLIN);
    }
}

void clients(uint16_t port, int handshakes, int sessions) {
    double total = 0, worst = 0;
    for (int i = 0; i < handshakes; i++) {
        double start = wallMs();
        int fd = connectTo(port);
        {
            tlstest::Peer peer(fd);
            if (!clientHandshake(peer, fd)) {
                fprintf(stderr, "tls_bench: client handshake failed\n");
                exit(1);
            }
            double took = wallMs() - start;
            total += took;
            worst = std::max(worst, took);
            peer.closeNotify();
        }
        close(fd);
    }
    printf("tls: client connect to handshake done: mean %.2f ms, longest %.2f ms (%d handshakes)\n",
           total / handshakes, worst, handshakes);
    fflush(stdout);

    std::vector<int> fds;
    std::vector<tlstest::Peer*> peers;
    for (int i = 0; i < sessions; i++) fds.push_back(connectTo(port));
    for (int i = 0; i < sessions; i++) {
        peers.push_back(new tlstest::Peer(fds[size_t(i)]));
        clientHandshake(*peers.back(), fds[size_t(i)]);
    }
    for (int i = 0; i < sessions; i++) {
        clientDrain(peers[size_t(i)], fds[size_t(i)]);
        delete peers[size_t(i)];
        close(fds[size_t(i)]);
    }

    // The stream: over TLS, then plain.
    int fd = connectTo(port);
    {
        tlstest::Peer peer(fd);
        clientHandshake(peer, fd);
        clientDrain(&peer, fd);
    }
    close(fd);
    fd = connectTo(port);
    clientDrain(nullptr, fd);
    close(fd);
}

int acceptOne(int listener) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

struct HandshakeCost {
    double wall = 0;       // ms, accept to done
    double cpu = 0;        // ms in tlsHandshakeStep
    double worstCall = 0;  // ms, the longest single call (wall)
    int calls = 0;
};

// Heap bytes in use in the main thread's arena: the server's, since the
// clients' thread allocates from an arena of its own. malloc_stats() is
// the one report per arena glibc has; it writes to standard error.
size_t heapInUse() {
    fflush(stderr);
    FILE* report = tmpfile();
    const int saved = dup(2);
    dup2(fileno(report), 2);
    malloc_stats();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    rewind(report);
    char line[256];
    size_t inUse = 0;
    bool mainArena = false;
    while (fgets(line, sizeof line, report) != nullptr) {
        if (strncmp(line, "Arena 0:", 8) == 0) mainArena = true;
        if (mainArena && sscanf(line, "in use bytes = %zu", &inUse) == 1) break;
    }
    fclose(report);
    return inUse;
}

// Drives one session's handshake to the end, waiting on the socket; the
// largest heap in use after a call goes to *peakHeap when given.
bool serverHandshake(TlsSession* s, int fd, HandshakeCost* cost, size_t* peakHeap = nullptr) {
    for (;;) {
        double w0 = wallMs(), c0 = cpuMs();
        TlsStep step = tlsHandshakeStep(s);
        cost->cpu += cpuMs() - c0;
        if (peakHeap != nullptr) *peakHeap = std::max(*peakHeap, heapInUse());
        cost->worstCall = std::max(cost->worstCall, wallMs() - w0);
        cost->calls++;
        if (step == TlsStep::kDone) return true;
        if (step == TlsStep::kFailed) {
            fprintf(stderr, "tls_bench: server handshake failed: %s\n", tlsFailure(s));
            return false;
        }
        if (step == TlsStep::kWantRead && tlsBufferedInput(s)) continue;
        waitFor(fd, step == TlsStep::kWantRead ? POLLIN : POLLOUT);
    }
}

// Sends `bytes` as pieces, eight to a call, through `write`; returns the
// CPU ms it took.
template <typename Write, typename Pending>
double stream(size_t bytes, int fd, Write write, Pending pending) {
    std::vector<char> data(kPiece * kPiecesPerWrite, 'v');
    double c0 = cpuMs();
    size_t sent = 0;
    while (sent < bytes) {
        struct iovec iov[kPiecesPerWrite];
        size_t offered = 0;
        // The pieces start where the last write stopped, as a connection's
        // queue would hand them over.
        size_t skip = sent % kPiece;
        for (int i = 0; i < kPiecesPerWrite; i++) {
            iov[i].iov_base = data.data() + size_t(i) * kPiece + (i == 0 ? skip : 0);
            iov[i].iov_len = kPiece - (i == 0 ? skip : 0);
            offered += iov[i].iov_len;
        }
        ssize_t n = write(iov, kPiecesPerWrite);
        if (n > 0) sent += size_t(n);
        if (n <= 0 || size_t(n) < offered || pending()) {
            if (n < 0 && errno != EAGAIN) {
                perror("tls_bench: write");
                exit(1);
            }
            waitFor(fd, POLLOUT);
        }
    }
    return cpuMs() - c0;
}

}  // namespace

int main(int argc, char** argv) {
    const int handshakes = argc > 1 ? atoi(argv[1]) : 50;
    const int sessions = argc > 2 ? atoi(argv[2]) : 16;
    const size_t megabytes = argc > 3 ? size_t(atoi(argv[3])) : 32;

    char folder[] = "/tmp/rtspd-tls-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    const std::string cert = std::string(folder) + "/cert.pem", key = std::string(folder) + "/key.pem";
    if (!tlsStart(cert.c_str(), key.c_str(), "127.0.0.1")) return 1;
    printf("\n");

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
        perror("listen");
        return 1;
    }
    fflush(stdout);
    std::thread client(clients, ntohs(a.sin_port), handshakes, sessions);

    // Handshakes one after another.
    std::vector<HandshakeCost> costs;
    for (int i = 0; i < handshakes; i++) {
        int fd = acceptOne(listener);
        HandshakeCost cost;
        double start = wallMs();
        TlsSession* s = tlsSessionNew(fd);
        if (s == nullptr || !serverHandshake(s, fd, &cost)) return 1;
        cost.wall = wallMs() - start;
        costs.push_back(cost);
        char buf[64];
        waitFor(fd, POLLIN);
        while (tlsRecv(s, buf, sizeof buf) < 0 && errno == EAGAIN) waitFor(fd, POLLIN);  // its close_notify
        tlsSessionFree(s);
        close(fd);
    }
    double wall = 0, cpu = 0, worstCall = 0, worstWall = 0;
    int calls = 0;
    for (const HandshakeCost& c : costs) {
        wall += c.wall;
        cpu += c.cpu;
        worstCall = std::max(worstCall, c.worstCall);
        worstWall = std::max(worstWall, c.wall);
        calls = std::max(calls, c.calls);
    }
    printf("tls: server handshake accept to done: mean %.2f ms, longest %.2f ms; CPU %.2f ms a handshake; "
           "longest single step call %.2f ms; at most %d calls (%d handshakes, EC P-256)\n",
           wall / handshakes, worstWall, cpu / handshakes, worstCall, calls, handshakes);
    fflush(stdout);

    // Memory per session.
    const size_t before = heapInUse();
    std::vector<int> fds;
    std::vector<TlsSession*> open;
    for (int i = 0; i < sessions; i++) {
        fds.push_back(acceptOne(listener));
        open.push_back(tlsSessionNew(fds.back()));
    }
    const size_t fresh = heapInUse();
    size_t peak = fresh;
    for (int i = 0; i < sessions; i++) {
        HandshakeCost cost;
        serverHandshake(open[size_t(i)], fds[size_t(i)], &cost, i == 0 ? &peak : nullptr);
    }
    const size_t established = heapInUse();
    printf("tls: heap per session: %zu bytes when made, at most %zu during the handshake, %zu after it "
           "(%d sessions)\n",
           (fresh - before) / size_t(sessions), (fresh - before) / size_t(sessions) + (peak - fresh),
           (established - before) / size_t(sessions), sessions);
    fflush(stdout);
    for (int i = 0; i < sessions; i++) {
        tlsSessionFree(open[size_t(i)]);
        close(fds[size_t(i)]);
    }

    // CPU per MB: TLS, then plain.
    const size_t bytes = megabytes << 20;
    int fd = acceptOne(listener);
    TlsSession* s = tlsSessionNew(fd);
    HandshakeCost cost;
    if (s == nullptr || !serverHandshake(s, fd, &cost)) return 1;
    double tlsCpu = stream(
        bytes, fd, [&](const struct iovec* iov, int n) { return tlsSendv(s, iov, n); },
        [&] { return tlsUnsentOutput(s) && tlsFlush(s) == 0; });
    while (tlsUnsentOutput(s) && tlsFlush(s) == 0) waitFor(fd, POLLOUT);
    tlsSessionFree(s);
    close(fd);
    fd = acceptOne(listener);
    double plainCpu = stream(
        bytes, fd,
        [&](const struct iovec* iov, int n) {
            struct msghdr m = {};
            m.msg_iov = const_cast<struct iovec*>(iov);
            m.msg_iovlen = size_t(n);
            return sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        },
        [] { return false; });
    close(fd);
    printf("tls: sending %zu MB in %zu-byte pieces: CPU %.2f ms a MB over TLS, %.2f ms a MB plain\n", megabytes,
           kPiece, tlsCpu / double(megabytes), plainCpu / double(megabytes));

    client.join();
    tlsStop();
    unlink(cert.c_str());
    unlink(key.c_str());
    rmdir(folder);
    return 0;
}
