// The TLS transport's table over the engine. A session is one thread's at a
// time: the output calls come with the connection's outLock held (conn/
// connection_output.cpp), and the reads and the handshake take it here, so
// a stream thread's write never meets the main thread's read inside it.
#include "conn/tls_transport.h"

#include <cerrno>
#include <unistd.h>

namespace {

TlsSession* sessionOf(const Connection* c) { return static_cast<TlsSession*>(c->transportState); }

HandshakeStep tlsHandshake(Connection* c) {
    std::lock_guard<std::mutex> guard(c->outLock);
    switch (tlsHandshakeStep(sessionOf(c))) {
    case TlsStep::kDone: return HandshakeStep::kDone;
    case TlsStep::kWantRead: return HandshakeStep::kWantRead;
    case TlsStep::kWantWrite: return HandshakeStep::kWantWrite;
    case TlsStep::kFailed: break;
    }
    return HandshakeStep::kFailed;
}

ssize_t tlsRead(Connection* c, void* buf, size_t len) {
    std::lock_guard<std::mutex> guard(c->outLock);
    return tlsRecv(sessionOf(c), buf, len);
}

// Called with outLock held.
ssize_t tlsWritev(Connection* c, const struct iovec* iov, int iovcnt) { return tlsSendv(sessionOf(c), iov, iovcnt); }
bool tlsHeldOutput(const Connection* c) { return tlsUnsentOutput(sessionOf(c)); }
int tlsPush(Connection* c) { return tlsFlush(sessionOf(c)); }

bool tlsHeldInput(const Connection* c) {
    std::lock_guard<std::mutex> guard(const_cast<Connection*>(c)->outLock);
    return tlsBufferedInput(sessionOf(c));
}

void tlsClose(Connection* c) {
    tlsSessionFree(sessionOf(c));
    c->transportState = nullptr;
    if (c->fd > 0) close(c->fd);
    c->fd = -1;
}

const char* tlsWhy(const Connection* c) { return tlsFailure(sessionOf(c)); }

}  // namespace

const ConnectionType kTlsTcp = {"tls",         true,    tlsHandshake, tlsRead,  tlsWritev, tlsHeldInput,
                                tlsHeldOutput, tlsPush, tlsClose,     tlsWhy};

Connection* connectionOpenTls(int fd, const struct sockaddr_in& peer) {
    Connection* c = connectionOpen(fd, peer, &kPlainTcp);
    if (c == nullptr) return nullptr;  // the descriptor went with the failed open
    TlsSession* session = tlsSessionNew(fd);
    if (session == nullptr) {
        connectionRelease(c);
        return nullptr;
    }
    c->type = &kTlsTcp;
    c->transportState = session;
    c->handshakeDone = false;
    return c;
}
