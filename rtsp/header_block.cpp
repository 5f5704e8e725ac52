#include "rtsp/header_block.h"

namespace {

// Length of the line terminator at buf[p] ("\r\n", "\n" or "\r"), 0 when
// there is none. A lone CR at the end of the data is reported as 1.
size_t terminatorAt(const char* buf, size_t len, size_t p) {
    if (p >= len) return 0;
    if (buf[p] == '\n') return 1;
    if (buf[p] != '\r') return 0;
    return p + 1 < len && buf[p + 1] == '\n' ? 2 : 1;
}

}  // namespace

long findHeaderBlockEnd(const char* buf, size_t len, size_t from) {
    // Every terminator is at most two bytes: looking three bytes back finds a
    // terminator pair that a previous call saw only in part.
    size_t p = from > 3 ? from - 3 : 0;
    // Move to a terminator start that is not the LF of a CR LF.
    if (p > 0 && buf[p] == '\n' && buf[p - 1] == '\r') p++;
    while (p < len) {
        size_t first = terminatorAt(buf, len, p);
        if (first == 0) {
            p++;
            continue;
        }
        size_t q = p + first;
        size_t second = terminatorAt(buf, len, q);
        if (second == 0) {
            p = q;
            continue;
        }
        // A CR at the very end after a CR LF line: a CR LF client whose final
        // LF is still on its way.
        if (second == 1 && buf[q] == '\r' && q + 1 == len && first == 2) return -1;
        return long(q + second);
    }
    return -1;
}
