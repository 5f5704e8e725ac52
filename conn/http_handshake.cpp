/*
 * Decides from a connection's first bytes whether they open an HTTP request, parses the request's
 * header block, sorts it into a WebSocket upgrade or one half of an RTSP tunnel, and writes the
 * answers. The steps build on each other: classifyHttpStart settles the request line,
 * parseHttpHandshake fills an HttpHandshake, httpKind judges that record, and the upgrade answer
 * draws on its key and subprotocol. Nothing is kept between calls, so a request that arrives in
 * pieces is examined again from its first byte.
 */
#include "conn/http_handshake.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "common/base64.h"
#include "common/sha1.h"

namespace {

constexpr size_t kFirstLineMax = 2048;  // bytes
constexpr int kMaxHeaderLines = 64;

bool startsWith(const char* buf, size_t len, const char* prefix) {
    size_t n = strlen(prefix);
    return len >= n && memcmp(buf, prefix, n) == 0;
}

// True when buf[0, len) is a prefix of `word` (or the whole of it).
bool couldStart(const char* buf, size_t len, const char* word) {
    size_t n = strlen(word);
    // Compares only the bytes both sides have, so an empty buffer could still start any word.
    return memcmp(buf, word, len < n ? len : n) == 0;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Trims blanks around buf[*b, *e).
void trim(const char* buf, size_t* b, size_t* e) {
    while (*b < *e && isBlank(buf[*b])) (*b)++;
    while (*e > *b && isBlank(buf[*e - 1])) (*e)--;
}

// True when the comma-separated list value[0, len) holds `token` (case
// ignored).
bool listHas(const char* value, size_t len, const char* token) {
    const size_t tlen = strlen(token);
    size_t at = 0;
    // The bound includes len so that the item after the last comma is looked at too. In
    // "keep-alive, Upgrade" the first item ends at 10, the next starts at 11 and is trimmed to
    // [12, 19).
    while (at <= len) {
        size_t end = at;
        while (end < len && value[end] != ',') end++;
        size_t b = at, e = end;
        trim(value, &b, &e);
        if (e - b == tlen && strncasecmp(value + b, token, tlen) == 0) return true;
        at = end + 1;
    }
    return false;
}

// Copies a value as a C string, or leaves `out` untouched and returns false when the value and its
// NUL do not fit.
bool copyField(const char* value, size_t len, char* out, size_t size) {
    if (len >= size) return false;
    memcpy(out, value, len);
    out[len] = '\0';
    return true;
}

bool nameIs(const char* name, size_t len, const char* want) {
    return strlen(want) == len && strncasecmp(name, want, len) == 0;
}

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// A key is the base64 of 16 bytes: 22 characters and "==".
bool validKey(const char* key) {
    // The length test comes first: it makes the fixed indexes below valid.
    if (strlen(key) != 24 || key[22] != '=' || key[23] != '=') return false;
    for (int i = 0; i < 22; i++) {
        if (!isBase64Char(key[i])) return false;
    }
    return true;
}

}  // namespace

// RTSP methods part from HTTP within a few bytes: "P" needs more, "PL" of PLAY is not HTTP, and
// GET_PARAMETER fails at its fourth byte, where "GET " has a blank.
HttpStart classifyHttpStart(const char* buf, size_t len) {
    const bool get = couldStart(buf, len, "GET ");
    const bool post = couldStart(buf, len, "POST ");
    if (!get && !post) return HttpStart::kNotHttp;
    if (len < (get ? 4u : 5u)) return HttpStart::kNeedMore;
    const size_t look = len < kFirstLineMax ? len : kFirstLineMax;
    const char* nl = static_cast<const char*>(memchr(buf, '\n', look));
    // A request line must end within kFirstLineMax bytes; without this bound a peer could keep the
    // answer at kNeedMore endlessly.
    if (nl == nullptr) return len >= kFirstLineMax ? HttpStart::kNotHttp : HttpStart::kNeedMore;
    size_t end = size_t(nl - buf);
    if (end > 0 && buf[end - 1] == '\r') end--;
    static const char kVersion[] = " HTTP/1.";
    const size_t vlen = sizeof kVersion - 1;
    // The version is matched from the line's end, whatever the target holds: "GET / HTTP/1.1" has
    // end 14, the prefix at 5 and the minor digit at 13.
    if (end < vlen + 1 || memcmp(buf + end - vlen - 1, kVersion, vlen) != 0) return HttpStart::kNotHttp;
    const char minor = buf[end - 1];
    return minor == '0' || minor == '1' ? HttpStart::kHttp : HttpStart::kNotHttp;
}

// Returns the offset just past the empty line, where any body bytes begin, or kHttpIncomplete or
// kHttpMalformed. After either of these `out` may be partly filled.
long parseHttpHandshake(const char* buf, size_t len, HttpHandshake* out) {
    memset(out, 0, sizeof *out);
    out->isPost = startsWith(buf, len, "POST ");
    const char* nl = static_cast<const char*>(memchr(buf, '\n', len));
    if (nl == nullptr) return kHttpIncomplete;
    const size_t lineEnd = size_t(nl - buf);
    size_t firstEnd = lineEnd;
    if (firstEnd > 0 && buf[firstEnd - 1] == '\r') firstEnd--;
    // Looks at the last digit alone; classifyHttpStart is what checks the rest of the version.
    out->http11 = firstEnd > 0 && buf[firstEnd - 1] == '1';
    size_t at = lineEnd + 1;
    for (int lines = 0;; lines++) {
        const char* next = static_cast<const char*>(memchr(buf + at, '\n', len - at));
        if (next == nullptr) return kHttpIncomplete;
        size_t e = size_t(next - buf);
        const size_t after = e + 1;
        if (e > at && buf[e - 1] == '\r') e--;
        if (e == at) return long(after);  // the empty line
        // Tested after the empty line, so 64 header lines pass and a 65th is malformed.
        if (lines == kMaxHeaderLines) return kHttpMalformed;
        const char* colon = static_cast<const char*>(memchr(buf + at, ':', e - at));
        if (colon == nullptr) return kHttpMalformed;
        size_t nb = at, ne = size_t(colon - buf);
        trim(buf, &nb, &ne);
        size_t vb = size_t(colon - buf) + 1, ve = e;
        trim(buf, &vb, &ve);
        const char* name = buf + nb;
        const size_t nlen = ne - nb;
        const char* value = buf + vb;
        const size_t vlen = ve - vb;
        if (nameIs(name, nlen, "Upgrade")) {
            out->upgradeWebSocket = out->upgradeWebSocket || listHas(value, vlen, "websocket");
        } else if (nameIs(name, nlen, "Connection")) {
            // List headers may be repeated: a match in one line is not undone by a later line.
            out->connectionUpgrade = out->connectionUpgrade || listHas(value, vlen, "upgrade");
        } else if (nameIs(name, nlen, "Sec-WebSocket-Version")) {
            out->versionGiven = true;
            // Here the last line wins, unlike the list headers.
            out->version13 = vlen == 2 && memcmp(value, "13", 2) == 0;
        } else if (nameIs(name, nlen, "Sec-WebSocket-Key")) {
            // Two keys leave the answer's Accept ambiguous.
            if (out->key[0] != '\0') out->keyTwice = true;
            if (!copyField(value, vlen, out->key, sizeof out->key)) out->fieldTooLong = true;
        } else if (nameIs(name, nlen, "Sec-WebSocket-Protocol")) {
            out->offersOnvif = out->offersOnvif || listHas(value, vlen, "rtsp.onvif.org");
            out->offersBinary = out->offersBinary || listHas(value, vlen, "binary");
        } else if (nameIs(name, nlen, "x-sessioncookie")) {
            if (!copyField(value, vlen, out->cookie, sizeof out->cookie)) out->fieldTooLong = true;
        }
        at = after;
    }
}

// Oversized fields and a doubled key are refused first, since the copied key or cookie cannot be
// relied on then.
HttpKind httpKind(const HttpHandshake& h) {
    if (h.fieldTooLong || h.keyTwice) return HttpKind::kBad;
    // One sign of WebSocket is enough to leave the tunnel path: a GET with a key but no Upgrade is
    // bad, even if it carries a cookie.
    if (!h.isPost && (h.upgradeWebSocket || h.key[0] != '\0')) {
        // Only a version that was given and differs earns the 426 answer; a missing one falls
        // through to kBad.
        if (h.upgradeWebSocket && h.versionGiven && !h.version13) return HttpKind::kWrongVersion;
        const bool valid = h.http11 && h.upgradeWebSocket && h.connectionUpgrade && h.version13 && validKey(h.key);
        return valid && (h.offersOnvif || h.offersBinary) ? HttpKind::kWebSocket : HttpKind::kBad;
    }
    if (h.cookie[0] == '\0') return HttpKind::kBad;
    return h.isPost ? HttpKind::kTunnelPost : HttpKind::kTunnelGet;
}

// Prefers the ONVIF name when both are offered. "binary" is also the result when neither is, a
// case httpKind refuses beforehand.
const char* chosenSubprotocol(const HttpHandshake& h) { return h.offersOnvif ? "rtsp.onvif.org" : "binary"; }

void webSocketAccept(const char* key, char out[29]) {
    static const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    Sha1Context ctx;
    sha1Init(&ctx);
    // The key is hashed as the text that was sent, not as its decoded 16 bytes.
    sha1Update(&ctx, key, strlen(key));
    sha1Update(&ctx, kGuid, sizeof kGuid - 1);
    uint8_t digest[20];
    sha1Final(&ctx, digest);
    char* text = encodeBase64(digest, sizeof digest);
    // 20 digest bytes make 28 base64 characters, which with the NUL fill `out` exactly.
    memcpy(out, text, 28);
    out[28] = '\0';
    delete[] text;
}

namespace {

// snprintf returns the length it wanted, so n equal to size already means a cut text. 0 tells the
// caller that no whole answer was built.
size_t finish(int n, size_t size) { return n > 0 && size_t(n) < size ? size_t(n) : 0; }

}  // namespace

size_t buildUpgradeAnswer(const HttpHandshake& h, char* out, size_t size) {
    char accept[29];
    webSocketAccept(h.key, accept);
    return finish(snprintf(out, size,
                           "HTTP/1.1 101 Switching Protocols\r\n"
                           "Upgrade: websocket\r\n"
                           "Connection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: %s\r\n"
                           "Sec-WebSocket-Protocol: %s\r\n\r\n",
                           accept, chosenSubprotocol(h)),
                  size);
}

// No Content-Length is given: the body is the open-ended stream of RTSP bytes, which ends with the
// connection.
size_t buildTunnelAnswer(char* out, size_t size) {
    return finish(snprintf(out, size,
                           "HTTP/1.0 200 OK\r\n"
                           "Connection: close\r\n"
                           "Cache-Control: no-store\r\n"
                           "Pragma: no-cache\r\n"
                           "Content-Type: application/x-rtsp-tunnelled\r\n\r\n"),
                  size);
}

size_t buildHttpBadRequest(char* out, size_t size) {
    return finish(snprintf(out, size, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"),
                  size);
}

size_t buildWrongVersionAnswer(char* out, size_t size) {
    return finish(snprintf(out, size,
                           "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nConnection: close\r\n"
                           "Content-Length: 0\r\n\r\n"),
                  size);
}
