#include "rtsp/request_parser.h"

#include <cstring>

namespace {

// Length of the line terminator at buf[p] ("\r\n", "\n" or "\r"), 0 when
// there is none. A lone CR at the end of the data is reported as 1.
size_t terminatorAt(const char* buf, size_t len, size_t p) {
    if (p >= len) return 0;
    if (buf[p] == '\n') return 1;
    if (buf[p] != '\r') return 0;
    return p + 1 < len && buf[p + 1] == '\n' ? 2 : 1;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool endsLine(char c) { return c == '\r' || c == '\n' || c == '\0'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// A character a header name may hold: printable, no separator.
bool isTokenChar(char c) { return c > 0x20 && c < 0x7f && strchr("()<>@,;:\\\"/[]?={}", c) == nullptr; }

bool isRtspScheme(const char* s) {
    return (s[0] == 'r' || s[0] == 'R') && (s[1] == 't' || s[1] == 'T') && (s[2] == 's' || s[2] == 'S') &&
           (s[3] == 'p' || s[3] == 'P') && s[4] == ':' && s[5] == '/';
}

bool sameName(TextSpan name, const char* wanted) {
    if (strlen(wanted) != name.n) return false;
    for (size_t k = 0; k < name.n; k++) {
        if (lower(name.p[k]) != lower(wanted[k])) return false;
    }
    return true;
}

// Copies p[0, n) (n < kParseFieldSize) and a terminator.
void copyField(char* out, const char* p, long n) {
    if (n < 0) n = 0;
    memcpy(out, p, size_t(n));
    out[n] = '\0';
}

// Offset of the line after the one at p: past its CR LF, LF or CR; len at
// the end of the text or at a NUL byte.
size_t nextLine(const char* text, size_t len, size_t p) {
    while (p < len && !endsLine(text[p])) p++;
    if (p >= len || text[p] == '\0') return len;
    if (text[p] == '\r' && p + 1 < len && text[p + 1] == '\n') return p + 2;
    return p + 1;
}

// The request line s[0, line): method word, URL parts, url and version.
// False when it does not parse; cmdName then holds the method word as far as
// read.
bool parseRequestLine(const char* s, long line, ParsedRequest* out) {
    const long field = long(kParseFieldSize);
    bool found = false;
    long i = 0;
    for (; i < field - 1 && i < line; i++) {
        if (isBlank(s[i])) {
            found = true;
            break;
        }
    }
    copyField(out->cmdName, s, i);
    if (!found) return false;

    // Skip "rtsp://host:port" (or "rtsp:/"), searching from the URL on to
    // the end of the line (the byte after "rtsp:/" may be its terminator).
    long j = i + 1;
    while (j < line && isBlank(s[j])) j++;
    const long urlStart = j;
    for (; j + 6 <= line; j++) {
        if (isRtspScheme(s + j)) {
            j += 6;
            if (s[j] == '/') {
                ++j;
                while (j < line && s[j] != '/' && s[j] != ' ') ++j;
            } else {
                --j;  // back onto the single '/'
            }
            i = j;
            break;
        }
    }

    // The URL ends before "RTSP/"; split it at its last '/'.
    found = false;
    long k = i + 1;
    for (; k + 5 <= line; k++) {
        if (memcmp(s + k, "RTSP/", 5) == 0) {
            found = true;
            break;
        }
    }
    if (!found) return false;
    out->version = TextSpan{s + k, size_t(line - k)};
    --k;
    while (k >= i && s[k] == ' ') --k;
    long k1 = k;
    while (k1 > i && s[k1] != '/') --k1;
    if (k - k1 + 1 > field) return false;
    copyField(out->urlSuffix, s + k1 + 1, k - k1);
    // A URL with no path after the host leaves k1 below i: the unsigned
    // length is then huge and the request fails.
    if (uint64_t(k1 - i) > uint64_t(field)) return false;
    copyField(out->urlPreSuffix, s + i + 1, k1 - i - 1);

    long urlEnd = urlStart;
    while (urlEnd < line && !isBlank(s[urlEnd])) urlEnd++;
    out->url = TextSpan{s + urlStart, size_t(urlEnd - urlStart)};
    return true;
}

// A Content-Length value: decimal digits only, then blanks and the end of
// the line (`end` is the byte that ends the value). Anything else, or a
// value of kBadContentLength or more, is kBadContentLength: such a request
// is refused rather than framed by a number read in part.
uint32_t readContentLength(TextSpan v, char end) {
    size_t k = 0;
    uint64_t value = 0;
    while (k < v.n && v.p[k] >= '0' && v.p[k] <= '9') {
        value = value * 10 + unsigned(v.p[k] - '0');
        if (value >= kBadContentLength) return kBadContentLength;
        k++;
    }
    if (k == 0) return kBadContentLength;
    while (k < v.n && isBlank(v.p[k])) k++;
    if (k < v.n || end == '\0') return kBadContentLength;
    return uint32_t(value);
}

// The header lines of the block s[0, end) after its first line. Sets
// *blankName for a line whose text before its colon is a name with blanks
// in or around it, *tooMany when more than kMaxHeaders lines have a name.
void readHeaderLines(const char* s, size_t end, ParsedRequest* out, bool* blankName, bool* tooMany) {
    for (size_t p = nextLine(s, end, 0); p < end && !endsLine(s[p]); p = nextLine(s, end, p)) {
        bool blank = false, token = false, other = false;
        size_t q = p;
        for (; q < end && !endsLine(s[q]) && s[q] != ':'; q++) {
            if (isBlank(s[q])) {
                blank = true;
            } else if (isTokenChar(s[q])) {
                token = true;
            } else {
                other = true;
            }
        }
        // No colon (a folded line) or no name before it (a folded
        // parameter such as ` uri="rtsp://host:554/"`): no header.
        if (q >= end || s[q] != ':' || other || !token) continue;
        if (blank) {
            *blankName = true;
            continue;
        }
        if (out->headerCount == kMaxHeaders) {
            *tooMany = true;
            continue;
        }
        size_t v = q + 1;
        while (v < end && isBlank(s[v])) v++;
        size_t e = v;
        while (e < end && !endsLine(s[e])) e++;
        out->headers[out->headerCount++] = HeaderLine{TextSpan{s + p, q - p}, TextSpan{s + v, e - v}};
    }
}

// CSeq, ended by CR or LF within 199 characters.
bool readCSeq(const char* s, size_t end, ParsedRequest* out) {
    const TextSpan* v = requestHeader(*out, "CSeq");
    if (v == nullptr) return false;
    size_t at = size_t(v->p - s), r = at;
    while (r < end && s[r] != '\r' && s[r] != '\n') r++;
    if (r >= end || r - at >= kParseFieldSize - 1) return false;
    copyField(out->cseq, v->p, long(r - at));
    return true;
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

long parseRequest(const char* buf, size_t len, ParseProgress* progress, ParsedRequest* out) {
    out->parsed = false;
    out->fault = RequestFault::kNone;
    out->cmdName[0] = out->urlPreSuffix[0] = out->urlSuffix[0] = out->cseq[0] = '\0';
    out->url = out->version = TextSpan{buf, 0};
    out->text = TextSpan{buf, 0};
    out->headerLength = 0;
    out->contentLength = 0;
    out->buffered = len;
    out->headerCount = 0;

    size_t end = progress->headerEnd;
    if (end == 0) {
        long found = findHeaderBlockEnd(buf, len, progress->scanned);
        if (found < 0) {
            progress->scanned = len;
            return kRequestIncomplete;
        }
        end = size_t(found);
    }
    out->headerLength = end;

    size_t line = 0;
    while (line < end && buf[line] != '\r' && buf[line] != '\n') line++;
    bool lineParsed = parseRequestLine(buf, long(line), out);
    bool blankName = false, tooMany = false;
    readHeaderLines(buf, end, out, &blankName, &tooMany);
    out->parsed = lineParsed && readCSeq(buf, end, out);

    bool lengthSeen = false;
    for (size_t h = 0; h < out->headerCount; h++) {
        const HeaderLine& header = out->headers[h];
        if (!sameName(header.name, "Content-Length")) continue;
        size_t after = size_t(header.value.p - buf) + header.value.n;
        uint32_t value = readContentLength(header.value, after < end ? buf[after] : '\0');
        // Two lengths that disagree leave the request's end unknown: another
        // reader may take the other one.
        if (lengthSeen && value != out->contentLength) value = kBadContentLength;
        if (out->contentLength != kBadContentLength) out->contentLength = value;
        lengthSeen = true;
    }

    const uint64_t total = uint64_t(end) + out->contentLength;
    if (blankName) {
        out->fault = RequestFault::kHeaderName;
    } else if (tooMany) {
        out->fault = RequestFault::kTooManyHeaders;
    } else if (out->contentLength == kBadContentLength) {
        out->fault = RequestFault::kContentLength;
    } else if (total > kLargestRequest) {
        out->fault = RequestFault::kTooLong;
    }
    if (out->fault != RequestFault::kNone) return kRequestFault;
    if (total > len) {
        progress->headerEnd = end;
        out->text = TextSpan{buf, end};
        return kRequestIncomplete;
    }
    out->text = TextSpan{buf, size_t(total)};
    return long(total);
}

const TextSpan* requestHeader(const ParsedRequest& request, const char* name) {
    for (size_t h = 0; h < request.headerCount; h++) {
        if (sameName(request.headers[h].name, name)) return &request.headers[h].value;
    }
    return nullptr;
}
