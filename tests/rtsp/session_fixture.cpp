/*
 * Gives a test one live session on the server side of a loopback TCP connection, with the status
 * block, the response clock and the publishing check replaced by fixed ones. Requests do not
 * travel over the socket: feed puts them into the session's own buffer and calls the handler,
 * while the answers really cross the connection and are read back by received. index_ and server_
 * together identify the session, and alive compares both, so a slot that was freed or taken by
 * another socket does not count. openSession may be called again after closeSession within one
 * test.
 */
#include "session_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "rtsp/publishing_watch.h"
#include "rtsp/request.h"
#include "rtsp/responses.h"
#include "rtsp/sdp.h"
#include "rtsp/setup.h"
#include "conn/sockets.h"
#include "shm/status_block.h"

namespace rtsptest {

const char kDate[] = "Date: Tue, Mar 04 2025 09:05:00 GMT\r\n";
const time_t kFixedClock = 1741079100;
const char kAllow[] = "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER";

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

std::string request(const std::string& line, int cseq, const std::string& headers) {
    return line + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
}

namespace {

// An even port that starts `count` UDP ports free at the moment, below the
// ephemeral range.
// Test processes that ctest starts together each probe from their own
// place, so that two do not find the same run free and then collide on it.
uint16_t freeUdpPortRun(int count) {
    // First tries lie 16 ports apart, so processes with neighbouring ids do not overlap with a run
    // of 10: pid 701 gives 20016, pid 702 gives 20032.
    const uint16_t start = uint16_t(20000 + (getpid() % 700) * 16);
    for (uint16_t base = start; base < 32000; base = uint16_t(base + count)) {
        bool free = true;
        for (int k = 0; k < count && free; k++) {
            int fd = tryDatagramSocket(uint16_t(base + k));
            free = fd >= 0;
            if (fd >= 0) close(fd);
        }
        if (free) return base;
    }
    return 6970;
}

}  // namespace

void SessionFixture::SetUp() {
    memset(block_, 0, sizeof block_);
    put32(kOffDevIpAddr, htonl(0xC0A8010A));  // 192.168.1.10, network order
    put32(kOffRtspPort, 554);
    memcpy(block_ + kOffUserName, "admin", 6);
    memcpy(block_ + kOffUserPassword, "secret", 7);
    statusBlockAttachForTest(block_, sizeof block_);
    setResponseClockForTest(kFixedClock);
    // The camera publishes every channel unless a test says otherwise.
    gChannelPublishing = [](int) { return true; };
    // These owners are globals and would otherwise carry over from an earlier test in the same
    // process.
    audioBackOwner = -1;
    replayOwner = -1;
    firstServerPort_ = freeUdpPortRun(10);  // the SETUP tests take up to five pairs
    nextServerPort = firstServerPort_;
    openSession();
}

void SessionFixture::TearDown() {
    closeSession();
    setResponseClockForTest(0);
    statusBlockAttachForTest(nullptr, 0);
    gChannelPublishing = [](int ch) { return channelPublishing(ch, publishingClockMs()); };
}

void SessionFixture::put32(size_t off, uint32_t v) { memcpy(block_ + off, &v, 4); }

void SessionFixture::openSession() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one and getsockname reads it back for
    // the connect.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    peer_ = socket(AF_INET, SOCK_STREAM, 0);
    // The listen backlog completes the handshake, so connect returns before accept is called on
    // the same thread.
    ASSERT_EQ(connect(peer_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    struct sockaddr_in peer;
    len = sizeof peer;
    server_ = accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    close(listener);
    ASSERT_GE(server_, 0);
    setNonBlocking(server_);
    createSession(server_, peer);
    index_ = -1;
    for (int i = 0; i < kMaxSessions; i++) {
        if (guser[i].inUse != 0 && guser[i].clientSocket == server_) index_ = i;
    }
    ASSERT_GE(index_, 0);
    SessionRecord& s = session();
    s.fOurSessionId = 0x1A2B3;
    s.ssrc = 0x89abcdef;
    // The description's o= line joins both values: 1700000000 seconds and 42 microseconds read
    // 1700000000000042.
    s.openedSec = 1700000000;
    s.openedUsec = 42;
}

void SessionFixture::closeSession() {
    if (alive()) DeleteUser(index_);
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
}

bool SessionFixture::alive() const {
    return index_ >= 0 && guser[index_].inUse != 0 && guser[index_].clientSocket == server_;
}

void SessionFixture::feed(const std::string& bytes) {
    SessionRecord& s = session();
    // A failed assertion only leaves feed; the calling test goes on with nothing handed over.
    ASSERT_LE(bytes.size(), s.requestSpaceLeft());
    InputBuffer& in = s.requestInput();
    memcpy(in.tail(), bytes.data(), bytes.size());
    in.len += uint32_t(bytes.size());
    handleRequestBytes(index_, int(bytes.size()));
}

std::string SessionFixture::received(int quietMs) {
    std::string out;
    char buf[4096];
    for (;;) {
        struct pollfd p = {peer_, POLLIN, 0};
        if (poll(&p, 1, quietMs) != 1) break;
        ssize_t n = read(peer_, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

// Unread bytes make this false, so the answer has to be drained with received first.
bool SessionFixture::peerClosed() {
    char c;
    struct pollfd p = {peer_, POLLIN, 0};
    return poll(&p, 1, 200) == 1 && read(peer_, &c, 1) == 0;
}

}  // namespace rtsptest
