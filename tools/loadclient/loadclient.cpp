// loadclient: a light RTSP load client for benchmarks. It opens N sessions
// on one stream, plays them over UDP or interleaved TCP and counts packets,
// bytes and sequence gaps without decoding. With the simulated camera's
// synthetic mode, whose NAL units carry their publish time, it also measures
// publish-to-arrival latency of every frame (arrival of its last packet).
// Built with TLS, --tls plays them over interleaved TCP inside TLS
// (rtsps://, the server's TLS port; its certificate is not verified).
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#ifdef RTSPD_TLS_BUILT
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#endif

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 8554;
    std::string stream = "ch0.h264";
    int clients = 1;
    bool tcp = false;
    bool tls = false;  // interleaved inside TLS
    bool audio = false;
    double seconds = 10;
    double warmup = 0;  // s after PLAY whose frames are left out of the latency figures
};

// Counters of one track. lastSeq has a meaning only once haveSeq is set, so the first packet,
// whatever its number, does not count as a gap.
struct TrackStats {
    uint64_t packets = 0;
    uint64_t bytes = 0;      // RTP packet bytes
    uint64_t lost = 0;       // sequence numbers skipped
    bool haveSeq = false;
    uint16_t lastSeq = 0;
};

// One viewer: its RTSP connection and up to two tracks, of which index 0 is the one parsed for
// publish times. A descriptor of -1 is not open, and closeSession() relies on that to clean up a
// session that got only part of the way.
struct Session {
    int rtsp = -1;
    int rtp[2] = {-1, -1};  // UDP sockets of the tracks
    TrackStats track[2];
    std::string tcpBuf;      // interleaved bytes not yet framed
    // -1 while no time has been read for the current frame.
    int64_t framePublishUs = -1;  // publish time of the frame being received
    std::vector<double> latencyMs;
    int index = 0;
    int64_t playSentUs = 0;  // realtime us when PLAY went out
#ifdef RTSPD_TLS_BUILT
    mbedtls_ssl_context* ssl = nullptr;  // --tls: the session's TLS over rtsp
#endif
};

bool gVerbose = false;
// Stays 0 until main() has opened its sessions, then holds the end of the warm-up.
int64_t gLatencyFromUs = 0;  // frames arriving earlier do not count for latency

// Latency is the difference between this clock and the time inside the payload, so it has to be
// CLOCK_REALTIME, the clock the publisher stamps with.
int64_t nowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// send() may take part of the text, so the loop goes on from what was accepted. MSG_NOSIGNAL turns
// a connection closed by the server into an error return instead of a SIGPIPE that would end the
// process.
bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

#ifdef RTSPD_TLS_BUILT
// --tls: one client configuration for every session. The socket calls never
// wait: mbedTLS answers WANT_READ or WANT_WRITE and the caller polls.
mbedtls_entropy_context gEntropy;
mbedtls_ctr_drbg_context gDrbg;
mbedtls_ssl_config gTlsConf;

// ctx is the address of the session's rtsp descriptor, as given to mbedtls_ssl_set_bio() in
// tlsOpen().
int tlsSendCb(void* ctx, const unsigned char* buf, size_t len) {
    ssize_t n = send(*static_cast<int*>(ctx), buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return int(n);
    return errno == EAGAIN || errno == EINTR ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
}
int tlsRecvCb(void* ctx, unsigned char* buf, size_t len) {
    ssize_t n = recv(*static_cast<int*>(ctx), buf, len, MSG_DONTWAIT);
    if (n >= 0) return int(n);
    return errno == EAGAIN || errno == EINTR ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
}

bool tlsInit() {
    mbedtls_entropy_init(&gEntropy);
    mbedtls_ctr_drbg_init(&gDrbg);
    mbedtls_ssl_config_init(&gTlsConf);
    static const unsigned char kPersonal[] = "rtspd loadclient";
    if (mbedtls_ctr_drbg_seed(&gDrbg, mbedtls_entropy_func, &gEntropy, kPersonal, sizeof kPersonal - 1) != 0 ||
        mbedtls_ssl_config_defaults(&gTlsConf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        return false;
    }
    mbedtls_ssl_conf_authmode(&gTlsConf, MBEDTLS_SSL_VERIFY_NONE);
    // The configuration keeps a pointer to the generator, and the generator one to its entropy
    // source, so all three are globals that outlive every session.
    mbedtls_ssl_conf_rng(&gTlsConf, mbedtls_ctr_drbg_random, &gDrbg);
    return true;
}

// Waits for the socket the way mbedTLS asked (up to 5 s); false on anything else.
bool tlsWait(int fd, int r) {
    // Also turns a finished or failed call into false, so callers can pass their result straight
    // in without sorting the errors first.
    if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) return false;
    struct pollfd p = {fd, short(r == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT), 0};
    return poll(&p, 1, 5000) > 0;
}

// The context stays in s.ssl when a step fails; closeSession() frees it through tlsClose().
bool tlsOpen(Session& s) {
    s.ssl = new mbedtls_ssl_context;
    mbedtls_ssl_init(s.ssl);
    if (mbedtls_ssl_setup(s.ssl, &gTlsConf) != 0) return false;
    // mbedTLS keeps the address of s.rtsp, so the Session must not move in memory while its TLS is
    // open.
    mbedtls_ssl_set_bio(s.ssl, &s.rtsp, tlsSendCb, tlsRecvCb, nullptr);
    for (;;) {
        int r = mbedtls_ssl_handshake(s.ssl);
        if (r == 0) return true;
        // The handshake resumes where it stopped when called again. The 5 s limit is for each
        // wait, not for the whole handshake.
        if (!tlsWait(s.rtsp, r)) return false;
    }
}

void tlsClose(Session& s) {
    if (s.ssl == nullptr) return;
    mbedtls_ssl_close_notify(s.ssl);
    mbedtls_ssl_free(s.ssl);
    delete s.ssl;
    s.ssl = nullptr;
}
#endif

// The session's RTSP connection, plain or inside TLS: sends all of `text`.
bool sendText(Session& s, const std::string& text) {
#ifdef RTSPD_TLS_BUILT
    if (s.ssl != nullptr) {
        size_t off = 0;
        while (off < text.size()) {
            // After WANT_WRITE mbedTLS expects the same arguments again; off moves only on
            // success, so the repeated call passes the same data and length.
            int r = mbedtls_ssl_write(s.ssl, reinterpret_cast<const unsigned char*>(text.data()) + off,
                                      text.size() - off);
            if (r > 0) {
                off += size_t(r);
            } else if (!tlsWait(s.rtsp, r)) {
                return false;
            }
        }
        return true;
    }
#endif
    return sendAll(s.rtsp, text);
}

// Reads what the connection has now, without waiting: > 0 bytes, 0 the
// server closed, -1 nothing now (or a failure).
ssize_t recvSome(Session& s, char* buf, size_t len) {
#ifdef RTSPD_TLS_BUILT
    if (s.ssl != nullptr) {
        int r = mbedtls_ssl_read(s.ssl, reinterpret_cast<unsigned char*>(buf), len);
        if (r > 0) return r;
        // Unlike the plain branch, a hard TLS error is reported as 0 here, so readers treat it
        // like a closed connection instead of polling on.
        return r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE ? -1 : 0;
    }
#endif
    return recv(s.rtsp, buf, len, MSG_DONTWAIT);
}

// Reads one response (headers plus Content-Length body); "" on failure.
std::string readResponse(Session& s, std::string& buf) {
    // buf lives with the caller between calls: what follows the response stays in it, for the next
    // response or, after PLAY, for the interleaved stream.
    for (;;) {
        size_t end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t body = 0;
            size_t cl = buf.find("Content-Length:");
            // 15 is the length of "Content-Length:", and atol() skips the space after it. The test
            // against end keeps a match inside the body from being taken for the header.
            if (cl != std::string::npos && cl < end) body = size_t(atol(buf.c_str() + cl + 15));
            // With the blank line found at 100 and a body of 50 bytes, the response is complete at
            // 154 bytes; until then the loop reads on.
            if (buf.size() >= end + 4 + body) {
                std::string r = buf.substr(0, end + 4 + body);
                buf.erase(0, end + 4 + body);
                return r;
            }
        }
        char tmp[8192];
        // Reads before it polls, because TLS may already hold decrypted bytes that poll() on the
        // socket would not report.
        ssize_t n = recvSome(s, tmp, sizeof tmp);
        if (n == 0) return "";
        if (n < 0) {
            struct pollfd p = {s.rtsp, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return "";
            continue;
        }
        buf.append(tmp, size_t(n));
    }
}

// Binds the RTP port alone, on the loopback address; openSession() announces the port above it as
// the RTCP port. Random ports are tried until one is free, up to 200 times.
int udpSocketPair(int* rtp, uint16_t* port) {
    // An even RTP port with the odd RTCP port above it.
    for (int attempt = 0; attempt < 200; attempt++) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Twice a number from 0 to 19999 gives even ports from 20000 to 59998, so the port and the
        // one above it fit in 16 bits.
        uint16_t p = uint16_t(20000 + (rand() % 20000) * 2);
        a.sin_port = htons(p);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int size = 4 << 20;
            // Beyond rmem_max when allowed, so a burst is not lost in the client.
            if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
                setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            *rtp = s;
            *port = p;
            return 0;
        }
        close(s);
    }
    return -1;
}

// The session's RTSP connection to the server.
bool connectRtsp(const Options& o, Session& s) {
    s.rtsp = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(o.port));
    // Takes a dotted IPv4 address; host names are not looked up.
    inet_pton(AF_INET, o.host.c_str(), &a.sin_addr);
    if (connect(s.rtsp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    // As players do: a TLS client's handshake writes several small records
    // in a row, which Nagle's algorithm would hold behind the server's
    // delayed acknowledgement.
    int one = 1;
    setsockopt(s.rtsp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

// Takes a session from connect to a running PLAY. The requests go out one at a time, each waiting
// for its answer, and the first one without "200 OK" ends the attempt.
bool openSession(const Options& o, Session& s, int index) {
    if (!connectRtsp(o, s)) return false;
    int size = 4 << 20;
    setsockopt(s.rtsp, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
#ifdef RTSPD_TLS_BUILT
    if (o.tls && !tlsOpen(s)) {
        fprintf(stderr, "session %d: TLS handshake failed\n", index);
        return false;
    }
#endif
    std::string url = (o.tls ? "rtsps://" : "rtsp://") + o.host + ":" + std::to_string(o.port) + "/" + o.stream;
    std::string buf;
    int cseq = 1;
    // A failed send, a timeout and a closed connection all give an empty string. It holds no "200
    // OK", so the one test at each call covers these as well as a refusal.
    auto request = [&](const std::string& method, const std::string& target, const std::string& extra) {
        std::string r = method + " " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
                        "\r\nUser-Agent: loadclient\r\n" + extra + "\r\n";
        if (!sendText(s, r)) return std::string();
        return readResponse(s, buf);
    };
    if (request("OPTIONS", url, "").find("200 OK") == std::string::npos) return false;
    if (request("DESCRIBE", url, "Accept: application/sdp\r\n").find("200 OK") == std::string::npos) return false;
    int tracks = o.audio ? 2 : 1;
    for (int t = 0; t < tracks; t++) {
        std::string transport;
        if (o.tcp) {
            // Track 0 gets channels 0-1 and track 1 gets 2-3, the even one for RTP. onTcpBytes()
            // maps channels back to tracks by this numbering.
            transport = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * t) + "-" +
                        std::to_string(2 * t + 1) + "\r\n";
        } else {
            uint16_t port;
            if (udpSocketPair(&s.rtp[t], &port) != 0) return false;
            transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" +
                        std::to_string(port + 1) + "\r\n";
        }
        std::string r = request("SETUP", url + "/trackID=" + std::to_string(t + 1), transport);
        if (r.find("200 OK") == std::string::npos) {
            fprintf(stderr, "session %d: SETUP refused\n", index);
            return false;
        }
    }
    // Taken before the request is sent, so a join time includes the PLAY round trip.
    s.playSentUs = nowUs();
    if (request("PLAY", url + "/", "Range: npt=0.000-\r\n").find("200 OK") == std::string::npos) return false;
    // Media may arrive in the same read as the PLAY response. Dropping those bytes would make
    // onTcpBytes() start in the middle of a frame.
    s.tcpBuf = buf;
    return true;
}

// Counts one RTP packet and, on track 0, follows the frame it belongs to: the publish time is
// picked up from a packet that carries it and compared with the arrival of the packet whose marker
// bit ends the frame.
void onRtp(Session& s, int track, const uint8_t* p, size_t n, int64_t arrivalUs) {
    // 12 bytes is the fixed RTP header; anything shorter has no complete header to read.
    if (n < 12) return;
    TrackStats& t = s.track[track];
    uint16_t seq = uint16_t((p[2] << 8) | p[3]);
    if (t.haveSeq) {
        // 16-bit arithmetic carries the count over the wrap: after 65535, number 2 gives a gap of
        // 2, for the missing 0 and 1.
        uint16_t gap = uint16_t(seq - t.lastSeq - 1);
        // A repeated number gives 65535 and a slightly older one a value just below it; the upper
        // half of the range is therefore taken as a late or duplicate packet, not as a loss.
        if (gap < 0x8000) t.lost += gap;
    }
    t.haveSeq = true;
    t.lastSeq = seq;
    t.packets++;
    t.bytes += n;
    if (track != 0) return;
    // The payload is taken to start right behind the fixed header, so packets with CSRC entries or
    // a header extension would be misread here.
    const uint8_t* payload = p + 12;
    size_t len = n - 12;
    bool marker = (p[1] & 0x80) != 0;
    // The synthetic camera puts the publish time right behind the NAL header.
    if (len >= 9 && (payload[0] & 0x1f) != 28) {
        // A whole NAL unit: one header byte, then the time in bytes 1 to 8. The first time found
        // in a frame is kept.
        if (s.framePublishUs < 0) {
            int64_t t0 = 0;
            for (int i = 1; i <= 8; i++) t0 = (t0 << 8) | payload[i];
            s.framePublishUs = t0;
        }
    } else if (len >= 10 && (payload[0] & 0x1f) == 28 && (payload[1] & 0x80) != 0) {
        // The first fragment of an FU-A split NAL unit, marked by the top bit of its second byte.
        // Two header bytes precede the time, so it lies in bytes 2 to 9. It replaces a value
        // already held, since a parameter set earlier in the same picture has other bytes at that
        // place. Later fragments match neither branch.
        int64_t t0 = 0;
        for (int i = 2; i <= 9; i++) t0 = (t0 << 8) | payload[i];
        s.framePublishUs = t0;
    }
    if (marker) {
        // These bounds drop payloads that carry no plausible time: the result must not be negative
        // and must stay under 60 s. A frame published at 1000000 us and completed at 1012500 us
        // counts as 12.5 ms.
        if (s.framePublishUs > 0 && arrivalUs >= gLatencyFromUs && arrivalUs >= s.framePublishUs &&
            arrivalUs - s.framePublishUs < 60000000)
        {
            s.latencyMs.push_back(double(arrivalUs - s.framePublishUs) / 1000.0);
            if (gVerbose && s.latencyMs.back() > 50)
                fprintf(stderr, "session %d frame %zu (nal %d): %.1f ms\n", s.index, s.latencyMs.size(),
                        payload[0] & 0x1f, s.latencyMs.back());
        }
        // Cleared even when the frame was not counted, so the next frame cannot inherit this time.
        s.framePublishUs = -1;
    }
}

// Splits the buffered stream into interleaved frames and passes the RTP ones on. It handles as
// many complete frames as there are and leaves an incomplete tail in tcpBuf, to be joined by the
// next read.
void onTcpBytes(Session& s, int64_t arrivalUs) {
    std::string& b = s.tcpBuf;
    size_t off = 0;
    // A frame starts with four bytes: '$', the channel and a 16-bit length.
    while (b.size() - off >= 4) {
        if (b[off] != '$') {
            // An RTSP response between frames: skip to its end.
            size_t end = b.find("\r\n\r\n", off);
            if (end == std::string::npos) break;
            off = end + 4;
            continue;
        }
        uint8_t channel = uint8_t(b[off + 1]);
        // The length is big-endian: bytes 0x05 0x78 mean 1400, so 1404 bytes must be there before
        // the frame is handled.
        size_t len = (size_t(uint8_t(b[off + 2])) << 8) | uint8_t(b[off + 3]);
        if (b.size() - off < 4 + len) break;
        int track = channel >= 2 ? 1 : 0;
        // Odd channels carry RTCP, which is skipped without being counted.
        if ((channel & 1) == 0) onRtp(s, track, reinterpret_cast<const uint8_t*>(b.data() + off + 4), len, arrivalUs);
        off += 4 + len;
    }
    // One erase for the whole batch avoids shifting the buffer after each frame; what remains
    // starts at a frame or response boundary.
    b.erase(0, off);
}

// Nearest-rank value, 0 when there is none. It sorts the caller's vector in place. For 100 values
// and q = 0.99 the index is 99 * 0.99 + 0.5 = 98.51, cut to 98, the 99th smallest.
double percentile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = size_t(q * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void usage() {
    printf("usage: loadclient [--host H] [--port P] [--stream NAME] [--clients N] [--tcp] [--tls] [--audio] [--seconds S] [--warmup S] [--verbose]\n"
           "       loadclient [--port P] [--stream NAME] --joins N   (join-to-first-picture, see below)\n"
           "       loadclient --port P --tls --handshakes N\n"
           "Opens N sessions, plays them for S seconds and prints one summary line:\n"
           "sessions, packets, bytes, lost packets, frame latency p50/p99/max (ms) of the frames\n"
           "arriving after the warm-up (a viewer joining a running stream first gets the last\n"
           "key-frame group, sent faster than real time).\n"
           "--tls: interleaved inside TLS (P the server's TLS port; built with TLS only).\n"
           "--tls --handshakes N: N connections one after another; prints the time from connect()\n"
           "to the end of the TLS handshake and to an OPTIONS answered inside it, p50 and max.\n"
           "--joins N: while one viewer plays, N viewers join one after another over UDP and\n"
           "leave at their first whole picture; prints the PLAY-to-first-picture time, p50 and max.\n");
}

// Works on a session opened only in part and may be called twice, as each handle is reset once
// released. TLS goes first because its close-notify still needs the socket.
void closeSession(Session& s) {
#ifdef RTSPD_TLS_BUILT
    tlsClose(s);
#endif
    if (s.rtsp >= 0) close(s.rtsp);
    for (int& fd : s.rtp) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    s.rtsp = -1;
}

// --joins N: while one viewer plays the stream, N viewers join one after
// another over UDP, 300 ms apart (beyond the server's limit of one
// key-frame request per 250 ms), each leaving once its first picture is
// complete. Prints the time from PLAY to the last packet of that picture.
int runJoins(const Options& o, int joins) {
    Session watching;
    if (!openSession(o, watching, 0)) return 1;
    std::vector<double> ms;
    for (int k = 0; k < joins; k++) {
        Session s;
        s.index = k + 1;
        if (!openSession(o, s, k + 1)) {
            fprintf(stderr, "join %d could not start\n", k);
            return 1;
        }
        // The 5 s allowance begins after the PLAY answer, while the reported time counts from
        // playSentUs.
        const int64_t deadline = nowUs() + 5000000;
        bool got = false;
        while (!got && nowUs() < deadline) {
            struct pollfd p = {s.rtp[0], POLLIN, 0};
            // The short timeout brings the loop back to the deadline check when no packet comes.
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t buf[2048];
            ssize_t n;
            while ((n = recv(s.rtp[0], buf, sizeof buf, MSG_DONTWAIT)) >= 12) {
                // The marker bit ends a picture. Packets already queued while openSession() was
                // finishing are read here too, and the time is taken when the marked one is read.
                if (buf[1] & 0x80) {
                    ms.push_back(double(nowUs() - s.playSentUs) / 1000.0);
                    got = true;
                    break;
                }
            }
        }
        // A join without a picture is entered as 5000 ms, so it shows in the figures instead of
        // vanishing from them.
        if (!got) ms.push_back(5000);
        closeSession(s);
        // Keep the first viewer's socket drained.
        uint8_t drain[2048];
        // Nothing else reads this viewer's packets during the run. Tracks without a socket are
        // passed over by the fd >= 0 test.
        for (int fd : watching.rtp)
            while (fd >= 0 && recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
            }
        struct timespec pause = {0, 300 * 1000000};
        nanosleep(&pause, nullptr);
    }
    closeSession(watching);
    // The vector is not empty: main() calls this with joins above 0, and each round adds one
    // value.
    const double mx = *std::max_element(ms.begin(), ms.end());
    printf("joins=%zu join_ms_p50=%.1f join_ms_max=%.1f\n", ms.size(), percentile(ms, 0.5), mx);
    return 0;
}

#ifdef RTSPD_TLS_BUILT
// --tls --handshakes N: N connections one after another, each timed from
// connect() to the end of its TLS handshake and to the answer of an OPTIONS
// inside it; prints the p50 and max of both.
int runHandshakes(const Options& o, int count) {
    std::vector<double> handshake, answer;
    for (int k = 0; k < count; k++) {
        Session s;
        // Started before the TCP connect, so both figures include it; the answer time also
        // contains the handshake.
        const int64_t t0 = nowUs();
        if (!connectRtsp(o, s) || !tlsOpen(s)) {
            fprintf(stderr, "handshake %d failed\n", k);
            closeSession(s);
            return 1;
        }
        const int64_t t1 = nowUs();
        std::string buf;
        if (!sendText(s, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n") ||
            readResponse(s, buf).find("200 OK") == std::string::npos) {
            fprintf(stderr, "OPTIONS %d not answered\n", k);
            closeSession(s);
            return 1;
        }
        handshake.push_back(double(t1 - t0) / 1000.0);
        answer.push_back(double(nowUs() - t0) / 1000.0);
        closeSession(s);
    }
    // As count is above 0 when main() calls this, both vectors have an element to take the maximum
    // of.
    const double hsMax = *std::max_element(handshake.begin(), handshake.end());
    const double answerMax = *std::max_element(answer.begin(), answer.end());
    printf("handshakes=%d handshake_ms_p50=%.2f handshake_ms_max=%.2f answer_ms_p50=%.2f answer_ms_max=%.2f\n", count,
           percentile(handshake, 0.5), hsMax, percentile(answer, 0.5), answerMax);
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int joins = 0;
    int handshakes = 0;
    static const struct option longOptions[] = {
        {"host", required_argument, nullptr, 'h'}, {"port", required_argument, nullptr, 'p'},
        {"stream", required_argument, nullptr, 's'}, {"clients", required_argument, nullptr, 'n'},
        {"tcp", no_argument, nullptr, 't'},          {"audio", no_argument, nullptr, 'a'},
        {"tls", no_argument, nullptr, 'T'},          {"handshakes", required_argument, nullptr, 'H'},
        {"seconds", required_argument, nullptr, 'd'}, {"verbose", no_argument, nullptr, 'v'},
        {"warmup", required_argument, nullptr, 'w'}, {"joins", required_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, '?'},
        {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'h': o.host = optarg; break;
        case 'p': o.port = atoi(optarg); break;
        case 's': o.stream = optarg; break;
        case 'n': o.clients = atoi(optarg); break;
        case 't': o.tcp = true; break;
        // TLS runs over the RTSP connection, so it implies interleaved transport; the receive loop
        // and SETUP then need to look at tcp alone.
        case 'T': o.tls = o.tcp = true; break;
        case 'a': o.audio = true; break;
        case 'd': o.seconds = atof(optarg); break;
        case 'v': gVerbose = true; break;
        case 'w': o.warmup = atof(optarg); break;
        case 'j': joins = atoi(optarg); break;
        case 'H': handshakes = atoi(optarg); break;
        default: usage(); return c == '?' ? 0 : 2;
        }
    }
    // Mixing in the process id gives clients started in the same second different UDP port
    // sequences.
    srand(unsigned(getpid()) ^ unsigned(time(nullptr)));
    if (o.tls) {
#ifdef RTSPD_TLS_BUILT
        if (!tlsInit()) {
            fprintf(stderr, "loadclient: TLS set-up failed\n");
            return 1;
        }
#else
        fprintf(stderr, "loadclient: built without TLS\n");
        return 2;
#endif
    }
    if (joins > 0) return runJoins(o, joins);
    if (handshakes > 0) {
        if (!o.tls) {
            fprintf(stderr, "loadclient: --handshakes times TLS handshakes: add --tls\n");
            return 2;
        }
#ifdef RTSPD_TLS_BUILT
        return runHandshakes(o, handshakes);
#endif
    }
    // At least one session, even for zero or a negative count. The vector must not grow
    // afterwards: TLS contexts hold the addresses of descriptors inside its elements.
    std::vector<Session> sessions(size_t(std::max(o.clients, 1)));
    for (size_t i = 0; i < sessions.size(); i++) {
        sessions[i].index = int(i);
        // Sessions start one after another, so the earlier ones are already being sent media; it
        // waits in their socket buffers until the receive loop begins.
        if (!openSession(o, sessions[i], int(i))) {
            fprintf(stderr, "session %zu could not start\n", i);
            return 1;
        }
    }
    int ep = epoll_create1(0);
    for (size_t i = 0; i < sessions.size(); i++) {
        Session& s = sessions[i];
        std::vector<int> fds;
        if (o.tcp) {
            fds.push_back(s.rtsp);
        } else {
            for (int t = 0; t < 2; t++)
                if (s.rtp[t] >= 0) fds.push_back(s.rtp[t]);
        }
        for (int fd : fds) {
            struct epoll_event ev;
            ev.events = EPOLLIN;
            // The session index goes in the upper half and the descriptor in the lower: session 3
            // with descriptor 12 becomes 0x30000000C. The loop below takes them apart again
            // without a lookup.
            ev.data.u64 = (uint64_t(i) << 32) | uint32_t(fd);
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
    }
    const int kBatch = 64;
    std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(2048));
    struct mmsghdr msgs[kBatch];
    struct iovec iovs[kBatch];
    // The warm-up is part of the run and not added to it: 10 seconds with a warm-up of 3 leave 7
    // seconds of latency figures. Packet and loss counts cover the whole run.
    gLatencyFromUs = nowUs() + int64_t(o.warmup * 1e6);
    int64_t end = nowUs() + int64_t(o.seconds * 1e6);
    while (nowUs() < end) {
        struct epoll_event evs[64];
        // Waits at most 100 ms, so the run ends on time even when no packets arrive.
        int n = epoll_wait(ep, evs, 64, 100);
        // One time for everything this wake-up delivers, which keeps the client's own processing
        // of earlier packets out of the later ones' latency.
        int64_t arrival = nowUs();
        for (int e = 0; e < n; e++) {
            Session& s = sessions[evs[e].data.u64 >> 32];
            int fd = int(uint32_t(evs[e].data.u64));
            if (o.tcp) {
                // Inside TLS, until the session holds nothing decrypted.
                char tmp[65536];
                ssize_t got;
                while ((got = recvSome(s, tmp, sizeof tmp)) > 0) {
                    s.tcpBuf.append(tmp, size_t(got));
                    onTcpBytes(s, arrival);
                    // For plain TCP one read is enough: epoll is level-triggered and reports the
                    // socket again while bytes remain.
                    if (!o.tls) break;
                }
                continue;
            }
            int track = fd == s.rtp[1] ? 1 : 0;
            // The headers are rebuilt for each call because recvmmsg() writes its results into
            // them.
            for (int i = 0; i < kBatch; i++) {
                iovs[i].iov_base = bufs[size_t(i)].data();
                iovs[i].iov_len = bufs[size_t(i)].size();
                memset(&msgs[i], 0, sizeof msgs[i]);
                msgs[i].msg_hdr.msg_iov = &iovs[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            // Takes up to 64 datagrams; more are reported by the next epoll_wait(). A result of -1
            // makes the loop below run zero times.
            int got = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
            for (int i = 0; i < got; i++) onRtp(s, track, bufs[size_t(i)].data(), msgs[i].msg_len, arrival);
        }
    }
    uint64_t packets = 0, bytes = 0, lost = 0;
    std::vector<double> latency;
    for (Session& s : sessions) {
        for (const TrackStats& t : s.track) {
            packets += t.packets;
            bytes += t.bytes;
            lost += t.lost;
        }
        latency.insert(latency.end(), s.latencyMs.begin(), s.latencyMs.end());
        // Sent without waiting for the answer, since the connection is closed right after the
        // summary.
        sendText(s, "TEARDOWN rtsp://" + o.host + "/" + o.stream + " RTSP/1.0\r\nCSeq: 99\r\n\r\n");
    }
    double maxLatency = latency.empty() ? 0 : *std::max_element(latency.begin(), latency.end());
    double p50 = percentile(latency, 0.50);
    double p99 = percentile(latency, 0.99);
    printf("sessions=%zu packets=%llu bytes=%llu lost=%llu frames=%zu latency_ms_p50=%.2f p99=%.2f max=%.2f\n",
           sessions.size(), static_cast<unsigned long long>(packets), static_cast<unsigned long long>(bytes),
           static_cast<unsigned long long>(lost), latency.size(), p50, p99, maxLatency);
    for (Session& s : sessions) closeSession(s);
    return 0;
}
