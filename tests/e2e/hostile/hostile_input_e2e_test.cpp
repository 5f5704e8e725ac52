// Hostile input against the real rtspd: floods whose every unit makes the
// server print (dumps of interleaved frames, back-channel chunks the camera
// refuses) stay within the connection's diagnostic budget while another
// client is answered, and a session's tracks never go out on a transport
// their SETUP did not agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// The connection's budget lets through 8 KB a second; with the left-out
// counts and the other client's lines a few seconds of flood stay far below
// this, while each flood below printed megabytes before.
constexpr size_t kLogBoundBytes = 400000;
constexpr int kFloodMs = 4000;

int msSince(Clock::time_point t) {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

std::string frame(uint8_t channel, const std::string& payload) {
    std::string f = "$";
    f += char(channel);
    f += char(payload.size() >> 8);
    f += char(payload.size() & 0xff);
    return f + payload;
}

// Another client's OPTIONS, five times a second: the worst answer time.
class OptionsProber {
public:
    explicit OptionsProber(uint16_t port) : port_(port) { thread_ = std::thread([this] { run(); }); }
    ~OptionsProber() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int worstMs() const { return worst_; }
    int samples() const { return samples_; }

private:
    void run() {
        RtspConnection c;
        bool connected = false;
        int cseq = 0;
        while (!stop_) {
            if (!connected) connected = c.connectTo(port_, 1000);
            auto start = Clock::now();
            std::string reply;
            if (connected && c.sendAll(rtspRequest("OPTIONS", "*", ++cseq))) reply = c.readResponse(3000);
            int ms = contains(reply, "CSeq: " + std::to_string(cseq) + "\r\n") ? msSince(start) : 3000;
            if (reply.empty()) {
                c.close();
                connected = false;
            }
            worst_ = std::max(worst_.load(), ms);
            samples_++;
            sleepMs(200);
        }
    }

    uint16_t port_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> worst_{0};
    std::atomic<int> samples_{0};
};

// Floods `c` with `unit` repeated for kFloodMs while another client probes;
// returns the bytes of server log the flood made (after the last left-out
// counts) and checks that the other client was answered within a second.
size_t floodAndMeasureLog(ServerUnderTest& srv, RtspConnection& c, const std::string& unit, size_t* written) {
    const std::string log = srv.dir().file("rtspd.log");
    size_t before = fileSize(log);
    std::string burst;
    while (burst.size() < 16000) burst += unit;
    OptionsProber prober(srv.port(0));
    auto start = Clock::now();
    *written = 0;
    while (msSince(start) < kFloodMs) {
        if (!c.sendSome(burst)) break;
        *written += burst.size();
        c.readSome(0);
    }
    sleepMs(1500);  // the last left-out counts
    prober.stop();
    EXPECT_GE(prober.samples(), 5);
    EXPECT_LT(prober.worstMs(), 1000);
    size_t logged = fileSize(log) - before;
    printf("%zu bytes sent in %d ms, %zu bytes of log; other client's OPTIONS: worst %d ms\n", *written, kFloodMs,
           logged, prober.worstMs());
    return logged;
}

// Receiver reports each followed by a frame on another channel: every
// report leaves bytes behind it, which the RTCP consumer dumps.
TEST(HostileInputE2E, DumpsOfInterleavedFramesStayWithinTheConnectionsBudget) {
    ServerOptions o;
    o.camera = false;
    ServerUnderTest srv(o);
    ASSERT_TRUE(srv.start()) << srv.server().output();
    RtspConnection c;
    ASSERT_TRUE(c.connectTo(srv.port(1)));
    const std::string rr("\x80\xc9\x00\x01\x12\x34\x56\x78", 8);  // a receiver report without blocks
    size_t written = 0;
    size_t logged = floodAndMeasureLog(srv, c, frame(1, rr) + frame(0, std::string(1300, '\x5a')), &written);
    EXPECT_GT(written, 2000000u);
    EXPECT_LT(logged, kLogBoundBytes);
    EXPECT_TRUE(contains(srv.server().output(), " dumpmem 0x"));
    EXPECT_TRUE(contains(srv.server().output(), " diagnostic lines left out\n"));
    EXPECT_TRUE(srv.server().running());
}

// A talker far faster than the camera takes its audio (nobody reads the
// camera's queue here): every refused chunk is a perror line.
TEST(HostileInputE2E, ABackChannelTheCameraRefusesStaysWithinTheConnectionsBudget) {
    ServerOptions o;
    o.camera = false;
    ServerUnderTest srv(o);
    ASSERT_TRUE(srv.start()) << srv.server().output();
    RtspConnection c;
    ASSERT_TRUE(c.connectTo(srv.port(1)));
    const std::string url = srv.url("ch4.aud");
    ASSERT_TRUE(c.sendAll(rtspRequest("DESCRIBE", url, 1)));
    ASSERT_TRUE(contains(c.readResponse(3000), "RTSP/1.0 200 OK\r\n"));
    ASSERT_TRUE(c.sendAll(rtspRequest("SETUP", url + "/trackID=2", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")));
    ASSERT_TRUE(contains(c.readResponse(3000), "RTSP/1.0 200 OK\r\n"));
    ASSERT_TRUE(c.sendAll(rtspRequest("PLAY", url + "/", 3)));
    ASSERT_TRUE(contains(c.readResponse(3000), "RTSP/1.0 200 OK\r\n"));
    ASSERT_TRUE(srv.server().waitForOutput("audioback ... ", 5000)) << srv.server().output();

    std::string rtp("\x80\x08\x00\x01\x00\x00\x00\xa0\x12\x34\x56\x78", 12);
    size_t written = 0;
    size_t logged = floodAndMeasureLog(srv, c, frame(0, rtp + std::string(160, '\xd5')), &written);
    EXPECT_GT(written, 2000000u);
    EXPECT_LT(logged, kLogBoundBytes);
    EXPECT_TRUE(contains(srv.server().output(), "[RTSP] error info: Resource temporarily unavailable"));
    EXPECT_TRUE(contains(srv.server().output(), " diagnostic lines left out\n"));
    EXPECT_TRUE(srv.server().running());
}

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
