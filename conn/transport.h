// What carries a connection's bytes: a small table of byte-stream
// operations, one per kind of transport (plain TCP here; TLS, when built,
// in its own file). The connection's read and write paths call these and
// nothing else touches the descriptor, so a transport that encrypts sits
// under the request path without it knowing.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <sys/uio.h>

struct Connection;

enum class HandshakeStep {
    kDone,       // the transport carries bytes
    kWantRead,   // it waits for the peer's bytes
    kWantWrite,  // it waits for room to send
    kFailed,     // it will never carry bytes: end the connection
};

struct ConnectionType {
    const char* name;  // "tcp", "tls"
    bool encrypted;    // what it carries cannot be read on the way (TLS)
    // Advances the transport's own handshake without waiting; a plain one is
    // done at once. Bounded work per call.
    HandshakeStep (*handshake)(Connection* c);
    // Reads at most len bytes into buf without waiting: > 0 bytes, 0 when
    // the peer closed, -1 with errno (EAGAIN/EWOULDBLOCK: nothing now).
    ssize_t (*read)(Connection* c, void* buf, size_t len);
    // Writes the pieces in order without waiting: the bytes taken (the
    // transport never needs them again), or -1 with errno (EAGAIN/EWOULDBLOCK:
    // nothing taken now).
    ssize_t (*writev)(Connection* c, const struct iovec* iov, int iovcnt);
    // Bytes the transport holds already read from the socket, which select()
    // cannot see; false for plain TCP.
    bool (*bufferedInput)(const Connection* c);
    // Bytes the transport has taken and not yet handed to the socket; false
    // for plain TCP.
    bool (*unsentOutput)(const Connection* c);
    // Pushes unsent output towards the socket without waiting: 1 all out,
    // 0 some left, -1 failed.
    int (*flush)(Connection* c);
    // Releases the transport's state and closes the descriptor, once.
    void (*close)(Connection* c);
    // Why the handshake or a read failed, for the one line that says so.
    const char* (*failure)(const Connection* c);
};

// Plain TCP: the descriptor as it is.
extern const ConnectionType kPlainTcp;
