// The HTTP first request of a connection on the RTSP port: a WebSocket
// upgrade, or one half of an RTSP-over-HTTP tunnel (a GET that carries the
// server's bytes, POSTs that carry the client's in base64, tied by their
// x-sessioncookie). Recognising, parsing and answering; pure: no I/O.
#pragma once

#include <cstddef>

constexpr size_t kCookieSize = 64;  // 63 characters + terminator
constexpr size_t kWsKeySize = 32;   // a key is 24 characters; room for a terminator

enum class HttpStart {
    kNotHttp,   // not an HTTP request line: RTSP
    kHttp,      // "GET <path> HTTP/1.x" or "POST <path> HTTP/1.x"
    kNeedMore,  // the first line is not complete yet
};

// What buf[0, len) starts with. Looks at most at the first 2048 bytes: a
// first line longer than that is no HTTP request of ours.
HttpStart classifyHttpStart(const char* buf, size_t len);

struct HttpHandshake {
    bool isPost;
    bool http11;
    bool upgradeWebSocket;   // Upgrade: websocket
    bool connectionUpgrade;  // Connection: names upgrade
    bool versionGiven;       // a Sec-WebSocket-Version header came
    bool version13;          // Sec-WebSocket-Version: 13
    bool offersOnvif;        // Sec-WebSocket-Protocol names rtsp.onvif.org
    bool offersBinary;       // ... names binary
    bool fieldTooLong;       // a key or cookie longer than its field
    bool keyTwice;           // two Sec-WebSocket-Key headers
    char key[kWsKeySize];    // Sec-WebSocket-Key, trimmed
    char cookie[kCookieSize];  // x-sessioncookie, trimmed
};

constexpr long kHttpIncomplete = 0;
constexpr long kHttpMalformed = -1;

// Parses the HTTP request whose first line classifyHttpStart accepted, at
// buf[0, len). Returns the length of its header block through the empty
// line that ends it (the bytes after it are the body or the client's
// frames), kHttpIncomplete when that line has not arrived, or
// kHttpMalformed for a header line without a colon or more than 64 lines.
// Header names are matched without regard to case; unknown headers are
// skipped.
long parseHttpHandshake(const char* buf, size_t len, HttpHandshake* out);

enum class HttpKind {
    kWebSocket,   // a valid upgrade offering one of our subprotocols
    kTunnelGet,   // GET with a cookie: the tunnel's server-to-client half
    kTunnelPost,  // POST with a cookie: the client-to-server half
    kWrongVersion,  // an upgrade naming a WebSocket version other than 13: answered 426 and closed
    kBad,         // anything else: answered 400 and closed
};

HttpKind httpKind(const HttpHandshake& h);

// The subprotocol answered to an upgrade: rtsp.onvif.org when offered,
// else binary (httpKind has checked that one is).
const char* chosenSubprotocol(const HttpHandshake& h);

// Sec-WebSocket-Accept for `key`: base64 of the SHA-1 of the key and the
// WebSocket GUID, 28 characters and a terminator in out.
void webSocketAccept(const char* key, char out[29]);

// The answers, written to out[0, size) with a terminator; they return the
// length, or 0 when `size` is too small.
size_t buildUpgradeAnswer(const HttpHandshake& h, char* out, size_t size);
size_t buildTunnelAnswer(char* out, size_t size);
size_t buildHttpBadRequest(char* out, size_t size);
// 426 Upgrade Required naming the one version spoken (RFC 6455 4.2.2), so
// that a client may retry with it.
size_t buildWrongVersionAnswer(char* out, size_t size);
