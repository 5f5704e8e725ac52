// RTSP over WebSocket against the real rtspd and camsim, with a raw client:
// the handshake's answers, requests in frames split at every byte, several
// in one frame, fragmented, ping and pong, close after TEARDOWN, and every
// malformed frame ending its own connection alone.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "tests/e2e/http/http_clients.h"
#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"

using namespace testsupport;
using namespace httptest;

namespace {

std::string url(const ServerUnderTest& srv, const std::string& stream) {
    return "rtsp://127.0.0.1:" + std::to_string(srv.port(1)) + "/" + stream;
}

uint16_t closeCode(const WsMessage& m) {
    return m.payload.size() >= 2 ? uint16_t(uint8_t(m.payload[0]) << 8 | uint8_t(m.payload[1])) : 0;
}

TEST(WebSocketE2E, HandshakeAnswersEachOffer) {
    ServerUnderTest srv;
    ASSERT_TRUE(srv.start()) << srv.server().output();
    struct Case {
        const char* name;
        std::string request;
        const char* subprotocol;  // null: refused and closed
        const char* refusal = "HTTP/1.1 400 Bad Request\r\n";  // its status line
    } cases[] = {
        {"onvif", upgradeRequest("Sec-WebSocket-Protocol: rtsp.onvif.org\r\n"), "rtsp.onvif.org"},
        {"binary (the browser library's default)", upgradeRequest("Sec-WebSocket-Protocol: binary\r\n"), "binary"},
        {"both", upgradeRequest("Sec-WebSocket-Protocol: binary, rtsp.onvif.org\r\n"), "rtsp.onvif.org"},
        {"with a compression offer",
         upgradeRequest("Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
                        "Sec-WebSocket-Protocol: binary\r\n"),
         "binary"},
        {"no subprotocol", upgradeRequest(""), nullptr},
        {"another subprotocol", upgradeRequest("Sec-WebSocket-Protocol: chat\r\n"), nullptr},
        {"version 8",
         "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\nSec-WebSocket-Protocol: binary\r\n\r\n",
         nullptr, "HTTP/1.1 426 Upgrade Required\r\n"},
        {"a web page request", "GET /index.html HTTP/1.1\r\nHost: cam\r\n\r\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn;
        ASSERT_TRUE(conn.connectTo(srv.port(1)));
        ASSERT_TRUE(conn.sendAll(c.request));
        std::string head = conn.readHead();
        if (c.subprotocol != nullptr) {
            EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
            EXPECT_TRUE(contains(head, std::string("\r\nSec-WebSocket-Accept: ") + kSampleAccept + "\r\n")) << head;
            EXPECT_TRUE(contains(head, std::string("\r\nSec-WebSocket-Protocol: ") + c.subprotocol + "\r\n")) << head;
            EXPECT_FALSE(contains(head, "Extensions")) << head;
        } else {
            EXPECT_EQ(head.rfind(c.refusal, 0), 0u) << head;
            // A client told the version spoken may retry with it.
            EXPECT_EQ(contains(head, "\r\nSec-WebSocket-Version: 13\r\n"), contains(c.refusal, " 426 ")) << head;
            EXPECT_TRUE(conn.waitClosed(3000));
        }
    }
    // The server still answers plain RTSP on the same port.
    RtspSession plain;
    ASSERT_TRUE(plain.conn.connectTo(srv.port(1)));
    EXPECT_TRUE(RtspSession::ok(plain.request("OPTIONS", url(srv, "ch0.h264"))));
}

TEST(WebSocketE2E, PlaysFromFramesSplitAnywhereAndClosesAfterTeardown) {
    ServerUnderTest srv;
    ASSERT_TRUE(srv.start()) << srv.server().output();
    const std::string base = url(srv, "ch0.h264");
    WsClient ws;
    ASSERT_TRUE(ws.open(srv.port(1))) << ws.head();
    WsMessage m;

    // A request whose frame arrives one byte per write.
    const std::string options = wsFrame(2, rtspRequest("OPTIONS", base, 1));
    for (char b : options) {
        ASSERT_TRUE(ws.send(std::string(1, b)));
        sleepMs(1);
    }
    ASSERT_TRUE(ws.nextNonPacket(&m));
    EXPECT_EQ(m.opcode, 2);
    EXPECT_TRUE(contains(m.payload, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n")) << m.payload;

    // Two requests in one frame: two responses, each in a frame of its own.
    ASSERT_TRUE(ws.sendMessage(rtspRequest("OPTIONS", base, 2) + rtspRequest("OPTIONS", base, 3)));
    for (int cseq : {2, 3}) {
        ASSERT_TRUE(ws.nextNonPacket(&m));
        EXPECT_EQ(m.payload.rfind("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n", 0), 0u) << m.payload;
        EXPECT_EQ(m.payload.find("RTSP/1.0", 1), std::string::npos) << m.payload;
    }

    // A DESCRIBE in three fragments, the middle one a text frame's
    // continuation, with a ping between them: both are answered.
    const std::string describe = rtspRequest("DESCRIBE", base, 4, "Accept: application/sdp\r\n");
    ASSERT_TRUE(ws.send(wsFrame(1, describe.substr(0, 10), false) + wsFrame(0, describe.substr(10, 20), false) +
                        wsFrame(9, "ping-1") + wsFrame(0, describe.substr(30))));
    std::string pong, answer;
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(ws.nextNonPacket(&m));
        (m.opcode == 0xA ? pong : answer) = m.payload;
    }
    EXPECT_EQ(pong, "ping-1");
    EXPECT_TRUE(contains(answer, "CSeq: 4\r\n")) << answer;
    EXPECT_TRUE(contains(answer, "m=video")) << answer;

    // Video and audio interleaved, then PLAY on the aggregate URL with a
    // trailing slash, as the browser library sends them.
    ASSERT_TRUE(RtspSession::ok(ws.request("SETUP", base + "/trackID=1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")));
    ASSERT_TRUE(RtspSession::ok(ws.request("SETUP", base + "/trackID=2", "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n")));
    ASSERT_TRUE(RtspSession::ok(ws.request("PLAY", base + "/")));

    // Every binary frame holds one whole interleaved packet.
    std::map<int, long> perChannel;
    std::set<uint32_t> pictures;
    const int64_t end = nowMs() + 3000;
    int bad = 0;
    while (nowMs() < end && ws.next(&m, 2000)) {
        if (m.opcode != 2 || m.payload.size() < 16 || m.payload[0] != '$' ||
            m.payload.size() != 4 + (size_t(uint8_t(m.payload[2])) << 8 | uint8_t(m.payload[3]))) {
            bad++;
            continue;
        }
        perChannel[uint8_t(m.payload[1])]++;
        if (m.payload[1] == 0) {
            ReceivedPacket p;
            if (parseRtp(reinterpret_cast<const uint8_t*>(m.payload.data()) + 4, m.payload.size() - 4, &p)) {
                pictures.insert(p.timestamp);
            }
        }
    }
    EXPECT_EQ(bad, 0);
    EXPECT_GE(pictures.size(), 25u) << "pictures in 3 s";
    EXPECT_GT(perChannel[2], 0) << "audio packets";

    // A ping while media flows.
    ASSERT_TRUE(ws.sendMessage("p2", 9));
    ASSERT_TRUE(ws.nextNonPacket(&m));
    EXPECT_EQ(m.opcode, 0xA);
    EXPECT_EQ(m.payload, "p2");

    // TEARDOWN and the close in one write: the TEARDOWN is answered, then
    // the close with 1000, then the connection ends.
    ASSERT_TRUE(ws.send(wsFrame(2, rtspRequest("TEARDOWN", base + "/", 9, "Session: " + ws.session() + "\r\n")) +
                        wsFrame(8, std::string("\x03\xe8", 2))));
    ASSERT_TRUE(ws.nextNonPacket(&m));
    EXPECT_TRUE(contains(m.payload, "RTSP/1.0 200 OK\r\nCSeq: 9\r\n")) << m.payload;
    ASSERT_TRUE(ws.nextNonPacket(&m));
    EXPECT_EQ(m.opcode, 8);
    EXPECT_EQ(closeCode(m), 1000);
    EXPECT_TRUE(ws.connection().waitClosed(3000));
}

// A WebSocket viewer that stops reading while key frames of hundreds of
// packets are sent is treated as an interleaved one: what the connection
// cannot take is kept or dropped whole, never cut, so every frame it reads
// afterwards is a whole binary frame holding one whole packet, and the
// picture comes back. Its ping meanwhile gets a pong later, in one piece.
TEST(WebSocketE2E, AViewerThatStopsReadingGetsWholeFramesAfterwards) {
    ServerUnderTest srv;
    ASSERT_TRUE(srv.start()) << srv.server().output();
    const std::string base = url(srv, "ch0.h264");
    WsClient ws;
    ASSERT_TRUE(ws.open(srv.port(1), "Sec-WebSocket-Protocol: binary\r\n", 4096)) << ws.head();
    ASSERT_TRUE(RtspSession::ok(ws.request("DESCRIBE", base)));
    ASSERT_TRUE(RtspSession::ok(ws.request("SETUP", base + "/trackID=1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")));
    ASSERT_TRUE(RtspSession::ok(ws.request("PLAY", base + "/")));
    WsMessage m;
    std::string pong;
    auto readFor = [&](int ms, std::set<uint32_t>* pictures) {
        int bad = 0;
        const int64_t end = nowMs() + ms;
        while (nowMs() < end && ws.next(&m, 1000)) {
            if (m.opcode == 0xA) {
                pong += m.payload;
                continue;
            }
            if (m.opcode != 2 || m.payload.size() < 16 || m.payload[0] != '$' ||
                m.payload.size() != 4 + (size_t(uint8_t(m.payload[2])) << 8 | uint8_t(m.payload[3]))) {
                bad++;
                continue;
            }
            // Pictures come on channel 0; the sender reports on channel 1
            // carry no RTP time.
            ReceivedPacket p;
            if (m.payload[1] == 0 &&
                parseRtp(reinterpret_cast<const uint8_t*>(m.payload.data()) + 4, m.payload.size() - 4, &p)) {
                pictures->insert(p.timestamp);
            }
        }
        return bad;
    };
    std::set<uint32_t> before, after;
    EXPECT_EQ(readFor(1000, &before), 0);
    ASSERT_FALSE(before.empty());
    const uint32_t last = *before.rbegin();
    // Not reading; a ping meanwhile is answered once the connection drains,
    // not waited for (which ended the session).
    sleepMs(2000);
    ASSERT_TRUE(ws.sendMessage("stalled", 9));
    sleepMs(2000);
    // Reading again, whole frames only, until pictures published after the
    // pause arrive (RTP time more than the pause beyond the last one seen
    // before it); the backlog the connection kept comes first.
    int bad = 0, later = 0;
    const int64_t end = nowMs() + 20000;
    while (later < 10 && nowMs() < end) {
        after.clear();
        bad += readFor(500, &after);
        for (uint32_t ts : after) later += int32_t(ts - last) > 4 * 90000 ? 1 : 0;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_GE(later, 10);
    EXPECT_EQ(pong, "stalled");
    EXPECT_TRUE(RtspSession::ok(ws.request("OPTIONS", base)));
}

// A viewer's pictures whose first packet arrived in [fromUs, toUs].
int picturesArrived(const RtpTestClient& c, int64_t fromUs, int64_t toUs) {
    std::set<uint32_t> seen;
    int n = 0;
    for (const ReceivedPacket& p : c.video()) {
        if (seen.insert(p.timestamp).second && p.arrivalUs >= fromUs && p.arrivalUs <= toUs) n++;
    }
    return n;
}

TEST(WebSocketE2E, EachMalformedFrameEndsOnlyItsConnection) {
    ServerUnderTest srv;
    ASSERT_TRUE(srv.start()) << srv.server().output();
    RtpTestClient viewer;
    ASSERT_TRUE(viewer.start(srv.port(1), "ch0.h264", true, false)) << viewer.error();
    // A WebSocket viewer beside it, which must keep playing too.
    WsClient other;
    ASSERT_TRUE(other.open(srv.port(1)));
    const std::string sub = url(srv, "ch1.h264");
    ASSERT_TRUE(RtspSession::ok(other.request("DESCRIBE", sub)));
    ASSERT_TRUE(RtspSession::ok(other.request("SETUP", sub + "/trackID=1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")));
    ASSERT_TRUE(RtspSession::ok(other.request("PLAY", sub + "/")));
    viewer.pump(1000);

    std::string hugeLength = wsFrame(2, "");
    hugeLength[1] = char(0x80 | 127);
    hugeLength.insert(2, std::string("\x80\0\0\0\0\0\0\x01", 8));
    // A frame longer than the server takes at all (2 MiB), refused at its header.
    std::string tooLong = wsFrame(2, "");
    tooLong[1] = char(0x80 | 127);
    tooLong.insert(2, std::string("\0\0\0\0\0\x20\0\0", 8));
    const std::string options = rtspRequest("OPTIONS", sub, 1);
    struct Case {
        const char* name;
        std::string bytes;
        uint16_t code;
    } cases[] = {
        {"unmasked", wsFrame(2, options, true, false), 1002},
        {"reserved bit", std::string(1, char(0xC2)) + wsFrame(2, options).substr(1), 1002},
        {"reserved opcode", wsFrame(3, options), 1002},
        {"reserved control opcode", wsFrame(0xB, "x"), 1002},
        {"control frame over 125 bytes", wsFrame(9, std::string(126, 'p')), 1002},
        {"fragmented ping", wsFrame(9, "p", false), 1002},
        {"continuation without a start", wsFrame(0, options), 1002},
        {"new message inside a fragmented one", wsFrame(2, "OPT", false) + wsFrame(2, options), 1002},
        {"64-bit length with the top bit", hugeLength, 1002},
        {"a request longer than the request buffer", wsFrame(2, std::string(40000, 'x')), 1009},
        {"a frame longer than the server takes", tooLong, 1009},
    };
    const int64_t fromUs = nowMs() * 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsClient bad;
        ASSERT_TRUE(bad.open(srv.port(1)));
        ASSERT_TRUE(bad.send(c.bytes));
        WsMessage m;
        // Anything answered before the offending frame comes first.
        while (bad.next(&m, 3000) && m.opcode != 8) {
        }
        EXPECT_EQ(m.opcode, 8);
        EXPECT_EQ(closeCode(m), c.code);
        EXPECT_TRUE(bad.connection().waitClosed(3000));
        viewer.pump(100);
        while (other.connection().fill(0)) {
        }
    }
    viewer.pump(500);
    const int64_t toUs = nowMs() * 1000 - 500000;
    // The viewer kept its rate of 25 pictures a second throughout.
    const int expected = int((toUs - fromUs) / 40000);
    EXPECT_GE(picturesArrived(viewer, fromUs, toUs), expected * kRealTimeSharePercent / 100 - 2)
        << "of " << expected;
    // The other WebSocket viewer still plays and answers.
    EXPECT_TRUE(RtspSession::ok(other.request("OPTIONS", sub)));
    EXPECT_GT(other.packets(), 0);
}

}  // namespace
