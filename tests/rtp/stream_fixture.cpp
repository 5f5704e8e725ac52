#include "stream_fixture.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rtp/play_control.h"
#include "rtp/rtp_sender.h"
#include "rtp/video_frame_sender.h"
#include "session/session.h"
#include "shm/status_block.h"

// Accepts only the 12-byte fixed header as a minimum and treats what follows it as payload, so
// CSRC entries, extensions or padding would show up there. A second byte of 0xE1 gives marker true
// and payload type 97.
bool parseRtp(const uint8_t* p, size_t len, RtpPacketView* out) {
    if (len < 12 || (p[0] & 0xC0) != 0x80) return false;
    out->payloadType = p[1] & 0x7F;
    out->marker = (p[1] & 0x80) != 0;
    out->seq = uint16_t(p[2] << 8 | p[3]);
    out->timestamp = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    out->ssrc = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
    out->payload.assign(p + 12, p + len);
    return true;
}

TcpPair makeTcpPair(int clientRcvBuf) {
    TcpPair pair;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    // The bind above asked for port 0, so the kernel picked one; it must be read back before the
    // client can connect.
    socklen_t alen = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen);
    pair.client = socket(AF_INET, SOCK_STREAM, 0);
    // TCP settles window scaling during the handshake, so a small buffer limits the sender
    // reliably only when set before connect.
    if (clientRcvBuf > 0) setsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, &clientRcvBuf, sizeof clientRcvBuf);
    connect(pair.client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t plen = sizeof pair.peer;
    pair.server = accept(listener, reinterpret_cast<sockaddr*>(&pair.peer), &plen);
    close(listener);
    fcntl(pair.server, F_SETFL, fcntl(pair.server, F_GETFL) | O_NONBLOCK);
    return pair;
}

uint16_t freeUdpPort() {
    uint16_t port = 0;
    close(udpReceiver(&port));
    return port;
}

// False also covers a poll error, an empty datagram and one that parseRtp rejects, and any of
// these ends the loop in drainRtp.
bool recvRtp(int sock, RtpPacketView* out, int timeoutMs) {
    struct pollfd p = {sock, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    uint8_t buf[2048];
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    return n > 0 && parseRtp(buf, size_t(n), out);
}

std::vector<RtpPacketView> drainRtp(int sock, int quietMs) {
    std::vector<RtpPacketView> out;
    RtpPacketView v;
    while (recvRtp(sock, &v, quietMs)) out.push_back(v);
    return out;
}

void InterleavedStream::readAvailable(int sock, int quietMs) {
    uint8_t buf[65536];
    for (;;) {
        struct pollfd p = {sock, POLLIN, 0};
        if (poll(&p, 1, quietMs) <= 0) return;
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n <= 0) return;
        raw.insert(raw.end(), buf, buf + n);
    }
}

// Each frame is '$', a channel byte and a big-endian 16-bit length, then the packet. Length bytes
// 00 10 mean 16, so the next frame starts 20 bytes on. One to three leftover bytes cannot hold a
// header and count as rest; without a rest argument they make the result false.
bool InterleavedStream::frames(std::vector<RtpPacketView>* out, std::string* rest) const {
    size_t i = 0;
    while (i + 4 <= raw.size()) {
        if (raw[i] != '$') break;
        size_t len = size_t(raw[i + 2]) << 8 | raw[i + 3];
        if (i + 4 + len > raw.size()) return false;  // cut short
        RtpPacketView v;
        if (!parseRtp(raw.data() + i + 4, len, &v)) return false;
        v.channel = raw[i + 1];
        out->push_back(v);
        i += 4 + len;
    }
    if (rest != nullptr) rest->assign(raw.begin() + long(i), raw.end());
    return i == raw.size() || rest != nullptr;
}

StdoutCapture::StdoutCapture() {
    char path[] = "/tmp/stream_stdout_XXXXXX";
    fd_ = mkstemp(path);
    path_ = path;
    // Text buffered before the capture must reach the original output now, or it would land in the
    // file.
    fflush(stdout);
    saved_ = dup(1);
    dup2(fd_, 1);
}

StdoutCapture::~StdoutCapture() { text(); }

std::string StdoutCapture::text() {
    if (done_) return text_;
    done_ = true;
    // Flush while descriptor 1 still points at the file, otherwise the last buffered output
    // escapes the capture.
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    // Descriptor 1 was a duplicate sharing this file offset, which now stands after the written
    // text.
    lseek(fd_, 0, SEEK_SET);
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd_, chunk, sizeof chunk)) > 0) text_.append(chunk, size_t(n));
    close(fd_);
    unlink(path_.c_str());
    return text_;
}

int countOf(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) n++;
    return n;
}

int openDescriptorCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

void StreamTest::SetUp() {
    // SetUp runs for every test, but the locks are initialised once per process.
    static bool locks = false;
    if (!locks) {
        initSessionLocks();
        locks = true;
    }
    resetChannelPlayState();
    block_.assign(kStatusBlockMapLen, 0);
    statusBlockAttachForTest(block_.data(), block_.size());
    setStatus(kOffMainBitrate, 2048);
    setStatus(kOffSubBitrate, 512);
    setStatus(kOffAudAlgorithm, 97);
}

void StreamTest::TearDown() {
    for (int i = 0; i < kMaxSessions; i++) {
        if (guser[i].inUse != 0) DeleteUser(i);
    }
    for (TcpPair& p : pairs_) {
        if (p.client >= 0) close(p.client);
    }
    pairs_.clear();
}

void StreamTest::setStatus(size_t offset, int32_t value) { memcpy(block_.data() + offset, &value, sizeof value); }

int StreamTest::addSession(TcpPair* pair, int clientRcvBuf) {
    *pair = makeTcpPair(clientRcvBuf);
    pairs_.push_back(*pair);
    createSession(pair->server, pair->peer);
    for (int i = 0; i < kMaxSessions; i++) {
        // The session's clientSocket is the accepted end of the connection, hence the match with
        // pair->server.
        if (guser[i].inUse != 0 && guser[i].clientSocket == pair->server) {
            guser[i].requestParsed = 1;
            return i;
        }
    }
    ADD_FAILURE() << "no session created";
    return -1;
}

void StreamTest::closeClient(TcpPair* pair) {
    for (TcpPair& p : pairs_) {
        if (p.client == pair->client) p.client = -1;
    }
    close(pair->client);
    pair->client = -1;
}

void StreamTest::playUdp(int index, uint8_t chn, uint16_t clientPort, uint16_t audioPort) {
    SessionRecord& s = guser[index];
    s.chn = chn;
    s.subChn = chn;
    s.mode = RTP_UDP;
    TrackRecord& v = s.videoTrack();
    v.setUp = 1;
    v.serverRtpPort = freeUdpPort();
    v.clientRtpPort = clientPort;
    // A failed ASSERT returns from this helper only: audio is not started, but the calling test
    // carries on.
    ASSERT_EQ(LWHandle_play_start(index, chn), 0);
    if (audioPort != 0) {
        TrackRecord& a = s.audioTrack();
        a.setUp = 1;
        a.ringChn = 3;
        a.serverRtpPort = freeUdpPort();
        a.clientRtpPort = audioPort;
        ASSERT_EQ(LWHandle_play_start(index, 3), 0);
    }
}

void StreamTest::playTcp(int index, uint8_t chn, bool withAudio) {
    SessionRecord& s = guser[index];
    s.chn = chn;
    s.subChn = chn;
    s.mode = RTP_TCP;
    s.videoTrack().setUp = 1;
    s.videoTrack().interleavedChannel = 0;
    ASSERT_EQ(LWHandle_play_start(index, chn), 0);
    if (withAudio) {
        TrackRecord& a = s.audioTrack();
        a.setUp = 1;
        a.ringChn = 3;
        a.interleavedChannel = 2;
        ASSERT_EQ(LWHandle_play_start(index, 3), 0);
    }
}

// The size counts the whole unit, including the four bytes ahead of the NAL header, so it must be
// at least 5. The first call also reserves 64 bytes of headroom: a 14-byte first unit fills
// offsets 64 to 77 with its NAL byte at 68, and the next starts at 78.
void TestFrame::add(uint8_t nal, uint32_t size, uint8_t fill) {
    if (storage.empty()) storage.assign(64, 0);
    size_t at = storage.size();
    storage.resize(at + size, fill);
    storage[at + 3] = 1;
    storage[at + 4] = nal;
    sizes.push_back(size);
}

void TestFrame::send(int channel, uint32_t rtpTimestamp) {
    // Units lie back to back after the headroom, and sizes is what separates them; add must have
    // run first.
    sendVideoFrame(channel, storage.data() + 64, sizes.data(), int(sizes.size()), rtpTimestamp);
}

// The low five bits of each NAL byte give the H.264 type: 0x67 is 7, 0x68 is 8 and 0x65 is 5,
// while 0x41 in pFrame is 1.
TestFrame keyGroup(uint32_t idrSize) {
    TestFrame f;
    f.add(0x67, 14, 0x42);
    f.add(0x68, 8, 0xCE);
    f.add(0x65, idrSize, 0x88);
    return f;
}

TestFrame pFrame(uint32_t size) {
    TestFrame f;
    f.add(0x41, size, 0x9A);
    return f;
}
