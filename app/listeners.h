// The three listening sockets and connection intake: the first socket
// follows the status block's rtspPort, the other two are fixed; a socket
// that cannot be bound is tried again a second later. Where TLS is on, a
// fourth listens on the TLS port (RTSPD_TLS_PORT, 322) and its connections
// speak TLS.
#pragma once

#include <cstdint>

extern uint16_t listenPorts[3];  // host order; only the first follows rtspPort
extern int listenSockets[3];     // -1 = none
extern int tlsListenSocket;      // -1 = none (TLS off, or the port not bound yet)

// Every pass of the main loop, before the select set is built: follows
// rtspPort, (re)opens missing listening sockets (one that cannot be bound is
// tried again on a pass a second later, never waited for) and closes those
// whose descriptor went bad (opened again on the next pass).
void keepListening();

// Accepts one connection on `listenSocket` (the TLS one: `tls`) and creates
// its session record; a connection select() could not watch, or whose
// socket options cannot be set, is closed at once.
void incomingConnectionHandler(int listenSocket, bool tls = false);
