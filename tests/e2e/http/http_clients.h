// Raw clients of RTSP over WebSocket and over an HTTP tunnel, for the
// end-to-end tests: every byte they send is the test's choice.
#pragma once

#include <cstdint>
#include <string>

namespace httptest {

// A TCP connection to 127.0.0.1 with a read buffer.
class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // rcvBuf > 0 sets the receive buffer (bytes) before connecting.
    bool connectTo(uint16_t port, int rcvBuf = 0);
    bool sendAll(const std::string& bytes);
    // Reads what arrives into the buffer; false when the connection closed
    // or nothing came within the time.
    bool fill(int timeoutMs);
    // The HTTP answer head (through the empty line), "" on timeout/close.
    std::string readHead(int timeoutMs = 5000);
    // True when the server closed the connection within the time (what
    // arrives meanwhile is kept in the buffer).
    bool waitClosed(int timeoutMs);
    void close();
    std::string& buffer() { return buf_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string buf_;
};

// A client frame (FIN set unless `fin` is false), masked with a fixed key
// unless `masked` is false.
std::string wsFrame(uint8_t opcode, const std::string& payload, bool fin = true, bool masked = true);

struct WsMessage {
    uint8_t opcode = 0;
    std::string payload;
};

// "GET / HTTP/1.1" with the upgrade headers, the RFC's sample key and
// `extraHeaders` (lines ending in CRLF).
std::string upgradeRequest(const std::string& extraHeaders);
constexpr const char* kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

class WsClient {
public:
    // Connects and upgrades with `extraHeaders`; the 101 (or other) head is
    // in head(). True when the answer was a 101.
    bool open(uint16_t port, const std::string& extraHeaders = "Sec-WebSocket-Protocol: rtsp.onvif.org\r\n",
              int rcvBuf = 0);
    const std::string& head() const { return head_; }
    bool send(const std::string& bytes) { return conn_.sendAll(bytes); }
    bool sendMessage(const std::string& payload, uint8_t opcode = 2) { return send(wsFrame(opcode, payload)); }
    // The next server frame; false on timeout/close or a malformed frame.
    bool next(WsMessage* m, int timeoutMs = 5000);
    // The next frame that is no interleaved packet ('$'): a response or a
    // control frame. Packets before it are counted in packets().
    bool nextNonPacket(WsMessage* m, int timeoutMs = 5000);
    // Sends a request in one binary frame and returns its response ("" when
    // none came); the Session header of the first answer that has one goes
    // with every later request.
    std::string request(const std::string& method, const std::string& url, const std::string& extra = "");
    long packets() const { return packets_; }
    const std::string& session() const { return session_; }
    Connection& connection() { return conn_; }

private:
    Connection conn_;
    std::string head_;
    std::string session_;
    int cseq_ = 0;
    long packets_ = 0;
};

// Base64 of raw bytes, padded.
std::string base64(const std::string& raw);

// An RTSP-over-HTTP client: a GET that receives, POSTs that send.
class TunnelClient {
public:
    // Opens the GET half with `cookie`; true when answered 200 with the
    // tunnelled content type.
    bool open(uint16_t port, const std::string& cookie);
    // Opens a POST connection with the cookie (closing the previous one).
    bool openPost();
    // Sends bytes as base64 on the current POST connection.
    bool post(const std::string& raw);
    bool postBase64(const std::string& text);
    void closePost() { post_.close(); }
    // A request sent on a fresh POST connection that is closed right after
    // (closePostEach) or on the current one; its response read from the GET.
    std::string request(const std::string& method, const std::string& url, const std::string& extra = "");
    // The next response on the GET half; interleaved packets before it are
    // counted in packets().
    std::string readResponse(int timeoutMs = 5000);
    // Reads the GET half for `ms` and counts the packets.
    void pump(int ms);
    long packets() const { return packets_; }
    Connection& get() { return get_; }
    Connection& postConnection() { return post_; }
    bool closePostEach = true;
    std::string session;

private:
    uint16_t port_ = 0;
    std::string cookie_;
    Connection get_;
    Connection post_;
    int cseq_ = 0;
    long packets_ = 0;
};

}  // namespace httptest
