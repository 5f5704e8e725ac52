// The control plane of the real rtspd fed by the simulated camera: raw
// RTSP exchanges checked against the camera's sample streams, and real
// clients (ffprobe, GStreamer's rtspsrc) with and without authentication.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/base64.h"
#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"

using namespace testsupport;

namespace {

// The first SPS and PPS of an Annex-B file, as base64, and the SPS's
// profile-level-id: what the camera publishes, read independently of the
// server.
struct ParameterSets {
    std::string sps, pps;
    char profileLevelId[7] = "";
};

ParameterSets setsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<size_t> starts;  // first byte of each NAL unit
    for (size_t i = 0; i + 3 <= data.size(); i++) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) starts.push_back(i + 3);
    }
    ParameterSets sets;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t begin = starts[k];
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : data.size();
        while (end > begin && data[end - 1] == 0) end--;  // the zero of a 4-byte start code
        int type = data[begin] & 0x1F;
        char* text = encodeBase64(data.data() + begin, end - begin);
        if (type == 7 && sets.sps.empty()) {
            sets.sps = text;
            snprintf(sets.profileLevelId, sizeof sets.profileLevelId, "%02X%02X%02X", data[begin + 1],
                     data[begin + 2], data[begin + 3]);
        }
        if (type == 8 && sets.pps.empty()) sets.pps = text;
        delete[] text;
    }
    return sets;
}

std::string media(const std::string& file) { return sourceDir() + "/tools/camsim/media/" + file; }

TEST(ControlPlaneE2E, DescriptionsCarryTheCamerasStreams) {
    ServerUnderTest srv;
    ASSERT_TRUE(srv.start()) << srv.server().output();
    RtspConnection c;
    ASSERT_TRUE(c.connectTo(srv.port(1)));

    struct Case {
        const char* name;
        const char* file;
        const char* size;
    };
    const Case cases[] = {{"ch0.h264", "main_1280x720.h264", "1280-720"}, {"ch1.h264", "sub_640x360.h264", "640-360"}};
    int cseq = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ParameterSets sets = setsOf(media(k.file));
        ASSERT_FALSE(sets.sps.empty());
        ASSERT_TRUE(c.sendAll(rtspRequest("DESCRIBE", srv.url(k.name), ++cseq)));
        std::string reply = c.readResponse(8000);
        EXPECT_TRUE(contains(reply, "RTSP/1.0 200 OK\r\n")) << reply;
        EXPECT_TRUE(contains(reply, "Content-Base: rtsp://127.0.0.1:" + std::to_string(srv.port(0)) + "/" + k.name +
                                        "/\r\n"))
            << reply;
        EXPECT_TRUE(contains(reply, std::string("profile-level-id=") + sets.profileLevelId +
                                        ";sprop-parameter-sets=" + sets.sps + "," + sets.pps + "\r\n"))
            << reply;
        EXPECT_TRUE(contains(reply, std::string("a=framesize:96 ") + k.size + "\r\n")) << reply;
        EXPECT_TRUE(contains(reply, "a=rtpmap:97 mpeg4-generic/8000/2\r\n"));
    }

    ASSERT_TRUE(c.sendAll(rtspRequest("DESCRIBE", srv.url("ch3.aud"), ++cseq)));
    std::string audio = c.readResponse(3000);
    EXPECT_TRUE(contains(audio, "a=rtpmap:97 mpeg4-generic/8000/2\r\n")) << audio;
    EXPECT_FALSE(contains(audio, "m=video"));
}

TEST(ControlPlaneE2E, PipelinedRequestsAndInterleavedReports) {
    ServerUnderTest srv;
    ASSERT_TRUE(srv.start()) << srv.server().output();
    RtspConnection c;
    ASSERT_TRUE(c.connectTo(srv.port(2)));
    // OPTIONS, DESCRIBE and SETUP in one write: three answers in order.
    ASSERT_TRUE(c.sendAll(rtspRequest("OPTIONS", srv.url("ch3.aud"), 1) + rtspRequest("DESCRIBE", srv.url("ch3.aud"), 2) +
                          rtspRequest("SETUP", srv.url("ch3.aud/trackID=2"), 3,
                                      "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")));
    for (int cseq = 1; cseq <= 3; cseq++) {
        std::string reply = c.readResponse(3000);
        EXPECT_TRUE(contains(reply, "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n")) << reply;
    }
    // A receiver report before a keep-alive: the keep-alive is answered.
    std::string rr = {'$', 1, 0, 8, char(0x80), char(201), 0, 1, 1, 2, 3, 4};
    ASSERT_TRUE(c.sendAll(rr + rtspRequest("GET_PARAMETER", srv.url("ch3.aud"), 4)));
    std::string reply = c.readResponse(3000);
    EXPECT_TRUE(contains(reply, "RTSP/1.0 200 OK\r\nCSeq: 4\r\n")) << reply;
    ASSERT_TRUE(c.sendAll(rtspRequest("TEARDOWN", srv.url("ch3.aud"), 5)));
    EXPECT_TRUE(contains(c.readResponse(3000), "CSeq: 5\r\n"));
    EXPECT_TRUE(c.waitClosed(3000));
}

// The server's log holds every response it sent; a PLAY answer ("Range:
// npt=now-") means the client got through authentication to the end.
size_t playAnswers(ServerUnderTest& srv) { return srv.server().countInOutput("Range: npt=now-"); }

ServerOptions withAuth() {
    ServerOptions o;
    o.cameraArgs = {"--user", "admin", "--password", "secret", "--auth", "1"};
    return o;
}

TEST(ControlPlaneE2E, FfprobeAuthenticates) {
    if (!haveCommand("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    ServerUnderTest srv(withAuth());
    ASSERT_TRUE(srv.start()) << srv.server().output();
    const std::string url = "rtsp://admin:secret@127.0.0.1:" + std::to_string(srv.port(1)) + "/ch0.h264";
    for (const char* transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        size_t before = playAnswers(srv);
        runCommand(std::string("ffprobe -v error -timeout 4000000 -rtsp_transport ") + transport + " " + url, 20000);
        EXPECT_GT(playAnswers(srv), before) << srv.server().output();
    }
    size_t before = playAnswers(srv);
    CommandResult wrong = runCommand("ffprobe -v error -timeout 4000000 -rtsp_transport tcp rtsp://admin:wrong@127.0.0.1:" +
                                         std::to_string(srv.port(1)) + "/ch0.h264",
                                     20000);
    EXPECT_NE(wrong.exitCode, 0);
    EXPECT_TRUE(contains(wrong.output, "401 Unauthorized")) << wrong.output;
    EXPECT_EQ(playAnswers(srv), before);
}

TEST(ControlPlaneE2E, GStreamerAuthenticates) {
    if (!haveCommand("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    ServerUnderTest srv(withAuth());
    ASSERT_TRUE(srv.start()) << srv.server().output();
    const std::string location = "location=rtsp://127.0.0.1:" + std::to_string(srv.port(1)) + "/ch3.aud";
    size_t before = playAnswers(srv);
    runCommand("timeout 6 gst-launch-1.0 rtspsrc " + location + " user-id=admin user-pw=secret protocols=tcp ! fakesink",
               15000);
    EXPECT_GT(playAnswers(srv), before) << srv.server().output();
    before = playAnswers(srv);
    CommandResult wrong = runCommand(
        "timeout 6 gst-launch-1.0 rtspsrc " + location + " user-id=admin user-pw=wrong protocols=tcp ! fakesink", 15000);
    EXPECT_TRUE(contains(wrong.output, "Unauthorized")) << wrong.output;
    EXPECT_EQ(playAnswers(srv), before);
}

}  // namespace
