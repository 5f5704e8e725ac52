// Connections whose session has ended while their output still held bytes
// (the answer that ended it, a TEARDOWN's 200, a refusal): they stay here
// until those bytes have gone, so the client reads its answer, and are then
// released. Nothing waits for them: the main loop flushes them when their
// socket can take bytes. Main thread alone.
#pragma once

#include "conn/connection.h"

constexpr int kClosingMax = 16;           // connections that may linger at once
constexpr int64_t kClosingMs = 5000;      // longest one lingers, ms of the liveness clock

// Ends connection `c` (nullptr is ignored): released at once when it owes
// nothing, else kept until its output has drained, it fails, or kClosingMs
// have passed. With kClosingMax kept already, the one kept longest is
// released to make room.
void connectionFinish(Connection* c);

// The descriptors of the lingering connections, for the main loop's write
// set: their count, written to fds[0, kClosingMax).
int closingConnectionFds(int fds[kClosingMax]);

// Main loop: lingering connection `fd` can take bytes: sends what it owes
// and releases it once nothing is left (or it failed).
void flushClosingConnection(int fd);

// Main loop, every pass: releases the lingering connections that are done
// or overdue.
void sweepClosingConnections();
