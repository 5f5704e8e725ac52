// What a session writes on its connection (conn/connection.h), shared by
// the request layer (responses, main thread) and the RTP sender
// (interleaved frames, stream threads), whatever carries it: the connection
// itself, the GET half of an HTTP tunnel, or a WebSocket. Nothing written is
// ever cut, and nothing here waits: what the connection does not take of a
// started unit waits in its output, and the packets of a video frame that
// has started are queued there too, so a client never receives part of a
// frame. Here the session keeps its send-failure accounting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

// Writes one interleaved frame of `len` bytes (at most kMaxInterleavedFrame)
// on session `index`'s connection. The caller holds userMutex[index].
// `keep`: the frame continues a video frame that has started on this
// connection; if the connection cannot take it now it is queued and sent
// later, in order, before anything else.
// Returns 1 when the frame was written, started (its rest is queued) or
// queued, and 0 when it was dropped whole because the connection could not
// take it (or owes earlier bytes); a drop re-arms the session's key-frame
// gate and counts a failed send in sendErrNum / sendErrMuchFlag, a write
// clears them.
int writeInterleavedFrame(int index, const unsigned char* frame, int len, bool keep = false);

// Writes whole interleaved frames lying in `iovcnt` entries of `iov`
// (`bytes` in all, the first entry starting a frame) on session `index`'s
// connection with as few system calls as the entries allow. The caller
// holds userMutex[index]. The frames are written all or none: what the
// connection does not take once it has started is queued and sent later, in
// order, before anything else; with `keep` they are queued even when
// nothing could be written. Results and failure accounting as for
// writeInterleavedFrame.
int writeInterleavedFrames(int index, const struct iovec* iov, int iovcnt, size_t bytes, bool keep = false);

// Counts a send that did not happen on session `index` as failed, as a drop
// in writeInterleavedFrame does: sendErrNum grows, sendErrMuchFlag is set
// above 99 failures in a row and the key-frame gate is re-armed. The caller
// holds userMutex[index].
void countFailedSend(int index);

// Writes a response of `len` bytes whole on session `index`'s connection (in
// one binary frame on a WebSocket connection), behind anything the
// connection owes, without waiting. Main thread. Returns 0 when it was
// written or queued, -1 otherwise (errno set); the caller then ends the
// session.
int writeResponseWhole(int index, const char* data, int len);
