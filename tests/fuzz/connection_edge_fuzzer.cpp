// Drives the server's real input path from the socket edge: connections
// opened as accept() opens them, over a scripted transport that stands in
// for the socket, served pass after pass as the main loop serves them
// (serveSession, then the closing and the held connections). The input is a
// script of what the peers do: open connections from one of four addresses,
// write bytes (plain, base64, WebSocket frames, canned HTTP first requests,
// requests built for a session's state, in bursts several times any buffer),
// choose how a read splits what they wrote and how much each write of the
// server they take (nothing: a client that stops reading), close or fail;
// and what happens around them: main-loop passes, the clock, the stream
// threads writing interleaved frames, authentication switched on or off.
//
// The scripted read fills all it is asked for (what the peer has, then a
// scribble over the rest of the asked length), so a read that asks for more
// than its buffer's room writes past it and AddressSanitizer reports it.
// After every pass the table holds each connection in one place alone. At
// the end of every input the passes go on while anything moves; then a
// session whose peers read everything must owe nothing and have read all
// they wrote. Each session is deleted, the clock moves past the closing and
// holding limits, and every connection must have been released exactly
// once; what each peer received must be whole units of its framing
// (responses, '$' frames, WebSocket frames each carrying one), cut only at
// the end of a connection released with bytes still owed to a peer that
// stopped reading.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/held_connections.h"
#include "app/session_pass.h"
#include "common/md5.h"
#include "common/settings.h"
#include "conn/closing_connections.h"
#include "conn/connection.h"
#include "rtp/stream_control.h"
#include "rtsp/auth_throttle.h"
#include "rtsp/liveness.h"
#include "rtsp/publishing_watch.h"
#include "rtsp/responses.h"
#include "rtsp/sdp.h"
#include "rtsp/setup.h"
#include "session/connection_writer.h"
#include "session/session.h"
#include "shm/status_block.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

// Most bytes the peers of one input write, and most connections it opens.
constexpr size_t kMaxGenerated = 2u << 20;  // bytes
constexpr int kMaxPeers = 40;
constexpr int kMaxPasses = 2048;    // main-loop passes one input may ask for
constexpr int kDrainPasses = 512;   // passes at the end while anything still moves
constexpr size_t kMaxReceived = 16u << 20;  // bytes of a peer's received stream that are checked

// One client connection's far end.
struct Peer {
    bool released = false;       // the server closed its end (the transport's close ran)
    bool releasedOwing = false;  // ... while its output still owed bytes
    int serverFd = -1;           // the connection's descriptor: one end of a socket pair, never read
    int peerFd = -1;             // the other end: shut down when the peer closes, for the hang-up look
    std::string ready;           // everything the peer wrote
    size_t readAt = 0;           // how much of it the server has read
    std::vector<size_t> ends;    // where each of the peer's writes ends in `ready`
    bool coalesce = true;        // a read may take several writes at once
    uint32_t readCap = 0;        // most bytes one read returns, 0 = as asked
    bool closed = false;         // reads return 0 once `ready` is read
    bool reset = false;          // reads and writes fail
    bool unlimited = true;       // takes every write whole
    bool everLimited = false;    // it stopped taking writes whole at some time
    size_t window = 0;           // bytes it takes before it stops reading (when limited)
    uint32_t writeCap = 0;       // most bytes one write takes, 0 = no cap
    std::string received;        // what the server wrote to it
    bool overflowed = false;     // `received` grew past kMaxReceived and is not checked
};

// With RTSPD_EDGE_TRACE set, what each peer wrote and received is printed
// at the end of an input (to see what a seed reaches).
bool gTrace = false;

Peer gPeers[kMaxPeers];
int gPeerCount = 0;
size_t gGenerated = 0;
long gClock = 0;  // s added to the liveness clock so far (it only moves on)

Peer& peerOf(const Connection* c) { return *static_cast<Peer*>(c->transportState); }

// ---------------------------------------------------------------------------
// The scripted transport.

HandshakeStep fakeHandshake(Connection*) { return HandshakeStep::kDone; }

ssize_t fakeRead(Connection* c, void* buf, size_t len) {
    Peer& p = peerOf(c);
    require(!p.released);
    if (p.reset) {
        errno = ECONNRESET;
        return -1;
    }
    const size_t avail = p.ready.size() - p.readAt;
    if (avail == 0) {
        if (p.closed) return 0;
        errno = EAGAIN;
        return -1;
    }
    size_t n = len < avail ? len : avail;
    if (!p.coalesce) {
        for (size_t end : p.ends) {
            if (end > p.readAt) {
                if (end - p.readAt < n) n = end - p.readAt;
                break;
            }
        }
    }
    if (p.readCap != 0 && p.readCap < n) n = p.readCap;
    memcpy(buf, p.ready.data() + p.readAt, n);
    // The rest of what was asked for is the reader's to use: a read may
    // write there, and one that asked past its buffer's room is caught here.
    memset(static_cast<uint8_t*>(buf) + n, 0xA5, len - n);
    p.readAt += n;
    return ssize_t(n);
}

ssize_t fakeWritev(Connection* c, const struct iovec* iov, int iovcnt) {
    Peer& p = peerOf(c);
    require(!p.released && iovcnt >= 0);
    if (p.reset) {
        errno = EPIPE;
        return -1;
    }
    size_t total = 0;
    for (int i = 0; i < iovcnt; i++) total += iov[i].iov_len;
    size_t take = total;
    if (!p.unlimited && p.window < take) take = p.window;
    if (p.writeCap != 0 && p.writeCap < take) take = p.writeCap;
    if (take == 0 && total > 0) {
        errno = EAGAIN;
        return -1;
    }
    size_t left = take;
    for (int i = 0; i < iovcnt && left > 0; i++) {
        const size_t n = iov[i].iov_len < left ? iov[i].iov_len : left;
        if (p.received.size() + n <= kMaxReceived) {
            p.received.append(static_cast<const char*>(iov[i].iov_base), n);
        } else {
            p.overflowed = true;
        }
        left -= n;
    }
    if (!p.unlimited) p.window -= take;
    return ssize_t(take);
}

bool nothingHeld(const Connection*) { return false; }
int fakeFlush(Connection*) { return 1; }

void fakeClose(Connection* c) {
    if (c->transportState == nullptr) {
        // connectionOpen failed before the descriptor had a peer.
        close(c->fd);
        c->fd = -1;
        return;
    }
    Peer& p = peerOf(c);
    require(!p.released && c->fd == p.serverFd);  // closed once, and its own descriptor
    p.released = true;
    p.releasedOwing = c->outHead != c->outTail || c->pongLen > 0;
    close(p.serverFd);
    c->fd = -1;
}

const char* fakeFailure(const Connection*) { return "scripted"; }

const ConnectionType kScripted = {"scripted", false,       fakeHandshake, fakeRead,  fakeWritev,
                                  nothingHeld, nothingHeld, fakeFlush,     fakeClose, fakeFailure};

// ---------------------------------------------------------------------------
// Stand-ins for what is not the network: the stream side, the ring's
// parameter sets and whether the camera publishes. They read every byte
// they are handed, so a range past its buffer is caught.

int touch(const unsigned char* data, int len) {
    volatile unsigned sum = 0;
    for (int i = 0; i < len; i++) sum = sum + data[i];
    return int(sum & 1);
}

bool gPlayFails = false;  // play start refuses (the session then ends)

int fakePlayStart(int user, int type) {
    SessionRecord& s = guser[user];
    require(s.inUse != 0 && s.conn != nullptr);
    if (gPlayFails) return -1;
    if (type == kStreamAudioBack) {
        if (s.mode != RTP_TCP || (audioBackOwner >= 0 && audioBackOwner != user)) return -1;
        audioBackOwner = user;
        pthread_mutex_lock(&userMutex[user]);
        s.audioTrack().rtpSocket = s.clientSocket;
        pthread_mutex_unlock(&userMutex[user]);
        return 0;
    }
    if (type == kStreamReplay) {
        if (replayOwner >= 0 && replayOwner != user) return -1;
        replayOwner = user;
    }
    if (s.mode == RTP_TCP) {
        pthread_mutex_lock(&userMutex[user]);
        (type == kStreamLiveAudio ? s.audioTrack() : s.videoTrack()).rtpSocket = s.clientSocket;
        s.streamSocket = s.clientSocket;
        pthread_mutex_unlock(&userMutex[user]);
    }
    s.isPlaying.storeRelease(1);
    return 0;
}
int fakePause(int user) {
    guser[user].isPlaying = 0;
    return 0;
}
int fakeBufferAudio(const unsigned char* data, int len) {
    if (data == nullptr || len <= 0 || len > 8000) return -1;
    return touch(data, len) & 0;
}
int fakeForwardAudio() { return 0; }
bool fakeTrackStart(int user, int type, TrackStartPoint* out) {
    if (guser[user].inUse == 0 || (type != kStreamMainVideo && type != kStreamSubVideo && type != kStreamLiveAudio)) {
        return false;
    }
    out->seq = uint16_t(1000 + type);
    out->rtptime = 90000u * uint32_t(user + 1);
    return true;
}
int fakePictureLoss(int) { return 0; }
int fakeBufferRtp(const unsigned char* packet, int len) {
    if (packet == nullptr || len <= 0) return -1;
    return touch(packet, len) & 0;
}

bool gParameterSets = true;  // the ring has an SPS and a PPS
bool gPublishing = true;     // the camera publishes every channel

bool fakeChannelPublishing(int) { return gPublishing; }

int fakeParameterSet(const uint8_t* set, int n, uint8_t type, uint8_t* buf, int size, int* pos, FrameInfo* info) {
    if (!gParameterSets || n > size) return -1;
    memcpy(buf, set, size_t(n));
    memset(info, 0, sizeof *info);
    info->frameSize = uint32_t(n);
    info->frameType = type;
    info->picWidth = 1280;
    info->picHeight = 720;
    *pos = 7;
    return 0;
}
int fakeSps(int, uint8_t* buf, int size, int* pos, FrameInfo* info) {
    static const uint8_t kSps[] = {0, 0, 0, 1, 0x67, 0x4d, 0x00, 0x1f, 0x9a, 0x66, 0x02, 0x80, 0x2d, 0xd8};
    return fakeParameterSet(kSps, int(sizeof kSps), 7, buf, size, pos, info);
}
int fakePps(int, uint8_t* buf, int size, int* pos, FrameInfo* info) {
    static const uint8_t kPps[] = {0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80};
    return fakeParameterSet(kPps, int(sizeof kPps), 8, buf, size, pos, info);
}

// The status block: 192.168.1.10, rtspPort 554, user admin / secret.
uint8_t gBlock[13588];

void put32(size_t off, uint32_t v) { memcpy(gBlock + off, &v, 4); }

// ---------------------------------------------------------------------------
// The script.

struct Script {
    const uint8_t* p;
    size_t n;
    size_t at = 0;

    bool more() const { return at < n; }
    uint8_t u8() { return at < n ? p[at++] : 0; }
    uint16_t u16() {
        const uint16_t lo = u8();
        return uint16_t(lo | uint16_t(u8()) << 8);
    }
    std::string bytes(size_t len) {
        if (len > n - at) len = n - at;
        std::string s(reinterpret_cast<const char*>(p + at), len);
        at += len;
        return s;
    }
};

// `unit` repeated `count` times, within what the input may still write.
std::string repeated(const std::string& unit, size_t count) {
    if (count == 0) count = 1;
    const size_t room = kMaxGenerated - gGenerated;
    if (unit.empty() || unit.size() > room) return std::string();
    if (count > room / unit.size()) count = room / unit.size();
    std::string s;
    s.reserve(unit.size() * count);
    for (size_t k = 0; k < count; k++) s += unit;
    return s;
}

// The peer writes `bytes` in one write.
void peerWrites(Peer& p, const std::string& bytes) {
    if (p.released || p.closed || p.reset || bytes.empty() || bytes.size() > kMaxGenerated - gGenerated) return;
    gGenerated += bytes.size();
    p.ready += bytes;
    p.ends.push_back(p.ready.size());
}

// Base64 as a tunnel's client writes it (the server's own encoder would
// count in its coverage).
std::string base64Of(const std::string& raw) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    s.reserve((raw.size() + 2) / 3 * 4);
    for (size_t i = 0; i < raw.size(); i += 3) {
        const size_t n = raw.size() - i < 3 ? raw.size() - i : 3;
        uint32_t v = uint32_t(uint8_t(raw[i])) << 16;
        if (n > 1) v |= uint32_t(uint8_t(raw[i + 1])) << 8;
        if (n > 2) v |= uint8_t(raw[i + 2]);
        s += kDigits[v >> 18];
        s += kDigits[(v >> 12) & 63];
        s += n > 1 ? kDigits[(v >> 6) & 63] : '=';
        s += n > 2 ? kDigits[v & 63] : '=';
    }
    return s;
}

// A client's WebSocket frame: first byte `head` as it goes on the wire (FIN,
// RSV, opcode); `form` bit 0 leaves the mask out, bits 1-2 choose the length
// form (shortest, 16-bit, 64-bit, or a 64-bit length that claims more).
std::string clientFrame(uint8_t head, uint8_t form, const std::string& payload) {
    std::string f(1, char(head));
    const bool masked = (form & 1) == 0;
    const uint64_t len = payload.size();
    const uint8_t mbit = masked ? 0x80 : 0;
    const int lengthForm = (form >> 1) & 3;
    if (lengthForm == 0 && len < 126) {
        f += char(mbit | len);
    } else if (lengthForm <= 1 && len < 65536) {
        f += char(mbit | 126);
        f += char(len >> 8);
        f += char(len & 0xff);
    } else {
        const uint64_t claimed = lengthForm == 3 ? len + (uint64_t(form) << 32) : len;
        f += char(mbit | 127);
        for (int k = 7; k >= 0; k--) f += char(claimed >> (8 * k));
    }
    const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (masked) f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); i++) f += char(masked ? payload[i] ^ mask[i % 4] : payload[i]);
    return f;
}

Peer* pickPeer(Script& in) {
    const uint8_t k = in.u8();
    return gPeerCount == 0 ? nullptr : &gPeers[k % gPeerCount];
}

// Opens a connection from one of four addresses, as accept() and the
// intake do: a record of its own, held while the table is full (a tunnel's
// POST may come), or refused.
void openConnection(Script& in) {
    const uint8_t from = in.u8();
    const uint8_t reading = in.u8();
    if (gPeerCount == kMaxPeers) return;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    if (sv[0] >= FD_SETSIZE || sv[1] >= FD_SETSIZE) {
        close(sv[0]);
        close(sv[1]);
        return;
    }
    Peer& p = gPeers[gPeerCount++];
    p.serverFd = sv[0];
    p.peerFd = sv[1];
    p.unlimited = reading >= 0x80;
    p.everLimited = !p.unlimited;
    p.window = size_t(reading) * 256;
    struct sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(0x0A000001u + (from & 3));
    peer.sin_port = htons(uint16_t(40000 + gPeerCount));
    Connection* c = connectionOpen(p.serverFd, peer, &kScripted);
    if (c == nullptr) {
        p.released = true;
        return;
    }
    c->transportState = &p;
    if (sessionTableFull() && holdConnection(c)) return;
    createSession(c);
}

// The first request of a connection, as real clients write it.
std::string httpRequest(uint8_t kind, uint8_t cookie) {
    const std::string ck = std::string("tunnel") + char('A' + cookie % 4);
    switch (kind % 6) {
    case 0:
    case 1:
        return std::string("GET /ch0.h264 HTTP/1.1\r\nHost: 10.0.0.9\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Protocol: ") +
               (kind % 6 == 0 ? "rtsp.onvif.org" : "binary") + "\r\n\r\n";
    case 2:
        return "GET /ch0.h264 HTTP/1.0\r\nx-sessioncookie: " + ck +
               "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n\r\n";
    case 3:
        return "POST /ch0.h264 HTTP/1.0\r\nx-sessioncookie: " + ck +
               "\r\nContent-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n"
               "Expires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n";
    case 4:
        return "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    default:
        return "GET /index.html HTTP/1.1\r\nHost: 10.0.0.9\r\n\r\n";
    }
}

const char* const kMethods[] = {"OPTIONS", "DESCRIBE",      "SETUP",         "PLAY",     "PAUSE",
                                "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER", "ANNOUNCE", "RECORD"};
const char* const kUrls[] = {
    "rtsp://10.0.0.9/ch0.h264",          "rtsp://10.0.0.9/ch0.h264/trackID=1", "rtsp://10.0.0.9/ch0.h264/trackID=2",
    "rtsp://10.0.0.9/ch0.h264/trackID=3", "rtsp://10.0.0.9/ch1.h264",          "rtsp://10.0.0.9/ch1.h264/trackID=1",
    "rtsp://10.0.0.9/ch3.aud",           "rtsp://10.0.0.9/ch3.aud/trackID=2",  "rtsp://10.0.0.9/ch4.aud",
    "rtsp://10.0.0.9/ch4.aud/trackID=1", "rtsp://10.0.0.9/ch0_0_20250304T090500.h264", "*",
};
const char* const kTransports[] = {
    "RTP/AVP/TCP;unicast;interleaved=0-1",
    "RTP/AVP;unicast;client_port=5000-5001",
    "RAW/RAW/UDP;unicast;client_port=5000",
    "RTP/AVP/TCP;unicast;interleaved=6-7",
};

std::string hex32(const std::string& text) {
    char out[33];
    md5Hex(text.data(), text.size(), out);
    return std::string(out, 32);
}

// A request built for session `index`'s state: its Session id, a Transport,
// the back channel's Require (or options the server does not have), and a
// digest answer to its last challenge (right, or wrong on purpose).
std::string sessionRequest(int index, uint8_t method, uint8_t url, uint8_t cseq, uint8_t flags) {
    const SessionRecord& s = guser[index];
    const std::string m = kMethods[method % (sizeof kMethods / sizeof *kMethods)];
    const std::string u = kUrls[url % (sizeof kUrls / sizeof *kUrls)];
    std::string r = m + " " + u + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
    if (flags & 1) {
        char id[32];
        snprintf(id, sizeof id, "Session: %08X\r\n", s.fOurSessionId);
        r += id;
    }
    if (m == "SETUP") r += std::string("Transport: ") + kTransports[(flags >> 1) & 3] + "\r\n";
    if (flags & 8) r += "Require: www.onvif.org/ver20/backchannel\r\n";
    if (flags & 64) r += "Require: play.basic, x-unknown-option\r\n";
    if ((flags & 16) && s.nonce[0] != '\0') {
        const std::string password = (flags & 32) ? "wrong" : "secret";
        const std::string ha1 = hex32("admin:" + std::string(s.realm) + ":" + password);
        const std::string response = hex32(ha1 + ":" + s.nonce + ":" + hex32(m + ":" + u));
        r += "Authorization: Digest username=\"admin\", realm=\"" + std::string(s.realm) + "\", nonce=\"" + s.nonce +
             "\", uri=\"" + u + "\", response=\"" + response + "\"\r\n";
    }
    if (m == "SET_PARAMETER" || m == "ANNOUNCE") return r + "Content-Length: 10\r\n\r\nvolume: 5\n";
    return r + "\r\n";
}

// Session `index`'s client writes `text` in its framing: as it is, in one
// binary WebSocket frame, or in base64 on the tunnel's POST.
void sessionWrites(int index, const std::string& text) {
    const SessionRecord& s = guser[index];
    if (s.inUse == 0 || s.conn == nullptr) return;
    switch (framingOf(*s.conn)) {
    case Framing::kWebSocket: peerWrites(peerOf(s.conn), clientFrame(0x82, 0, text)); return;
    case Framing::kTunnelGet:
        if (s.tunnelPost != nullptr) peerWrites(peerOf(s.tunnelPost), base64Of(text));
        return;
    default: peerWrites(peerOf(s.conn), text); return;
    }
}

// The stream threads' part: `count` interleaved frames of `size` payload
// bytes on channel `channel` to a session that plays over its connection,
// in one batch (a header entry and a payload entry each), as the sender
// writes them under the session's lock.
void writeFrames(int index, int count, size_t size, uint8_t channel, bool keep) {
    SessionRecord& s = guser[index];
    if (s.inUse == 0 || s.conn == nullptr || s.isPlaying == 0 || s.mode != RTP_TCP) return;
    static uint8_t payload[kMaxInterleavedFrame];
    static uint8_t heads[64][16];
    memset(payload, 0x5c, sizeof payload);
    std::vector<struct iovec> iov;
    size_t bytes = 0;
    for (int k = 0; k < count && k < 64; k++) {
        const size_t len = 12 + size;
        uint8_t* h = heads[k];
        h[0] = '$';
        h[1] = channel;
        h[2] = uint8_t(len >> 8);
        h[3] = uint8_t(len);
        h[4] = 0x80;
        h[5] = 96;
        h[6] = uint8_t(k >> 8);
        h[7] = uint8_t(k);
        memset(h + 8, 0, 8);
        iov.push_back({h, 16});
        iov.push_back({payload, size});
        bytes += 4 + len;
    }
    pthread_mutex_lock(&userMutex[index]);
    if (s.inUse != 0 && s.conn != nullptr) (void)writeInterleavedFrames(index, iov.data(), int(iov.size()), bytes, keep);
    pthread_mutex_unlock(&userMutex[index]);
}

// Where a connection's descriptor is owned right now, for the check that
// each one is owned in one place alone.
void noteOwner(std::vector<int>& fds, int fd) {
    for (int seen : fds) require(seen != fd);
    fds.push_back(fd);
}

// What holds after every pass: each record in use has its connection, whose
// descriptor it names, and a tunnel's POST only on a tunnel's GET; its RTSP
// input keeps a byte free; no connection is owned twice.
void checkTable() {
    std::vector<int> fds;
    for (int i = 0; i < kMaxSessions; i++) {
        const SessionRecord& s = guser[i];
        if (s.inUse == 0) {
            require(s.conn == nullptr && s.tunnelPost == nullptr);
            continue;
        }
        require(s.conn != nullptr && s.conn->type == &kScripted && !peerOf(s.conn).released);
        require(s.clientSocket == s.conn->fd);
        const InputBuffer& rtsp = rtspInput(*s.conn);
        require(rtsp.len < rtsp.cap);
        noteOwner(fds, s.conn->fd);
        if (s.tunnelPost != nullptr) {
            require(framingOf(*s.conn) == Framing::kTunnelGet && framingOf(*s.tunnelPost) == Framing::kTunnelPost);
            require(!peerOf(s.tunnelPost).released);
            noteOwner(fds, s.tunnelPost->fd);
        }
    }
    int closing[kClosingMax];
    for (int k = 0, n = closingConnectionFds(closing); k < n; k++) noteOwner(fds, closing[k]);
    int held[kHeldMax];
    for (int k = 0, n = heldConnectionFds(held); k < n; k++) noteOwner(fds, held[k]);
}

// A digest of everything a pass may move: what the peers wrote that was
// read, what they received, which connections are gone, and each session's
// input and waiting requests.
uint64_t progress() {
    uint64_t h = 0;
    auto mix = [&h](uint64_t v) { h = (h ^ v) * 0x100000001b3ull; };
    for (int k = 0; k < gPeerCount; k++) {
        const Peer& p = gPeers[k];
        mix(p.readAt);
        mix(p.received.size());
        mix(p.released);
    }
    for (const SessionRecord& s : guser) {
        mix(s.inUse);
        if (s.inUse == 0 || s.conn == nullptr) continue;
        mix(s.conn->in.len);
        mix(rtspInput(*s.conn).len);
        mix(s.requestsWaiting);
        mix(uint64_t(s.answerAfterMs));
    }
    return h;
}

// One pass of the main loop, with the readiness select() would report:
// readable when the peer has written, closed or failed; writable when it
// takes bytes (or failed). Returns whether anything moved.
bool loopPass() {
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    const uint64_t before = progress();
    for (int k = 0; k < gPeerCount; k++) {
        const Peer& p = gPeers[k];
        if (p.released) continue;
        if (p.readAt < p.ready.size() || p.closed || p.reset) FD_SET(p.serverFd, &readable);
        if (p.unlimited || p.window > 0 || p.reset) FD_SET(p.serverFd, &writable);
    }
    int handshakeSteps = 0;
    for (int i = 0; i < kMaxSessions; i++) serveSession(i, readable, writable, &handshakeSteps);
    int closing[kClosingMax];
    for (int k = 0, n = closingConnectionFds(closing); k < n; k++) {
        if (FD_ISSET(closing[k], &writable)) flushClosingConnection(closing[k]);
    }
    sweepClosingConnections();
    int held[kHeldMax];
    for (int k = 0, n = heldConnectionFds(held); k < n; k++) {
        if (serviceHeldConnection(held[k], FD_ISSET(held[k], &readable), FD_ISSET(held[k], &writable),
                                  handshakeSteps < kHandshakeStepsPerPass)) {
            handshakeSteps++;
        }
    }
    checkTable();
    return progress() != before;
}

// Once nothing moves any more: a session whose peers take everything it
// writes and whose answers are not held back owes nothing, has no requests
// left waiting, and has read all its peers wrote (nothing a client sends
// leaves its session stuck).
bool takesEverything(const Connection* c) {
    const Peer& p = peerOf(c);
    return p.unlimited && !p.everLimited && !p.reset;
}

void checkSettled() {
    for (const SessionRecord& s : guser) {
        if (s.inUse == 0 || s.conn == nullptr || !takesEverything(s.conn)) continue;
        if (gTrace) {
            const Peer& q = peerOf(s.conn);
            fprintf(stderr, "edge: settled? owes %d waiting %u answerAfter %lld read %zu of %zu framing %d rtsp %u undecoded %u\n",
                    int(connectionOwes(*s.conn)), s.requestsWaiting, (long long)s.answerAfterMs, q.readAt, q.ready.size(),
                    int(framingOf(*s.conn)), rtspInput(*s.conn).len, s.conn->in.len);
        }
        require(!connectionOwes(*s.conn));
        if (s.answerAfterMs != 0) continue;
        require(s.requestsWaiting == 0);
        const Peer& p = peerOf(s.conn);
        require(p.closed || p.readAt == p.ready.size());
        if (s.tunnelPost != nullptr) {
            const Peer& post = peerOf(s.tunnelPost);
            require(post.reset || post.readAt == post.ready.size());
        }
    }
}

void advanceClock(long seconds) {
    gClock += seconds;
    setClockOffsetForTest(gClock);
}

// ---------------------------------------------------------------------------
// What a peer received: whole units of its framing.

bool startsWith(const std::string& s, size_t at, const char* prefix) {
    const size_t n = strlen(prefix);
    return s.size() - at >= n ? s.compare(at, n, prefix) == 0 : s.compare(at, std::string::npos, prefix, s.size() - at) == 0;
}

// Where `needle` first lies whole within s[from, to), or npos.
size_t findIn(const std::string& s, size_t from, size_t to, const char* needle) {
    const size_t n = strlen(needle);
    for (size_t i = from; i + n <= to; i++) {
        if (s[i] == needle[0] && s.compare(i, n, needle) == 0) return i;
    }
    return std::string::npos;
}

// The length of the RTSP unit (a response or a '$' frame) at s[at, end),
// 0 when it is cut by `end`; traps on anything else.
size_t rtspUnit(const std::string& s, size_t at, size_t end) {
    const size_t avail = end - at;
    if (s[at] == '$') {
        if (avail < 4) return 0;
        const size_t len = 4 + (size_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]));
        return len <= avail ? len : 0;
    }
    require(startsWith(s, at, "RTSP/1.0 "));
    const size_t head = findIn(s, at, end, "\r\n\r\n");
    if (head == std::string::npos) return 0;
    const size_t headLen = head + 4 - at;
    size_t body = 0;
    const size_t cl = findIn(s, at, head + 2, "\r\nContent-Length: ");
    if (cl != std::string::npos) body = size_t(strtoul(s.c_str() + cl + 18, nullptr, 10));
    return headLen + body <= avail ? headLen + body : 0;
}

// End of the HTTP answer at the stream's head, or 0 when it is cut.
size_t httpAnswer(const std::string& s) {
    const size_t head = findIn(s, 0, s.size() < 4096 ? s.size() : 4096, "\r\n\r\n");
    return head == std::string::npos ? 0 : head + 4;
}

void checkReceived(const Peer& p) {
    const std::string& s = p.received;
    if (s.empty() || p.overflowed) return;
    // A connection released with bytes owed, or whose peer failed, may end
    // in the middle of a unit; no other may.
    const bool mayBeCut = p.releasedOwing || p.reset;
    size_t at = 0;
    bool webSocket = false;
    if (startsWith(s, 0, "HTTP/")) {
        at = httpAnswer(s);
        if (at == 0) {
            require(mayBeCut);
            return;
        }
        webSocket = startsWith(s, 0, "HTTP/1.1 101 ");
        if (!webSocket && !startsWith(s, 0, "HTTP/1.0 200 OK\r\n")) {
            require(at == s.size());  // a refusal (400, 426) is the connection's last word
            return;
        }
    }
    while (at < s.size()) {
        if (!webSocket) {
            const size_t n = rtspUnit(s, at, s.size());
            if (n == 0) {
                require(mayBeCut);
                return;
            }
            at += n;
            continue;
        }
        // The server's frames: final, unmasked, binary (one unit each),
        // pong, or a close that ends the stream.
        const size_t avail = s.size() - at;
        if (avail < 2) {
            require(mayBeCut || uint8_t(s[at]) == 0x88);
            return;
        }
        const uint8_t b0 = uint8_t(s[at]), b1 = uint8_t(s[at + 1]);
        require((b1 & 0x80) == 0 && (b0 == 0x82 || b0 == 0x8A || b0 == 0x88));
        size_t head = 2;
        uint64_t len = b1 & 0x7f;
        if (len == 126) head = 4;
        if (len == 127) head = 10;
        if (avail < head) {
            require(mayBeCut);
            return;
        }
        if (head == 4) len = uint64_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
        if (head == 10) {
            len = 0;
            for (int k = 0; k < 8; k++) len = len << 8 | uint8_t(s[at + 2 + k]);
        }
        if (avail - head < len) {
            require(mayBeCut || b0 == 0x88);
            return;
        }
        const size_t body = at + head;
        if (b0 == 0x82) {
            require(len > 0 && rtspUnit(s, body, body + size_t(len)) == len);
        } else {
            require(len <= 125);
        }
        at = body + size_t(len);
        if (b0 == 0x88) require(len == 2 && at == s.size());
    }
}

// ---------------------------------------------------------------------------

void startInput(uint8_t config) {
    memset(gBlock, 0, sizeof gBlock);
    put32(kOffDevIpAddr, htonl(0xC0A8010A));
    put32(kOffRtspPort, 554);
    memcpy(gBlock + kOffUserName, "admin", 6);
    memcpy(gBlock + kOffUserPassword, "secret", 7);
    put32(kOffAuthEnable, config & 1);
    statusBlockAttachForTest(gBlock, sizeof gBlock);
    gParameterSets = (config & 2) == 0;
    gPlayFails = (config & 4) != 0;
    gPublishing = (config & 8) == 0;
    // Nothing carries over from one input to the next.
    nextUserSlot = 0;
    audioBackOwner = -1;
    replayOwner = -1;
    // Ports no other program on the machine is handed out or picks.
    nextServerPort = 61000;
    resetAuthThrottle();
    srandom(1);
    gPeerCount = 0;
    gGenerated = 0;
}

void tracePeer(int k, const Peer& p) {
    std::string shown;
    for (size_t i = 0; i < p.received.size() && shown.size() < 96; i++) {
        const char ch = p.received[i];
        if (ch == '\r') {
            shown += "\\r";
        } else if (ch == '\n') {
            shown += "\\n";
        } else if (ch >= 32 && ch < 127) {
            shown += ch;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", unsigned(uint8_t(ch)));
            shown += hex;
        }
    }
    size_t responses = 0;
    for (size_t at = p.received.find("RTSP/1.0 "); at != std::string::npos; at = p.received.find("RTSP/1.0 ", at + 1)) {
        responses++;
    }
    fprintf(stderr, "edge: peer %d wrote %zu, read %zu, received %zu (%zu responses)%s%s: %s\n", k, p.ready.size(),
            p.readAt, p.received.size(), responses, p.releasedOwing ? ", released owing" : "",
            p.reset ? ", reset" : "", shown.c_str());
}

void endInput() {
    for (int i = 0; i < kMaxSessions; i++) {
        if (guser[i].inUse != 0) DeleteUser(i);
    }
    int closing[kClosingMax], held[kHeldMax];
    if (closingConnectionFds(closing) > 0 || heldConnectionFds(held) > 0) {
        advanceClock(kClosingMs / 1000 + kHoldMs / 1000 + 1);
        sweepClosingConnections();
        for (int k = 0, n = heldConnectionFds(held); k < n; k++) serviceHeldConnection(held[k], false, false, false);
    }
    require(closingConnectionFds(closing) == 0 && heldConnectionFds(held) == 0);
    for (int k = 0; k < gPeerCount; k++) {
        Peer& p = gPeers[k];
        require(p.released);  // every connection was released, and by its owner
        // What a session owed when it ended went out to a peer that reads.
        require(!p.releasedOwing || p.everLimited || p.reset);
        if (gTrace) tracePeer(k, p);
        checkReceived(p);
        close(p.peerFd);
        p = Peer{};
    }
    gPeerCount = 0;
}

}  // namespace

// The stream side is not built into the fuzzer: its table holds the
// stand-ins from the start.
StreamControl gStreamControl = {fakePlayStart, fakePause,     fakeBufferAudio, fakeForwardAudio,
                                fakeBufferRtp, fakeTrackStart, fakePictureLoss};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    initSessionLocks();
    gTrace = getenv("RTSPD_EDGE_TRACE") != nullptr;
    setResponseClockForTest(1741079100);
    gParameterSetReader = ParameterSetReader{fakeSps, fakePps};
    gChannelPublishing = fakeChannelPublishing;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Script in{data, size};
    startInput(in.u8());
    int passes = 0;
    while (in.more()) {
        switch (in.u8() % 16) {
        case 0: openConnection(in); break;
        case 1: {  // bytes as they are, `count` times in one write
            Peer* p = pickPeer(in);
            const uint16_t count = in.u16();
            const std::string unit = in.bytes(in.u16());
            if (p != nullptr) peerWrites(*p, repeated(unit, count));
            break;
        }
        case 2: {  // the base64 of bytes repeated `count` times, in one write
            Peer* p = pickPeer(in);
            const uint16_t count = in.u16();
            const std::string unit = in.bytes(in.u16());
            if (p != nullptr) peerWrites(*p, base64Of(repeated(unit, count)));
            break;
        }
        case 3: {  // `frames` WebSocket frames, each of the payload repeated `count` times, in one write
            Peer* p = pickPeer(in);
            const uint8_t head = in.u8(), form = in.u8();
            const uint16_t frames = in.u16(), count = in.u16();
            const std::string unit = in.bytes(in.u16());
            if (p != nullptr) peerWrites(*p, repeated(clientFrame(head, form, repeated(unit, count)), frames));
            break;
        }
        case 4: {  // a canned HTTP first request
            Peer* p = pickPeer(in);
            const uint8_t kind = in.u8(), cookie = in.u8();
            if (p != nullptr) peerWrites(*p, httpRequest(kind, cookie));
            break;
        }
        case 5: {  // a request built for a session, `count` times in one write
            const int index = in.u8() % kMaxSessions;
            const uint8_t method = in.u8(), url = in.u8(), cseq = in.u8(), flags = in.u8();
            const uint8_t count = in.u8();
            if (guser[index].inUse != 0) sessionWrites(index, repeated(sessionRequest(index, method, url, cseq, flags), count));
            break;
        }
        case 6: {  // the peer reads: 0 stops, 0xffff reads everything, else that many more bytes
            Peer* p = pickPeer(in);
            const uint16_t v = in.u16();
            if (p == nullptr) break;
            p->unlimited = v == 0xffff;
            p->everLimited = p->everLimited || !p->unlimited;
            p->window = v == 0 ? 0 : p->window + v;
            break;
        }
        case 7: {  // how reads split the peer's writes
            Peer* p = pickPeer(in);
            const uint8_t mode = in.u8();
            const uint16_t cap = in.u16();
            if (p == nullptr) break;
            p->coalesce = (mode & 1) == 0;
            p->readCap = cap;
            break;
        }
        case 8: {  // most bytes one write of the server's takes
            Peer* p = pickPeer(in);
            const uint16_t cap = in.u16();
            if (p != nullptr) p->writeCap = cap;
            break;
        }
        case 9: {  // the peer closes (the server reads what it wrote first)
            Peer* p = pickPeer(in);
            if (p == nullptr || p->released || p->closed) break;
            p->closed = true;
            shutdown(p->peerFd, SHUT_WR);
            break;
        }
        case 10: {  // the peer's connection fails
            Peer* p = pickPeer(in);
            if (p == nullptr || p->released) break;
            p->reset = true;
            shutdown(p->peerFd, SHUT_RDWR);
            break;
        }
        case 11: {  // main-loop passes
            const int n = 1 + in.u8() % 32;
            for (int k = 0; k < n && passes < kMaxPasses; k++, passes++) loopPass();
            break;
        }
        case 12: {  // time passes; the once-a-second sweep runs
            advanceClock(1 + in.u8() % 70);
            CheckLiveness();
            checkTable();
            break;
        }
        case 13: {  // the stream threads write frames to a playing session
            const int index = in.u8() % kMaxSessions;
            const int count = 1 + in.u8() % 64;
            const size_t payload = in.u16() % (kMaxInterleavedFrame - 16 + 1);
            const uint8_t channel = in.u8();
            const bool keep = (in.u8() & 1) != 0;
            writeFrames(index, count, payload, channel, keep);
            break;
        }
        case 14: {  // authentication switched on or off
            put32(kOffAuthEnable, in.u8() & 1);
            break;
        }
        default:
            break;
        }
    }
    // What is still under way runs to its end, as far as it moves: until
    // two passes in a row move nothing.
    int quiet = 0;
    for (int k = 0; k < kDrainPasses && quiet < 2; k++) quiet = loopPass() ? 0 : quiet + 1;
    if (quiet == 2) checkSettled();
    endInput();
    return 0;
}
