// RTCP reports a client sends interleaved on its RTSP connection.
#pragma once

#include <cstddef>
#include <cstdint>

// Consumes the complete, valid RTCP frames at bytes[0, len), the head of
// session `index`'s unhandled request bytes: counts and logs them, and
// returns how many bytes they take (the caller drops them). A picture loss
// indication or full intra request among them, on the channels of the
// session's video track, asks the stream side for a key frame. A frame with a
// bad channel id, an oversized payload or a bad header, and an incomplete
// frame, end the run and are left for the caller.
size_t handleRTCPoverRTSP(int index, const uint8_t* bytes, size_t len);
