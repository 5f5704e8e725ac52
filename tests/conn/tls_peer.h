// What the TLS engine's tests share: a TLS client on mbedTLS's client API
// over a non-blocking socket, socket pairs (local and loopback TCP), and
// handshakes driven by turns on one thread.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <string>
#include <vector>

#include "conn/tls_session.h"

namespace tlstest {

struct PeerOptions {
    int maxMinor = MBEDTLS_SSL_MINOR_VERSION_3;  // 3: TLS 1.2, 2: TLS 1.1
    std::string trustedCert;  // PEM file the client trusts and verifies the server against; "" verifies nothing
    std::string hostname;     // the name it verifies
    unsigned char maxFragment = MBEDTLS_SSL_MAX_FRAG_LEN_NONE;  // a smaller record size it asks for
};

// The client end of a connection. Its socket is the test's to close.
class Peer {
public:
    explicit Peer(int fd, const PeerOptions& options = PeerOptions());
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // One non-blocking pass of the client's handshake: 0 when complete,
    // else mbedTLS's WANT_READ, WANT_WRITE or error.
    int handshake();
    bool done() const { return ssl_.state == MBEDTLS_SSL_HANDSHAKE_OVER; }
    // Writes all of `bytes`, waiting (poll) while the socket is full. False on error.
    bool writeAll(const std::string& bytes);
    // One read: bytes, 0 when nothing is there, or mbedTLS's (negative)
    // code (MBEDTLS_ERR_SSL_CONN_EOF for the end of the stream).
    int read(unsigned char* buf, size_t len);
    int closeNotify() { return mbedtls_ssl_close_notify(&ssl_); }
    mbedtls_ssl_context* ssl() { return &ssl_; }
    size_t wireBytesIn() const { return wireIn_; }  // TLS bytes read from the socket

private:
    static int sendCb(void* ctx, const unsigned char* buf, size_t len);
    static int recvCb(void* ctx, unsigned char* buf, size_t len);

    int fd_;
    size_t wireIn_ = 0;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_x509_crt ca_;
    mbedtls_ssl_config conf_;
    mbedtls_ssl_context ssl_;
};

// A connected pair of non-blocking stream sockets: [0] the server's, [1]
// the client's. Local (socketpair) or over loopback TCP.
struct SocketPair {
    explicit SocketPair(bool tcp = false);
    ~SocketPair();
    void closeClient();
    int fd[2] = {-1, -1};
};

// Drives the server session and the client by turns until both have
// finished the handshake (true) or one failed or 200 turns passed (false).
// The server's results are appended to *steps when given.
bool handshake(TlsSession* server, Peer& client, std::vector<TlsStep>* steps = nullptr);

}  // namespace tlstest
