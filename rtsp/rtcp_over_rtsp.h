// RTCP reports a client sends interleaved on its RTSP connection.
#pragma once

// Consumes the complete, valid RTCP frames at the head of session `index`'s
// request buffer: counts and logs them and removes them, moving what follows
// to the head. A frame with a bad channel id, an oversized payload or a bad
// header, and an incomplete frame, stay at the head for the caller.
void handleRTCPoverRTSP(int index);
