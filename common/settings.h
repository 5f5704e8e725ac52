// Where the server finds the camera: file paths, queue names, listening
// ports and its clock. Every value defaults to the camera's real one; a
// test sets environment variables to move them (see README, "Test seam"):
//
//   RTSPD_STATUS_BLOCK  path of the device status block
//   RTSPD_MEDIA_RING    path of the media ring file
//   RTSPD_MQ_PREFIX     inserted after the leading '/' of every queue name
//   RTSPD_PORTS         the three listening ports, "554,8554,18554"
//   RTSPD_CLOCK_RATE    seconds of the liveness clock per real second (1)
//   RTSPD_WALL_CLOCK_OFFSET_FILE  a file holding seconds added to the wall
//                       clock, read once a second (tests step the clock)
//   RTSPD_TLS_CERT      the TLS certificate (PEM), "/etc/rtspd/cert.pem"
//   RTSPD_TLS_KEY       its private key (PEM, mode 0600), "/etc/rtspd/key.pem"
//   RTSPD_TLS_PORT      the RTSP-over-TLS port, "322"
#pragma once

#include <cstdint>
#include <ctime>

const char* statusBlockPath();   // "/home/mmap_tmpfs/mmap.info"
const char* mediaRingPath();     // "/home/vurdal/view"
const char* tlsCertPath();       // "/etc/rtspd/cert.pem"
const char* tlsKeyPath();        // "/etc/rtspd/key.pem"
uint16_t tlsListenPort();        // 322 (RTSPD_TLS_PORT), host order: RTSP over TLS

// Queue name for a base such as "ipc_rsv": "/ipc_rsv", or "/<prefix>ipc_rsv".
// The returned text lives for the whole process.
const char* mqName(const char* base);

// Listening port i (0 to 2), host order: 554, 8554, 18554 by default.
uint16_t defaultListenPort(int i);

// The clock of every timeout, rate limit and liveness decision (the liveness
// sweep, lastActiveTime), in seconds: the monotonic clock, so that a step of
// the wall clock (NTP, a user setting the time) neither keeps idle clients
// nor ends live ones. RTSPD_CLOCK_RATE speeds it up; unit tests move it with
// setClockOffsetForTest().
time_t livenessNow();
int64_t livenessNowMs();  // the same clock in ms
void setClockOffsetForTest(long seconds);

// The wall clock: for what shows the time of day alone (log time stamps,
// the Date header, sender reports' NTP time), never for a decision. It is
// the system's clock plus the offset RTSPD_WALL_CLOCK_OFFSET_FILE holds.
time_t wallClockSeconds();
uint64_t wallClockMicros();  // microseconds since 1970
// Main loop, once a second: reads the offset file when the seam names one.
void followWallClockOffset();
