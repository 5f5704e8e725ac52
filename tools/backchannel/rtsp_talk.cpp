// rtsp-talk: a back-channel (two-way audio) client. It opens the camera's
// back-channel stream (ch4.aud), sets it up interleaved on the RTSP
// connection, plays it and then sends an audio file as interleaved RTP
// packets at real time, the way a talking client does.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tools/backchannel/talk_auth.h"

namespace {

// Goes to stdout with status 0 for --help, and to stderr with status 1 when parseOptions refuses
// the command line. The defaults in the text repeat the initializers of Options, so change both
// together.
const char kUsage[] =
    "usage: rtsp-talk [options] --file AUDIO\n"
    "\n"
    "Connects to an RTSP server, DESCRIBEs the audio back channel, SETUPs it\n"
    "interleaved (RTP/AVP/TCP;unicast;interleaved=0-1), PLAYs it, then sends the\n"
    "file's bytes as the payload of interleaved RTP packets ('$', channel,\n"
    "16-bit big-endian length, 12-byte RTP header, payload) at real time.\n"
    "The file holds raw audio as the camera plays it, e.g. G.711 A-law made with\n"
    "  ffmpeg -i in.wav -ar 8000 -ac 1 -f alaw talk.alaw\n"
    "\n"
    "options:\n"
    "  --host ADDR          server address (127.0.0.1)\n"
    "  --port N             RTSP port (554)\n"
    "  --stream NAME        stream name: ch4.aud (default) or ch0_4.aud\n"
    "  --file PATH          audio to send; its bytes are the RTP payloads\n"
    "  --payload-size N     payload bytes per packet (160: 20 ms of G.711)\n"
    "  --interval-ms N      time between packets in ms (20)\n"
    "  --pt N               RTP payload type (8: G.711 A-law)\n"
    "  --ts-step N          RTP timestamp step per packet (8 per ms of interval)\n"
    "  --seconds S          stop after S seconds of audio (default: the whole file)\n"
    "  --loop               repeat the file until --seconds is reached\n"
    "  --split-writes       cut the byte stream into TCP writes of odd sizes that\n"
    "                       do not follow packet boundaries, a packet's rest\n"
    "                       following one interval later (tests frame reassembly)\n"
    "  --udp                ask for RTP over UDP instead (the server refuses it)\n"
    "  --user NAME          user name for digest authentication (answers a 401)\n"
    "  --password-file PATH read the password from the file's first line\n"
    "  --password TEXT      the password itself (visible to other local users in\n"
    "                       the process list; prefer --password-file or the\n"
    "                       RTSP_TALK_PASSWORD environment variable)\n"
    "  --hold-ms N          keep the connection open N ms after the last packet\n"
    "                       (200); -1 holds it until the server closes it\n"
    "  --verbose            print the RTSP exchange\n"
    "  --help               this text\n"
    "\n"
    "exit status: 0 all audio sent; 1 usage or file error; 2 connection or RTSP\n"
    "failure before the audio; 3 the server closed the connection while talking.\n";

// Filled once by parseOptions. RtspClient keeps a reference to it, so the object must outlive the
// client.
struct Options {
    std::string host = "127.0.0.1";
    int port = 554;
    std::string stream = "ch4.aud";
    std::string file;
    int payloadSize = 160;
    int intervalMs = 20;
    int pt = 8;
    // A negative value means not given; parseOptions then derives it from the interval, e.g. 20 ms
    // * 8 = 160.
    int tsStep = -1;
    // Negative means no time limit. 0 is a real limit: no packet is sent.
    double seconds = -1;
    bool loop = false;
    bool splitWrites = false;
    bool udp = false;
    std::string user;
    std::string password;
    // 0 skips the wait after the audio, and a negative value waits without limit.
    int holdMs = 200;
    bool verbose = false;
};

// main reuses one Response for all its requests, so readResponse has to overwrite each field.
struct Response {
    int status = 0;
    std::string headers;  // status line and headers
    std::string body;
};

// Owns the one TCP connection that carries the requests, the responses and the interleaved audio.
// Call connectServer first, then request for the RTSP exchange, and only then serverClosed and
// waitClosed, because these two throw away what they read.
class RtspClient {
public:
    explicit RtspClient(const Options& o) : opt_(o) {}
    ~RtspClient() {
        if (fd_ >= 0) close(fd_);
    }

    // Resolves to IPv4 only and tries just the first address. After a failed connect the socket
    // stays in fd_ and the destructor closes it.
    bool connectServer() {
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* res = nullptr;
        if (getaddrinfo(opt_.host.c_str(), std::to_string(opt_.port).c_str(), &hints, &res) != 0 || res == nullptr) {
            fprintf(stderr, "rtsp-talk: cannot resolve %s\n", opt_.host.c_str());
            return false;
        }
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        bool ok = fd_ >= 0 && connect(fd_, res->ai_addr, res->ai_addrlen) == 0;
        freeaddrinfo(res);
        if (!ok) {
            fprintf(stderr, "rtsp-talk: connect to %s:%d: %s\n", opt_.host.c_str(), opt_.port, strerror(errno));
            return false;
        }
        int one = 1;
        // Without this, Nagle's algorithm could hold back a small packet (176 bytes by default)
        // until earlier data is acknowledged, and merge the small pieces of --split-writes.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }

    // Sends a request and reads its response; answers one digest challenge
    // when credentials were given.
    bool request(const std::string& method, const std::string& uri, const std::string& extra, Response& r) {
        // Two tries at most. With credentials, a DESCRIBE sent as CSeq 1 may get a 401; realm and
        // nonce are stored and it goes out again as CSeq 2. SETUP is then CSeq 3 and carries the
        // Authorization header from its first try.
        for (int attempt = 0; attempt < 2; attempt++) {
            std::ostringstream req;
            req << method << " " << uri << " RTSP/1.0\r\nCSeq: " << ++cseq_ << "\r\nUser-Agent: rtsp-talk\r\n";
            // The stored challenge is used for later requests too, but the digest is computed anew
            // each time because method and URI are part of the hash.
            if (!realm_.empty()) {
                req << "Authorization: "
                    << digestAuthorization(opt_.user, opt_.password, realm_, nonce_, method, uri) << "\r\n";
            }
            // extra must be empty or whole header lines, each ending in CRLF; the CRLF added here
            // is the blank line that ends the request.
            req << extra << "\r\n";
            if (opt_.verbose) fprintf(stderr, ">>>\n%s", req.str().c_str());
            if (!sendAll(req.str())) {
                fprintf(stderr, "rtsp-talk: %s: send failed: %s\n", method.c_str(), strerror(errno));
                return false;
            }
            if (!readResponse(r)) {
                fprintf(stderr, "rtsp-talk: %s: no response (connection closed or timed out)\n", method.c_str());
                return false;
            }
            if (opt_.verbose) fprintf(stderr, "<<<\n%s%s\n", r.headers.c_str(), r.body.c_str());
            // Without a user name a 401 falls through to the status check below and is reported
            // like other failures.
            if (r.status == 401 && attempt == 0 && !opt_.user.empty()) {
                // Answer the challenge once; a second 401 means the
                // credentials were refused.
                if (!parseDigestChallenge(header(r.headers, "WWW-Authenticate"), realm_, nonce_)) {
                    fprintf(stderr, "rtsp-talk: %s: 401 without a digest challenge\n", method.c_str());
                    return false;
                }
                continue;
            }
            break;
        }
        if (r.status != 200) {
            fprintf(stderr, "rtsp-talk: %s: %s\n", method.c_str(), r.headers.substr(0, r.headers.find("\r\n")).c_str());
            return false;
        }
        return true;
    }

    bool sendAll(const std::string& s) { return sendBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

    // send may take only part of the data, so the loop goes on until all of it is handed over.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE.
    // After false, part of the data may already have been sent.
    bool sendBytes(const uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    }

    // True when the server has closed the connection (reads and discards
    // anything else it sent).
    bool serverClosed() {
        // Zero timeout, so the check does not hold up the packet schedule. The loop empties the
        // socket first, since a close only shows after the data queued before it. The bytes read
        // bypass buf_, so a response arriving now would be lost.
        for (;;) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) return false;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            // 0 is an orderly close, and errors such as a reset also count as closed; EAGAIN and
            // EINTR mean the connection is still open.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
            if (n > 0 && opt_.verbose) fprintf(stderr, "<<< %zd unexpected bytes\n", n);
            if (n < 0) return false;
        }
    }

    // Waits up to `ms` (forever when negative) for the server to close.
    bool waitClosed(int ms) {
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            if (serverClosed()) return true;
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative and still gives the right sum: from 1.9 s to 3.1
            // s it is 2 * 1000 - 800 = 1200 ms.
            long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (ms >= 0 && spent >= ms) return false;
            struct pollfd p = {fd_, POLLIN, 0};
            // The result is ignored because serverClosed decides on the next pass. The check above
            // keeps ms - spent positive, so it can't turn into an endless wait.
            poll(&p, 1, ms < 0 ? 1000 : int(ms - spent));
        }
    }

    // The first matching header wins, compared without regard to case. An absent header and an
    // empty one both give "".
    static std::string header(const std::string& headers, const std::string& name) {
        std::istringstream in(headers);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // The length test comes first so that line[name.size()] exists. For "Session: 12345"
            // the colon is at index 7 and the value starts at 9, past the blank.
            if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
                line[name.size()] == ':') {
                size_t v = line.find_first_not_of(" \t", name.size() + 1);
                return v == std::string::npos ? "" : line.substr(v);
            }
        }
        return "";
    }

private:
    // TCP may deliver a response in pieces or with the start of the next one, so bytes collect in
    // buf_ until headers and body are complete. The 10 s limit applies to each wait for data, not
    // to the whole response.
    bool readResponse(Response& r) {
        for (;;) {
            size_t end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                // Keeps the CRLF of the last header line, so request finds the end of the status
                // line even when no headers follow it.
                r.headers = buf_.substr(0, end + 2);
                // Without a Content-Length header this is atol("") = 0, so the response has no
                // body.
                size_t bodyLen = size_t(atol(header(r.headers, "Content-Length").c_str()));
                if (buf_.size() >= end + 4 + bodyLen) {
                    r.body = buf_.substr(end + 4, bodyLen);
                    buf_.erase(0, end + 4 + bodyLen);
                    // sscanf leaves the status alone when the line does not match; without the
                    // reset, a 200 from the previous request would pass as this one's result.
                    r.status = 0;
                    sscanf(r.headers.c_str(), "RTSP/1.0 %d", &r.status);
                    return true;
                }
            }
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return false;
            char tmp[4096];
            ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf_.append(tmp, size_t(n));
        }
    }

    const Options& opt_;
    int fd_ = -1;
    int cseq_ = 0;
    // Bytes received but not yet consumed by readResponse.
    std::string buf_;
    std::string realm_;  // of the last digest challenge; empty until one came
    std::string nonce_;
};

// The control URL of the first media section ("trackID=2" style values are
// relative to the base; absolute ones are used as they stand).
std::string trackUrl(const std::string& base, const std::string& sdp) {
    std::istringstream in(sdp);
    std::string line;
    bool inMedia = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A control attribute before the first m= line belongs to the whole session and is passed
        // over. After it the first a=control wins, even one in a later section if the first has
        // none.
        if (line.rfind("m=", 0) == 0) inMedia = true;
        if (inMedia && line.rfind("a=control:", 0) == 0) {
            std::string c = line.substr(10);
            if (c.rfind("rtsp://", 0) == 0) return c;
            if (c == "*") return base;
            // Adds a slash only when the base lacks one: "ch4.aud" and "ch4.aud/" both give
            // "ch4.aud/trackID=2".
            return base + (!base.empty() && base.back() == '/' ? "" : "/") + c;
        }
    }
    return base;
}

// Sizes of the writes --split-writes makes: odd, unrelated to the packets.
const int kSplitSizes[] = {1, 3, 7, 15, 31, 61, 97, 131, 177, 33, 5, 251, 19, 143};

// The deadline is absolute, so starting again after a signal does not lengthen the sleep, and a
// deadline already past returns at once. clock_nanosleep returns the error number itself rather
// than setting errno.
void sleepUntil(const struct timespec& t) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// Expects ms >= 0. Adding 20 ms to 5 s + 990000000 ns makes 1010000000 ns, which carries to 6 s +
// 10000000 ns. The seconds must be updated before the nanoseconds are reduced, or the carry is
// lost.
void addMs(struct timespec& t, long ms) {
    t.tv_nsec += (ms % 1000) * 1000000L;
    t.tv_sec += ms / 1000 + t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
}

bool parseOptions(int argc, char** argv, Options& o) {
    // Numbering from 1000 keeps the values clear of '?', which getopt_long returns for an unknown
    // option or a missing argument and which ends in the default case.
    enum {
        kHost = 1000, kPort, kStream, kFile, kPayload, kInterval, kPt, kTsStep, kSeconds, kLoop, kSplit, kUdp,
        kUser, kPassword, kPasswordFile, kHold, kVerbose, kHelp
    };
    static const struct option longOpts[] = {
        {"host", required_argument, nullptr, kHost},       {"port", required_argument, nullptr, kPort},
        {"stream", required_argument, nullptr, kStream},   {"file", required_argument, nullptr, kFile},
        {"payload-size", required_argument, nullptr, kPayload},
        {"interval-ms", required_argument, nullptr, kInterval},
        {"pt", required_argument, nullptr, kPt},           {"ts-step", required_argument, nullptr, kTsStep},
        {"seconds", required_argument, nullptr, kSeconds}, {"loop", no_argument, nullptr, kLoop},
        {"split-writes", no_argument, nullptr, kSplit},    {"udp", no_argument, nullptr, kUdp},
        {"user", required_argument, nullptr, kUser},       {"password", required_argument, nullptr, kPassword},
        {"password-file", required_argument, nullptr, kPasswordFile},
        {"hold-ms", required_argument, nullptr, kHold},    {"verbose", no_argument, nullptr, kVerbose},
        {"help", no_argument, nullptr, kHelp},             {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "", longOpts, nullptr)) != -1) {
        switch (c) {
        case kHost: o.host = optarg; break;
        case kPort: o.port = atoi(optarg); break;
        case kStream: o.stream = optarg; break;
        case kFile: o.file = optarg; break;
        case kPayload: o.payloadSize = atoi(optarg); break;
        case kInterval: o.intervalMs = atoi(optarg); break;
        case kPt: o.pt = atoi(optarg); break;
        case kTsStep: o.tsStep = atoi(optarg); break;
        case kSeconds: o.seconds = atof(optarg); break;
        case kLoop: o.loop = true; break;
        case kSplit: o.splitWrites = true; break;
        case kUdp: o.udp = true; break;
        case kUser: o.user = optarg; break;
        case kPassword: o.password = optarg; break;
        case kPasswordFile: {
            std::ifstream in(optarg);
            // Fails for an unreadable file and for one with no content. An empty first line passes
            // and leaves the password empty, so the environment variable can still supply it.
            if (!std::getline(in, o.password)) {
                fprintf(stderr, "rtsp-talk: cannot read the password file %s\n", optarg);
                return false;
            }
            if (!o.password.empty() && o.password.back() == '\r') o.password.pop_back();
            break;
        }
        case kHold: o.holdMs = atoi(optarg); break;
        case kVerbose: o.verbose = true; break;
        case kHelp: fputs(kUsage, stdout); exit(0);
        default: return false;
        }
    }
    // Stray arguments that are not options are refused, and --file is mandatory.
    if (optind != argc || o.file.empty()) return false;
    const char* envPassword = getenv("RTSP_TALK_PASSWORD");
    if (o.password.empty() && envPassword != nullptr) o.password = envPassword;
    // The interleaved length field has 16 bits and counts the 12-byte RTP header too, hence at
    // most 65523 payload bytes. The payload type has 7 bits, as the top bit of its byte is the
    // marker. An interval of 0 is allowed and sends without pacing.
    if (o.payloadSize < 1 || o.payloadSize > 65535 - 12 || o.intervalMs < 0 || o.pt < 0 || o.pt > 127 ||
        o.port < 1 || o.port > 65535) {
        fprintf(stderr, "rtsp-talk: option out of range\n");
        return false;
    }
    // Done after all options are read, so --ts-step and --interval-ms may come in either order. An
    // explicit 0 is kept.
    if (o.tsStep < 0) o.tsStep = o.intervalMs * 8;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Options opt;
    if (!parseOptions(argc, argv, opt)) {
        fputs(kUsage, stderr);
        return 1;
    }
    // The whole file is read before connecting, so a file error ends the program without
    // contacting the server.
    std::ifstream in(opt.file, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        fprintf(stderr, "rtsp-talk: cannot read %s\n", opt.file.c_str());
        return 1;
    }
    // The packet loop takes indexes modulo audio.size(), so the size must not be 0.
    if (audio.empty()) {
        fprintf(stderr, "rtsp-talk: %s is empty or missing\n", opt.file.c_str());
        return 1;
    }

    RtspClient client(opt);
    if (!client.connectServer()) return 2;
    const std::string url = "rtsp://" + opt.host + ":" + std::to_string(opt.port) + "/" + opt.stream;
    Response r;
    if (!client.request("DESCRIBE", url, "Accept: application/sdp\r\n", r)) return 2;
    std::string base = RtspClient::header(r.headers, "Content-Base");
    if (base.empty()) base = url;
    std::string setupUrl = trackUrl(base, r.body);
    std::string transport = opt.udp ? "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n"
                                    : "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    if (!client.request("SETUP", setupUrl, transport, r)) return 2;
    std::string session = RtspClient::header(r.headers, "Session");
    // Drops parameters: "12345;timeout=60" becomes "12345". Without a semicolon, find gives npos
    // and the whole value stays.
    session = session.substr(0, session.find(';'));
    int channel = 0;
    std::string tr = RtspClient::header(r.headers, "Transport");
    size_t il = tr.find("interleaved=");
    // The server's choice replaces the channel asked for. 12 is the length of "interleaved=", and
    // atoi stops at the dash, so "interleaved=2-3" gives 2.
    if (il != std::string::npos) channel = atoi(tr.c_str() + il + 12);
    std::string playBase = base;
    if (!client.request("PLAY", playBase, "Session: " + session + "\r\nRange: npt=0.000-\r\n", r)) return 2;

    // RTP streams start from random sequence number, timestamp and SSRC values.
    std::mt19937 rng(std::random_device{}());
    uint16_t seq = uint16_t(rng());
    uint32_t ts = uint32_t(rng());
    uint32_t ssrc = uint32_t(rng());

    size_t total = audio.size();
    if (opt.seconds >= 0) {
        // Rounds to whole packets: 1.5 s at 20 ms is 75 packets, or 12000 bytes at 160 each. An
        // interval of 0 is counted as 20 ms here to avoid dividing by zero.
        double packets = opt.seconds * 1000.0 / (opt.intervalMs > 0 ? opt.intervalMs : 20);
        size_t limit = size_t(packets + 0.5) * size_t(opt.payloadSize);
        // Only --loop lets the total exceed the file size. Without --seconds the total stays at
        // one pass through the file.
        total = opt.loop ? limit : std::min(limit, audio.size());
    }

    std::vector<uint8_t> pending;  // bytes waiting to be written (--split-writes)
    size_t splitIndex = 0;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    size_t sent = 0;
    int packets = 0;
    bool closed = false;
    while (sent < total) {
        // The last packet may be shorter: 400 bytes go out as 160, 160 and 80.
        size_t n = std::min(size_t(opt.payloadSize), total - sent);
        // For 160 payload bytes the length is 172, sent as 00 ac. 0x80 is RTP version 2 with no
        // padding, extension or CSRC. The marker bit is set on the first packet only, so with type
        // 8 that byte is 0x88 and then 0x08.
        std::vector<uint8_t> pkt = {'$', uint8_t(channel), uint8_t((n + 12) >> 8), uint8_t((n + 12) & 0xff),
                                    0x80, uint8_t((packets == 0 ? 0x80 : 0) | opt.pt),
                                    uint8_t(seq >> 8), uint8_t(seq),
                                    uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts),
                                    uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
        // The modulo wraps to the start of the file for --loop, so one packet can hold its end and
        // its beginning.
        for (size_t k = 0; k < n; k++) pkt.push_back(audio[(sent + k) % audio.size()]);
        // Checked before each packet because a send just after the server's close can still
        // succeed locally.
        if (client.serverClosed()) {
            closed = true;
            break;
        }
        bool ok = true;
        if (opt.splitWrites) {
            pending.insert(pending.end(), pkt.begin(), pkt.end());
            // Whatever is left below the next write size waits for the next
            // interval, so packets straddle the server's reads.
            for (;;) {
                // The position in the size table carries over between packets. A first packet of
                // 176 bytes goes out as 1, 3, 7, 15, 31 and 61, leaving 58, too few for 97. The
                // next packet makes that 234, written as 97 and 131, and 6 bytes wait.
                size_t piece = size_t(kSplitSizes[splitIndex % (sizeof kSplitSizes / sizeof kSplitSizes[0])]);
                if (pending.size() < piece) break;
                ok = client.sendBytes(pending.data(), piece);
                if (!ok) break;
                pending.erase(pending.begin(), pending.begin() + long(piece));
                splitIndex++;
                // The pause makes it likelier that the server reads the pieces separately.
                usleep(1000);
            }
        } else {
            ok = client.sendBytes(pkt.data(), pkt.size());
        }
        if (!ok) {
            closed = true;
            break;
        }
        // With --split-writes this also counts payload still waiting in pending.
        sent += n;
        packets++;
        // Wraps from 65535 to 0, as RTP sequence numbers do; the timestamp likewise wraps at 32
        // bits.
        seq++;
        ts += uint32_t(opt.tsStep);
        // The deadline moves on from the planned time, not from now, so delays don't add up and a
        // late sender catches up.
        addMs(next, opt.intervalMs);
        sleepUntil(next);
    }
    // Writes the tail that was too short for the next split size; otherwise the last packet would
    // arrive cut off.
    if (!closed && !pending.empty() && !client.sendBytes(pending.data(), pending.size())) closed = true;
    if (closed) {
        fprintf(stderr, "rtsp-talk: the server closed the connection after %d packets (%zu payload bytes)\n",
                packets, sent);
        return 3;
    }
    printf("rtsp-talk: sent %d packets, %zu payload bytes on channel %d\n", packets, sent, channel);
    // Shows the result before the wait below, also when stdout is a pipe and therefore buffered.
    fflush(stdout);
    // A close at this point is reported but is not a failure, because all the audio has been
    // handed over.
    if (opt.holdMs != 0 && client.waitClosed(opt.holdMs)) {
        fprintf(stderr, "rtsp-talk: the server closed the connection after the audio\n");
    }
    return 0;
}
