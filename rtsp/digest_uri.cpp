/*
 * Compares two RTSP URLs by the part that names the stream. Each is reduced to a span inside its
 * own string, with nothing copied, and the spans are compared byte by byte, so case matters in the
 * path.
 */
#include "rtsp/digest_uri.h"

#include <cstring>

namespace {

struct Span {
    const char* p;
    size_t n;
};

// Only `s` is lowered, so `prefix` must be given in lower case.
bool startsWithNoCase(const char* s, size_t n, const char* prefix) {
    size_t k = strlen(prefix);
    if (n < k) return false;
    for (size_t i = 0; i < k; i++) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The path of a URL without scheme and host, without a trailing '/' and
// without a final "trackID=<digits>" segment.
Span resourcePath(const char* url) {
    Span s{url, strlen(url)};
    if (startsWithNoCase(s.p, s.n, "rtsp://") || startsWithNoCase(s.p, s.n, "rtsps://")) {
        const char* host = strstr(s.p, "://") + 3;
        const char* slash = strchr(host, '/');
        s.p = slash != nullptr ? slash : s.p + s.n;
        s.n = strlen(s.p);
    }
    while (s.n > 0 && s.p[s.n - 1] == '/') s.n--;
    size_t cut = s.n;
    while (cut > 0 && s.p[cut - 1] != '/') cut--;
    // More than 8 characters means at least one follows "trackid=". "/ch0.h264/trackID=1" has cut
    // 10 and ends as "/ch0.h264", length 9.
    if (cut > 0 && startsWithNoCase(s.p + cut, s.n - cut, "trackid=") && s.n - cut > 8) {
        bool digits = true;
        for (size_t i = cut + 8; i < s.n; i++) digits = digits && s.p[i] >= '0' && s.p[i] <= '9';
        if (digits) {
            s.n = cut;
            while (s.n > 0 && s.p[s.n - 1] == '/') s.n--;
        }
    }
    return s;
}

}  // namespace

bool digestUriMatches(const char* uri, const char* url) {
    if (uri == nullptr || url == nullptr) return false;
    if (strcmp(uri, "*") == 0 || strcmp(url, "*") == 0) return strcmp(uri, url) == 0;
    Span a = resourcePath(uri);
    Span b = resourcePath(url);
    return a.n == b.n && memcmp(a.p, b.p, a.n) == 0;
}

