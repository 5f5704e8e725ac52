/*
 * Runs createSession and DeleteUser on real socket pairs and checks the guser records, the printed
 * messages and the state of the descriptors afterwards. Calls to close() go through a counting
 * wrapper, so a test can compare a descriptor's count before and after a deletion. The fixture
 * resets the slot cursor and both owner variables before a test. Afterwards it deletes the
 * sessions still in use, then closes the client ends.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

#include "session/session.h"
#include "tests/support/harness.h"

// Every close() of the program, counted per descriptor (linked with --wrap=close).
extern "C" int __real_close(int fd);
namespace {
std::mutex gCloseLock;
// Counts add up over the whole program and the kernel reuses descriptor numbers, so only the
// difference between two readings means something.
std::map<int, int> gCloses;
}  // namespace
extern "C" int __wrap_close(int fd) {
    {
        std::lock_guard<std::mutex> guard(gCloseLock);
        gCloses[fd]++;
    }
    // The inner block has released the lock by now, so a slow close does not hold up counting in
    // other threads.
    return __real_close(fd);
}

namespace {

int closesOf(int fd) {
    std::lock_guard<std::mutex> guard(gCloseLock);
    // Indexing inserts a zero for a descriptor not yet counted, so even this lookup can modify the
    // map and needs the lock.
    return gCloses[fd];
}

struct Client {
    int server = -1;  // the session's end
    int peer = -1;    // the client's end
};

// A Unix socket pair has no IP peer, so the address and port are made up here and handed to
// createSession separately.
Client connectClient(uint32_t ip = inet_addr("192.0.2.7")) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = ip;
    peer.sin_port = htons(40000);
    createSession(pair[0], peer);
    return {pair[0], pair[1]};
}

int slotOf(int fd) {
    for (int i = 0; i < kMaxSessions; i++) {
        // inUse has to be tested too: a deleted record is all zero, and its clientSocket would
        // otherwise match descriptor 0.
        if (guser[i].inUse != 0 && guser[i].clientSocket == fd) return i;
    }
    return -1;
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class SessionTable : public ::testing::Test {
protected:
    void SetUp() override {
        initSessionLocks();
        nextUserSlot = 0;
        audioBackOwner = -1;
        replayOwner = -1;
    }
    void TearDown() override {
        testsupport::OutputCapture quiet;
        for (int i = 0; i < kMaxSessions; i++) {
            if (guser[i].inUse != 0) DeleteUser(i);
        }
        // Calling the real function directly keeps the client ends out of the counts.
        for (int fd : peers) __real_close(fd);
    }
    Client add() {
        Client c = connectClient();
        peers.push_back(c.peer);
        return c;
    }
    std::vector<int> peers;
    testsupport::OutputCapture out;
};

}  // namespace

TEST_F(SessionTable, NewRecordIsInitialised) {
    Client c = add();
    int i = slotOf(c.server);
    ASSERT_EQ(i, 0);
    SessionRecord& s = guser[i];
    ASSERT_NE(s.conn, nullptr);
    EXPECT_EQ(s.conn->fd, c.server);
    EXPECT_EQ(s.tunnelPost, nullptr);
    EXPECT_EQ(int(s.streamSocket), c.server);
    EXPECT_EQ(s.requestSpaceLeft(), kRequestBufferSize);
    EXPECT_EQ(s.requestInput().len, 0u);
    EXPECT_EQ(s.clientIpCopy, inet_addr("192.0.2.7"));
    EXPECT_EQ(uint16_t(s.clientPort), htons(40000));
    EXPECT_EQ(uint32_t(s.mode), 0u);
    EXPECT_EQ(uint16_t(s.videoTrack().rtpSeq), 0);
    char expected[128];
    snprintf(expected, sizeof expected, "]  add to guser[0], fOurSessionId = 0x%x, ssrc 0x%08x ", s.fOurSessionId, s.ssrc);
    EXPECT_NE(out.text().find(expected), std::string::npos);
}

TEST_F(SessionTable, SlotsAreHandedOutRoundRobin) {
    Client c[4];
    for (int i = 0; i < 4; i++) c[i] = add();
    DeleteUser(slotOf(c[1].server));
    Client next = add();
    // Slot 1 is free again, yet the fifth client gets slot 4: the search goes on from the last
    // slot handed out.
    EXPECT_EQ(slotOf(next.server), 4);
}

TEST_F(SessionTable, SeventeenthClientIsRejected) {
    for (int i = 0; i < kMaxSessions; i++) add();
    Client extra = add();
    EXPECT_EQ(slotOf(extra.server), -1);
    EXPECT_NE(out.text().find("192.0.2.7-> reach max user, rejected! "), std::string::npos);
    char byte;
    // read() returns 0 only once the server end is closed; if it stayed open, this call would
    // block.
    EXPECT_EQ(read(extra.peer, &byte, 1), 0);  // closed at once
    for (int i = 0; i < kMaxSessions; i++) EXPECT_EQ(guser[i].inUse, 1u);
}

TEST_F(SessionTable, DeletionClosesEveryDescriptorExactlyOnce) {
    // Interleaved: both tracks send on the connection itself.
    Client tcp = add();
    int i = slotOf(tcp.server);
    guser[i].mode = RTP_TCP;
    for (TrackRecord& t : guser[i].track) {
        t.setUp = 1;
        t.rtpSocket = tcp.server;
    }
    // UDP: two sockets of its own besides the connection.
    Client udp = add();
    int j = slotOf(udp.server);
    int video = socket(AF_INET, SOCK_DGRAM, 0);
    int audio = socket(AF_INET, SOCK_DGRAM, 0);
    guser[j].videoTrack().setUp = 1;
    guser[j].videoTrack().rtpSocket = video;
    guser[j].audioTrack().setUp = 1;
    guser[j].audioTrack().rtpSocket = audio;
    // The audio descriptor is now named twice in the record but must still be closed once.
    guser[j].streamSocket = audio;
    // Back channel: stream channel 4, its audio track is the connection.
    Client back = add();
    int k = slotOf(back.server);
    guser[k].chn = 4;
    guser[k].mode = RTP_TCP;
    guser[k].isAudioBack = 1;
    guser[k].audioTrack().setUp = 1;
    guser[k].audioTrack().rtpSocket = back.server;
    audioBackOwner = k;

    std::map<int, int> before;
    for (int fd : {tcp.server, udp.server, video, audio, back.server}) before[fd] = closesOf(fd);
    DeleteUser(i);
    DeleteUser(j);
    DeleteUser(k);
    for (int fd : {tcp.server, udp.server, video, audio, back.server}) {
        EXPECT_FALSE(isOpen(fd)) << fd;
        // isOpen alone would miss a double close, because the second call merely fails; the count
        // shows it.
        EXPECT_EQ(closesOf(fd) - before[fd], 1) << fd;
    }
    EXPECT_EQ(audioBackOwner, -1);
    EXPECT_NE(out.text().find("\n*************** here close audio out **************************"),
              std::string::npos);
}

TEST_F(SessionTable, DeletedRecordIsAllZeroAndOwnershipStays) {
    Client a = add();
    Client b = add();
    int i = slotOf(a.server);
    int j = slotOf(b.server);
    guser[j].isAudioBack = 1;
    audioBackOwner = j;
    // Nonzero values, so that the zeros expected below prove the record was wiped.
    guser[i].videoTrack().rtpSeq = 77;
    guser[i].sendErrNum = 5;
    DeleteUser(i);
    EXPECT_EQ(audioBackOwner, j);  // another session's deletion leaves the owner alone
    EXPECT_EQ(out.text().find("here close audio out"), std::string::npos);
    const SessionRecord& s = guser[i];
    EXPECT_EQ(s.inUse, 0u);
    EXPECT_EQ(s.conn, nullptr);
    EXPECT_EQ(s.responseBuffer, nullptr);
    EXPECT_EQ(uint16_t(s.videoTrack().rtpSeq), 0);
    EXPECT_EQ(uint32_t(s.sendErrNum), 0u);
    EXPECT_EQ(int(s.clientSocket), 0);
}

TEST(Random32, TopBitComesFromASecondDraw) {
    srandom(12345);
    uint32_t a = uint32_t(random());
    uint32_t b = uint32_t(random());
    srandom(12345);
    // random() yields 31 bits, so the first draw fills bits 0 to 30 and the shift keeps only the
    // lowest bit of the second: an odd b sets 0x80000000, an even one adds nothing.
    EXPECT_EQ(random32(), a | (b << 31));
}
