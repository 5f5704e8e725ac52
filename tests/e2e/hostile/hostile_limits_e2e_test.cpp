// The levers a hostile host has left, against the real rtspd: guessing the
// password, filling the log, stalling the loop, holding slots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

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
// a few dozen wrong answers at most, while the owner, from another address,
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
    EXPECT_EQ(countOf(srv.server().output(), "127.0.0.2: 6 wrong passwords in a row, answers to it slowed"), 1);
    EXPECT_TRUE(srv.server().running());
}

}  // namespace
