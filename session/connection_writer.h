// Output on a session's RTSP connection, shared by the request layer
// (responses, main thread) and the RTP sender (interleaved frames, stream
// threads), whatever carries it: the connection itself, the GET half of an
// HTTP tunnel, or a WebSocket, where each response and each interleaved
// frame leaves in a binary frame of its own. The connection is non-blocking. Nothing written on it is ever
// cut: whatever send() leaves of a started frame or response is kept and
// goes out before anything else, so the client's '$' framing never breaks;
// and the packets of a video frame that has started are kept as well
// (in a per-session spill area) until the connection takes them, so a
// client never receives part of a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

// Writes one interleaved frame of `len` bytes (at most kMaxInterleavedFrame)
// on session `index`'s streamSocket. The caller holds userMutex[index].
// `keep`: the frame continues a video frame that has started on this
// connection; if the connection cannot take it now it is kept and sent
// later, in order, before anything else.
// Returns 1 when the frame was written, started (its rest is pending) or
// kept, and 0 when it was dropped whole because the connection could not
// take it (or a response or kept frames are under way); a drop re-arms the
// session's key-frame gate and counts a failed send in sendErrNum /
// sendErrMuchFlag, a write clears them.
int writeInterleavedFrame(int index, const unsigned char* frame, int len, bool keep = false);

// Writes whole interleaved frames lying in `iovcnt` entries of `iov`
// (`bytes` in all, the first entry starting a frame) on session `index`'s
// streamSocket with as few system calls as the entries allow (one for up to
// 1024 entries). The caller holds userMutex[index]. The frames are written
// all or none: what the connection does not take once it has started is
// kept and sent later, in order, before anything else; with `keep` they are
// kept even when nothing could be written. Results and failure accounting
// as for writeInterleavedFrame.
int writeInterleavedFrames(int index, const struct iovec* iov, int iovcnt, size_t bytes, bool keep = false);

// Counts a send that did not happen on session `index` as failed, as a drop
// in writeInterleavedFrame does: sendErrNum grows, sendErrMuchFlag is set
// above 99 failures in a row and the key-frame gate is re-armed. The caller
// holds userMutex[index].
void countFailedSend(int index);

// True when session `index`'s connection owes bytes of frames that have
// started (a hint read without the lock; a stale answer costs one pass).
// Main thread.
bool connectionOwesBytes(int index);

// Sends what session `index`'s connection owes, without waiting, so that
// the rest of a large frame does not wait for the next frame. Takes
// userMutex[index]. Main thread, when the connection can take bytes.
void flushOwedBytes(int index);

// Writes a response of `len` bytes whole on session `index`'s clientSocket
// (in one binary frame on a WebSocket connection),
// after any pending or kept frame bytes, waiting at most a short bounded
// time for the connection to take it. Takes userMutex[index] itself
// (released while it waits; new frames are dropped until the response is
// complete). Returns 0 when all bytes were written, -1 otherwise (errno
// set); the caller then closes the connection.
int writeResponseWhole(int index, const char* data, int len);

// Answers a WebSocket ping on session `index`'s clientSocket with a pong
// carrying payload[0, len) (at most 125 bytes; more is ignored), without
// waiting: sent at once when the connection owes nothing and takes it,
// otherwise after the owed bytes, when they drain (flushOwedBytes or the
// next write); a later ping's pong replaces one not yet started. Takes
// userMutex[index]. Main thread.
void answerPing(int index, const uint8_t* payload, int len);
