// Request intake: bytes read from a client connection are framed into RTSP
// requests, parsed, dispatched to the method handlers and answered.
#pragma once

#include <cstdint>

// Handles the result `n` of one read into session `index`'s request buffer
// (at fRequestBytesAlreadySeen, at most requestSpaceLeft bytes asked for).
// n <= 0 ends the session.
void handleRequestBytes(int index, int n);

// Empties session `index`'s request buffer.
void clearRequestBuffer(int index);

// Drops the first `consumed` bytes of session `index`'s request buffer and
// moves the rest to its head.
void resetOwspRequestBuffer(int index, uint32_t consumed);
