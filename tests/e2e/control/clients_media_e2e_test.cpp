// Real clients through the whole exchange with media flowing: ffprobe and
// GStreamer's rtspsrc, authenticated, report what the description announced
// and the media carries.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/harness.h"

using namespace testsupport;

namespace {

ServerOptions withAuth() {
    ServerOptions o;
    o.cameraArgs = {"--user", "admin", "--password", "secret", "--auth", "1"};
    return o;
}

TEST(ControlPlaneMediaE2E, ClientsReportTheStreams) {
    if (!haveCommand("ffprobe") || !haveCommand("gst-launch-1.0")) GTEST_SKIP() << "clients are not installed";
    ServerUnderTest srv(withAuth());
    ASSERT_TRUE(srv.start()) << srv.server().output();
    const std::string url = "rtsp://admin:secret@127.0.0.1:" + std::to_string(srv.port(1)) + "/ch0.h264";
    for (const char* transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        CommandResult probe = runCommand(std::string("ffprobe -v error -timeout 5000000 -rtsp_transport ") + transport +
                                             " -show_entries stream=codec_name,width,height,sample_rate,channels"
                                             " -of compact=p=0 " +
                                             url,
                                         30000);
        EXPECT_EQ(probe.exitCode, 0) << probe.output;
        EXPECT_TRUE(contains(probe.output, "codec_name=h264|width=1280|height=720")) << probe.output;
        EXPECT_TRUE(contains(probe.output, "codec_name=aac|sample_rate=8000|channels=2")) << probe.output;
    }
    // The video caps come once a key frame has passed rtspsrc's 2 s jitter
    // buffer; a slowed-down (sanitized) server on a busy machine may take
    // several seconds more to get there.
    CommandResult gst = runCommand(
        "timeout 15 gst-launch-1.0 -v rtspsrc name=s location=rtsp://127.0.0.1:" + std::to_string(srv.port(1)) +
            "/ch0.h264 user-id=admin user-pw=secret s. ! rtph264depay ! h264parse ! fakesink"
            " s. ! rtpmp4gdepay ! aacparse ! fakesink",
        30000);
    EXPECT_TRUE(contains(gst.output, "width=(int)1280, height=(int)720")) << gst.output;
    EXPECT_TRUE(contains(gst.output, "rate=(int)8000, channels=(int)2")) << gst.output;
}

}  // namespace
