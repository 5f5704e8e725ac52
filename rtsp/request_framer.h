// The request framer: what kind of unit heads a connection's buffer and,
// for the units that are no request, where they end (a request is framed by
// its parse, rtsp/request_parser.h). Pure: no state, no I/O.
#pragma once

#include <cstddef>

enum class UnitKind {
    kRequest,      // an RTSP request
    kInterleaved,  // a '$' frame: '$', channel, 16-bit big-endian length L, L bytes
    kBlankLines,   // CR and LF bytes before a request line
};

// The kind of the unit whose first byte is `first`.
UnitKind unitKind(char first);

// The length of the '$' frame at buf[0, len) (buf[0] == '$'): 4 + L, or 0
// when its length field or any of its bytes is not in the buffer yet.
size_t interleavedFrameLength(const char* buf, size_t len);

// The length of the run of CR and LF bytes at buf[0, len): all of them (the
// run may go on in the next read: its bytes are dropped either way).
size_t blankRunLength(const char* buf, size_t len);
