// The camera application stops publishing (stalled, or killed with its ring
// and status block left behind): a new player is told 503 at once instead
// of a description of a stream that never plays, a viewer already playing
// stays, and both play again once the camera publishes again (the stalled
// one going on, the killed one restarted).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"

using namespace testsupport;

namespace {

bool isOk(const std::string& reply) { return reply.rfind("RTSP/1.0 200 OK\r\n", 0) == 0; }

TEST(CameraGone, DescribeIsUnavailableUntilTheCameraPublishesAgain) {
    if (!haveCommand("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    ServerUnderTest s;
    ASSERT_TRUE(s.start()) << s.server().output();
    RtpTestClient viewer;
    ASSERT_TRUE(viewer.start(s.port(), "ch0.h264", true, true)) << viewer.error();
    viewer.pump(1000);
    ASSERT_GT(viewer.video().size(), 0u);
    RtspConnection c;
    ASSERT_TRUE(c.connectTo(s.port(1)));
    int cseq = 0;
    ASSERT_TRUE(c.sendAll(rtspRequest("DESCRIBE", s.url("ch0.h264"), ++cseq)));
    ASSERT_TRUE(isOk(c.readResponse()));
    const std::string probe = "ffprobe -v error -timeout 5000000 -rtsp_transport tcp " + s.url("ch0.h264");

    struct Case {
        const char* how;
        int signal;     // what stops the camera
        int silentMs;   // how long before a player asks
    } cases[] = {{"stalled", SIGSTOP, 6000}, {"killed", SIGKILL, 4000}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.how);
        const int camera = s.camera().pid();
        kill(camera, k.signal);
        viewer.pump(k.silentMs);
        const size_t videoWhileSilent = viewer.video().size();
        for (const char* stream : {"ch0.h264", "ch1.h264", "ch3.aud"}) {
            SCOPED_TRACE(stream);
            auto asked = std::chrono::steady_clock::now();
            ASSERT_TRUE(c.sendAll(rtspRequest("DESCRIBE", s.url(stream), ++cseq)));
            std::string reply = c.readResponse(1000);
            EXPECT_LT(msSince(asked), 1000);
            EXPECT_EQ(reply.rfind("RTSP/1.0 503 Service Unavailable\r\nCSeq: " + std::to_string(cseq) + "\r\nDate: ", 0),
                      0u)
                << reply;
            EXPECT_EQ(reply.find("Content-Length"), std::string::npos) << reply;
        }
        // The connection stays for the player's next try.
        ASSERT_TRUE(c.sendAll(rtspRequest("OPTIONS", s.url("ch0.h264"), ++cseq)));
        EXPECT_TRUE(isOk(c.readResponse()));
        // A real player gives up at once, saying why, instead of waiting for media.
        auto probed = std::chrono::steady_clock::now();
        CommandResult r = runCommand(probe, 20000);
        EXPECT_NE(r.exitCode, 0) << r.output;
        EXPECT_TRUE(contains(r.output, "503")) << r.output;
        EXPECT_LT(msSince(probed), 5000);

        if (k.signal == SIGSTOP) {
            kill(camera, SIGCONT);
        } else {
            ASSERT_TRUE(s.restartCamera({"--reuse-status-block"}, "camsim2.log")) << s.camera().output();
        }
        // Described again as soon as frames come (a player asking every 100 ms).
        auto back = std::chrono::steady_clock::now();
        std::string reply;
        while (msSince(back) < 3000) {
            ASSERT_TRUE(c.sendAll(rtspRequest("DESCRIBE", s.url("ch0.h264"), ++cseq)));
            reply = c.readResponse();
            if (isOk(reply)) break;
            sleepMs(100);
        }
        EXPECT_TRUE(isOk(reply)) << reply;
        EXPECT_TRUE(contains(reply, "sprop-parameter-sets=Z")) << reply;
        r = runCommand(probe + " -show_entries stream=codec_name -of csv", 20000);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_TRUE(contains(r.output, "h264")) << r.output;
        // The viewer that played through it gets pictures again.
        viewer.pump(2000);
        EXPECT_GT(viewer.video().size(), videoWhileSilent + 20) << s.server().output();
    }
}

}  // namespace
