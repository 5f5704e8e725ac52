// Receiver reports that UDP viewers send to the server RTCP ports: they show
// that the viewer is still there, so they keep its session alive.
#pragma once

#include <sys/select.h>

// Adds the RTCP socket of every UDP track of every session to `set` and
// raises *maxFd (highest descriptor + 1) to cover them.
void addRtcpSockets(fd_set* set, int* maxFd);

// For each of those sockets that `ready` marks: reads at most 8 datagrams
// without blocking; one from the session's client address that starts like
// an RTCP packet (version 2, packet type 200 to 204) refreshes the session's
// lastActiveTime. Their content is not used further.
void readReceiverReports(const fd_set* ready);
