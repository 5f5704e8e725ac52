// Connections accepted while all 16 session records are in use, held a
// moment in case they are the POST half of a live HTTP tunnel: a POST needs
// no record of its own (it becomes the tunnel's input), so a tunnel stays
// one session even when it makes the table full. Main thread alone.
#pragma once

#include "conn/connection.h"

// At most this many are held at once; each at most kHoldMs.
constexpr int kHeldMax = 4;
constexpr int kHoldMs = 1000;  // ms of the liveness clock

// Takes connection `c`, accepted while the table is full. Held (and owned
// from now on) only when a tunnel's GET is open and a place is free;
// otherwise false and the caller refuses it as before.
bool holdConnection(Connection* c);

// The held descriptors, for the main loop's read set: their count, written
// to fds[0, kHeldMax).
int heldConnectionFds(int fds[kHeldMax]);

// Whether held connection `fd`'s transport handshake (TLS) waits for room to
// send: the main loop then watches it for writing too.
bool heldConnectionWantsWrite(int fd);

// Main loop, every pass: reads held connection `fd` when it is readable
// (`readable`, or its transport holds input), hands a complete POST whose
// cookie a live tunnel has to that tunnel with the body that came with it,
// and refuses ("reach max user, rejected!") the ones that are something
// else, closed, or held too long. One read per held connection and pass,
// into its own input. A connection whose transport handshake (TLS) is not
// done has it advanced one step instead, when its socket is ready the way
// the last step asked (`readable`, `writable`) and `mayStep` (the pass's
// bound on handshake work has room); a failed one is refused. Returns true
// when it took a handshake step.
bool serviceHeldConnection(int fd, bool readable, bool writable, bool mayStep);
