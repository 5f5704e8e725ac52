// Header lines of a request, found by name the way RTSP (like HTTP) reads
// them: the name in any case, at the start of a line, the colon right after
// it.
#pragma once

#include <cstddef>

// Finds the first header line of the request text[0, len) that starts at or
// after offset `from` and whose name is `name` (ASCII case-insensitive),
// followed directly by ':'. Lines may end in CR LF, LF or CR; the first line
// (the request line) is never a header, and the search ends at the first
// empty line (the body is not searched), at a NUL byte or at the end.
// Nothing outside text[0, len) is read. Returns the offset of the value
// (after the colon and any blanks; its end is the line's end), or -1.
long findHeader(const char* text, size_t len, const char* name, size_t from = 0);

// Length of the value at text[at, len): up to CR, LF, NUL or the end.
size_t headerValueLength(const char* text, size_t len, size_t at);

// Whether a header line of the block text[0, len) (read as findHeader does)
// has blanks in or around its name: "Content-Length : 5", " CSeq: 1",
// "Content Length: 5". Another reader could take such a line for the header
// this server does not see, so the request cannot be trusted. A line whose
// text before its first colon is no name with blanks (a folded parameter
// such as ` uri="rtsp://host:554/"`, a line without a colon) passes.
bool hasBlankInHeaderName(const char* text, size_t len);
