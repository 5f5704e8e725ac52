// The connection object over a scripted transport: every read asks for no
// more than the buffer it fills has left, whatever the peer has ready;
// what each framing carries reaches the RTSP input whole; the output never
// cuts a unit, queues what the transport does not take, and drops only
// frames that have not started.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/base64.h"
#include "conn/connection.h"
#include "conn/websocket_frame.h"

namespace {

// What the scripted peer has ready and takes; the connection's
// transportState points at it.
struct Script {
    std::string ready;                // bytes the next reads return, as far as asked
    bool closed = false;              // the peer closes once `ready` is read
    std::vector<size_t> asked;        // every read's length
    std::deque<long> takes;           // what each write takes (-1: EAGAIN); empty = everything
    std::string written;              // what the transport took
};

Script& scriptOf(const Connection* c) { return *static_cast<Script*>(c->transportState); }

HandshakeStep fakeHandshake(Connection*) { return HandshakeStep::kDone; }
ssize_t fakeRead(Connection* c, void* buf, size_t len) {
    Script& s = scriptOf(c);
    s.asked.push_back(len);
    if (s.ready.empty()) {
        if (s.closed) return 0;
        errno = EAGAIN;
        return -1;
    }
    // Fills all it was asked for when it can: a read asked for more than
    // its buffer's room would overrun it here.
    const size_t n = len < s.ready.size() ? len : s.ready.size();
    memcpy(buf, s.ready.data(), n);
    s.ready.erase(0, n);
    return ssize_t(n);
}
ssize_t fakeWritev(Connection* c, const struct iovec* iov, int iovcnt) {
    Script& s = scriptOf(c);
    size_t total = 0;
    for (int i = 0; i < iovcnt; i++) total += iov[i].iov_len;
    size_t take = total;
    if (!s.takes.empty()) {
        const long t = s.takes.front();
        s.takes.pop_front();
        if (t < 0) {
            errno = EAGAIN;
            return -1;
        }
        take = size_t(t) < total ? size_t(t) : total;
    }
    for (int i = 0, left = int(take); i < iovcnt && left > 0; i++) {
        const size_t n = iov[i].iov_len < size_t(left) ? iov[i].iov_len : size_t(left);
        s.written.append(static_cast<const char*>(iov[i].iov_base), n);
        left -= int(n);
    }
    return ssize_t(take);
}
bool nothing(const Connection*) { return false; }
int fakeFlush(Connection*) { return 1; }
void fakeClose(Connection* c) { c->fd = -1; }
const char* fakeFailure(const Connection*) { return "scripted"; }
const ConnectionType kScripted = {"scripted", false,     fakeHandshake, fakeRead,   fakeWritev,
                                  nothing,    nothing,   fakeFlush,     fakeClose,  fakeFailure};

struct Scripted {
    Script script;
    Connection* c = nullptr;
    explicit Scripted(Framing framing) {
        struct sockaddr_in peer {};
        c = connectionOpen(100, peer, &kScripted);
        c->transportState = &script;
        EXPECT_TRUE(connectionSetFraming(*c, framing));
    }
    ~Scripted() { connectionRelease(c); }
    std::string rtsp() { return std::string(rtspInput(*c).text(), rtspInput(*c).len); }
};

std::string clientFrame(uint8_t opcode, const std::string& payload) {
    std::string f(1, char(0x80 | opcode));
    const uint8_t mask[4] = {1, 2, 3, 4};
    if (payload.size() < 126) {
        f += char(0x80 | payload.size());
    } else {
        f += char(0x80 | 126);
        f += char(payload.size() >> 8);
        f += char(payload.size() & 0xff);
    }
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); i++) f += char(payload[i] ^ mask[i % 4]);
    return f;
}

std::string base64Of(const std::string& raw) {
    char* t = encodeBase64(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    std::string s(t);
    delete[] t;
    return s;
}

// A peer with several times more bytes ready than any buffer: each read asks
// for at most the room the buffer it fills has left, so it never overruns it
// (the scripted read fills all it is asked), and the RTSP bytes keep one
// byte free.
TEST(ConnectionRead, EveryReadIsBoundedByTheBufferItFills) {
    const std::string request = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    std::string pipeline;
    while (pipeline.size() < 4 * kConnectionInputSize) pipeline += request;
    for (Framing framing : {Framing::kRtsp, Framing::kWebSocket, Framing::kTunnelGet}) {
        SCOPED_TRACE(int(framing));
        Scripted s(framing);
        if (framing == Framing::kWebSocket) {
            for (size_t at = 0; at < pipeline.size(); at += 1000) s.script.ready += clientFrame(2, pipeline.substr(at, 1000));
        } else {
            s.script.ready = pipeline;
        }
        Scripted post(Framing::kTunnelPost);
        post.script.ready = base64Of(pipeline);
        for (int k = 0; k < 20; k++) {
            ReadResult r = framing == Framing::kTunnelGet ? connectionReadTunnelText(*post.c, *s.c) : connectionRead(*s.c);
            EXPECT_FALSE(r.ended);
            EXPECT_LT(rtspInput(*s.c).len, rtspInput(*s.c).cap);
            EXPECT_EQ(r.event, WsEvent::kNone);
            rtspInput(*s.c).drop(rtspInput(*s.c).len / 2);  // a request layer that takes half
        }
        const Script& reader = framing == Framing::kTunnelGet ? post.script : s.script;
        ASSERT_FALSE(reader.asked.empty());
        for (size_t n : reader.asked) EXPECT_LE(n, size_t(kConnectionInputSize));
    }
}

// Whatever the split, a WebSocket's and a tunnel's RTSP bytes arrive whole
// and in order; a ping is answered with a pong carrying its payload.
TEST(ConnectionRead, FramingsDeliverTheirBytesWholeAcrossAnySplit) {
    const std::string text = "DESCRIBE rtsp://c/ch0.h264 RTSP/1.0\r\nCSeq: 7\r\n\r\n";
    for (size_t split : {size_t(1), size_t(3), size_t(7), size_t(64)}) {
        SCOPED_TRACE(split);
        Scripted ws(Framing::kWebSocket);
        const std::string frames = clientFrame(2, text.substr(0, 10)) + clientFrame(9, "ping!") +
                                   clientFrame(2, text.substr(10));
        for (size_t at = 0; at < frames.size(); at += split) {
            ws.script.ready = frames.substr(at, split);
            connectionRead(*ws.c);
        }
        EXPECT_EQ(ws.rtsp(), text);
        EXPECT_EQ(ws.script.written, std::string("\x8a\x05ping!", 7));

        Scripted get(Framing::kTunnelGet);
        Scripted post(Framing::kTunnelPost);
        const std::string b64 = base64Of(text);
        for (size_t at = 0; at < b64.size(); at += split) {
            post.script.ready = b64.substr(at, split);
            ReadResult r = connectionReadTunnelText(*post.c, *get.c);
            EXPECT_FALSE(r.invalidText);
        }
        EXPECT_EQ(get.rtsp(), text);
    }
}

// A unit the transport takes in part is finished before anything else; a
// frame that has not started is dropped while the connection owes bytes
// (unless it continues a frame under way); a response waits behind them and
// is never cut.
TEST(ConnectionWrite, NothingIsCutAndOnlyUnstartedFramesAreDropped) {
    Scripted s(Framing::kRtsp);
    auto frame = [](char tag) {
        std::string f = "$";
        f += char(0);
        f += char(0);
        f += char(8);
        return f + std::string(8, tag);
    };
    auto write = [&](const std::string& f, bool keep) {
        struct iovec one = {const_cast<char*>(f.data()), f.size()};
        return connectionWriteFrames(*s.c, &one, 1, f.size(), keep);
    };
    s.script.takes = {5, -1, -1, -1, -1};
    EXPECT_EQ(write(frame('a'), false), FrameWrite::kWritten);  // cut after 5 bytes: its rest queued
    EXPECT_TRUE(connectionOwes(*s.c));
    EXPECT_EQ(write(frame('b'), false), FrameWrite::kDropped);  // has not started: dropped whole
    EXPECT_EQ(write(frame('c'), true), FrameWrite::kWritten);   // continues a video frame: queued
    const std::string response = "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n";
    EXPECT_EQ(connectionWriteResponse(*s.c, response.data(), response.size()), 0);
    EXPECT_TRUE(connectionResponseWaiting(*s.c));
    s.script.takes = {3, 4, 100, 100};
    while (connectionOwes(*s.c) && connectionFlush(*s.c) > 0) {
    }
    EXPECT_FALSE(connectionOwes(*s.c));
    EXPECT_FALSE(connectionResponseWaiting(*s.c));
    EXPECT_EQ(s.script.written, frame('a') + frame('c') + response);
}

// On a WebSocket each interleaved frame leaves in a binary frame of its own
// and a response in one; a pong due goes only between them.
TEST(ConnectionWrite, WebSocketUnitsAreFramesOfTheirOwnAndAPongWaitsBetweenThem) {
    Scripted s(Framing::kWebSocket);
    std::string two = std::string("$\x00\x00\x02xy", 6) + std::string("$\x02\x00\x01z", 5);
    struct iovec one = {const_cast<char*>(two.data()), two.size()};
    s.script.takes = {3};
    EXPECT_EQ(connectionWriteFrames(*s.c, &one, 1, two.size(), false), FrameWrite::kWritten);
    connectionQueuePong(*s.c, reinterpret_cast<const uint8_t*>("p"), 1);
    while (connectionOwes(*s.c) && connectionFlush(*s.c) > 0) {
    }
    EXPECT_EQ(s.script.written, std::string("\x82\x06$\x00\x00\x02xy", 8) + std::string("\x82\x05$\x02\x00\x01z", 7) +
                                    std::string("\x8a\x01p", 3));
}

// Output that does not move counts as stalled from its first unmoved
// moment; any progress starts the count again.
TEST(ConnectionWrite, StalledTimeCountsOnlyWhileNothingMoves) {
    Scripted s(Framing::kRtsp);
    const std::string response(100, 'r');
    s.script.takes = {10, -1};
    ASSERT_EQ(connectionWriteResponse(*s.c, response.data(), response.size()), 0);
    const int64_t now = connectionNowMs();
    EXPECT_GE(connectionStalledMs(*s.c, now + 5000), 4900);
    s.script.takes = {90};
    connectionFlush(*s.c);
    EXPECT_EQ(connectionStalledMs(*s.c, now + 5000), 0);
}

}  // namespace
