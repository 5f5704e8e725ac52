// Interleaved resend buffer: stores the '$' frames of one send-failure
// episode, starting at a key frame, and writes them to the session's
// connection in order; keeps the session's send-failure accounting.
#pragma once

// Session `index`: stores `len` bytes of `data` for episode `tag`
// (startFlag 1 = first packet of a key frame), then resends what is stored.
// -1 when refused or a write failed; else the result of the last write, or
// 0 when nothing was written. The caller serialises it with the sender
// (holds userMutex[index]).
int resend_pkt(int index, const unsigned char* data, int len, int tag, int startFlag);
