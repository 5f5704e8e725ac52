// Output on a session's RTSP connection, shared by the request layer
// (responses, main thread) and the RTP sender (interleaved frames, stream
// threads). The connection is non-blocking; whatever send() leaves of a
// started frame or response is kept in the record and goes out before
// anything else, so the client's '$' framing never breaks.
#pragma once

// Writes one interleaved frame of `len` bytes (at most kMaxInterleavedFrame)
// on session `index`'s streamSocket. The caller holds userMutex[index].
// Returns 1 when the frame was written or started (its rest is pending) and
// 0 when it was dropped whole because the connection could not take it (or
// a response is being written on it);
// a drop re-arms the session's key-frame gate and counts a failed send in
// sendErrNum / sendErrMuchFlag, a success clears them.
int writeInterleavedFrame(int index, const unsigned char* frame, int len);

// Counts a send that did not happen on session `index` as failed, as a drop
// in writeInterleavedFrame does: sendErrNum grows, sendErrMuchFlag is set
// above 99 failures in a row and the key-frame gate is re-armed. The caller
// holds userMutex[index].
void countFailedSend(int index);

// Bytes session `index`'s connection can surely take now without blocking:
// half the socket's send buffer less what is queued in it and pending in the
// record; may be negative. A very large value when the queue cannot be
// measured. The caller holds userMutex[index].
long interleavedRoom(int index);

// True when nothing of session `index`'s connection is queued in the kernel
// or pending in the record. The caller holds userMutex[index].
bool interleavedIdle(int index);

// Writes a response of `len` bytes whole on session `index`'s clientSocket,
// after any pending frame rest, waiting at most a short bounded time for the
// connection to take it. Takes userMutex[index] itself (released while it
// waits; frames are held back until the response is complete). Returns 0
// when all bytes were written, -1 otherwise (errno set); the caller then
// closes the connection.
int writeResponseWhole(int index, const char* data, int len);
