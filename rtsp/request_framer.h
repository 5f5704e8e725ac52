// The request framer: where the unit at the head of a connection's buffer
// ends. Pure: no state, no I/O; the caller keeps how far it has looked.
#pragma once

#include <cstddef>

// What heads the buffer.
enum class UnitKind {
    kRequest,      // an RTSP request; `length` is its header block
    kInterleaved,  // a '$' frame: '$', channel, 16-bit big-endian length L, L bytes
    kBlankLines,   // CR and LF bytes before a request line
};

struct RequestUnit {
    UnitKind kind;
    bool complete;  // false: the unit goes on past the buffer (partial)
    size_t length;  // bytes of the complete unit; 0 when partial
};

// Frames the unit at buf[0, len) (len >= 1). `scanned` is how many bytes an
// earlier call over the same unit already looked at (0 on the first call):
// a request's header-block search resumes there. Reads nothing outside the
// buffer. A '$' frame is complete with its 4 + L bytes; a run of CR and LF
// bytes is complete with all of them (the run may go on in the next read:
// the bytes are dropped either way); a request is complete with its header
// block up to and including the empty line (see rtsp/header_block.h; the
// body its Content-Length announces is the parser's). Never an error: bytes
// that never make a request are dropped by the caller once the buffer is
// nearly full.
RequestUnit frameRequestUnit(const char* buf, size_t len, size_t scanned);

// The length of the '$' frame at buf[0, len) (buf[0] == '$'): 4 + L, or 0
// when its length field or any of its bytes is not in the buffer yet.
size_t interleavedFrameLength(const char* buf, size_t len);
