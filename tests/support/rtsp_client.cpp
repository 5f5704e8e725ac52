/*
 * Loopback RTSP and RTP plumbing for tests, at three levels. RtspConnection moves raw bytes and
 * keeps what was read past one response in pending_ for the next read; RtspSession adds CSeq
 * counting and the session id. RtpTestClient has its own socket: request() sends, then loops on
 * readFromConnection(), which sorts incoming bytes into responses, RTP packets and sender reports,
 * so media arriving while an answer is awaited is recorded too. start() has to succeed before
 * pump(), pause() and teardown() have a session to work on. The free functions at the end turn
 * recorded packets into frame counts or H.264 and AAC streams.
 */
#include "rtsp_client.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "harness.h"

namespace testsupport {

namespace {

int64_t monotonicUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Counts from 1970 like ReceivedReport::wallUs(), so the two can be subtracted; monotonicUs() has
// another origin and must not be mixed with either.
int64_t wallUsNow() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A UDP socket bound to 127.0.0.1:port with a large receive buffer, or -1.
int udpOn(uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A taken port is an expected outcome here: start() uses the -1 to try another port pair.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Network byte order, first byte highest: 00 00 01 02 gives 258. The casts come before the shifts
// because a byte promoted to int could overflow when shifted by 24.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

std::string rtspRequest(const std::string& method, const std::string& url, int cseq, const std::string& headers) {
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
}

std::string headerValue(const std::string& response, const std::string& name) {
    // The leading CRLF ties the match to the start of a line, so the name inside another header's
    // value is not taken. The comparison is case-sensitive.
    size_t at = response.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    // The 3 covers the CRLF and the colon around the name.
    at += name.size() + 3;
    while (at < response.size() && response[at] == ' ') at++;
    // Without a closing CRLF, end is npos and substr() clamps the huge count, giving the rest of
    // the string.
    size_t end = response.find("\r\n", at);
    return response.substr(at, end - at);
}

RtspConnection::~RtspConnection() { close(); }

RtspConnection::RtspConnection(RtspConnection&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) {
    // Ownership of the descriptor moves; without this the other object's destructor would close it
    // under the new owner.
    other.fd_ = -1;
}

void RtspConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Leftover bytes belong to the old connection and must not be read as an answer on the next
    // one.
    pending_.clear();
}

bool RtspConnection::connectTo(uint16_t port, int timeoutMs, int rcvBuf, const char* from) {
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        // A fresh socket for each attempt, since a socket whose connect failed cannot portably be
        // used again.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // Has to precede connect(): TCP settles its window scaling in the handshake.
        if (rcvBuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
        if (from != nullptr) {
            struct sockaddr_in local;
            memset(&local, 0, sizeof local);
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = inet_addr(from);
            // The zeroed sin_port lets the kernel choose the source port. A failure here ends the
            // call at once, as waiting would not make the address usable.
            if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(fd_);
                fd_ = -1;
                return false;
            }
        }
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
        ::close(fd_);
        fd_ = -1;
        // Checked after the attempt, so even a timeout of 0 tries once.
        if (nowMs() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool RtspConnection::sendAll(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process. A short write is normal, hence the loop.
        ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

bool RtspConnection::sendSome(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        struct pollfd p = {fd_, POLLOUT, 0};
        // No room within 200 ms counts as success: the unsent rest is dropped and the caller is
        // not told how much went out. The wait starts anew after each partial write.
        if (poll(&p, 1, 200) <= 0) return true;
        ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

std::string RtspConnection::readSome(int timeoutMs) {
    std::string got;
    // Bytes that readResponse() read beyond its response come first; the swap also empties
    // pending_ so they are not delivered twice.
    if (!pending_.empty()) got.swap(pending_);
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        int64_t left = deadline - nowMs();
        if (left <= 0) break;
        struct pollfd p = {fd_, POLLIN, 0};
        // Data does not end the wait: the loop gathers until the time is up or the connection
        // ends, so a call normally lasts the full timeoutMs.
        if (poll(&p, 1, int(left)) <= 0) break;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    return got;
}

std::string RtspConnection::readResponse(int timeoutMs) {
    int64_t deadline = nowMs() + timeoutMs;
    // Working directly on pending_ keeps a half-received response across a timeout, and keeps the
    // start of the next one when two arrive together.
    std::string& buf = pending_;
    for (;;) {
        size_t end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t bodyLen = 0;
            size_t cl = buf.find("Content-Length:");
            // The test against end ignores a Content-Length found in the body or in a following
            // response. The 15 is the length of the header name with its colon; atol() skips the
            // blanks.
            if (cl != std::string::npos && cl < end) bodyLen = size_t(atol(buf.c_str() + cl + 15));
            // With the blank line found at 100 and a body of 20 bytes, the response is 100 + 4 +
            // 20 = 124 bytes long.
            size_t total = end + 4 + bodyLen;
            if (buf.size() >= total) {
                std::string response = buf.substr(0, total);
                buf.erase(0, total);
                return response;
            }
        }
        int64_t left = deadline - nowMs();
        if (left <= 0) return "";
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) return "";
        char tmp[65536];
        ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return "";
        buf.append(tmp, size_t(n));
    }
}

bool RtspConnection::waitClosed(int timeoutMs) {
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        int64_t left = deadline - nowMs();
        if (left <= 0) return false;
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) return false;
        char tmp[4096];
        ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
        // Data still arriving is thrown away while waiting for the end. A reset connection,
        // reported as an error, counts as closed just like an orderly end.
        if (n <= 0) return true;
    }
}

std::string RtspSession::request(const std::string& method, const std::string& url, const std::string& extra) {
    // Incremented before use, so the first request carries CSeq 1.
    std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" + extra;
    if (!session.empty()) req += "Session: " + session + "\r\n";
    if (!conn.sendAll(req + "\r\n")) return "";
    std::string r = conn.readResponse(5000);
    size_t at = r.find("Session: ");
    // Cuts the id at the first semicolon or line end: "Session: ABC;timeout=60" stores "ABC". Once
    // set, the id is kept even if a later answer carries another.
    if (at != std::string::npos && session.empty()) session = r.substr(at + 9, r.find_first_of(";\r", at + 9) - at - 9);
    return r;
}

bool parseRtp(const uint8_t* p, size_t len, ReceivedPacket* out) {
    if (len < 12) return false;
    ReceivedPacket& r = *out;
    // The marker shares its byte with the payload type: 0xE0 means marker set and type 96.
    r.payloadType = p[1] & 0x7F;
    r.marker = (p[1] & 0x80) != 0;
    r.seq = uint16_t(p[2] << 8 | p[3]);
    r.timestamp = be32(p + 4);
    r.ssrc = be32(p + 8);
    // A zero here can also mean that the payload has no such byte; size tells the cases apart.
    r.nal = len > 12 ? p[12] : 0;
    r.fuHeader = len > 13 ? p[13] : 0;
    r.size = uint32_t(len - 12);
    r.arrivalUs = 0;
    r.payload.assign(p + 12, p + len);
    return true;
}

int64_t ReceivedReport::wallUs() const {
    // NTP counts seconds from 1900, and 2208988800 seconds lie between that and 1970. The fraction
    // is in units of 1/2^32 s: 0x80000000 * 1000000 >> 32 is 500000 us. The product needs 64 bits.
    return (int64_t(ntpSeconds) - 2208988800LL) * 1000000 + int64_t((uint64_t(ntpFraction) * 1000000) >> 32);
}

RtpTestClient::~RtpTestClient() {
    if (fd_ >= 0) close(fd_);
    for (int s : udp_) {
        if (s >= 0) close(s);
    }
    for (int s : rtcp_) {
        if (s >= 0) close(s);
    }
}

void RtpTestClient::takeReport(int track, const uint8_t* p, size_t len) {
    // 28 bytes are the 8-byte header and the 20 bytes of sender information. The other two tests
    // want RTP version 2 and packet type 200, a sender report; anything else is ignored.
    if (len < 28 || (p[0] & 0xC0) != 0x80 || p[1] != 200) return;
    ReceivedReport r;
    r.ssrc = be32(p + 4);
    r.ntpSeconds = be32(p + 8);
    r.ntpFraction = be32(p + 12);
    r.rtpTimestamp = be32(p + 16);
    r.packetCount = be32(p + 20);
    r.octetCount = be32(p + 24);
    // The RTCP length field counts 32-bit words less one: a report without reception blocks has 6,
    // so (6 * 4) + 4 = 28 bytes.
    const size_t srLen = (size_t(p[2]) << 8 | p[3]) * 4 + 4;
    // The CNAME is taken when an SDES packet (202) follows directly and its first item is of type
    // 1. The item starts after 4 header bytes and 4 SSRC bytes, hence offsets 8 and 9. The length
    // tests stand first and last so that neither these reads nor the text run past len; otherwise
    // cname stays empty.
    if (len >= srLen + 10 && p[srLen + 1] == 202 && p[srLen + 8] == 1 && srLen + 10 + p[srLen + 9] <= len) {
        r.cname.assign(reinterpret_cast<const char*>(p + srLen + 10), p[srLen + 9]);
    }
    r.arrivalUs = monotonicUs();
    // An index into the track's record as it stands now; clearPackets() restarts that count but
    // leaves the reports.
    r.packetsBefore = track_[track].size();
    reports_[track].push_back(r);
}

// Expects a fresh object, since the session id, sockets and channels of an earlier start are not
// reset. There is a single connection attempt, so the server must already be listening.
bool RtpTestClient::start(uint16_t port, const std::string& stream, bool tcp, bool withAudio, int rcvBuf) {
    tcp_ = tcp;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvBuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        error_ = "connect failed";
        return false;
    }
    base_ = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + stream;
    std::string r;
    if (!request("DESCRIBE", base_, "Accept: application/sdp\r\n", &r)) return false;
    const bool audioOnly = stream.find(".aud") != std::string::npos;
    int tracks = audioOnly ? 1 : (withAudio ? 2 : 1);
    for (int t = 0; t < tracks; t++) {
        // slot picks the entry in the per-track arrays, t numbers the trackID and the proposed
        // channels. An audio-only stream uses slot 1 with trackID=1 and channels 0-1.
        int slot = audioOnly ? 1 : t;
        std::string transport;
        if (tcp) {
            transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * t) + "-" + std::to_string(2 * t + 1);
        } else {
            // An RTP port with a free RTCP port after it.
            uint16_t p = 0;
            // Each round takes a new RTP port and tries to bind the one after it. The RTP socket
            // of a failed round is closed first, or it would leak.
            for (int attempt = 0; attempt < 50 && rtcp_[slot] < 0; attempt++) {
                if (udp_[slot] >= 0) close(udp_[slot]);
                udp_[slot] = udpReceiver(&p);
                rtcp_[slot] = udpOn(uint16_t(p + 1));
            }
            transport = "RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" + std::to_string(p + 1);
        }
        std::string extra = "Transport: " + transport + "\r\n";
        if (!session_.empty()) extra += "Session: " + session_ + "\r\n";
        if (!request("SETUP", base_ + "/trackID=" + std::to_string(t + 1), extra, &r)) return false;
        // The id from the first SETUP goes into the next one, which puts both tracks into one
        // session that a single PLAY starts.
        if (session_.empty()) {
            session_ = headerValue(r, "Session");
            session_ = session_.substr(0, session_.find(';'));
        }
        std::string tr = headerValue(r, "Transport");
        size_t il = tr.find("interleaved=");
        // The server's choice of channel replaces the proposed one, as it may assign others.
        if (il != std::string::npos) channelOf_[slot] = atoi(tr.c_str() + il + 12);
        size_t sp = tr.find("server_port=");
        if (sp != std::string::npos) {
            // The RTCP port is the second of the pair: "server_port=5000-5001" gives 5001.
            // Searching from sp skips the dash of an earlier client_port.
            size_t dash = tr.find('-', sp);
            if (dash != std::string::npos) serverRtcpPort_[slot] = uint16_t(atoi(tr.c_str() + dash + 1));
        }
    }
    return play();
}

bool RtpTestClient::play() {
    std::string r;
    // Both clocks are read before sending, because the first packets may arrive ahead of the
    // answer and must not appear older than the request.
    playSentWallUs_ = wallUsNow();
    playSentUs_ = monotonicUs();
    const bool ok = request("PLAY", base_, "Session: " + session_ + "\r\nRange: npt=0.000-\r\n", &r);
    // Stored on failure as well, so a test can look at a refusal; empty when no answer came.
    playResponse_ = r;
    return ok;
}

bool RtpTestClient::sendRtcp(int track, const std::vector<uint8_t>& packet) {
    // 65535 is the most that the 16-bit length of an interleaved frame can express.
    if (track < 0 || track > 1 || packet.empty() || packet.size() > 65535) return false;
    if (tcp_) {
        // Interleaved framing: a dollar sign, the channel, then the length with its high byte
        // first. A 300-byte packet has length bytes 1 and 44.
        std::string frame = {'$', char(channelOf_[track] + 1), char(packet.size() >> 8), char(packet.size() & 0xFF)};
        frame.append(packet.begin(), packet.end());
        return send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
    }
    if (rtcp_[track] < 0 || serverRtcpPort_[track] == 0) return false;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(serverRtcpPort_[track]);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Sent from the socket bound to the announced RTCP client port, so the server sees the source
    // port it was told in SETUP.
    return sendto(rtcp_[track], packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           ssize_t(packet.size());
}

bool RtpTestClient::pause() {
    std::string r;
    return request("PAUSE", base_, "Session: " + session_ + "\r\n", &r);
}

void RtpTestClient::teardown() {
    std::string r;
    request("TEARDOWN", base_, "Session: " + session_ + "\r\n", &r);
}

// Sends one request and waits up to 5 s for an answer, recording media meanwhile. Anything but 200
// OK fails and leaves the reason in error_. While setReading(false) holds, no new answer can be
// read, so the call fails after the full wait.
bool RtpTestClient::request(const std::string& method, const std::string& url, const std::string& extra,
                            std::string* response) {
    std::string req = rtspRequest(method, url, cseq_++, "User-Agent: rtp-test-client\r\n" + extra);
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
        error_ = method + ": send failed";
        return false;
    }
    response->clear();
    int64_t deadline = monotonicUs() + 5000000;
    while (response->empty() && monotonicUs() < deadline) {
        if (!readFromConnection(50, response)) break;
    }
    if (response->compare(0, 15, "RTSP/1.0 200 OK") != 0) {
        error_ = method + ": " + (response->empty() ? std::string("no answer") : response->substr(0, 40));
        return false;
    }
    return true;
}

void RtpTestClient::takePacket(int track, const uint8_t* p, size_t len) {
    ReceivedPacket r;
    if (!parseRtp(p, len, &r)) return;
    // The time of reading, not of reception by the kernel: packets that queued up between two
    // pumps get nearly equal stamps.
    r.arrivalUs = monotonicUs();
    track_[track].push_back(std::move(r));
}

// Reads from the connection and the UDP sockets for up to timeoutMs; frames
// and a response (when `response` is given and one is complete) are taken
// from the connection bytes. False when the connection closed.
bool RtpTestClient::readFromConnection(int timeoutMs, std::string* response) {
    // Room for the connection, two RTP and two RTCP sockets.
    struct pollfd p[5];
    int n = 0;
    // The connection keeps index 0 even when reading is off, so the loop over the UDP sockets can
    // start at 1.
    p[n++] = {fd_, short(reading_ ? POLLIN : 0), 0};
    for (int s : udp_) {
        if (s >= 0) p[n++] = {s, POLLIN, 0};
    }
    for (int s : rtcp_) {
        if (s >= 0) p[n++] = {s, POLLIN, 0};
    }
    if (poll(p, nfds_t(n), timeoutMs) < 0) return false;
    uint8_t buf[65536];
    // RTP sockets were added before RTCP ones and are drained first, so packets already waiting
    // are counted in a report's packetsBefore.
    for (int k = 1; k < n; k++) {
        if (!(p[k].revents & POLLIN)) continue;
        // Empties the socket until recv() would block; one datagram per poll could fall behind a
        // burst.
        for (;;) {
            ssize_t got = recv(p[k].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got <= 0) break;
            if (p[k].fd == rtcp_[0] || p[k].fd == rtcp_[1]) {
                takeReport(p[k].fd == rtcp_[0] ? 0 : 1, buf, size_t(got));
            } else {
                takePacket(p[k].fd == udp_[0] ? 0 : 1, buf, size_t(got));
            }
        }
    }
    if (reading_ && (p[0].revents & (POLLIN | POLLHUP))) {
        ssize_t got = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        // Zero bytes mean the server closed. A negative result is not treated as the end, and
        // whatever is in the inbox is still parsed.
        if (got == 0) return false;
        if (got > 0) inbox_.append(reinterpret_cast<char*>(buf), size_t(got));
    }
    // Takes complete items off the front of inbox_, frames and responses in whatever order they
    // come. An incomplete item ends the loop and stays for the next call, as TCP may split it
    // anywhere.
    for (;;) {
        if (inbox_.size() >= 4 && inbox_[0] == '$') {
            // The uint8_t casts prevent sign extension of char: bytes 0x05 0x78 give 1400.
            size_t len = size_t(uint8_t(inbox_[2])) << 8 | uint8_t(inbox_[3]);
            if (inbox_.size() < 4 + len) break;
            int ch = uint8_t(inbox_[1]);
            int track = ch == channelOf_[1] && ch != channelOf_[0] ? 1 : (ch == channelOf_[0] ? 0 : -1);
            // Points into inbox_, so it is valid just until the erase below; takePacket() and
            // takeReport() copy what they keep.
            const uint8_t* body = reinterpret_cast<const uint8_t*>(inbox_.data()) + 4;
            if (track >= 0) takePacket(track, body, len);
            if (ch == channelOf_[0] + 1) takeReport(0, body, len);
            if (ch == channelOf_[1] + 1 && channelOf_[1] != channelOf_[0]) takeReport(1, body, len);
            inbox_.erase(0, 4 + len);
            continue;
        }
        size_t end = inbox_.find("\r\n\r\n");
        if (inbox_.compare(0, 4, "RTSP") == 0 && end != std::string::npos) {
            size_t body = 0;
            // Limiting the search to the header part keeps a Content-Length in the body from being
            // used.
            std::string head = inbox_.substr(0, end);
            std::string cl = headerValue(head + "\r\n", "Content-Length");
            if (!cl.empty()) body = size_t(atol(cl.c_str()));
            if (inbox_.size() < end + 4 + body) break;
            // With no response wanted, as from pump(), the answer is consumed and dropped so that
            // the frames behind it can be reached.
            if (response != nullptr) *response = inbox_.substr(0, end + 4 + body);
            inbox_.erase(0, end + 4 + body);
            continue;
        }
        break;
    }
    return true;
}

void RtpTestClient::pump(int ms) {
    int64_t deadline = monotonicUs() + int64_t(ms) * 1000;
    while (monotonicUs() < deadline) {
        int left = int((deadline - monotonicUs()) / 1000);
        // Waits at most 20 ms at a time and at least 1: less than a millisecond left rounds to 0,
        // which would make poll() spin. A closed connection ends the pump early.
        if (!readFromConnection(left < 20 ? (left > 0 ? left : 1) : 20, nullptr)) break;
    }
}

void pumpAll(const std::vector<RtpTestClient*>& clients, int ms, int stepMs) {
    const int64_t end = nowMs() + ms;
    while (nowMs() < end) {
        // The clients take turns for a full step each: three clients at 5 ms make a 15 ms round,
        // so a packet's arrival stamp can lag by the other clients' turns. A round once begun is
        // finished, even past the end.
        for (RtpTestClient* c : clients) c->pump(stepMs);
    }
}

std::vector<ReceivedPacket> withoutPictureInFlight(std::vector<ReceivedPacket> packets) {
    // For timestamps 100, 100 (marker), 200, 200 without a marker, both packets of 200 go. A
    // capture ending on a marker is returned unchanged.
    if (!packets.empty() && !packets.back().marker) {
        const uint32_t inFlight = packets.back().timestamp;
        while (!packets.empty() && packets.back().timestamp == inFlight) packets.pop_back();
    }
    return packets;
}

FrameSummary summarizeVideo(const std::vector<ReceivedPacket>& captured) {
    const std::vector<ReceivedPacket> packets = withoutPictureInFlight(captured);
    FrameSummary s;
    s.inFlight = packets.size() != captured.size();
    size_t i = 0;
    while (i < packets.size()) {
        size_t j = i;
        while (j < packets.size() && packets[j].timestamp == packets[i].timestamp) j++;
        bool whole = packets[j - 1].marker;
        bool inFu = false;
        for (size_t k = i; k < j; k++) {
            const ReceivedPacket& p = packets[k];
            // The 16-bit difference survives the wrap: 0 after 65535 still gives 1. Gaps are
            // checked inside a frame only, so a frame lost entirely is not counted as broken.
            if (k > i && uint16_t(p.seq - packets[k - 1].seq) != 1) whole = false;
            // Type 28 is an FU-A fragment; in its second byte 0x80 marks the first fragment and
            // 0x40 the last. A start inside an open unit, a continuation without a start, or
            // another NAL type in between breaks the frame.
            if ((p.nal & 0x1F) == 28) {
                if (p.fuHeader & 0x80) {
                    if (inFu) whole = false;
                    inFu = true;
                } else if (!inFu) {
                    whole = false;
                }
                if (p.fuHeader & 0x40) inFu = false;
            } else if (inFu) {
                whole = false;
            }
        }
        // The picture ended before the last fragment of its unit came.
        if (inFu) whole = false;
        s.frames++;
        if (!whole) s.broken++;
        if ((packets[i].nal & 0x1F) == 7) s.keyGroups++;
        i = j;
    }
    return s;
}

std::string annexB(const std::vector<ReceivedPacket>& captured) {
    const std::vector<ReceivedPacket> packets = withoutPictureInFlight(captured);
    static const char kStart[4] = {0, 0, 0, 1};
    std::string out;
    std::string unit;
    bool inFu = false;
    uint16_t lastSeq = 0;
    for (const ReceivedPacket& p : packets) {
        if (p.payload.empty()) continue;
        // The initial lastSeq of 0 does no harm: continuity matters just for continuing a
        // fragmented unit, and none is open at the first packet.
        bool continuous = uint16_t(p.seq - lastSeq) == 1;
        lastSeq = p.seq;
        const uint8_t type = p.payload[0] & 0x1F;
        if (type != 28) {
            inFu = false;
            out.append(kStart, 4);
            out.append(reinterpret_cast<const char*>(p.payload.data()), p.payload.size());
            continue;
        }
        if (p.payload.size() < 2) continue;
        const uint8_t h = p.payload[1];
        if (h & 0x80) {
            // Rebuilds the NAL header that fragmentation split up: the top three bits come from
            // the indicator, the type from the FU header. 0x7C and 0x85 give 0x65, an IDR slice.
            unit.assign(1, char((p.payload[0] & 0xE0) | (h & 0x1F)));
            inFu = true;
        } else if (!inFu || !continuous) {
            inFu = false;
            continue;
        }
        unit.append(reinterpret_cast<const char*>(p.payload.data()) + 2, p.payload.size() - 2);
        if (h & 0x40) {
            out.append(kStart, 4);
            out += unit;
            inFu = false;
        }
    }
    return out;
}

std::string adtsFromAac(const std::vector<ReceivedPacket>& packets) {
    std::string out;
    for (const ReceivedPacket& p : packets) {
        // The first 4 bytes are the AU header section: a 2-byte length and one 2-byte AU header.
        // They are not part of the AAC frame.
        if (p.payload.size() < 4) continue;
        size_t raw = p.payload.size() - 4;
        // The ADTS length includes its own 7 bytes and is spread over three header bytes as 2, 8
        // and 3 bits. For 200 raw bytes it is 207, giving 0x80, 0x19 and 0xFF in h[3] to h[5].
        size_t len = raw + 7;
        // AAC-LC (profile 1), 8000 Hz (index 11), two channels, no CRC.
        uint8_t h[7] = {0xFF, 0xF1, uint8_t((1 << 6) | (11 << 2) | 0), uint8_t((2 << 6) | ((len >> 11) & 0x03)),
                        uint8_t((len >> 3) & 0xFF), uint8_t(((len & 0x07) << 5) | 0x1F), 0xFC};
        out.append(reinterpret_cast<const char*>(h), 7);
        out.append(reinterpret_cast<const char*>(p.payload.data()) + 4, raw);
    }
    return out;
}

}  // namespace testsupport
