#include "rtsp/header_field.h"

#include <cstring>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool endsLine(char c) { return c == '\r' || c == '\n' || c == '\0'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// A character a header name may hold: printable, no separator.
bool isTokenChar(char c) {
    return c > 0x20 && c < 0x7f && strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// Offset of the line after the one at p: past its CR LF, LF or CR; len at
// the end of the text or at a NUL byte.
size_t nextLine(const char* text, size_t len, size_t p) {
    while (p < len && !endsLine(text[p])) p++;
    if (p >= len || text[p] == '\0') return len;
    if (text[p] == '\r' && p + 1 < len && text[p + 1] == '\n') return p + 2;
    return p + 1;
}

// Calls `visit(start)` for each header line's start until it returns true
// (then returns that start) or the header block ends (then -1).
template <typename Visit>
long eachHeaderLine(const char* text, size_t len, Visit visit) {
    for (size_t p = nextLine(text, len, 0); p < len; p = nextLine(text, len, p)) {
        if (endsLine(text[p])) return -1;  // the empty line ends the block
        if (visit(p)) return long(p);
    }
    return -1;
}

}  // namespace

long findHeader(const char* text, size_t len, const char* name, size_t from) {
    const size_t n = strlen(name);
    long line = eachHeaderLine(text, len, [&](size_t p) {
        if (p < from || len - p <= n || text[p + n] != ':') return false;
        for (size_t k = 0; k < n; k++) {
            if (lower(text[p + k]) != lower(name[k])) return false;
        }
        return true;
    });
    if (line < 0) return -1;
    size_t v = size_t(line) + n + 1;
    while (v < len && isBlank(text[v])) v++;
    return long(v);
}

size_t headerValueLength(const char* text, size_t len, size_t at) {
    size_t end = at;
    while (end < len && !endsLine(text[end])) end++;
    return end - at;
}

bool hasBlankInHeaderName(const char* text, size_t len) {
    return eachHeaderLine(text, len, [&](size_t p) {
               bool blank = false, token = false;
               for (size_t q = p; q < len && !endsLine(text[q]); q++) {
                   char c = text[q];
                   if (c == ':') return blank && token;
                   if (isBlank(c)) {
                       blank = true;
                   } else if (isTokenChar(c)) {
                       token = true;
                   } else {
                       return false;
                   }
               }
               return false;  // no colon: no header name
           }) >= 0;
}
