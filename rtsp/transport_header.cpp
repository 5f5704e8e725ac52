#include "rtsp/transport_header.h"

#include <cstring>

#include "rtsp/text_scan.h"

namespace {

bool endsParameter(char c) { return c == ';' || c == '\r' || c == '\n' || c == '\0'; }

bool equals(const char* p, size_t n, const char* word) { return strlen(word) == n && memcmp(p, word, n) == 0; }

char* copyOf(const char* p, size_t n) {
    char* s = new char[n + 1];
    memcpy(s, p, n);
    s[n] = '\0';
    return s;
}

void replace(char** slot, char* value) {
    delete[] *slot;
    *slot = value;
}

// "prefix%u" over p[0, n): true with the number when it matches.
bool prefixedNumber(const char* p, size_t n, const char* prefix, uint64_t* value, size_t* used) {
    size_t pl = strlen(prefix);
    if (n < pl || memcmp(p, prefix, pl) != 0) return false;
    size_t u = scanUnsigned(p + pl, n - pl, value);
    if (u == 0) return false;
    *used = pl + u;
    return true;
}

// A port number: 1 to 5 decimal digits, 1 to 65535, nothing else. Returns
// the bytes used, 0 when text[0, len) does not begin with one.
size_t readPort(const char* text, size_t len, uint32_t* port) {
    size_t k = 0;
    uint32_t v = 0;
    while (k < len && k < 6 && text[k] >= '0' && text[k] <= '9') v = v * 10 + uint32_t(text[k++] - '0');
    if (k == 0 || v == 0 || v > 65535) return 0;
    *port = v;
    return k;
}

// "N" or "N-M" after "client_port=": both ports, or N and the port after it
// (none for raw UDP once its token came). Anything else, or an RTCP port
// past 65535, is no port: the client is refused rather than sent to a port
// it did not ask for.
void readClientPorts(const char* p, size_t n, TransportSpec* out) {
    uint32_t rtp = 0, rtcp = 0;
    size_t used = readPort(p, n, &rtp);
    if (used != 0 && used < n && p[used] == '-') {
        size_t more = readPort(p + used + 1, n - used - 1, &rtcp);
        if (more == 0 || used + 1 + more != n) used = 0;
    } else if (used == n) {
        rtcp = out->mode == 2 ? 0 : rtp + 1;
    } else {
        used = 0;
    }
    if (used == 0 || rtcp > 65535) {
        out->portsValid = false;
        return;
    }
    out->clientRtpPort = uint16_t(rtp);
    out->clientRtcpPort = uint16_t(rtcp);
}

void applyParameter(const char* p, size_t n, TransportSpec* out) {
    uint64_t a, b;
    size_t used;
    if (equals(p, n, "RTP/AVP/TCP")) {
        out->mode = 1;
        replace(&out->token, nullptr);  // a token only goes with mode 2
    } else if (equals(p, n, "RAW/RAW/UDP") || equals(p, n, "MP2T/H2221/UDP")) {
        out->mode = 2;
        replace(&out->token, copyOf(p, n));
    } else if (n == 9 && findTextNoCase(p, n, "multicast") == 0) {
        out->multicast = true;
    } else if (n >= 12 && findTextNoCase(p, 12, "destination=") == 0) {
        replace(&out->destination, copyOf(p + 12, n - 12));
    } else if (prefixedNumber(p, n, "ttl", &a, &used)) {
        out->ttl = unsigned(a);
    } else if (n >= 12 && memcmp(p, "client_port=", 12) == 0) {
        readClientPorts(p + 12, n - 12, out);
    } else if (prefixedNumber(p, n, "interleaved=", &a, &used) && used < n && p[used] == '-' &&
               scanUnsigned(p + used + 1, n - used - 1, &b) != 0) {
        out->rtpChannelId = uint8_t(a);
        out->rtcpChannelId = uint8_t(b);
    }
}

}  // namespace

void scanTransportHeader(const char* value, size_t len, TransportSpec* out) {
    out->mode = 0;
    out->token = nullptr;
    out->destination = nullptr;
    out->ttl = 0;
    out->clientRtpPort = 0;
    out->clientRtcpPort = 1;
    out->rtpChannelId = 255;
    out->rtcpChannelId = 255;
    out->portsValid = true;
    out->multicast = false;

    if (value == nullptr) return;
    size_t p = 0;
    for (;;) {
        size_t end = p;
        while (end < len && !endsParameter(value[end])) end++;
        if (end == p) break;
        applyParameter(value + p, end - p, out);
        p = end;
        while (p < len && value[p] == ';') p++;
        if (p >= len || value[p] == '\r' || value[p] == '\n' || value[p] == '\0') break;
    }
    if (out->multicast && memchr(value, ',', len) != nullptr) out->multicast = false;
}

void releaseTransportSpec(TransportSpec* spec) {
    delete[] spec->token;
    delete[] spec->destination;
    spec->token = nullptr;
    spec->destination = nullptr;
}
