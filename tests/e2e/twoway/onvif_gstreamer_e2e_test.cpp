// The ONVIF back channel with a real NVR-side client: GStreamer's rtspsrc
// (backchannel=onvif, tests/e2e/twoway/onvif_talk.py) plays ch0.h264 over
// TCP (G.711 inside TLS, rtsps://; G.726 on the plain port) and decodes it
// while it sends 10 s of encoded audio, which reaches the simulated
// camera's audio queue whole, in order and in the receiver's chunks; a
// second back-channel client is refused meanwhile and served after the
// first left.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "conn/tls_session.h"
#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"

using namespace testsupport;

namespace {

const char kBackChannelRequire[] = "Require: www.onvif.org/ver20/backchannel\r\n";
const char kTcp[] = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
constexpr int kSeconds = 10;

struct TalkCase {
    const char* name;
    const char* codec;         // the script's --codec
    const char* audAlgorithm;  // the camera's status block
    const char* rtpmap;        // the back channel's track in the description
    size_t chunk;              // bytes per message to the camera
    size_t bytesPerSecond;     // of encoded audio
    const char* logLine;       // the camera's line per message
    bool liveAudio;            // the camera's live audio is streamed (AAC cameras alone)
    bool tls;                  // the talker plays rtsps:// (where TLS is built)
};

void PrintTo(const TalkCase& c, std::ostream* os) { *os << c.name; }

class OnvifTalk : public ::testing::TestWithParam<TalkCase> {};

// A raw back-channel client up to its DESCRIBE's answer.
std::string describeBackChannel(RtspSession& s, uint16_t port, const std::string& url) {
    if (!s.conn.connectTo(port)) return "";
    return s.request("DESCRIBE", url, kBackChannelRequire);
}

size_t countFrom(const std::string& text, const std::string& needle, size_t from) {
    return from < text.size() ? countOf(text.substr(from), needle) : 0;
}

TEST_P(OnvifTalk, TenSecondsReachTheCameraWholeWhileTheClientPlays) {
    const TalkCase& c = GetParam();
    TempDir dir;
    const std::string audioOut = dir.file("audio.out"), msgLog = dir.file("audio.msgs");
    ServerOptions o;
    o.args = {"2"};  // requests and responses in the log
    o.cameraArgs = {"--audio-out", audioOut, "--audio-msg-log", msgLog, "--aud-algorithm", c.audAlgorithm};
    o.audioQueueDepth = 64;
    ServerUnderTest srv(o);
    ASSERT_TRUE(srv.start()) << srv.server().output();
    if (c.tls && !kTlsBuilt) GTEST_SKIP() << "built without TLS";
    if (c.tls) {
        ASSERT_TRUE(srv.tlsOn()) << srv.server().output();
    }
    // The raw clients beside the talker use the plain port.
    const std::string url = srv.url("ch0.h264");
    const std::string sentFile = dir.file("sent.bin");

    ChildProcess talker;
    talker.start({"/usr/bin/python3", sourceDir() + "/tests/e2e/twoway/onvif_talk.py",
                  c.tls ? srv.tlsUrl("ch0.h264") : url, "--codec", c.codec,
                  "--seconds", std::to_string(kSeconds), "--payload-out", sentFile},
                 {}, dir.file("talk.log"));
    ASSERT_TRUE(srv.server().waitForOutput("audioback ... ", 20000)) << readFile(dir.file("talk.log"));

    // A second back channel is refused while the first owns it.
    RtspSession second;
    std::string refused = describeBackChannel(second, srv.port(1), url);
    EXPECT_EQ(refused.rfind("RTSP/1.0 461 Unsupported Transport\r\n", 0), 0u) << refused;
    EXPECT_TRUE(second.conn.waitClosed(3000));
    EXPECT_NE(srv.server().output().find("handleCmd_DESCRIBE: user "), std::string::npos);
    EXPECT_NE(srv.server().output().find(" already audioback!"), std::string::npos);

    ASSERT_EQ(talker.wait(60000), 0) << readFile(dir.file("talk.log"));
    const std::string talk = readFile(dir.file("talk.log"));
    EXPECT_NE(talk.find(std::string("encoding-name=(string)") + c.rtpmap), std::string::npos) << talk;
    EXPECT_NE(talk.find("keepalive answered"), std::string::npos) << talk;
    EXPECT_EQ(talk.find("\nerror "), std::string::npos) << talk;

    // The client decoded its video and audio meanwhile: a 25 fps stream and
    // 8 kHz AAC (1024 samples a frame), with room for a slow start. A camera
    // whose audio is G.726 has no live audio streamed (the audio path sends
    // AAC alone).
    int video = -1, audio = -1;
    size_t at = talk.find("decoded video ");
    ASSERT_NE(at, std::string::npos) << talk;
    ASSERT_EQ(sscanf(talk.c_str() + at, "decoded video %d audio %d", &video, &audio), 2);
    EXPECT_GE(video, kSeconds * 25 * 3 / 4) << talk;
    if (c.liveAudio) {
        EXPECT_GE(audio, kSeconds * 8000 / 1024 * 3 / 4) << talk;
    } else {
        EXPECT_EQ(audio, 0) << talk;
    }
    EXPECT_EQ(countOf(srv.server().output(), "mq_send to RMM err"), 0u);

    // The camera received exactly the payload bytes sent, in order, in the
    // receiver's chunks (the last part of a chunk waits for more).
    const std::string sent = readFile(sentFile);
    EXPECT_GE(sent.size(), c.bytesPerSecond * kSeconds * 95 / 100);
    const size_t whole = sent.size() / c.chunk * c.chunk;
    const std::string got = waitForFileSize(audioOut, whole, 5000);
    ASSERT_EQ(got.size(), whole) << talk << srv.server().output();
    EXPECT_TRUE(got == sent.substr(0, whole));
    std::vector<std::string> msgs = lines(readFile(msgLog));
    EXPECT_EQ(msgs.size(), whole / c.chunk);
    for (const std::string& m : msgs) ASSERT_EQ(m, c.logLine);

    // Its TEARDOWN was answered on the same connection, and the channel is
    // free again.
    ASSERT_TRUE(srv.server().waitForOutput("here close audio out", 5000));
    std::string log = srv.server().output();
    size_t teardown = log.find("returning cmdName \"TEARDOWN\"");
    ASSERT_NE(teardown, std::string::npos) << log;
    EXPECT_EQ(log.find(" sending response: RTSP/1.0 200 OK", teardown),
              log.find(" sending response: ", teardown));
    EXPECT_LT(log.find(" sending response: RTSP/1.0 200 OK", teardown), log.find("DeleteUser", teardown));

    // The next back-channel client is served.
    const size_t before = srv.server().output().size();
    RtspSession next;
    std::string sdp = describeBackChannel(next, srv.port(1), url);
    ASSERT_TRUE(RtspSession::ok(sdp)) << sdp;
    EXPECT_NE(sdp.find(std::string("a=rtpmap:") + (c.chunk == 80 ? "98 " : "0 ") + c.rtpmap + "/8000\r\n"
                       "a=control:trackID=3\r\na=sendonly\r\n"),
              std::string::npos)
        << sdp;
    ASSERT_TRUE(RtspSession::ok(next.request("SETUP", url + "/trackID=1", kTcp)));
    ASSERT_TRUE(RtspSession::ok(next.request("SETUP", url + "/trackID=3", kTcp)));
    ASSERT_TRUE(RtspSession::ok(next.request("PLAY", url + "/")));
    ASSERT_TRUE(srv.server().waitForOutput("audioback ... ", 5000, before)) << srv.server().output();
    EXPECT_EQ(countFrom(srv.server().output(), "audioback, not RTP_TCP error!", before), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    OnvifBackChannel, OnvifTalk,
    ::testing::Values(TalkCase{"G711InsideTls", "pcmu", "97", "PCMU", 160, 8000, "164 00015000", true, true},
                      TalkCase{"G726", "g726", "100", "G726-16", 80, 2000, "84 00012800", false, false}),
    [](const ::testing::TestParamInfo<TalkCase>& info) { return std::string(info.param.name); });

}  // namespace
