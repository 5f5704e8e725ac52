// Receiver reports that UDP viewers send to the server RTCP ports: they show
// that the viewer is still there, so they keep its session alive.
#pragma once

// Reads, without blocking, at most 8 datagrams from the RTCP socket of every
// UDP track of every session; one from the session's client address that
// starts like an RTCP packet (version 2, packet type 200 to 204) refreshes
// the session's lastActiveTime. Their content is not used further. Called
// once a second, before the liveness sweep: the sockets stay out of the
// main loop's select(), which would otherwise register each of them on
// every pass.
void readReceiverReports();
