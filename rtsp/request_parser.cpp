#include "rtsp/request_parser.h"

#include <cstdint>
#include <cstring>

#include "rtsp/header_field.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isRtspScheme(const char* s) {
    return (s[0] == 'r' || s[0] == 'R') && (s[1] == 't' || s[1] == 'T') && (s[2] == 's' || s[2] == 'S') &&
           (s[3] == 'p' || s[3] == 'P') && s[4] == ':' && s[5] == '/';
}

// The value of a Content-Length header: decimal digits only, then blanks
// and the end of the line. Anything else, or a value above the largest
// unsigned 32-bit count minus one, is kBadContentLength: such a request is
// refused rather than framed by a number read in part.
unsigned readContentLength(const char* p, size_t n) {
    size_t k = 0;
    uint64_t value = 0;
    while (k < n && p[k] >= '0' && p[k] <= '9') {
        value = value * 10 + unsigned(p[k] - '0');
        if (value >= kBadContentLength) return kBadContentLength;
        k++;
    }
    if (k == 0) return kBadContentLength;
    while (k < n && isBlank(p[k])) k++;
    if (k < n && p[k] != '\r' && p[k] != '\n') return kBadContentLength;
    return unsigned(value);
}

}  // namespace

int parseRTSPRequestString(const char* reqStr, unsigned reqStrSize, char* resultCmdName,
                           unsigned resultCmdNameMaxSize, char* resultURLPreSuffix,
                           unsigned resultURLPreSuffixMaxSize, char* resultURLSuffix,
                           unsigned resultURLSuffixMaxSize, char* resultCSeq, unsigned resultCSeqMaxSize,
                           unsigned* contentLength) {
    const char* s = reqStr;
    const long size = long(reqStrSize);
    *contentLength = 0;
    resultCmdName[0] = '\0';
    resultURLPreSuffix[0] = '\0';
    resultURLSuffix[0] = '\0';
    resultCSeq[0] = '\0';

    // Method word, up to the first blank.
    bool found = false;
    long i;
    for (i = 0; i < long(resultCmdNameMaxSize) - 1 && i < size; i++) {
        if (isBlank(s[i])) {
            found = true;
            break;
        }
        resultCmdName[i] = s[i];
    }
    resultCmdName[i] = '\0';
    if (!found) return 0;

    // Skip "rtsp://host:port" (or "rtsp:/"), searching from the URL on.
    long j = i + 1;
    while (j < size && isBlank(s[j])) j++;
    for (; j < size - 8; j++) {
        if (isRtspScheme(s + j)) {
            j += 6;
            if (s[j] == '/') {
                ++j;
                while (j < size && s[j] != '/' && s[j] != ' ') ++j;
            } else {
                --j;  // back onto the single '/'
            }
            i = j;
            break;
        }
    }

    // The URL ends before " RTSP/"; split it at its last '/'.
    found = false;
    long k;
    for (k = i + 1; k < size - 5; k++) {
        if (memcmp(s + k, "RTSP/", 5) == 0) {
            found = true;
            break;
        }
    }
    if (!found) return 0;
    --k;
    while (k >= i && s[k] == ' ') --k;
    long k1 = k;
    while (k1 > i && s[k1] != '/') --k1;
    if (k - k1 + 1 > long(resultURLSuffixMaxSize)) return 0;
    long n = 0;
    for (long m = k1 + 1; m <= k; m++) resultURLSuffix[n++] = s[m];
    resultURLSuffix[n] = '\0';
    // A URL with no path after the host leaves k1 below i: the unsigned
    // length is then huge and the request fails.
    if (uint64_t(k1 - i) > uint64_t(resultURLPreSuffixMaxSize)) return 0;
    n = 0;
    for (long m = i + 1; m < k1; m++) resultURLPreSuffix[n++] = s[m];
    resultURLPreSuffix[n] = '\0';

    // CSeq, ended by CR or LF.
    long at = findHeader(s, size_t(size), "CSeq");
    if (at < 0) return 0;
    found = false;
    j = at;
    for (n = 0; n < long(resultCSeqMaxSize) - 1 && j < size; n++, j++) {
        char c = s[j];
        if (c == '\r' || c == '\n') {
            found = true;
            break;
        }
        resultCSeq[n] = c;
    }
    resultCSeq[n] = '\0';
    if (!found) return 0;

    // Content-Length; the last one wins, and one malformed header spoils
    // the request whatever follows it.
    for (at = findHeader(s, size_t(size), "Content-Length"); at >= 0;
         at = findHeader(s, size_t(size), "Content-Length", size_t(at))) {
        unsigned value = readContentLength(s + at, size_t(size - at));
        if (*contentLength != kBadContentLength) *contentLength = value;
    }
    return 1;
}
