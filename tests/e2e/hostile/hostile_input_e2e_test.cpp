// Hostile input against the real rtspd: floods whose every unit makes the
// server print (dumps of interleaved frames, back-channel chunks the camera
// refuses) stay within the connection's diagnostic budget while another
// client is answered, and a session's tracks never go out on a transport
// their SETUP did not agree.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "hostile_fixture.h"
#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"

using namespace testsupport;
using namespace hostile;
using Clock = std::chrono::steady_clock;

namespace {

// The connection's budget lets through 8 KB a second; with the left-out
// counts and the other client's lines a few seconds of flood stay far below
// this, while each flood below printed megabytes before.
constexpr size_t kLogBoundBytes = 400000;
constexpr int kFloodMs = 4000;

std::string frame(uint8_t channel, const std::string& payload) {
    std::string f = "$";
    f += char(channel);
    f += char(payload.size() >> 8);
    f += char(payload.size() & 0xff);
    return f + payload;
}

// Floods `c` with `unit` repeated for kFloodMs while another client sends
// OPTIONS five times a second; returns the bytes of server log the flood
// made (after the last left-out counts) and checks that the other client
// was answered within a second.
size_t floodAndMeasureLog(ServerUnderTest& srv, RtspConnection& c, const std::string& unit, size_t* written) {
    const std::string log = srv.dir().file("rtspd.log");
    size_t before = fileSize(log);
    std::string burst;
    while (burst.size() < 16000) burst += unit;
    Prober prober(srv.port(0), "", 200);
    auto start = Clock::now();
    *written = 0;
    while (msSince(start) < kFloodMs) {
        if (!c.sendSome(burst)) break;
        *written += burst.size();
        c.readSome(0);
    }
    sleepMs(1500);  // the last left-out counts
    size_t logged = fileSize(log) - before;
    printf("%zu bytes sent in %d ms, %zu bytes of log\n", *written, kFloodMs, logged);
    expectOthersServed(prober, 5);
    return logged;
}

// A flood whose every unit makes the server print.
struct LogFloodCase {
    const char* name;
    bool talker;          // the flood comes from a back-channel talker whose PLAY was answered
    std::string unit;     // sent again and again
    const char* printed;  // what each unit makes the server print
};

void PrintTo(const LogFloodCase& c, std::ostream* os) { *os << c.name; }

const std::string kReceiverReport("\x80\xc9\x00\x01\x12\x34\x56\x78", 8);  // without report blocks
const std::string kG711Header("\x80\x08\x00\x01\x00\x00\x00\xa0\x12\x34\x56\x78", 12);

class LogFlood : public ::testing::TestWithParam<LogFloodCase> {};

TEST_P(LogFlood, StaysWithinTheConnectionsBudget) {
    const LogFloodCase& fc = GetParam();
    ServerUnderTest srv(bare());
    ASSERT_TRUE(srv.start()) << srv.server().output();
    RtspConnection c;
    ASSERT_TRUE(c.connectTo(srv.port(1)));
    if (fc.talker) {
        const std::string url = srv.url("ch4.aud");
        ASSERT_TRUE(c.sendAll(rtspRequest("DESCRIBE", url, 1)));
        ASSERT_TRUE(contains(c.readResponse(3000), "RTSP/1.0 200 OK\r\n"));
        ASSERT_TRUE(c.sendAll(rtspRequest("SETUP", url + "/trackID=2", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")));
        ASSERT_TRUE(contains(c.readResponse(3000), "RTSP/1.0 200 OK\r\n"));
        ASSERT_TRUE(c.sendAll(rtspRequest("PLAY", url + "/", 3)));
        ASSERT_TRUE(contains(c.readResponse(3000), "RTSP/1.0 200 OK\r\n"));
        ASSERT_TRUE(srv.server().waitForOutput("audioback ... ", 5000)) << srv.server().output();
    }
    size_t written = 0;
    size_t logged = floodAndMeasureLog(srv, c, fc.unit, &written);
    EXPECT_GT(written, 2000000u);
    EXPECT_LT(logged, kLogBoundBytes);
    EXPECT_TRUE(contains(srv.server().output(), fc.printed));
    EXPECT_TRUE(contains(srv.server().output(), " diagnostic lines left out\n"));
    EXPECT_TRUE(srv.server().running());
}

INSTANTIATE_TEST_SUITE_P(
    HostileInputE2E, LogFlood,
    ::testing::Values(
        // Receiver reports each followed by a frame on another channel: every
        // report leaves bytes behind it, which the RTCP consumer dumps.
        LogFloodCase{"DumpsOfInterleavedFrames", false,
                     frame(1, kReceiverReport) + frame(0, std::string(1300, '\x5a')), " dumpmem 0x"},
        // A talker far faster than the camera takes its audio (nobody reads
        // the camera's queue here): every refused chunk is a perror line.
        LogFloodCase{"ABackChannelTheCameraRefuses", true, frame(0, kG711Header + std::string(160, '\xd5')),
                     "[RTSP] error info: Resource temporarily unavailable"}),
    [](const ::testing::TestParamInfo<LogFloodCase>& i) { return std::string(i.param.name); });

// The session sends both tracks one way: a second track on the other
// transport is refused, whichever came first, and the connection ends.
TEST(HostileInputE2E, ASecondTrackOnAnotherTransportIsRefused) {
    ServerUnderTest srv;
    ASSERT_TRUE(srv.start()) << srv.camera().output() << srv.server().output();
    const std::string udp = "Transport: RTP/AVP;unicast;client_port=50100-50101\r\n";
    const std::string tcp = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    for (bool udpFirst : {true, false}) {
        SCOPED_TRACE(udpFirst ? "UDP first" : "TCP first");
        RtspConnection c;
        ASSERT_TRUE(c.connectTo(srv.port(1)));
        const std::string url = srv.url("ch0.h264");
        ASSERT_TRUE(c.sendAll(rtspRequest("DESCRIBE", url, 1)));
        ASSERT_TRUE(contains(c.readResponse(3000), "RTSP/1.0 200 OK\r\n"));
        ASSERT_TRUE(c.sendAll(rtspRequest("SETUP", url + "/trackID=1", 2, udpFirst ? udp : tcp)));
        ASSERT_TRUE(contains(c.readResponse(3000), "RTSP/1.0 200 OK\r\n"));
        ASSERT_TRUE(c.sendAll(rtspRequest("SETUP", url + "/trackID=2", 3, udpFirst ? tcp : udp)));
        std::string reply = c.readResponse(3000);
        EXPECT_EQ(reply.rfind("RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\n", 0), 0u) << reply;
        EXPECT_TRUE(c.waitClosed(3000));
    }
    RtspConnection other;
    ASSERT_TRUE(other.connectTo(srv.port(1)));
    ASSERT_TRUE(other.sendAll(rtspRequest("OPTIONS", "*", 9)));
    EXPECT_TRUE(contains(other.readResponse(3000), "CSeq: 9\r\n"));
}

}  // namespace
