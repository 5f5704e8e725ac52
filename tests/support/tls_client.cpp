/*
 * Gives tests a TLS client over mbedTLS, either as a single handshake or as a local relay that
 * wraps plain connections. A ClientTls drives one connected socket without blocking, and its
 * handshake loop polls between steps. The relay's acceptor thread hands an accepted client to a
 * pipe thread of its own, where carry() connects to the server, shakes hands and then shuttles
 * bytes through two buffers. The threads share one State, whose stop flag they look at between
 * polls of at most 50 ms. Ending the relay means setting that flag, joining the acceptor and then
 * the pipes.
 */
#include "tests/support/tls_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace testsupport {

namespace {

// A TCP connection to 127.0.0.1:port from loopback address `from`
// (nullptr: 127.0.0.1); -1 when it could not be made.
int connectFrom(uint16_t port, const char* from) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    if (from != nullptr) {
        inet_pton(AF_INET, from, &a.sin_addr);
        // The port is still 0 here, so the kernel picks one and just the source address is fixed.
        // It has to be bound before connect(), which would otherwise choose the address itself.
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The client side of TLS over a connected socket, which stays the caller's.
// Every socket call is non-blocking: mbedTLS answers WANT_READ or
// WANT_WRITE, and the caller polls.
class ClientTls {
public:
    // The four init calls come before the first step that can fail, so the destructor may free the
    // contexts whichever step that was. On failure ok_ is false and handshake() refuses to start.
    explicit ClientTls(int fd) : fd_(fd) {
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_ssl_config_init(&conf_);
        mbedtls_ssl_init(&ssl_);
        static const unsigned char kPersonal[] = "rtspd end-to-end test client";
        ok_ = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, kPersonal, sizeof kPersonal - 1) == 0 &&
              mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT) == 0;
        if (!ok_) return;
        // A client requires a valid peer certificate by default, and no CA is loaded here, so the
        // handshake with a self-signed server would fail without this.
        mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_NONE);
        mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
        ok_ = mbedtls_ssl_setup(&ssl_, &conf_) == 0;
        // mbedTLS keeps the address of fd_, as ssl_ keeps that of conf_ and conf_ that of drbg_,
        // so the object must stay where it was built; hence no copying.
        mbedtls_ssl_set_bio(&ssl_, &fd_, sendCb, recvCb, nullptr);
    }
    ~ClientTls() {
        mbedtls_ssl_free(&ssl_);
        mbedtls_ssl_config_free(&conf_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }
    ClientTls(const ClientTls&) = delete;
    ClientTls& operator=(const ClientTls&) = delete;

    // Runs the handshake to its end, polling the socket; false when it
    // failed, `timeoutMs` passed or *stop was set.
    bool handshake(int timeoutMs, const std::atomic<bool>* stop = nullptr) {
        if (!ok_) return false;
        // One deadline covers the whole handshake, however many steps it takes. It is looked at
        // after a step that has to wait, so the wait can overrun it by about one 50 ms poll.
        const int64_t end = nowMs() + timeoutMs;
        for (;;) {
            const int r = mbedtls_ssl_handshake(&ssl_);
            if (r == 0) return true;
            if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) return false;
            if (nowMs() >= end || (stop != nullptr && *stop)) return false;
            struct pollfd p = {fd_, short(r == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT), 0};
            poll(&p, 1, 50);
        }
    }
    mbedtls_ssl_context* ssl() { return &ssl_; }

private:
    static int sendCb(void* ctx, const unsigned char* buf, size_t len) {
        const ssize_t n = send(*static_cast<int*>(ctx), buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return int(n);
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? MBEDTLS_ERR_SSL_WANT_WRITE
                                                                          : MBEDTLS_ERR_NET_SEND_FAILED;
    }
    // Returning recv()'s 0 as it is matters: mbedTLS takes it as the end of the stream, while
    // WANT_READ would make callers poll a closed connection again and again.
    static int recvCb(void* ctx, unsigned char* buf, size_t len) {
        const ssize_t n = recv(*static_cast<int*>(ctx), buf, len, MSG_DONTWAIT);
        if (n >= 0) return int(n);
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? MBEDTLS_ERR_SSL_WANT_READ
                                                                          : MBEDTLS_ERR_NET_RECV_FAILED;
    }

    int fd_;
    bool ok_ = false;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_ssl_config conf_;
    mbedtls_ssl_context ssl_;
};

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

bool tlsHandshakeOnce(uint16_t port, const char* from, int timeoutMs) {
    const int fd = connectFrom(port, from);
    if (fd < 0) return false;
    bool done;
    {
        ClientTls tls(fd);
        done = tls.handshake(timeoutMs);
        if (done) mbedtls_ssl_close_notify(tls.ssl());
    }
    close(fd);
    return done;
}

// Shared by the acceptor, the pipe threads and the owning TlsRelay. The ports, the address and
// listenFd are written before the acceptor starts and not changed afterwards, so they need no
// lock; stop and failed are atomic because several threads use them.
struct TlsRelay::State {
    uint16_t serverPort = 0;
    std::string from;  // "" for 127.0.0.1
    int listenFd = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::thread acceptor;
    std::mutex lock;  // guards pipes
    std::vector<std::thread> pipes;

    void accept();
    void carry(int client);
};

namespace {

// What each way holds at most before it stops reading its side.
constexpr size_t kRelayBuffer = 256 * 1024;  // bytes
constexpr size_t kRecord = 16384;            // plain bytes per TLS record written

}  // namespace

void TlsRelay::State::accept() {
    while (!stop) {
        struct pollfd p = {listenFd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) continue;
        std::lock_guard<std::mutex> guard(lock);
        // The thread object stays in pipes after its connection has ended, until the destructor
        // joins it. `client` is captured by value because the local may be gone by the time the
        // thread runs.
        pipes.emplace_back([this, client] { carry(client); });
    }
}

void TlsRelay::State::carry(int client) {
    const int server = connectFrom(serverPort, from.empty() ? nullptr : from.c_str());
    if (server < 0) {
        failed++;
        close(client);
        return;
    }
    {
        ClientTls tls(server);
        if (!tls.handshake(10000, &stop)) {
            failed++;
        } else {
            mbedtls_ssl_context* ssl = tls.ssl();
            std::string up;    // the client's bytes for the server
            std::string down;  // the server's bytes for the client
            size_t upPending = 0;  // bytes of up the last write was left holding (mbedTLS wants them again)
            bool clientEnded = false, serverEnded = false;
            std::vector<unsigned char> buf(kRecord);
            while (!stop) {
                bool moved = false;
                // Reading stops once the buffer is at its limit, so a slow client holds the server
                // back through TCP. The check precedes the read, so the buffer can pass the limit
                // by less than one record: 262143 bytes held plus 16384 read make 278527.
                if (!serverEnded && down.size() < kRelayBuffer) {
                    const int r = mbedtls_ssl_read(ssl, buf.data(), buf.size());
                    if (r > 0) {
                        down.append(reinterpret_cast<const char*>(buf.data()), size_t(r));
                        moved = true;
                    } else if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) {
                        serverEnded = true;  // close_notify, the end of the stream or an error
                    }
                }
                if (!down.empty()) {
                    const ssize_t n = send(client, down.data(), down.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) {
                        down.erase(0, size_t(n));
                        moved = true;
                    } else if (n < 0 && !wouldBlock()) {
                        break;  // the client is gone
                    }
                }
                if (serverEnded && down.empty()) break;
                if (!clientEnded && up.size() < kRelayBuffer) {
                    const ssize_t n = recv(client, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (n > 0) {
                        up.append(reinterpret_cast<const char*>(buf.data()), size_t(n));
                        moved = true;
                    } else if (n == 0 || !wouldBlock()) {
                        clientEnded = true;
                    }
                }
                if (!up.empty()) {
                    // After WANT_READ or WANT_WRITE mbedTLS expects the same length again. If 5000
                    // bytes were refused and 3000 more have come since, the retry offers 5000, not
                    // 8000.
                    const size_t len = upPending != 0 ? upPending : std::min(up.size(), kRecord);
                    const int r = mbedtls_ssl_write(ssl, reinterpret_cast<const unsigned char*>(up.data()), len);
                    if (r > 0) {
                        up.erase(0, size_t(r));
                        upPending = 0;
                        moved = true;
                    } else if (r == MBEDTLS_ERR_SSL_WANT_WRITE || r == MBEDTLS_ERR_SSL_WANT_READ) {
                        upPending = len;
                    } else {
                        break;
                    }
                }
                if (clientEnded && up.empty()) {
                    mbedtls_ssl_close_notify(ssl);
                    break;
                }
                // Polling is left for a round without progress: mbedTLS may hold bytes it has
                // already taken off the socket, and poll() would not report those.
                if (moved) continue;
                struct pollfd p[2] = {{client, 0, 0}, {server, 0, 0}};
                // These conditions mirror the ones guarding the reads and writes above. Asking for
                // an event the loop would not act on makes poll() return at once and the loop
                // spin.
                if (!clientEnded && up.size() < kRelayBuffer) p[0].events |= POLLIN;
                if (!down.empty()) p[0].events |= POLLOUT;
                if (!serverEnded && down.size() < kRelayBuffer) p[1].events |= POLLIN;
                if (upPending != 0) p[1].events |= POLLOUT;
                poll(p, 2, 50);
            }
        }
    }
    close(server);
    close(client);
}

TlsRelay::TlsRelay(uint16_t serverPort, const char* from) : state_(new State) {
    State& s = *state_;
    s.serverPort = serverPort;
    if (from != nullptr) s.from = from;
    s.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the kernel choose a free port, which getsockname() reads back into
    // `a`; if a step fails, port() stays 0.
    if (bind(s.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s.listenFd, 64) == 0 &&
        getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        s.port = ntohs(a.sin_port);
    }
    s.acceptor = std::thread([&s] { s.accept(); });
}

TlsRelay::~TlsRelay() {
    State& s = *state_;
    s.stop = true;
    s.acceptor.join();
    // The acceptor is done: nothing adds to the pipes any more.
    for (std::thread& t : s.pipes) t.join();
    close(s.listenFd);
}

uint16_t TlsRelay::port() const { return state_->port; }

int TlsRelay::failedHandshakes() const { return state_->failed; }

}  // namespace testsupport
