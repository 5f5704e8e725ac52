// What NVRs send, with raw clients against the real rtspd and camsim:
// Require and its 551, the announced session timeout, stream names with a
// trailing slash or unknown, and hostile RTP on a playing ONVIF back
// channel.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"

using namespace testsupport;

namespace {

const char kBackChannelRequire[] = "Require: www.onvif.org/ver20/backchannel\r\n";
const char kTcp[] = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";

// rtspd and a camera that writes the back-channel audio it receives.
struct Camera {
    explicit Camera(const std::vector<std::string>& cameraArgs = {})
        : audioOut(dir.file("audio.out")), msgLog(dir.file("audio.msgs")) {
        ServerOptions o;
        o.audioQueueDepth = 64;
        o.cameraArgs = {"--audio-out", audioOut, "--audio-msg-log", msgLog};
        o.cameraArgs.insert(o.cameraArgs.end(), cameraArgs.begin(), cameraArgs.end());
        server.reset(new ServerUnderTest(o));
    }
    std::string log() { return server->server().output(); }
    TempDir dir;
    std::string audioOut, msgLog;
    std::unique_ptr<ServerUnderTest> server;
};

std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

TEST(OnvifRaw, RequireSessionTimeoutAndStreamNames) {
    Camera cam;
    ASSERT_TRUE(cam.server->start()) << cam.log();
    const std::string url = cam.server->url("ch0.h264");

    // An unknown option: 551 naming it, on any method, and nothing changes.
    RtspSession a;
    ASSERT_TRUE(a.conn.connectTo(cam.server->port(1)));
    std::string r = a.request("DESCRIBE", url, "Require: com.example.nonsense\r\n");
    EXPECT_EQ(statusLine(r), "RTSP/1.0 551 Option not supported") << r;
    EXPECT_EQ(headerValue(r, "Unsupported"), "com.example.nonsense");
    r = a.request("SETUP", url + "/trackID=1", std::string(kTcp) + "Require: com.example.nonsense, x-y\r\n");
    EXPECT_EQ(statusLine(r), "RTSP/1.0 551 Option not supported") << r;
    EXPECT_EQ(headerValue(r, "Unsupported"), "com.example.nonsense, x-y");
    EXPECT_EQ(statusLine(a.request("PLAY", url + "/")), "RTSP/1.0 454 Session Not Found");
    // The back channel's tag alone is supported; SETUP announces the timeout.
    r = a.request("DESCRIBE", url, kBackChannelRequire);
    EXPECT_EQ(statusLine(r), "RTSP/1.0 200 OK") << r;
    EXPECT_NE(r.find("a=sendonly\r\n"), std::string::npos) << r;
    r = a.request("SETUP", url + "/trackID=1", kTcp);
    EXPECT_EQ(statusLine(r), "RTSP/1.0 200 OK") << r;
    EXPECT_EQ(headerValue(r, "Session"), a.session + ";timeout=60");
    EXPECT_EQ(a.session.size(), 8u);
    // A back channel over UDP: 461, the connection ends.
    r = a.request("SETUP", url + "/trackID=3", "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n");
    EXPECT_EQ(statusLine(r), "RTSP/1.0 461 Unsupported Transport") << r;
    EXPECT_TRUE(a.conn.waitClosed(3000));

    // An unknown stream: 404, told apart from a refused transport.
    RtspSession b;
    ASSERT_TRUE(b.conn.connectTo(cam.server->port(1)));
    r = b.request("DESCRIBE", cam.server->url("ch9.h264"));
    EXPECT_EQ(statusLine(r), "RTSP/1.0 404 Stream Not Found") << r;
    EXPECT_TRUE(b.conn.waitClosed(3000));
    EXPECT_NE(cam.log().find("handleCmd_DESCRIBE: streamName ch9.h264 is illegal, flag 1, chn 9, subChn -1!"),
              std::string::npos)
        << cam.log();
}

// "ch0.h264/", as some NVR configurations write it, plays in ffprobe, with
// and without digest authentication (its uri then ends in the slash).
TEST(OnvifRaw, ATrailingSlashPlaysInFfprobe) {
    if (!haveCommand("ffprobe")) GTEST_SKIP() << "ffprobe missing";
    for (bool auth : {false, true}) {
        SCOPED_TRACE(auth ? "with digest authentication" : "open");
        std::vector<std::string> args;
        if (auth) args = {"--auth", "1", "--user", "admin", "--password", "secret"};
        Camera cam(args);
        ASSERT_TRUE(cam.server->start()) << cam.log();
        std::string url = cam.server->url("ch0.h264") + "/";
        if (auth) url.replace(url.find("rtsp://"), 7, "rtsp://admin:secret@");
        CommandResult probe = runCommand("ffprobe -v error -timeout 5000000 -rtsp_transport tcp -show_entries "
                                         "stream=codec_name -of csv=p=0 '" + url + "'",
                                         30000);
        EXPECT_EQ(probe.exitCode, 0) << probe.output << cam.log();
        EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
        EXPECT_NE(probe.output.find("aac"), std::string::npos) << probe.output;
    }
}

// One interleaved frame.
std::string frame(int channel, const std::string& packet) {
    std::string f = {'$', char(channel), char(packet.size() >> 8), char(packet.size() & 0xFF)};
    return f + packet;
}

// An RTP packet: the first header byte, PT 0, sequence `seq`, then `rest`.
std::string rtp(uint8_t first, uint16_t seq, const std::string& rest) {
    std::string p = {char(first), 0, char(seq >> 8), char(seq & 0xFF), 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
    return p + rest;
}

// What comes back on a playing connection: video packets on channel 0 and
// RTSP responses among them.
struct Inbox {
    std::string bytes;
    int videoFrames = 0;            // packets with the marker bit
    uint32_t firstTs = 0, lastTs = 0;  // their RTP timestamps, 90 kHz ticks
    std::vector<std::string> responses;

    void take(const std::string& more) {
        bytes += more;
        for (;;) {
            if (bytes.empty()) return;
            if (bytes[0] == '$') {
                if (bytes.size() < 4) return;
                size_t len = size_t(uint8_t(bytes[2])) << 8 | uint8_t(bytes[3]);
                if (bytes.size() < 4 + len) return;
                const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + 4;
                if (bytes[1] == 0 && len >= 12 && (p[1] & 0x80) != 0) {
                    uint32_t ts = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
                    if (videoFrames == 0) firstTs = ts;
                    lastTs = ts;
                    videoFrames++;
                }
                bytes.erase(0, 4 + len);
                continue;
            }
            size_t end = bytes.find("\r\n\r\n");
            if (end == std::string::npos) return;
            responses.push_back(bytes.substr(0, end + 4));
            bytes.erase(0, end + 4);
        }
    }
};

// Hostile RTP on the back channel of a playing session, among valid audio,
// reports and keep-alives: every bad packet is passed over without a word,
// the valid audio reaches the camera whole and in order, the requests are
// answered and the video keeps its rate.
TEST(OnvifRaw, HostileBackChannelTrafficIsPassedOverAndTheVideoKeepsItsRate) {
    Camera cam;
    ASSERT_TRUE(cam.server->start()) << cam.log();
    const std::string url = cam.server->url("ch0.h264");
    RtspSession s;
    ASSERT_TRUE(s.conn.connectTo(cam.server->port(1)));
    ASSERT_TRUE(RtspSession::ok(s.request("DESCRIBE", url, kBackChannelRequire)));
    ASSERT_TRUE(RtspSession::ok(s.request("SETUP", url + "/trackID=1", kTcp)));
    std::string setup = s.request("SETUP", url + "/trackID=3", "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n");
    ASSERT_TRUE(RtspSession::ok(setup)) << setup;
    int back = -1, backRtcp = -1;
    ASSERT_EQ(sscanf(headerValue(setup, "Transport").c_str() + headerValue(setup, "Transport").find("interleaved="),
                     "interleaved=%d-%d", &back, &backRtcp),
              2);
    ASSERT_TRUE(RtspSession::ok(s.request("PLAY", url + "/")));
    ASSERT_TRUE(cam.server->server().waitForOutput("audioback ... ", 5000)) << cam.log();

    const std::string rr = std::string("\x81\xc9\x00\x07", 4) + std::string(28, '\0');
    const std::string hostile[] = {
        frame(back, rtp(0x8F, 1, std::string(8, 'c'))),                               // 15 CSRCs claimed
        frame(back, rtp(0x90, 2, std::string("\xBE\xDE\xFF\xFF", 4) + "abcd")),       // extension past the end
        frame(back, rtp(0xA0, 3, "abcd" + std::string(1, char(200)))),                // padding past the end
        frame(back, rtp(0x40, 4, std::string(160, 'v'))),                             // version 1
        frame(back, std::string(5, '\x80')),                                          // shorter than a header
        frame(back, ""),                                                              // empty
    };
    std::string sent;
    Inbox inbox;
    const size_t logBefore = lines(cam.log()).size();
    const int64_t start = nowMs();
    int cseq = 100, keepAlives = 0;
    for (int i = 0; nowMs() - start < 6000; i++) {
        // 20 ms of audio, valid, with a CSRC and padding now and then.
        std::string payload(160, '\0');
        for (size_t k = 0; k < payload.size(); k++) payload[k] = char((i * 7 + int(k) * 13) & 0xFF);
        std::string packet = i % 3 == 1 ? rtp(0xA1, uint16_t(i), std::string(4, 'C') + payload + std::string(4, '\0'))
                                        : rtp(0x80, uint16_t(i), payload);
        if (i % 3 == 1) packet[packet.size() - 1] = 4;  // the padding's count
        std::string wire = hostile[i % 6] + frame(back, packet);
        if (i % 50 == 25) wire += frame(backRtcp, rr);
        if (i % 50 == 0) {
            wire += rtspRequest("GET_PARAMETER", url + "/", ++cseq, "Session: " + s.session + "\r\n");
            keepAlives++;
        }
        sent += payload;
        if (i % 10 == 5) {
            // Split at every byte.
            for (char c : wire) ASSERT_TRUE(s.conn.sendAll(std::string(1, c)));
        } else {
            ASSERT_TRUE(s.conn.sendAll(wire));
        }
        inbox.take(s.conn.readSome(20));
    }
    const int64_t elapsed = nowMs() - start;
    std::vector<std::string> logNow = lines(cam.log());
    const size_t logLines = logNow.size() - logBefore;
    std::string phaseLog;
    for (size_t k = logBefore; k < logNow.size(); k++) phaseLog += logNow[k] + "\n";
    ASSERT_TRUE(s.conn.sendAll(rtspRequest("TEARDOWN", url + "/", ++cseq, "Session: " + s.session + "\r\n")));
    for (int k = 0; k < 100 && !(inbox.responses.size() > size_t(keepAlives)); k++) inbox.take(s.conn.readSome(20));
    ASSERT_EQ(inbox.responses.size(), size_t(keepAlives) + 1);
    for (const std::string& resp : inbox.responses) EXPECT_EQ(statusLine(resp), "RTSP/1.0 200 OK") << resp;
    EXPECT_TRUE(s.conn.waitClosed(3000));

    std::string got = waitForFileSize(cam.audioOut, sent.size(), 5000);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(lines(readFile(cam.msgLog)).size(), sent.size() / 160);
    // No line per bad packet (some 300 were sent), only the reports'.
    EXPECT_LT(logLines, 60u) << phaseLog;
    // The video kept its rate: no picture lost (a 25 fps stream's timestamps
    // advance 3600 ticks a picture) and no stall in the wall time.
    ASSERT_GT(inbox.videoFrames, 10);
    const double span = double(inbox.lastTs - inbox.firstTs) / 3600.0 + 1;
    EXPECT_GE(inbox.videoFrames, int(span) - 1);
    EXPECT_GE(span * 40, double(elapsed) * 0.5);
}

}  // namespace
