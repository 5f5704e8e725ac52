// Where a request's header block ends. Lines may end in CR LF, LF alone or
// CR alone (RFC 2326 asks receivers to accept all three); the block ends at
// the first empty line.
#pragma once

#include <cstddef>

// Searches buf[0, len) for the end of a header block that starts at buf[0]
// (not itself an empty line). `from` is how far an earlier call already
// looked; bytes before it that cannot start the final terminators are not
// read again. Reads nothing outside the buffer.
// Returns the block's length (up to and including the empty line's
// terminator), or -1 when the block is not complete yet. A CR as the last
// byte after a CR LF line is not taken as a terminator of its own: its LF
// may still come in the next read.
long findHeaderBlockEnd(const char* buf, size_t len, size_t from);
