// Where the server finds the camera: file paths, queue names, listening
// ports and its clock. Every value defaults to the camera's real one; a
// test sets environment variables to move them (see README, "Test seam"):
//
//   RTSPD_STATUS_BLOCK  path of the device status block
//   RTSPD_MEDIA_RING    path of the media ring file
//   RTSPD_MQ_PREFIX     inserted after the leading '/' of every queue name
//   RTSPD_PORTS         the three listening ports, "554,8554,18554"
//   RTSPD_CLOCK_RATE    seconds of the liveness clock per real second (1)
#pragma once

#include <cstdint>
#include <ctime>

const char* statusBlockPath();   // "/home/mmap_tmpfs/mmap.info"
const char* mediaRingPath();     // "/home/vurdal/view"

// Queue name for a base such as "ipc_rsv": "/ipc_rsv", or "/<prefix>ipc_rsv".
// The returned text lives for the whole process.
const char* mqName(const char* base);

// Listening port i (0 to 2), host order: 554, 8554, 18554 by default.
uint16_t defaultListenPort(int i);

// The clock of the liveness sweep and of lastActiveTime, in seconds. It is
// time() unless RTSPD_CLOCK_RATE speeds it up, plus an offset that unit tests
// may move with setClockOffsetForTest().
time_t livenessNow();
void setClockOffsetForTest(long seconds);
