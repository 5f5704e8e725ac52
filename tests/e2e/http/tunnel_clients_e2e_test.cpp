// ffmpeg and GStreamer playing main, sub and audio through the HTTP tunnel
// of the real rtspd and camsim, with and without digest authentication.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/harness.h"

using namespace testsupport;

namespace {

// One client run and how it is judged: the exit code decides first, then each prefix in `expect`
// must occur at least the given number of times in the output. An empty `expect` leaves the exit
// code as the only check.
struct ClientCase {
    const char* name;
    std::string command;
    std::vector<std::pair<std::string, size_t>> expect;  // framecrc line starts and how many at least
    // When true, a nonzero exit is the pass and `expect` is not looked at.
    bool fails = false;
};

// Has to return void, because GTEST_SKIP and ASSERT_TRUE leave it with a plain return.
void playThroughTunnel(bool auth, bool gstreamer) {
    if (!haveCommand(gstreamer ? "gst-launch-1.0" : "ffmpeg")) GTEST_SKIP() << "client not installed";
    ServerOptions o;
    // Must match the user and password built into `cred` and `gstAuth` below.
    if (auth) o.cameraArgs = {"--user", "admin", "--password", "secret", "--auth", "1"};
    ServerUnderTest srv(o);
    ASSERT_TRUE(srv.start()) << srv.server().output();
    const std::string port = std::to_string(srv.port(1));
    const std::string cred = auth ? "admin:secret@" : "";
    // The leading space ends the location value this is appended to, so both become properties of
    // rtspsrc.
    const std::string gstAuth = auth ? " user-id=admin user-pw=secret" : "";
    std::vector<ClientCase> cases;
    if (!gstreamer) {
        // framecrc prints a line per decoded picture ("0, ...") and audio
        // frame ("1, ..." beside video, "0, ..." alone).
        const std::string ff = "timeout 25 ffmpeg -nostdin -v error -rtsp_transport http -i rtsp://" + cred + "127.0.0.1:" +
                               port + "/";
        cases = {
            {"main with its audio", ff + "ch0.h264 -map 0 -frames:v 40 -f framecrc -", {{"\n0,", 40}, {"\n1,", 5}}},
            {"sub", ff + "ch1.h264 -map 0:v -frames:v 40 -f framecrc -", {{"\n0,", 40}}},
            {"audio", ff + "ch3.aud -frames:a 40 -f framecrc -", {{"\n0,", 40}}},
        };
        if (auth) {
            // Same server, but the URL leaves out `cred`. This case also raises `cases.size()`, so
            // the POST count at the end expects four.
            cases.push_back({"no credentials", "timeout 25 ffmpeg -nostdin -v error -rtsp_transport http -i rtsp://127.0.0.1:" +
                                                   port + "/ch0.h264 -frames:v 5 -f null -",
                             {}, true});
        }
    } else {
        const std::string src = "timeout 25 gst-launch-1.0 -q rtspsrc location=rtsph://127.0.0.1:" + port + "/";
        // fakesink ends the stream after num-buffers, so the pipeline exits 0 by itself. A stalled
        // one is killed by `timeout`, whose exit code 124 fails the case.
        cases = {
            {"main", src + "ch0.h264" + gstAuth + " ! rtph264depay ! h264parse ! avdec_h264 ! fakesink num-buffers=40",
             {}},
            {"sub", src + "ch1.h264" + gstAuth + " ! rtph264depay ! h264parse ! avdec_h264 ! fakesink num-buffers=40",
             {}},
            {"audio", src + "ch3.aud" + gstAuth + " ! rtpmp4gdepay ! aacparse ! avdec_aac ! fakesink num-buffers=20",
             {}},
        };
    }
    // The clients run one after another on one server, so its output adds up the POSTs of them
    // all.
    for (const ClientCase& c : cases) {
        SCOPED_TRACE(c.name);
        CommandResult r = runCommand(c.command, 40000);
        if (c.fails) {
            EXPECT_NE(r.exitCode, 0) << r.output;
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // The added newline lets a match on the very first output line count too.
        for (const auto& e : c.expect) EXPECT_GE(countOf("\n" + r.output, e.first), e.second) << r.output.substr(0, 2000);
    }
    // Each client was one session: the tunnel's POSTs joined it.
    EXPECT_GE(srv.server().countInOutput("POST joins the HTTP tunnel"), cases.size());
}

// The first argument turns on authentication, the second picks GStreamer over ffmpeg.
TEST(TunnelClientsE2E, FfmpegPlays) { playThroughTunnel(false, false); }
TEST(TunnelClientsE2E, FfmpegPlaysWithDigest) { playThroughTunnel(true, false); }
TEST(TunnelClientsE2E, GStreamerPlays) { playThroughTunnel(false, true); }
TEST(TunnelClientsE2E, GStreamerPlaysWithDigest) { playThroughTunnel(true, true); }

}  // namespace
