// RTCP that UDP viewers send to the server RTCP ports: receiver reports show
// that the viewer is still there, so they keep its session alive, and a
// picture loss reported on the video track asks for a key frame.
#pragma once

// Looks, without blocking, at the RTCP socket of every UDP track of every
// session (one poll() for all of them) and reads at most 8 datagrams from
// each that has some. One from the session's client address that starts
// like an RTCP packet (version 2, packet type 200 to 206) refreshes the
// session's lastActiveTime; on the video track, one that holds a PLI or FIR
// (rtsp/rtcp_scan.h) asks the stream side for a key frame. Called on every
// pass of the main loop, before the liveness sweep; it looks at most every
// 20 ms, so that a lost picture is answered soon while an idle loop costs
// one system call per look. The sockets stay out of the main loop's
// select(), which would otherwise register each of them on every pass.
void readReceiverReports();
