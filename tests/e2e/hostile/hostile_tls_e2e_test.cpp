// Hostile hosts at the TLS port of the real rtspd (built with TLS): ten
// seconds of back-to-back handshakes from one address leave another
// client's OPTIONS, plain and inside TLS, answered within 100 ms; a
// handshake not done 10 s after its connection was accepted ends it; plain
// RTSP sent to the TLS port fails the handshake with one line, and a flood
// of such connections stays within its address's line budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/log_limit.h"
#include "tests/e2e/hostile/hostile_fixture.h"
#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"
#include "tests/support/tls_client.h"

using namespace testsupport;
using namespace hostile;
using Clock = std::chrono::steady_clock;

namespace {

// Under the sanitizers our code runs several times slower (mbedTLS itself
// is not instrumented).
constexpr int kOptionsWithinMs = kUnderSanitizer ? 300 : 100;

TEST(HostileTls, TenSecondsOfHandshakesFromOneAddressLeaveOthersServedWithin100Ms) {
    ServerUnderTest srv(withCamera());
    ASSERT_TRUE(srv.start()) << srv.server().output();
    ASSERT_TRUE(srv.tlsOn()) << srv.server().output();
    TlsRelay tls(srv.tlsPort());
    // Both clients are connected before the flood: it may fill the table.
    Prober plain(srv.port(1), srv.queuePrefix(), 50);
    Prober insideTls(tls.port(), "", 50);
    sleepMs(300);
    std::atomic<bool> stop{false};
    std::atomic<int> done{0}, failed{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 4; t++) {
        flood.emplace_back([&] {
            while (!stop) (tlsHandshakeOnce(srv.tlsPort(), "127.0.0.2", 5000) ? done : failed)++;
        });
    }
    const auto start = Clock::now();
    while (msSince(start) < 10000) sleepMs(100);
    stop = true;
    for (std::thread& t : flood) t.join();
    plain.stop();
    insideTls.stop();
    printf("10 s of handshakes from 127.0.0.2: %d done, %d failed; another client's OPTIONS: worst %d ms plain "
           "(%d samples), %d ms inside TLS (%d samples); the watchdog: worst %d ms\n",
           done.load(), failed.load(), plain.worstOptionsMs(), plain.samples(), insideTls.worstOptionsMs(),
           insideTls.samples(), plain.worstWatchdogMs());
    EXPECT_GE(done.load(), 100);  // the flood was real
    EXPECT_GE(plain.samples(), 50);
    EXPECT_GE(insideTls.samples(), 50);
    EXPECT_LT(plain.worstOptionsMs(), kOptionsWithinMs);
    EXPECT_LT(insideTls.worstOptionsMs(), kOptionsWithinMs);
    EXPECT_LT(plain.worstWatchdogMs(), kAnswerWithinMs);
    EXPECT_EQ(tls.failedHandshakes(), 0);
    EXPECT_TRUE(srv.server().running());
}

TEST(HostileTls, AHandshakeNotDoneTenSecondsAfterItsConnectionEndsIt) {
    // The liveness clock runs five times as fast: 10 s of it take two, and
    // each edge below keeps half a second of real time for a loaded machine.
    ServerOptions o = bare();
    o.env = {{"RTSPD_CLOCK_RATE", "5"}};
    ServerUnderTest srv(o);
    ASSERT_TRUE(srv.start()) << srv.server().output();
    ASSERT_TRUE(srv.tlsOn()) << srv.server().output();
    TlsRelay tls(srv.tlsPort());
    // A connection whose handshake is done and which has sent no request
    // since its first; then a handshake never begun, and one begun (a record
    // header promising a ClientHello of 200 bytes, and 6 of them). The clock
    // starts after the done one's handshake: it is slow under sanitizers.
    RtspConnection silent, begun, idle;
    ASSERT_TRUE(idle.connectTo(tls.port()));
    ASSERT_TRUE(idle.sendAll(rtspRequest("OPTIONS", "*", 1)));
    ASSERT_TRUE(RtspSession::ok(idle.readResponse()));
    const auto start = Clock::now();
    ASSERT_TRUE(silent.connectTo(srv.tlsPort()));
    ASSERT_TRUE(begun.connectTo(srv.tlsPort()));
    ASSERT_TRUE(begun.sendAll(std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11)));
    // 7.5 s of the liveness clock: all still there.
    EXPECT_FALSE(silent.waitClosed(std::max(0, 1500 - msSince(start))));
    EXPECT_FALSE(begun.waitClosed(0));
    // Ended by 20 s, long before the session timeout; the one done stays.
    EXPECT_TRUE(silent.waitClosed(2500));
    EXPECT_TRUE(begun.waitClosed(500));
    const int endedMs = msSince(start);
    EXPECT_FALSE(idle.waitClosed(500));
    EXPECT_EQ(srv.server().countInOutput("TLS handshake not complete in 10 s, delete!!!"), 2u) << srv.server().output();
    EXPECT_EQ(tls.failedHandshakes(), 0);
    printf("handshakes not done ended %d ms of real time (x5) after their connections\n", endedMs);
    // The slots are free again: a player is served inside TLS.
    RtspSession s;
    ASSERT_TRUE(s.conn.connectTo(tls.port()));
    EXPECT_TRUE(RtspSession::ok(s.request("OPTIONS", "*")));
}

TEST(HostileTls, PlainBytesOnTheTlsPortFailTheHandshakeWithOneLineAndAFloodStaysInBudget) {
    ServerUnderTest srv(bare());
    ASSERT_TRUE(srv.start()) << srv.server().output();
    ASSERT_TRUE(srv.tlsOn()) << srv.server().output();
    const std::string options = rtspRequest("OPTIONS", "*", 1);

    // One player that forgot the TLS: one line, and the connection ends.
    {
        RtspConnection c;
        ASSERT_TRUE(c.connectTo(srv.tlsPort()));
        ASSERT_TRUE(c.sendAll(options));
        EXPECT_TRUE(c.waitClosed(3000));
        EXPECT_EQ(c.readSome(0).find("RTSP/1.0"), std::string::npos);  // nothing answered in the clear
    }
    ASSERT_TRUE(srv.server().waitForOutput("127.0.0.1: index ", 1000));
    sleepMs(200);
    EXPECT_EQ(srv.server().countInOutput(" TLS handshake failed: "), 1u) << srv.server().output();

    // A host that does it in a loop: its lines, the accepts and failures
    // together, stay within its address's budget (a burst, then a slow
    // refill), and the server says what it left out.
    const std::string log = srv.dir().file("rtspd.log");
    const size_t before = fileSize(log);
    const size_t failedBefore = srv.server().countInOutput(" TLS handshake failed: ");
    const auto start = Clock::now();
    int connections = 0;
    while (connections < 1000 && msSince(start) < 3000) {
        RtspConnection c;
        ASSERT_TRUE(c.connectTo(srv.tlsPort(), 2000, 0, "127.0.0.3"));
        c.sendAll(options);
        c.waitClosed(1000);
        connections++;
    }
    const int seconds = (msSince(start) + 999) / 1000;
    sleepMs(1500);
    const size_t added = fileSize(log) - before;
    const size_t failures = srv.server().countInOutput(" TLS handshake failed: ") - failedBefore;
    printf("%d connections sending plain RTSP to the TLS port in %d s: %zu handshake failures logged, %zu bytes of log\n",
           connections, seconds, failures, added);
    EXPECT_GE(connections, 200);  // far beyond what the burst lets print
    EXPECT_GE(failures, 1u);
    EXPECT_LE(failures, size_t(kPeerLineBurst + kPeerLinesPerSecond * unsigned(seconds + 2)));
    EXPECT_LE(added, kPeerByteBurst + kPeerBytesPerSecond * size_t(seconds + 2) + 4096);
    // What was left out is said.
    EXPECT_TRUE(contains(linesWith(srv.server().output(), " diagnostic lines left out"), "127.0.0.3: "));
    RtspSession probe;
    ASSERT_TRUE(probe.conn.connectTo(srv.port(1)));
    EXPECT_TRUE(RtspSession::ok(probe.request("OPTIONS", "*")));
}

}  // namespace
