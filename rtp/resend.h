// Interleaved resend buffer: stores the '$' frames of one send-failure
// episode, starting at a key frame, and writes them to the session's
// connection in order; keeps the session's send-failure accounting.
#pragma once

// Session `index` (0..15, in use): stores the `len` bytes at `data` (whole
// '$' frames: channel 0..2, length 1..1314) for episode `tag` (nonzero;
// 0 means no episode), startFlag 1 marking the first packet of a key frame,
// then writes the stored frames one by one, each with one send().
// Storing: a new episode starts only with startFlag 1 while no key frame is
// stored; later calls with the episode's tag append (keeping 16 bytes free);
// other calls store nothing. A failed write keeps the frame for the next
// call and counts it in sendErrNum (sendErrMuchFlag from 100 on); a
// successful one clears sendErrNum, sendErrMuchFlag and sendErrMuchTimes.
// A short write counts as success: the frame's rest waits in the record's
// pendingOut, which goes out before anything else on the connection.
// Returns -1 when refused (no buffer, no room, no episode, malformed frame:
// the buffer is then emptied) or when a write failed; otherwise the bytes of
// the last write, or 0 when nothing was written. The caller serialises it
// with the sender (holds userMutex[index]).
int resend_pkt(int index, const unsigned char* data, int len, int tag, int startFlag);
