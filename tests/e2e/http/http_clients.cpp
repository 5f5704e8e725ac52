/*
 * Blocking loopback clients that carry RTSP in WebSocket frames or through a pair of HTTP
 * connections. Both rest on Connection, whose buffer collects bytes until a reader finds a whole
 * head, frame or response at the front, takes it and leaves the rest for the next reader. WsClient
 * sends and receives on one connection, while TunnelClient receives on its GET and sends base64 on
 * POSTs tied to it by the cookie. Each must be opened before request is called, and remembers the
 * session for later requests. Readers that loop work against one fixed deadline, so data trickling
 * in does not extend the wait.
 */
#include "tests/e2e/http/http_clients.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"

namespace httptest {

using testsupport::headerValue;
using testsupport::rtspRequest;

Connection::~Connection() { close(); }

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Unread bytes go too, so a reused object never parses leftovers of its previous connection.
    buf_.clear();
}

bool Connection::connectTo(uint16_t port, int rcvBuf) {
    close();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Must come before connect, since TCP settles its window scaling in the handshake.
    if (rcvBuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        close();
        return false;
    }
    int one = 1;
    // Small requests go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

bool Connection::sendAll(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into a false return; SIGPIPE would end the
        // test process. A partial send continues from where it stopped.
        ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// One poll and at most one recv, so a true result means some bytes came, not a whole message.
// Callers parse again and call it until they have enough.
bool Connection::fill(int timeoutMs) {
    if (fd_ < 0) return false;
    struct pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
}

std::string Connection::readHead(int timeoutMs) {
    const int64_t end = testsupport::nowMs() + timeoutMs;
    for (;;) {
        size_t e = buf_.find("\r\n\r\n");
        if (e != std::string::npos) {
            // Bytes that arrived behind the head stay buffered; after an upgrade they may already
            // be the first frames.
            std::string head = buf_.substr(0, e + 4);
            buf_.erase(0, e + 4);
            return head;
        }
        int64_t left = end - testsupport::nowMs();
        if (left <= 0 || !fill(int(left))) return "";
    }
}

// Data before the close is read through, since the end of the stream shows only after it. A reset
// counts as closed too, and a Connection without a socket returns true at once. The descriptor
// stays open until close().
bool Connection::waitClosed(int timeoutMs) {
    const int64_t end = testsupport::nowMs() + timeoutMs;
    while (fd_ >= 0) {
        int64_t left = end - testsupport::nowMs();
        if (left <= 0) return false;
        struct pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) return false;
        char tmp[65536];
        ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return true;
        buf_.append(tmp, size_t(n));
    }
    return true;
}

std::string wsFrame(uint8_t opcode, const std::string& payload, bool fin, bool masked) {
    std::string f;
    f += char((fin ? 0x80 : 0) | opcode);
    const size_t n = payload.size();
    const char m = masked ? char(0x80) : 0;
    // Lengths up to 125 fit in the second byte; 126 and 127 there announce a 2-byte or 8-byte
    // length, high byte first. A payload of 300 bytes gives 126, 0x01, 0x2c.
    if (n < 126) {
        f += char(m | char(n));
    } else if (n < 65536) {
        f += char(m | 126);
        f += char(n >> 8);
        f += char(n & 0xff);
    } else {
        f += char(m | 127);
        for (int i = 0; i < 8; i++) f += char(uint64_t(n) >> (56 - 8 * i));
    }
    const char key[4] = {'\x5a', '\x13', '\xc4', '\x7e'};
    if (masked) f.append(key, 4);
    // Masking XORs each byte with the key byte at its position modulo 4; the receiver undoes it
    // with the key sent just before the payload.
    for (size_t i = 0; i < n; i++) f += char(payload[i] ^ (masked ? key[i % 4] : 0));
    return f;
}

std::string upgradeRequest(const std::string& extraHeaders) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Origin: http://127.0.0.1\r\n" +
           extraHeaders + "\r\n";
}

bool WsClient::open(uint16_t port, const std::string& extraHeaders, int rcvBuf) {
    if (!conn_.connectTo(port, rcvBuf) || !conn_.sendAll(upgradeRequest(extraHeaders))) return false;
    head_ = conn_.readHead();
    return head_.rfind("HTTP/1.1 101 ", 0) == 0;
}

// Parses from the buffer's front on each pass and removes nothing until header and payload are
// complete, so a timeout in mid-frame loses no bytes and a later call can go on.
bool WsClient::next(WsMessage* m, int timeoutMs) {
    const int64_t end = testsupport::nowMs() + timeoutMs;
    std::string& b = conn_.buffer();
    for (;;) {
        if (b.size() >= 2) {
            const uint8_t b1 = uint8_t(b[1]);
            size_t len = b1 & 0x7f;
            size_t hl = 2;
            // False while the extended length is still on its way; len then holds just the marker
            // 126 or 127 and must not be used as a size.
            bool have = true;
            if (len == 126) {
                have = b.size() >= 4;
                if (have) len = size_t(uint8_t(b[2])) << 8 | uint8_t(b[3]);
                hl = 4;
            } else if (len == 127) {
                have = b.size() >= 10;
                if (have) {
                    len = 0;
                    for (int i = 0; i < 8; i++) len = len << 8 | uint8_t(b[2 + i]);
                }
                hl = 10;
            }
            if ((b1 & 0x80) != 0) return false;  // a server never masks
            if (have && b.size() >= hl + len) {
                // The FIN bit is dropped, so a fragment comes back as a message of its own and
                // joining fragments is left to the caller.
                m->opcode = uint8_t(b[0]) & 0x0f;
                m->payload = b.substr(hl, len);
                b.erase(0, hl + len);
                return true;
            }
        }
        int64_t left = end - testsupport::nowMs();
        if (left <= 0 || !conn_.fill(int(left))) return false;
    }
}

bool WsClient::nextNonPacket(WsMessage* m, int timeoutMs) {
    const int64_t end = testsupport::nowMs() + timeoutMs;
    for (;;) {
        int64_t left = end - testsupport::nowMs();
        // The time left is handed down, so a steady stream of packets cannot stretch the wait
        // beyond timeoutMs.
        if (left <= 0 || !next(m, int(left))) return false;
        if (m->opcode == 2 && !m->payload.empty() && m->payload[0] == '$') {
            packets_++;
            continue;
        }
        return true;
    }
}

std::string WsClient::request(const std::string& method, const std::string& url, const std::string& extra) {
    std::string headers = extra;
    if (!session_.empty()) headers += "Session: " + session_ + "\r\n";
    if (!sendMessage(rtspRequest(method, url, ++cseq_, headers))) return "";
    WsMessage m;
    // The first frame that is no packet is taken as the answer without comparing CSeq, so requests
    // go one at a time.
    if (!nextNonPacket(&m)) return "";
    if (session_.empty()) {
        std::string s = headerValue(m.payload, "Session");
        // Parameters after the id are cut off: "abc;timeout=60" becomes "abc". Without a semicolon
        // find gives npos and the whole value stays.
        session_ = s.substr(0, s.find(';'));
    }
    return m.payload;
}

std::string base64(const std::string& raw) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= raw.size(); i += 3) {
        // Three bytes make 24 bits, read off as four 6-bit indexes from the top: "Man" is
        // 0x4d616e, indexes 19, 22, 5, 46, so "TWFu". The uint8_t casts keep bytes from 0x80 up
        // from being sign-extended over their neighbours.
        uint32_t v = uint32_t(uint8_t(raw[i])) << 16 | uint32_t(uint8_t(raw[i + 1])) << 8 | uint8_t(raw[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += a[(v >> k) & 63];
    }
    // One byte left fills two characters, the missing bits being zero: "M" gives "TQ==". Two bytes
    // left fill three: "Ma" gives "TWE=".
    if (raw.size() - i == 1) {
        uint32_t v = uint32_t(uint8_t(raw[i])) << 16;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += "==";
    } else if (raw.size() - i == 2) {
        uint32_t v = uint32_t(uint8_t(raw[i])) << 16 | uint32_t(uint8_t(raw[i + 1])) << 8;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

bool TunnelClient::open(uint16_t port, const std::string& cookie) {
    port_ = port;
    cookie_ = cookie;
    if (!get_.connectTo(port)) return false;
    // A failed send needs no check of its own, as it shows up below as a missing head. This
    // connection stays open to carry the responses.
    get_.sendAll("GET /ch0.h264 HTTP/1.0\r\nUser-Agent: tunnel-test\r\nx-sessioncookie: " + cookie +
                 "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n");
    std::string head = get_.readHead();
    return head.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 &&
           head.find("Content-Type: application/x-rtsp-tunnelled\r\n") != std::string::npos;
}

bool TunnelClient::openPost() {
    if (!post_.connectTo(port_)) return false;
    // Sends the head alone; the base64 body follows piece by piece through post. The
    // Content-Length is a fixed figure, not computed from what will be sent.
    return post_.sendAll("POST /ch0.h264 HTTP/1.0\r\nUser-Agent: tunnel-test\r\nx-sessioncookie: " + cookie_ +
                         "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n"
                         "Cache-Control: no-cache\r\nContent-Length: 32767\r\n"
                         "Expires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n");
}

// Each call is padded on its own, so with several posts on one connection '=' can stand in the
// middle of the body. postBase64 lets a test cut the text where it likes.
bool TunnelClient::post(const std::string& raw) { return postBase64(base64(raw)); }
bool TunnelClient::postBase64(const std::string& text) { return post_.sendAll(text); }

std::string TunnelClient::request(const std::string& method, const std::string& url, const std::string& extra) {
    std::string headers = extra;
    if (!session.empty()) headers += "Session: " + session + "\r\n";
    // A negative fd means no POST is open yet or closePost was called, so a kept connection is
    // opened on first use.
    if (closePostEach || post_.fd() < 0) {
        if (!openPost()) return "";
    }
    if (!post(rtspRequest(method, url, ++cseq_, headers))) return "";
    // Closing before the answer is read is fine for this client, because the answer comes on the
    // GET connection.
    if (closePostEach) post_.close();
    std::string r = readResponse();
    if (session.empty()) {
        std::string s = headerValue(r, "Session");
        session = s.substr(0, s.find(';'));
    }
    return r;
}

std::string TunnelClient::readResponse(int timeoutMs) {
    const int64_t end = testsupport::nowMs() + timeoutMs;
    std::string& b = get_.buffer();
    for (;;) {
        while (!b.empty() && b[0] == '$') {
            if (b.size() < 4) break;
            // An interleaved packet is '$', a channel byte and a 2-byte length, high byte first,
            // then the data: length bytes 0x05 0x14 mean 1300, so 1304 bytes are removed. An
            // incomplete packet stays at the front and the loop reads more.
            size_t len = 4 + (size_t(uint8_t(b[2])) << 8 | uint8_t(b[3]));
            if (b.size() < len) break;
            b.erase(0, len);
            packets_++;
        }
        if (!b.empty() && b[0] != '$') {
            size_t e = b.find("\r\n\r\n");
            if (e != std::string::npos) {
                size_t total = e + 4;
                std::string cl = headerValue(b.substr(0, total), "Content-Length");
                // The body counts as part of the response, and nothing is removed until all of it
                // is here. Without Content-Length the response ends at the empty line.
                if (!cl.empty()) total += size_t(std::stoul(cl));
                if (b.size() >= total) {
                    std::string r = b.substr(0, total);
                    b.erase(0, total);
                    return r;
                }
            }
        }
        int64_t left = end - testsupport::nowMs();
        if (left <= 0 || !get_.fill(int(left))) return "";
    }
}

void TunnelClient::pump(int ms) {
    const int64_t end = testsupport::nowMs() + ms;
    std::string& b = get_.buffer();
    for (;;) {
        // Stops at anything that is no packet: a response stays at the front for readResponse, and
        // packets behind it are not counted until it has been taken.
        while (b.size() >= 4 && b[0] == '$') {
            size_t len = 4 + (size_t(uint8_t(b[2])) << 8 | uint8_t(b[3]));
            if (b.size() < len) break;
            b.erase(0, len);
            packets_++;
        }
        int64_t left = end - testsupport::nowMs();
        if (left <= 0) return;
        get_.fill(int(left));
    }
}

}  // namespace httptest
