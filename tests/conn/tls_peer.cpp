#include "tests/conn/tls_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/net_sockets.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tlstest {

Peer::Peer(int fd, const PeerOptions& options) : fd_(fd) {
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_x509_crt_init(&ca_);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_ssl_init(&ssl_);
    static const unsigned char kPersonal[] = "rtspd test client";
    if (mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, kPersonal, sizeof kPersonal - 1) != 0 ||
        mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        throw std::runtime_error("test client set-up failed");
    }
    mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
    mbedtls_ssl_conf_max_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, options.maxMinor);
    if (options.maxMinor < MBEDTLS_SSL_MINOR_VERSION_3) {
        mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
    }
    if (options.trustedCert.empty()) {
        mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_NONE);
    } else {
        if (mbedtls_x509_crt_parse_file(&ca_, options.trustedCert.c_str()) != 0) {
            throw std::runtime_error("cannot read " + options.trustedCert);
        }
        mbedtls_ssl_conf_ca_chain(&conf_, &ca_, nullptr);
        mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
    }
    mbedtls_ssl_conf_max_frag_len(&conf_, options.maxFragment);
    if (mbedtls_ssl_setup(&ssl_, &conf_) != 0) throw std::runtime_error("test client set-up failed");
    if (!options.hostname.empty()) mbedtls_ssl_set_hostname(&ssl_, options.hostname.c_str());
    mbedtls_ssl_set_bio(&ssl_, this, sendCb, recvCb, nullptr);
}

Peer::~Peer() {
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_x509_crt_free(&ca_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
}

int Peer::sendCb(void* ctx, const unsigned char* buf, size_t len) {
    Peer* p = static_cast<Peer*>(ctx);
    ssize_t n = send(p->fd_, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return int(n);
    return errno == EAGAIN ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
}

int Peer::recvCb(void* ctx, unsigned char* buf, size_t len) {
    Peer* p = static_cast<Peer*>(ctx);
    ssize_t n = recv(p->fd_, buf, len, MSG_DONTWAIT);
    if (n > 0) p->wireIn_ += size_t(n);
    if (n >= 0) return int(n);
    return errno == EAGAIN ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
}

int Peer::handshake() { return done() ? 0 : mbedtls_ssl_handshake(&ssl_); }

bool Peer::writeAll(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        int r = mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char*>(bytes.data()) + at, bytes.size() - at);
        if (r > 0) {
            at += size_t(r);
        } else if (r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            struct pollfd p = {fd_, POLLOUT, 0};
            poll(&p, 1, 1000);
        } else {
            return false;
        }
    }
    return true;
}

int Peer::read(unsigned char* buf, size_t len) {
    int r = mbedtls_ssl_read(&ssl_, buf, len);
    if (r == 0) return MBEDTLS_ERR_SSL_CONN_EOF;
    return r == MBEDTLS_ERR_SSL_WANT_READ ? 0 : r;
}

SocketPair::SocketPair(bool tcp) {
    if (!tcp) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        return;
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
        throw std::runtime_error("loopback listener failed");
    }
    fd[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd[1], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    fd[0] = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    close(listener);
    if (fd[0] < 0) throw std::runtime_error("accept failed");
    fcntl(fd[1], F_SETFL, fcntl(fd[1], F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

SocketPair::~SocketPair() {
    for (int f : fd) {
        if (f >= 0) close(f);
    }
}

void SocketPair::closeClient() {
    if (fd[1] >= 0) close(fd[1]);
    fd[1] = -1;
}

bool handshake(TlsSession* server, Peer& client, std::vector<TlsStep>* steps) {
    bool serverDone = false;
    for (int turn = 0; turn < 200; turn++) {
        if (!serverDone) {
            TlsStep s = tlsHandshakeStep(server);
            if (steps != nullptr) steps->push_back(s);
            if (s == TlsStep::kFailed) return false;
            serverDone = s == TlsStep::kDone;
        }
        int c = client.handshake();
        if (c != 0 && c != MBEDTLS_ERR_SSL_WANT_READ && c != MBEDTLS_ERR_SSL_WANT_WRITE) return false;
        if (serverDone && client.done()) return true;
        // Loopback TCP hands bytes over a moment later: wait for them rather than spin.
        if (turn > 20) usleep(1000);
    }
    return false;
}

}  // namespace tlstest
