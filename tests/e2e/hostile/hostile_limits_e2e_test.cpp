// The levers a hostile host has left, against the real rtspd: guessing the
// password, filling the log, stalling the loop, holding slots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "rtsp/auth_throttle.h"
#include "tests/e2e/hostile/hostile_fixture.h"
#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"

using namespace testsupport;
using namespace hostile;
using Clock = std::chrono::steady_clock;

namespace {

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// ---------------------------------------------------------------------------
// Password guessing: one address on eight connections for ten seconds gets
// a dozen or so wrong answers, while the owner, from another address,
// logs in at once.

TEST(HostileLimits, GuessingIsSlowedForItsAddressAlone) {
    ServerUnderTest srv(withCamera({"--user", "admin", "--password", "secret", "--auth", "1"}));
    ASSERT_TRUE(srv.start()) << srv.camera().output() << srv.server().output();
    const std::string url = srv.url("ch1.h264");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> guessers;
    for (int g = 0; g < 8; g++) {
        guessers.emplace_back([&, g] {
            RtspConnection c;
            if (!c.connectTo(srv.port(1), 2000, 0, "127.0.0.2")) return;
            int cseq = 0;
            c.sendAll(rtspRequest("DESCRIBE", url, ++cseq));
            std::string nonce = nonceOf(c.readResponse(3000));
            for (int guess = 0; !stop; guess++) {
                const std::string password = "guess-" + std::to_string(g) + "-" + std::to_string(guess);
                if (!c.sendAll(rtspRequest("DESCRIBE", url, ++cseq, digestHeader("admin", password, nonce, "DESCRIBE", url)))) {
                    return;
                }
                std::string reply;
                while (!stop && reply.empty()) reply = c.readResponse(100);
                if (reply.find("401 Unauthorized") == std::string::npos) continue;
                wrong++;
                nonce = nonceOf(reply);
            }
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // The owner, from another address, meanwhile.
    const auto loginStart = Clock::now();
    RtspConnection owner;
    ASSERT_TRUE(owner.connectTo(srv.port(1)));
    ASSERT_TRUE(owner.sendAll(rtspRequest("DESCRIBE", url, 1)));
    const std::string challenge = owner.readResponse(3000);
    ASSERT_TRUE(owner.sendAll(rtspRequest("DESCRIBE", url, 2, digestHeader("admin", "secret", nonceOf(challenge), "DESCRIBE", url))));
    const std::string answer = owner.readResponse(3000);
    const int loginMs = msSince(loginStart);
    EXPECT_TRUE(answer.rfind("RTSP/1.0 200 OK", 0) == 0) << answer.substr(0, 100);
    EXPECT_LT(loginMs, 1000);
    while (msSince(start) < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (std::thread& t : guessers) t.join();
    printf("8 connections from one address, 10 s: %d wrong answers; the owner logged in in %d ms\n", int(wrong),
           loginMs);
    EXPECT_LE(wrong.load(), 50);
    EXPECT_GE(wrong.load(), 5);
    EXPECT_EQ(countOf(srv.server().output(),
                      "127.0.0.2: " + std::to_string(kFreeFailures + 1) + " wrong passwords in a row, answers to it slowed"),
              1);
    EXPECT_TRUE(srv.server().running());
}

// ---------------------------------------------------------------------------
// Viewers that stop reading while they poke the server: their lines stay
// within their budgets, and nobody else waits for their connections.

TEST(HostileLimits, StalledViewersNeitherFloodTheLogNorSlowOthers) {
    ServerUnderTest srv(withCamera({"--synthetic-kbps", "8000"}));
    ASSERT_TRUE(srv.start()) << srv.camera().output() << srv.server().output();
    const std::string url = srv.url("ch0.h264");
    // Two interleaved and two WebSocket viewers with small receive buffers.
    std::vector<RtspConnection> tcp(2);
    for (RtspConnection& c : tcp) {
        ASSERT_TRUE(c.connectTo(srv.port(1), 2000, 4096));
        RtspSession s;
        ASSERT_TRUE(c.sendAll(rtspRequest("SETUP", url + "/trackID=1", 1, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")));
        ASSERT_TRUE(c.readResponse(3000).rfind("RTSP/1.0 200 OK", 0) == 0);
        ASSERT_TRUE(c.sendAll(rtspRequest("PLAY", url, 2)));
    }
    std::vector<RtspConnection> ws(2);
    const std::string upgrade =
        "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: rtsp.onvif.org\r\n\r\n";
    auto wsFrame = [](const std::string& payload) {
        std::string f = "\x82";
        f += char(0x80 | 126);
        f += char(payload.size() >> 8);
        f += char(payload.size() & 0xff);
        f += std::string(4, '\0');  // a zero mask
        return f + payload;
    };
    for (RtspConnection& c : ws) {
        ASSERT_TRUE(c.connectTo(srv.port(1), 2000, 4096));
        ASSERT_TRUE(c.sendAll(upgrade));
        ASSERT_TRUE(c.sendAll(wsFrame(rtspRequest("SETUP", url + "/trackID=1", 1,
                                                 "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"))));
        ASSERT_TRUE(c.sendAll(wsFrame(rtspRequest("PLAY", url, 2))));
    }
    sleepMs(1000);  // their connections fill
    const std::string log = srv.dir().file("rtspd.log");
    const size_t before = fileSize(log);
    Prober prober(srv.port(2), "", 100);
    const auto start = Clock::now();
    int cseq = 10;
    while (msSince(start) < 15000) {
        for (RtspConnection& c : tcp) c.sendSome(rtspRequest("OPTIONS", url, cseq));
        for (RtspConnection& c : ws) c.sendSome(wsFrame(rtspRequest("OPTIONS", url, cseq)));
        cseq++;
        sleepMs(300);
    }
    prober.stop();
    const size_t added = fileSize(log) - before;
    printf("four stalled viewers poked for 15 s: %zu bytes of log; another client's OPTIONS worst %d ms (%d samples)\n",
           added, prober.worstOptionsMs(), prober.samples());
    EXPECT_LE(added, size_t(150 * 1024));
    EXPECT_GE(prober.samples(), 50);
#ifdef RTSPD_TEST_SANITIZED
    EXPECT_LT(prober.worstOptionsMs(), 300);
#else
    EXPECT_LT(prober.worstOptionsMs(), 100);
#endif
    EXPECT_TRUE(srv.server().running());
}

// ---------------------------------------------------------------------------
// Bytes that make no progress hold no slot: sixteen tunnel GETs that trickle
// junk and never get a POST, or sixteen requests sent a byte at a time, give
// way to a new client well within the session timeout (liveness clock run
// 20 times faster).

TEST(HostileLimits, BytesThatMakeNoProgressHoldNoSlot) {
    struct Case {
        const char* name;
        std::string opening;  // sent at once
        std::string trickled; // then a byte every 2 s of liveness clock
    } cases[] = {
        {"junk-trickling tunnel GETs", "GET /ch0.h264 HTTP/1.0\r\nx-sessioncookie: c%d\r\n\r\n", std::string(200, 'j')},
        {"slow-loris requests", "", rtspRequest("OPTIONS", "rtsp://127.0.0.1/ch0.h264", 1) + std::string(200, 'x')},
        {"slow-loris WebSocket handshakes", "", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n" + std::string(200, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions o = bare();
        o.env["RTSPD_CLOCK_RATE"] = "20";
        ServerUnderTest srv(o);
        ASSERT_TRUE(srv.start()) << srv.server().output();
        std::vector<RtspConnection> hogs(16);
        for (size_t i = 0; i < hogs.size(); i++) {
            ASSERT_TRUE(hogs[i].connectTo(srv.port(1)));
            std::string opening = c.opening;  // each tunnel with a cookie of its own
            const size_t at = opening.find("%d");
            if (at != std::string::npos) opening.replace(at, 2, std::to_string(i));
            if (!opening.empty()) {
                ASSERT_TRUE(hogs[i].sendAll(opening));
            }
        }
        ASSERT_TRUE(srv.server().waitForOutput("add to guser[15]", 3000));
        const auto start = Clock::now();
        bool served = false;
        size_t next = 0;
        while (!served && msSince(start) < 8000) {
            for (RtspConnection& h : hogs) {
                if (h.fd() >= 0 && next < c.trickled.size()) h.sendSome(c.trickled.substr(next, 1));
            }
            next++;
            RtspConnection fresh;
            if (fresh.connectTo(srv.port(1), 100) && fresh.sendAll(rtspRequest("OPTIONS", "*", 1))) {
                served = fresh.readResponse(100).rfind("RTSP/1.0 200 OK", 0) == 0;
            }
            sleepMs(100);  // 2 s of liveness clock
        }
        const int liveness = msSince(start) * 20 / 1000;
        printf("%s: a new client served after %d s of liveness clock\n", c.name, liveness);
        EXPECT_TRUE(served);
        EXPECT_LE(liveness, 80);
    }
}

// ---------------------------------------------------------------------------
// A host that connects and closes in a loop: its lines stay within its
// address's budget.

TEST(HostileLimits, ConnectionChurnDoesNotFillTheLog) {
    ServerUnderTest srv(bare());
    ASSERT_TRUE(srv.start()) << srv.server().output();
    const std::string log = srv.dir().file("rtspd.log");
    sleepMs(200);
    const size_t before = fileSize(log);
    const auto start = Clock::now();
    for (int k = 0; k < 1000; k++) {
        RtspConnection c;
        ASSERT_TRUE(c.connectTo(srv.port(k % 3)));
        if (k % 2 == 0) c.readSome(2);  // half wait a moment before closing
    }
    // The server has taken and ended them all.
    RtspSession probe;
    ASSERT_TRUE(probe.conn.connectTo(srv.port(1)));
    EXPECT_TRUE(RtspSession::ok(probe.request("OPTIONS", "*")));
    sleepMs(1500);
    const size_t added = fileSize(log) - before;
    printf("1000 connections opened and closed in %d ms: %zu bytes of log\n", msSince(start), added);
    EXPECT_LE(added, size_t(100 * 1024));
    EXPECT_NE(srv.server().output().find("127.0.0.1: "), std::string::npos);  // what was left out is said
}

// ---------------------------------------------------------------------------
// Small edges: what could be read two ways is refused.

std::string maskedFrame(uint8_t opcode, const std::string& payload) {
    std::string f(1, char(0x80 | opcode));
    f += char(0x80 | payload.size());  // control payloads: under 126 bytes
    f += std::string("\x01\x02\x03\x04", 4);
    for (size_t i = 0; i < payload.size(); i++) f += char(payload[i] ^ "\x01\x02\x03\x04"[i % 4]);
    return f;
}

TEST(HostileLimits, WhatCouldBeReadTwoWaysIsRefused) {
    ServerUnderTest srv(bare());
    ASSERT_TRUE(srv.start()) << srv.server().output();
    const std::string url = srv.url("ch0.h264");
    {
        SCOPED_TRACE("two Content-Length headers that disagree");
        RtspConnection c;
        ASSERT_TRUE(c.connectTo(srv.port(1)));
        ASSERT_TRUE(c.sendAll(rtspRequest("SET_PARAMETER", url, 1, "Content-Length: 4\r\nContent-Length: 40\r\n") + "abcd"));
        EXPECT_EQ(c.readResponse(3000).rfind("RTSP/1.0 400 Bad Request\r\n", 0), 0u);
    }
    const std::string upgrade =
        "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: rtsp.onvif.org\r\n";
    {
        SCOPED_TRACE("two WebSocket keys");
        RtspConnection c;
        ASSERT_TRUE(c.connectTo(srv.port(1)));
        ASSERT_TRUE(c.sendAll(upgrade + "Sec-WebSocket-Key: AQIDBAUGBwgJCgsMDQ4PEA==\r\n\r\n"));
        EXPECT_EQ(c.readResponse(3000).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
        EXPECT_TRUE(c.waitClosed(3000));
    }
    struct CloseCase {
        const char* name;
        std::string payload;
        uint16_t answer;
    } closes[] = {
        {"close code 1000", std::string("\x03\xe8", 2), 1000},
        {"no close code", "", 1000},
        {"close code 0", std::string("\x00\x00", 2), 1002},
        {"close code 1005", std::string("\x03\xed", 2), 1002},
        {"close code 5000", std::string("\x13\x88", 2), 1002},
        {"a reason that is not UTF-8", std::string("\x03\xe8\xff\xfe", 4), 1002},
    };
    for (const CloseCase& k : closes) {
        SCOPED_TRACE(k.name);
        RtspConnection c;
        ASSERT_TRUE(c.connectTo(srv.port(1)));
        ASSERT_TRUE(c.sendAll(upgrade + "\r\n"));
        const std::string head = c.readResponse(3000);
        ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
        ASSERT_TRUE(c.sendAll(maskedFrame(8, k.payload)));
        std::string got;
        for (int i = 0; i < 30 && got.size() < 4; i++) got += c.readSome(100);
        ASSERT_GE(got.size(), 4u);
        EXPECT_EQ(uint8_t(got[0]), 0x88);
        EXPECT_EQ(uint16_t(uint8_t(got[2]) << 8 | uint8_t(got[3])), k.answer);
    }
    {
        SCOPED_TRACE("a second POST while the first is open");
        RtspConnection get, first, second;
        ASSERT_TRUE(get.connectTo(srv.port(1)));
        ASSERT_TRUE(get.sendAll("GET / HTTP/1.0\r\nx-sessioncookie: twice\r\n\r\n"));
        ASSERT_NE(get.readResponse(3000).find("200 OK"), std::string::npos);
        const std::string post = "POST / HTTP/1.0\r\nx-sessioncookie: twice\r\n\r\n";
        ASSERT_TRUE(first.connectTo(srv.port(1)));
        ASSERT_TRUE(first.sendAll(post));
        sleepMs(200);
        ASSERT_TRUE(second.connectTo(srv.port(1)));
        ASSERT_TRUE(second.sendAll(post + "T1BUSU9OUyAqIFJUU1AvMS4wDQpDU2VxOiA5DQoNCg=="));  // OPTIONS, CSeq 9
        EXPECT_TRUE(second.waitClosed(3000));
        EXPECT_TRUE(srv.server().waitForOutput("a second POST while the first is open, refused", 2000));
        // The first still speaks for the tunnel; nothing of the second was taken.
        ASSERT_TRUE(first.sendAll("T1BUSU9OUyAqIFJUU1AvMS4wDQpDU2VxOiAxDQoNCg=="));  // OPTIONS, CSeq 1
        const std::string r = get.readResponse(3000);
        EXPECT_NE(r.find("CSeq: 1\r\n"), std::string::npos) << r;
        EXPECT_EQ(r.find("CSeq: 9\r\n"), std::string::npos) << r;
    }
}

}  // namespace
