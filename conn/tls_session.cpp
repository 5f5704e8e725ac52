#include "conn/tls_session.h"

#include <sys/socket.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
// mbedtls_ssl_flush_output: the record layer's flush of an encrypted record
// that waits. Its write flushes the same way when called again after
// WANT_WRITE, but wants the same bytes presented again, which the callers
// of this engine never have to do.
#include <mbedtls/ssl_internal.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/log.h"
#include "conn/tls_keys.h"

namespace {

// What every session shares: made by tlsStart, read-only while sessions live.
struct TlsServer {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;  // locks itself: sessions of several threads draw from it
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    mbedtls_ssl_config config;
};

std::atomic<TlsServer*> gServer{nullptr};

// Handshake steps one call may run at most; a whole handshake has 16.
constexpr int kMaxStepsPerCall = 20;
constexpr size_t kFailureText = 120;  // bytes

void freeServer(TlsServer* t) {
    mbedtls_ssl_config_free(&t->config);
    mbedtls_pk_free(&t->key);
    mbedtls_x509_crt_free(&t->cert);
    mbedtls_ctr_drbg_free(&t->drbg);
    mbedtls_entropy_free(&t->entropy);
    delete t;
}

// Plain records gathered from several pieces before encryption. Per thread:
// stream threads and the main thread write to their sessions at once.
thread_local std::vector<unsigned char> tRecord;

}  // namespace

struct TlsSession {
    mbedtls_ssl_context ssl;
    int fd;
    int socketErrno;    // errno of the socket call that failed, 0 when none did
    bool sawInput;      // the peer's first byte has been looked at
    bool plainText;     // ... and it was a letter: a plain request, not a TLS record
    bool failed;        // no more use of the record layer
    bool peerClosed;    // close_notify or end of stream read
    int failedErrno;    // errno the calls report once failed
    char failure[kFailureText];
};

namespace {

bool handshakeOver(const TlsSession* s) { return s->ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER; }

// mbedTLS's send callback: never blocks, never raises SIGPIPE.
int sendToSocket(void* ctx, const unsigned char* buf, size_t len) {
    TlsSession* s = static_cast<TlsSession*>(ctx);
    for (;;) {
        ssize_t n = send(s->fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return int(n);  // len is at most one record
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_WRITE;
        s->socketErrno = errno;
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }
}

// mbedTLS's receive callback: never blocks. Notes whether the peer's first
// byte is a letter, as a plain RTSP or HTTP request begins (a TLS record
// begins with its type, 20 to 23), to say so when the handshake fails.
int recvFromSocket(void* ctx, unsigned char* buf, size_t len) {
    TlsSession* s = static_cast<TlsSession*>(ctx);
    for (;;) {
        ssize_t n = recv(s->fd, buf, len, MSG_DONTWAIT);
        if (n > 0) {
            if (!s->sawInput) {
                s->sawInput = true;
                s->plainText = (buf[0] >= 'A' && buf[0] <= 'Z') || (buf[0] >= 'a' && buf[0] <= 'z');
            }
            return int(n);  // len is at most one record
        }
        if (n == 0) return 0;  // end of stream: mbedTLS's MBEDTLS_ERR_SSL_CONN_EOF
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_READ;
        s->socketErrno = errno;
        return MBEDTLS_ERR_NET_RECV_FAILED;
    }
}

// Marks the session failed by mbedTLS's `code` and words why. Returns -1
// with errno set, for the calls that report it.
int fail(TlsSession* s, int code) {
    s->failed = true;
    const bool socket = code == MBEDTLS_ERR_NET_SEND_FAILED || code == MBEDTLS_ERR_NET_RECV_FAILED;
    s->failedErrno = socket && s->socketErrno != 0 ? s->socketErrno : EPROTO;
    if (s->plainText && !handshakeOver(s)) {
        snprintf(s->failure, sizeof s->failure, "plain text, not TLS");
    } else if (code == MBEDTLS_ERR_SSL_CONN_EOF) {
        snprintf(s->failure, sizeof s->failure, "the peer closed the connection");
    } else if (socket && s->socketErrno != 0) {
        snprintf(s->failure, sizeof s->failure, "%s", strerror(s->socketErrno));
    } else {
        mbedtls_strerror(code, s->failure, sizeof s->failure);
    }
    errno = s->failedErrno;
    return -1;
}

// The refusal of a call the session cannot take: failed, or not yet past
// its handshake. Returns -1 with errno set, or 0 when the call may go on.
int unusable(const TlsSession* s) {
    if (s->failed) {
        errno = s->failedErrno;
        return -1;
    }
    if (!handshakeOver(s)) {
        errno = ENOTCONN;
        return -1;
    }
    return 0;
}

// What the handshake waits for in `state`: the client's next flight (its
// hello, key exchange, cipher change and finished message) or the socket
// taking ours.
TlsStep waitsFor(int state) {
    switch (state) {
    case MBEDTLS_SSL_HELLO_REQUEST:
    case MBEDTLS_SSL_CLIENT_HELLO:
    case MBEDTLS_SSL_CLIENT_CERTIFICATE:
    case MBEDTLS_SSL_CLIENT_KEY_EXCHANGE:
    case MBEDTLS_SSL_CERTIFICATE_VERIFY:
    case MBEDTLS_SSL_CLIENT_CHANGE_CIPHER_SPEC:
    case MBEDTLS_SSL_CLIENT_FINISHED:
        return TlsStep::kWantRead;
    default:
        return TlsStep::kWantWrite;
    }
}

// The steps that do public-key work: after one, the call returns.
bool costlyStep(int state) {
    return state == MBEDTLS_SSL_SERVER_KEY_EXCHANGE || state == MBEDTLS_SSL_CLIENT_KEY_EXCHANGE;
}

// Writes the record that waits. 1 when it is out, 0 when some is left, -1
// (errno set) when the session failed.
int flushRecord(TlsSession* s) {
    if (s->ssl.out_left == 0) return 1;
    int r = mbedtls_ssl_flush_output(&s->ssl);
    if (r == 0) return 1;
    if (r == MBEDTLS_ERR_SSL_WANT_WRITE) return 0;
    return fail(s, r);
}

}  // namespace

bool tlsStart(const char* certPath, const char* keyPath, const char* deviceName) {
    if (gServer.load(std::memory_order_acquire) != nullptr) return true;
    TlsServer* t = new (std::nothrow) TlsServer;
    if (t == nullptr) {
        logRtsp("  TLS off: out of memory");
        return false;
    }
    mbedtls_entropy_init(&t->entropy);
    mbedtls_ctr_drbg_init(&t->drbg);
    mbedtls_x509_crt_init(&t->cert);
    mbedtls_pk_init(&t->key);
    mbedtls_ssl_config_init(&t->config);
    static const unsigned char kPersonal[] = "rtspd TLS server";
    int r = mbedtls_ctr_drbg_seed(&t->drbg, mbedtls_entropy_func, &t->entropy, kPersonal, sizeof kPersonal - 1);
    if (r != 0) {
        char text[96];
        mbedtls_strerror(r, text, sizeof text);
        logRtsp("  TLS off: no random source: %s", text);
        freeServer(t);
        return false;
    }
    if (!tlsLoadCredentials(certPath, keyPath, deviceName, &t->drbg, &t->cert, &t->key)) {
        freeServer(t);
        return false;
    }
    r = mbedtls_ssl_config_defaults(&t->config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
    if (r == 0) {
        mbedtls_ssl_conf_rng(&t->config, mbedtls_ctr_drbg_random, &t->drbg);
        // TLS 1.2 only: the oldest version still safe, and the newest this
        // mbedTLS serves. No client certificates; no renegotiation (a client
        // could make the server repeat its costliest steps at will).
        mbedtls_ssl_conf_min_version(&t->config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        mbedtls_ssl_conf_authmode(&t->config, MBEDTLS_SSL_VERIFY_NONE);
#if defined(MBEDTLS_SSL_RENEGOTIATION)
        mbedtls_ssl_conf_renegotiation(&t->config, MBEDTLS_SSL_RENEGOTIATION_DISABLED);
#endif
        r = mbedtls_ssl_conf_own_cert(&t->config, &t->cert, &t->key);
    }
    if (r != 0) {
        char text[96];
        mbedtls_strerror(r, text, sizeof text);
        logRtsp("  TLS off: %s", text);
        freeServer(t);
        return false;
    }
    gServer.store(t, std::memory_order_release);
    return true;
}

void tlsStop() {
    TlsServer* t = gServer.exchange(nullptr, std::memory_order_acq_rel);
    if (t != nullptr) freeServer(t);
}

bool tlsOn() { return gServer.load(std::memory_order_acquire) != nullptr; }

TlsSession* tlsSessionNew(int fd) {
    TlsServer* server = gServer.load(std::memory_order_acquire);
    if (server == nullptr) return nullptr;
    TlsSession* s = new (std::nothrow) TlsSession{};
    if (s == nullptr) return nullptr;
    s->fd = fd;
    mbedtls_ssl_init(&s->ssl);
    if (mbedtls_ssl_setup(&s->ssl, &server->config) != 0) {
        mbedtls_ssl_free(&s->ssl);
        delete s;
        return nullptr;
    }
    mbedtls_ssl_set_bio(&s->ssl, s, sendToSocket, recvFromSocket, nullptr);
    return s;
}

TlsStep tlsHandshakeStep(TlsSession* s) {
    if (s->failed) return TlsStep::kFailed;
    for (int step = 0; step < kMaxStepsPerCall; step++) {
        if (handshakeOver(s)) return TlsStep::kDone;
        const int before = s->ssl.state;
        const int r = mbedtls_ssl_handshake_step(&s->ssl);
        if (r == MBEDTLS_ERR_SSL_WANT_READ) return TlsStep::kWantRead;
        if (r == MBEDTLS_ERR_SSL_WANT_WRITE) return TlsStep::kWantWrite;
        if (r != 0) {
            fail(s, r);
            return TlsStep::kFailed;
        }
        if (handshakeOver(s)) return TlsStep::kDone;
        if (costlyStep(before) && s->ssl.state != before) break;
    }
    return waitsFor(s->ssl.state);
}

ssize_t tlsRecv(TlsSession* s, void* buf, size_t len) {
    if (unusable(s) != 0) return -1;
    if (s->peerClosed) return 0;
    const int r = mbedtls_ssl_read(&s->ssl, static_cast<unsigned char*>(buf), len < INT_MAX ? len : INT_MAX);
    if (r > 0) return r;
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF) {
        s->peerClosed = true;
        return 0;
    }
    return fail(s, r);
}

ssize_t tlsSend(TlsSession* s, const void* buf, size_t len) {
    struct iovec one = {const_cast<void*>(buf), len};
    return tlsSendv(s, &one, 1);
}

ssize_t tlsSendv(TlsSession* s, const struct iovec* iov, int iovcnt) {
    if (unusable(s) != 0) return -1;
    size_t total = 0;
    for (int i = 0; i < iovcnt; i++) total += iov[i].iov_len;
    if (total > size_t(SSIZE_MAX)) total = size_t(SSIZE_MAX);
    if (total == 0) return 0;
    const int flushed = flushRecord(s);
    if (flushed < 0) return -1;
    if (flushed == 0) {
        errno = EAGAIN;
        return -1;
    }
    const int maxPayload = mbedtls_ssl_get_max_out_record_payload(&s->ssl);
    const size_t recordMax = maxPayload > 0 ? size_t(maxPayload) : size_t(MBEDTLS_SSL_OUT_CONTENT_LEN);

    int at = 0;         // the piece the next byte comes from
    size_t inPiece = 0;  // ... and its offset in it
    size_t taken = 0;
    while (taken < total) {
        while (inPiece == iov[at].iov_len) {
            at++;
            inPiece = 0;
        }
        const unsigned char* piece = static_cast<const unsigned char*>(iov[at].iov_base) + inPiece;
        const size_t pieceLeft = iov[at].iov_len - inPiece;
        const size_t want = total - taken < recordMax ? total - taken : recordMax;
        const unsigned char* record = piece;
        if (pieceLeft < want) {
            // The record spans pieces: gather them.
            if (tRecord.size() < recordMax) tRecord.resize(recordMax);
            size_t filled = 0;
            int i = at;
            size_t off = inPiece;
            while (filled < want) {
                const size_t n = iov[i].iov_len - off < want - filled ? iov[i].iov_len - off : want - filled;
                memcpy(tRecord.data() + filled, static_cast<const unsigned char*>(iov[i].iov_base) + off, n);
                filled += n;
                i++;
                off = 0;
            }
            record = tRecord.data();
        }
        const int r = mbedtls_ssl_write(&s->ssl, record, want);
        size_t done = 0;
        if (r >= 0) {
            done = size_t(r);
        } else if (r == MBEDTLS_ERR_SSL_WANT_WRITE && s->ssl.out_left > 0) {
            done = want;  // encrypted whole; it waits for the socket
        } else if (r != MBEDTLS_ERR_SSL_WANT_WRITE && r != MBEDTLS_ERR_SSL_WANT_READ) {
            if (taken > 0) {
                fail(s, r);
                return ssize_t(taken);  // the failure shows on the next call
            }
            return fail(s, r);
        }
        taken += done;
        for (size_t left = done; left > 0;) {
            const size_t n = iov[at].iov_len - inPiece < left ? iov[at].iov_len - inPiece : left;
            left -= n;
            inPiece += n;
            if (inPiece == iov[at].iov_len && left > 0) {
                at++;
                inPiece = 0;
            }
        }
        if (done < want || s->ssl.out_left > 0) break;
    }
    if (taken == 0) {
        errno = EAGAIN;
        return -1;
    }
    return ssize_t(taken);
}

bool tlsUnsentOutput(const TlsSession* s) { return s->ssl.out_left > 0; }

int tlsFlush(TlsSession* s) {
    if (s->failed) {
        errno = s->failedErrno;
        return -1;
    }
    return flushRecord(s);
}

bool tlsBufferedInput(const TlsSession* s) { return !s->failed && mbedtls_ssl_check_pending(&s->ssl) != 0; }

void tlsSessionFree(TlsSession* s) {
    if (s == nullptr) return;
    if (!s->failed && handshakeOver(s) && flushRecord(s) == 1) mbedtls_ssl_close_notify(&s->ssl);
    mbedtls_ssl_free(&s->ssl);
    delete s;
}

const char* tlsFailure(const TlsSession* s) { return s->failure; }
