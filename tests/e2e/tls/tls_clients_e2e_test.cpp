// Real players inside TLS against the real rtspd and camsim, which asks for
// a password: ffmpeg (which verifies no certificate by default) and
// GStreamer's rtspsrc (told not to, tls-validation-flags=0) play rtsps://
// main with its audio, decoding pictures and samples; ffmpeg also through
// the HTTP tunnel inside TLS (https), and a wrong password is refused.
// GStreamer asks for UDP first: it is answered 461 and goes on over
// interleaved TCP in the same session. Counted by number, not against the
// clock.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/harness.h"

using namespace testsupport;

namespace {

struct ClientCase {
    const char* name;
    std::string command;
    std::vector<std::pair<std::string, size_t>> expect;  // framecrc line starts and how many at least
    const char* refusal;  // what a refused client prints; nullptr when it plays
    const char* serverSays;  // a line the server prints for it, or nullptr
};

TEST(TlsClientsE2E, FfmpegAndGStreamerPlayWithDigestThroughEveryWayIn) {
    if (!haveCommand("ffmpeg") || !haveCommand("gst-launch-1.0")) GTEST_SKIP() << "clients are not installed";
    ServerOptions o;
    o.cameraArgs = {"--user", "admin", "--password", "secret", "--auth", "1"};
    ServerUnderTest srv(o);
    ASSERT_TRUE(srv.start()) << srv.server().output();
    ASSERT_TRUE(srv.tlsOn()) << srv.server().output();
    const std::string port = std::to_string(srv.tlsPort());
    const std::string rtsps = "rtsps://admin:secret@127.0.0.1:" + port + "/ch0.h264";
    // framecrc prints a line per decoded picture ("0, ...") and audio frame ("1, ...").
    const std::string decode = " -map 0 -frames:v 40 -f framecrc -";
    const std::string ff = "timeout 25 ffmpeg -nostdin -v error ";
    const ClientCase cases[] = {
        // First, so that the right passwords after it are not slowed.
        {"ffmpeg with a wrong password", ff + "-i rtsps://admin:wrong@127.0.0.1:" + port + "/ch0.h264 -frames:v 5 -f null -",
         {}, "401 Unauthorized", nullptr},
        {"ffmpeg", ff + "-i " + rtsps + decode, {{"\n0,", 40}, {"\n1,", 5}}, nullptr, nullptr},
        {"ffmpeg through the HTTP tunnel (https)", ff + "-rtsp_transport https -i " + rtsps + decode,
         {{"\n0,", 40}, {"\n1,", 5}}, nullptr, "POST joins the HTTP tunnel"},
        {"GStreamer",
         "timeout 25 gst-launch-1.0 -q rtspsrc name=s location=rtsps://127.0.0.1:" + port +
             "/ch0.h264 tls-validation-flags=0 user-id=admin user-pw=secret"
             " s. ! rtph264depay ! h264parse ! avdec_h264 ! fakesink num-buffers=40"
             " s. ! rtpmp4gdepay ! aacparse ! avdec_aac ! fakesink num-buffers=20",
         {}, nullptr, "UDP is not served over TLS"},
    };
    for (const ClientCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = srv.server().output().size();
        CommandResult r = runCommand(c.command, 40000);
        if (c.refusal != nullptr) {
            EXPECT_NE(r.exitCode, 0) << r.output;
            EXPECT_TRUE(contains(r.output, c.refusal)) << r.output;
            continue;
        }
        // gst-launch ends at the end of stream, once both sinks have had
        // their pictures and samples decoded.
        EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 2000) << srv.server().output().substr(before);
        for (const auto& e : c.expect) EXPECT_GE(countOf("\n" + r.output, e.first), e.second) << r.output.substr(0, 2000);
        if (c.serverSays != nullptr) {
            EXPECT_TRUE(contains(srv.server().output().substr(before), c.serverSays));
        }
    }
    EXPECT_EQ(countOf(srv.server().output(), "TLS handshake failed"), 0u) << srv.server().output();
}

}  // namespace
