// Wrong passwords slow their source address down, so that guessing over the
// network is impracticable: after kFreeFailures wrong digest answers in a
// row from one address, each further 401 to it waits, the waits doubling
// from kFirstWaitMs up to kLongestWaitMs, and the answers to one address go
// one after another (several connections gain nothing). A success, or
// kQuietResetMs without a failure, forgets the address. Other addresses are
// never slowed. Pure: the caller gives the time (liveness-clock ms) and
// defers the answer itself; nothing here waits.
#pragma once

#include <cstdint>

// A player given a wrong password tries several times by itself (GStreamer
// nine) and should hear its 401s at once; a guesser's thousands still wait.
constexpr int kFreeFailures = 10;                   // wrong answers before the waits begin
constexpr int64_t kFirstWaitMs = 1000;              // ms
constexpr int64_t kLongestWaitMs = 30000;           // ms
constexpr int64_t kQuietResetMs = 15 * 60 * 1000;   // ms
constexpr int kThrottledAddresses = 64;             // addresses remembered; the least recent goes

// A wrong answer from `addr` (network order) at `nowMs`: returns when its
// 401 may be sent (nowMs while the address is not slowed). *startsSlowing
// is set when this failure is the first to be slowed (the caller logs that
// once).
int64_t authFailureAnswerAt(uint32_t addr, int64_t nowMs, bool* startsSlowing);

// A right answer from `addr`: the address is forgotten.
void authSuccess(uint32_t addr);

// Forgets every address (tests).
void resetAuthThrottle();
