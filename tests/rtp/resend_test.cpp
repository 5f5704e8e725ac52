// The interleaved resend buffer as a component: episodes, resending in
// order, malformed frames and the send-failure accounting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/log.h"
#include "rtp/resend.h"
#include "session/session.h"
#include "tests/support/harness.h"
#include "tests/support/session_slot.h"

// send() of the program (linked with --wrap=send): a test may cut the next
// write short to see what becomes of the frame's rest.
extern "C" ssize_t __real_send(int fd, const void* buf, size_t len, int flags);
namespace {
int gCutNextSendTo = -1;  // bytes the next send() writes; -1 = all
}
extern "C" ssize_t __wrap_send(int fd, const void* buf, size_t len, int flags) {
    // A limit works once: it goes back to -1 as soon as it shortens a write, and a write no longer
    // than the limit leaves it armed. With 300 set, a 1004-byte frame reaches the real send() as
    // 300 bytes, and the caller gets 300 back as from an ordinary short write.
    if (gCutNextSendTo >= 0 && size_t(gCutNextSendTo) < len) {
        len = size_t(gCutNextSendTo);
        gCutNextSendTo = -1;
    }
    return __real_send(fd, buf, len, flags);
}

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::countOf;

// An interleaved frame of `rtpLen` bytes after the 4-byte prefix, marked
// with `id` so frames can be told apart on the wire.
Bytes frame(int rtpLen, uint8_t id, uint8_t channel = 0) {
    // The length goes in high byte first and leaves out the prefix: 1314 is 0x0522, so bytes 2 and
    // 3 are 0x05 and 0x22 and the whole frame takes 1318 bytes. The payload counts up from `id`
    // and wraps at 256.
    Bytes f = {'$', channel, uint8_t(rtpLen >> 8), uint8_t(rtpLen & 0xff)};
    for (int i = 0; i < rtpLen; i++) f.push_back(uint8_t(id + i));
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Each test has a session on one end of a connected stream pair and plays the client on the other
// end, `peer_`. Nothing reads `peer_` unless the test does, so the test decides when the
// connection is full and when it takes bytes again.
class ResendBuffer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initSessionLocks(); }

    void SetUp() override {
        gPrintDebug = 0;
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        peer_ = pair[1];
        index_ = testsupport::openSessionOn(pair[0], "192.0.2.9", 41000);
        ASSERT_GE(index_, 0);
        SessionRecord& s = session();
        s.mode = RTP_TCP;
        // The size field and the allocation have to agree, because appends are checked against the
        // field. 98304 is the 0x18000 in the refusal message.
        s.resendBufferSize = 98304;
        s.resendBuffer = new uint8_t[98304];
        int small = 4096;
        setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        // On a blocking socket the loop in stall() would hang in send() instead of ending. The
        // small send buffer above keeps the filling short.
        fcntl(pair[0], F_SETFL, O_NONBLOCK);
    }

    void TearDown() override {
        gPrintDebug = 0;
        // The limit is a global, so one left unused by a failed test would cut a write of the next
        // test.
        gCutNextSendTo = -1;
        testsupport::OutputCapture quiet;
        if (index_ >= 0 && guser[index_].inUse != 0) DeleteUser(index_);
        if (peer_ >= 0) close(peer_);
    }

    SessionRecord& session() { return guser[index_]; }

    // Fills the session's socket until send() would block.
    void stall() {
        const Bytes junk(1024, 0);
        // The zero bytes stay queued ahead of whatever is sent later, so a test must drain them
        // before it compares what arrived.
        while (send(session().streamSocket, junk.data(), junk.size(), MSG_NOSIGNAL) > 0) {
        }
    }
    // Reads everything the peer has received (appending to `out` unless null).
    void drainInto(Bytes* out) {
        uint8_t buf[65536];
        ssize_t n;
        // MSG_DONTWAIT makes recv() fail once the queue is empty, which ends the loop even when
        // nothing was sent at all.
        while ((n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            if (out != nullptr) out->insert(out->end(), buf, buf + n);
        }
    }
    Bytes received() {
        Bytes all;
        drainInto(&all);
        return all;
    }

    int index_ = -1;
    int peer_ = -1;
};

int resend(int index, const Bytes& data, int tag, int startFlag) {
    return resend_pkt(index, data.empty() ? nullptr : data.data(), int(data.size()), tag, startFlag);
}

TEST_F(ResendBuffer, AKeyFrameStartsAnEpisodeThatIsSentAtOnce) {
    testsupport::OutputCapture out;
    Bytes key = frame(1314, 1);
    EXPECT_EQ(resend(index_, key, 0x21, 1), 1318);
    EXPECT_EQ(received(), key);
    // Once all is sent, both offsets return to 0 and the key mark is cleared, so the next episode
    // starts at the front of the buffer. The tag stays behind in failTime.
    EXPECT_EQ(session().resendReadOff, 0);
    EXPECT_EQ(session().resendWriteOff, 0);
    EXPECT_EQ(session().resendHasKey, 0);
    EXPECT_EQ(session().failTime, 0x21);
    EXPECT_NE(out.text().find("]  resend_pkt: index " + std::to_string(index_) + ", failTime 0x21, resend all ok!"),
              std::string::npos);
}

TEST_F(ResendBuffer, RefusalsLeaveTheBufferAlone) {
    testsupport::OutputCapture out;
    // No key frame yet: nothing stored, and without an episode nothing to send.
    EXPECT_EQ(resend(index_, frame(100, 1), 5, 0), -1);
    EXPECT_EQ(session().resendWriteOff, 0);
    EXPECT_EQ(session().failTime, 0);

    // Only 4 bytes are left here: 98300 + 104 = 98404 is more than 98304, so even a key frame is
    // refused, and it must not open an episode either.
    session().resendWriteOff = 98300;
    EXPECT_EQ(resend(index_, frame(100, 1), 5, 1), -1);
    EXPECT_EQ(session().resendWriteOff, 98300);
    EXPECT_EQ(session().resendHasKey, 0);
    session().resendWriteOff = 0;

    uint8_t* buffer = session().resendBuffer;
    session().resendBuffer = nullptr;
    EXPECT_EQ(resend(index_, frame(100, 1), 5, 1), -1);
    session().resendBuffer = buffer;

    std::string text = out.text();
    std::string i = std::to_string(index_);
    EXPECT_NE(text.find("]  resend_pkt: index " + i + ", resend offsetwrite 0x17ffc + len 0x68 > 0x18000 error!"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("]  resend_pkt: index " + i + ", resend buf is NULL error!"), std::string::npos);
    EXPECT_TRUE(received().empty());
}

TEST_F(ResendBuffer, FailedWritesKeepTheEpisodeUntilTheConnectionTakesIt) {
    stall();
    testsupport::OutputCapture out, err(2);
    Bytes key = frame(1314, 1), next = frame(600, 2), other = frame(300, 3);
    EXPECT_EQ(resend(index_, key, 7, 1), -1);
    EXPECT_EQ(session().sendErrNum, 1u);
    EXPECT_EQ(resend(index_, next, 7, 0), -1);
    // Another episode's packets are not stored while this one is open.
    EXPECT_EQ(resend(index_, other, 8, 1), -1);
    // Only the two frames tagged 7 are stored, 1318 + 604 = 1922 bytes. The call with tag 8 still
    // tries to send what is buffered, which is why the failure count below is 3 and not 2.
    EXPECT_EQ(session().resendWriteOff, int(key.size() + next.size()));
    EXPECT_EQ(session().sendErrNum, 3u);
    EXPECT_EQ(session().sendErrMuchFlag, 0u);

    // The client reads again: a call without data resends both, in order.
    drainInto(nullptr);
    // The result is the size of the last frame sent, 604, not the 1922 bytes that went out in this
    // call.
    EXPECT_EQ(resend(index_, {}, 7, 0), int(next.size()));
    EXPECT_EQ(received(), cat({key, next}));
    EXPECT_EQ(session().sendErrNum, 0u);
    EXPECT_EQ(session().resendWriteOff, 0);

    std::string text = out.text();
    char line[160];
    // The message prints the port as the session holds it, in network byte order, hence the
    // htons(): on a little-endian machine 41000 (0xA028) shows as 10400 (0x28A0).
    snprintf(line, sizeof line, "]  resend_pkt: TCP send to 0x%x port %d sock %d error!", unsigned(inet_addr("192.0.2.9")),
             int(htons(41000)), int(session().streamSocket));
    EXPECT_EQ(countOf(text, line), 3u) << text;
    EXPECT_EQ(countOf(err.text(), "\r\n[RTSP] error info: Resource temporarily unavailable"), 3u);
}

TEST_F(ResendBuffer, FailureAccountingAndItsMessages) {
    stall();
    gPrintDebug = 2;
    testsupport::OutputCapture out, err(2);
    session().sendErrMuchTimes = 4;
    ASSERT_EQ(resend(index_, frame(200, 1), 9, 1), -1);
    // Calls without data add failures but store nothing, so the buffer holds the one 204-byte
    // frame throughout. The flag must still be clear at 99 failures and set at 100.
    for (int k = 2; k <= 99; k++) ASSERT_EQ(resend(index_, {}, 9, 0), -1);
    EXPECT_EQ(session().sendErrNum, 99u);
    EXPECT_EQ(session().sendErrMuchFlag, 0u);
    ASSERT_EQ(resend(index_, {}, 9, 0), -1);
    EXPECT_EQ(session().sendErrNum, 100u);
    EXPECT_EQ(session().sendErrMuchFlag, 1u);
    for (int k = 101; k <= 102; k++) ASSERT_EQ(resend(index_, {}, 9, 0), -1);

    std::string text = out.text();
    std::string i = std::to_string(index_);
    char line[200];
    const char* fmt = "] resend_pkt: index %2d ip 192.0.2.9 mode 1 vid net fail %4d, maybe link down %d!";
    snprintf(line, sizeof line, fmt, index_, 2, 4);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    snprintf(line, sizeof line, fmt, index_, 102, 4);
    EXPECT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(countOf(text, "vid net fail"), 2u);
    // Only the first three failures of every 512 name the connection.
    EXPECT_EQ(countOf(text, "resend_pkt: TCP send to"), 3u);
    snprintf(line, sizeof line, "] resend_pkt: index %2d, sendErrNum= 100, MuchFlag=1, Times=4 ", index_);
    EXPECT_NE(text.find(line), std::string::npos);

    // One write that goes through clears the whole account.
    drainInto(nullptr);
    EXPECT_EQ(resend(index_, {}, 9, 0), 204);
    EXPECT_EQ(session().sendErrNum, 0u);
    EXPECT_EQ(session().sendErrMuchFlag, 0u);
    EXPECT_EQ(session().sendErrMuchTimes, 0u);
}

TEST_F(ResendBuffer, AMalformedFrameEmptiesTheBuffer) {
    // `ending` is the tail of the expected log line: the eight stored bytes in hex, then a suffix
    // that tells which check refused the frame: the '$', the channel or the length. The last case
    // is one byte over the 1314 that other tests send successfully.
    struct Case {
        const char* what;
        Bytes stored;
        const char* ending;
    } cases[] = {
        {"no '$'", cat({{'#', 0, 0, 4}, {1, 2, 3, 4}}), "0x23 0 0 4  1 2 3 4 error! "},
        {"channel 3", frame(8, 1, 3), "0x24 3 0 8  1 2 3 4 error2! "},
        {"length 0", {'$', 0, 0, 0, 9, 9, 9, 9}, "0x24 0 0 0  9 9 9 9 error3! "},
        {"length 1315", frame(1315, 1), "0x24 0 5 23  1 2 3 4 error3! "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::OutputCapture out;
        SessionRecord& s = session();
        // The bytes are copied in directly and the fields set as for an open episode with tag 3,
        // so the call without data goes straight to reading the stored frame.
        memcpy(s.resendBuffer, c.stored.data(), c.stored.size());
        s.resendWriteOff = int(c.stored.size());
        s.resendReadOff = 0;
        s.resendHasKey = 1;
        s.failTime = 3;
        EXPECT_EQ(resend(index_, {}, 3, 0), -1);
        EXPECT_EQ(s.resendReadOff, 0);
        EXPECT_EQ(s.resendWriteOff, 0);
        EXPECT_EQ(s.resendHasKey, 0);
        // The log shows the length in decimal but the header bytes in hex: 1315 is 0x0523, printed
        // as "5 23" and as "4+1315=1319".
        int len = (c.stored[2] << 8) | c.stored[3];
        char line[200];
        snprintf(line, sizeof line, "]  resend_pkt: index %d, R 0x0, resend data len 4+%d=%d: %s", index_, len, len + 4,
                 c.ending);
        EXPECT_NE(out.text().find(line), std::string::npos) << out.text();
        EXPECT_TRUE(received().empty());
    }
}

TEST_F(ResendBuffer, AppendsKeepSixteenBytesFree) {
    SessionRecord& s = session();
    // Only the field shrinks; the allocation keeps its 98304 bytes. With the connection stalled
    // nothing leaves the buffer, so the write offset moves only when a frame is stored.
    s.resendBufferSize = 100;
    stall();
    testsupport::OutputCapture out, err(2);
    ASSERT_EQ(resend(index_, frame(36, 1), 4, 1), -1);  // 40 bytes
    ASSERT_EQ(resend(index_, frame(40, 2), 4, 0), -1);  // 40 + 44 + 16 = 100: not stored
    // Stored or not, the call returns -1 because the send fails, so the offset is what tells the
    // two apart. Offset, frame and the 16 spare bytes together must stay below the size; reaching
    // it is already too much.
    EXPECT_EQ(s.resendWriteOff, 40);
    ASSERT_EQ(resend(index_, frame(39, 3), 4, 0), -1);  // 40 + 43 + 16 = 99: stored
    EXPECT_EQ(s.resendWriteOff, 83);
}

TEST_F(ResendBuffer, AFinishedEpisodeSendsNothingMore) {
    gPrintDebug = 1;
    ASSERT_EQ(resend(index_, frame(100, 1), 6, 1), 104);
    // Empties the peer, so that the check for no bytes below concerns the second call alone.
    received();
    testsupport::OutputCapture out;
    // A packet of another episode that is not a key frame: nothing to send.
    EXPECT_EQ(resend(index_, frame(100, 2), 11, 0), 0);
    EXPECT_TRUE(received().empty());
    EXPECT_NE(out.text().find("]  resend_pkt: index " + std::to_string(index_) + ", empty no I ok! len 104 !"),
              std::string::npos);
}

TEST_F(ResendBuffer, AShortWriteFinishesTheFrameBeforeTheNextOne) {
    testsupport::OutputCapture quiet;
    Bytes key = frame(1000, 1), next = frame(500, 2);
    // The connection takes 300 bytes of the key frame: that counts as sent,
    // and its rest goes out before the next frame.
    gCutNextSendTo = 300;
    EXPECT_EQ(resend(index_, key, 12, 1), 300);
    // The key frame is 1004 bytes and 300 were taken, which leaves 704 for the session to finish.
    EXPECT_EQ(session().pendingLen, 704);
    EXPECT_EQ(session().sendErrNum, 0u);
    // The 704 kept bytes go out first but are not part of the result, which counts only the 504
    // bytes of the new frame.
    EXPECT_EQ(resend(index_, next, 12, 0), int(next.size()));
    EXPECT_EQ(received(), cat({key, next}));
    EXPECT_EQ(session().pendingLen, 0);
}

}  // namespace
