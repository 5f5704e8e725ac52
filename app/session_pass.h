// One pass of the main loop over one session's connections, after select():
// what the loop does with each session record every pass, in a function of
// its own so that a test can drive the same steps over connections that are
// no sockets.
#pragma once

#include <sys/select.h>

// Transport handshake steps (TLS) one pass may run, over all connections:
// each costs at most one public-key operation.
constexpr int kHandshakeStepsPerPass = 2;

// Serves session `index` (nothing when its record is not in use) with the
// readiness select() reported. A connection whose transport handshake has
// not finished gets one step of it when it is ready and *handshakeSteps
// (the steps this pass has run, counted up here) is below
// kHandshakeStepsPerPass; a failed one ends the session. Otherwise: flushes
// what its connection owes when it is writable; takes up requests left
// waiting (when the connection can take a response, or a slowed answer's
// time has come) and reads nothing more meanwhile; else decodes input in
// hand, reads the connection when it is readable (its first bytes choosing
// the framing, readFirstBytes) and a tunnel's POST when that is readable.
// Any of these may end the session.
void serveSession(int index, const fd_set& readable, const fd_set& writable, int* handshakeSteps);
