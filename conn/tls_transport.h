// TLS under a connection (conn/tls_session.h is the engine): a connection
// whose reads and writes go through its TLS session, so that everything a
// plain port carries (RTSP with interleaved media, the HTTP tunnel,
// WebSocket, digest, the back channel) works inside it unchanged. Built with
// RTSPD_TLS only: callers guard their calls with `if constexpr (kTlsBuilt)`.
#pragma once

#include <netinet/in.h>

#include "conn/connection.h"
#include "conn/tls_session.h"

// The TLS transport: its session is the connection's transportState.
extern const ConnectionType kTlsTcp;

// A connection on accepted socket `fd` from `peer` carried by TLS, its
// handshake still to come (handshakeDone false); it owns the descriptor.
// nullptr when TLS is off or memory is short (the descriptor is closed).
Connection* connectionOpenTls(int fd, const struct sockaddr_in& peer);
