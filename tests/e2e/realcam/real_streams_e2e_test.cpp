// End to end with streams as real cameras publish them: big 1080p key
// frames a NAL unit at a time by a slow writer, four slices a picture spread
// over the frame interval, a camera clock that jumps, a status block that
// gives a low bitrate. The real rtspd, camsim writing the real ring, ffmpeg
// and the repo's test client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "tests/support/rtsp_client.h"
#include "tests/support/decode.h"
#include "tests/support/harness.h"

using namespace testsupport;

namespace {

#define REQUIRE_FFMPEG()                                         \
    do {                                                         \
        if (!haveCommand("ffmpeg")) GTEST_SKIP() << "no ffmpeg"; \
    } while (0)

// camsim publishing `main` at 25 fps with audio and `extra` options.
ServerOptions camera(const std::string& main, const std::vector<std::string>& extra) {
    ServerOptions o;
    o.media = false;
    o.cameraArgs = {"--main", main, "--fps", "25", "--audio", realCameraMedia("audio_16000_1ch.aac"),
                    "--unlink-queues-at-exit", "--status-interval", "1"};
    o.cameraArgs.insert(o.cameraArgs.end(), extra.begin(), extra.end());
    return o;
}

// The big GOP-50 stream as a slow writer publishes it: every NAL unit its
// own ring frame, the units spread over the frame interval, the write
// position moved 3 ms after each frame's publication.
ServerOptions slowWriterCamera() {
    return camera(realCameraMedia("gop50_1080p25.h264"),
                  {"--spread-units", "--slow-writer", "3000", "--main-bitrate", "6000"});
}

// Whole pictures (one marker each) among `v` whose last packet arrived at or
// after `fromUs` (monotonic).
int picturesSince(const std::vector<ReceivedPacket>& v, int64_t fromUs) {
    int n = 0;
    for (const ReceivedPacket& p : v) {
        if (p.arrivalUs >= fromUs && p.marker) n++;
    }
    return n;
}


TEST(RealStreamsE2E, EveryDescribeOfABigStreamCarriesTheParameterSets) {
    REQUIRE_FFMPEG();
    ServerUnderTest server(slowWriterCamera());
    ASSERT_TRUE(server.start()) << server.server().output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (int k = 0; k < 10; k++) {
        SCOPED_TRACE(k);
        RtspConnection c;
        ASSERT_TRUE(c.connectTo(server.port()));
        ASSERT_TRUE(c.sendAll(rtspRequest("DESCRIBE", server.url("ch0.h264"), 2)));
        const std::string reply = c.readResponse();
        ASSERT_NE(reply.find("RTSP/1.0 200 OK"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("profile-level-id=000000"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("sprop-parameter-sets=,"), std::string::npos) << reply;
        EXPECT_NE(reply.find("a=framesize:96 1920-1080\r\n"), std::string::npos) << reply;
        std::this_thread::sleep_for(std::chrono::milliseconds(170));  // spread over the stream's groups
    }
}

// 10 s of the stream over UDP: every key-frame group arrives (a group lost
// is 50 pictures, a fifth of them).
TEST(RealStreamsE2E, NoKeyFrameGroupGoesMissingFromASlowWriter) {
    REQUIRE_FFMPEG();
    ServerUnderTest server(slowWriterCamera());
    ASSERT_TRUE(server.start()) << server.server().output();
    constexpr int kSeconds = 10;
    const std::string crc = server.dir().file("udp.crc");
    FfmpegDecoded d = decodeWithFfmpeg(server.url("ch0.h264"), false, kSeconds, crc,
                                       {"-allowed_media_types video", "-fps_mode passthrough"});
    EXPECT_EQ(d.exitCode, 0) << d.errors;
    EXPECT_EQ(d.dimensions, "1920x1080");
    EXPECT_GE(d.videoSpan, kSeconds - 1.0);
    EXPECT_GE(d.videoFrames, d.publishedOverSpan(25) * kRealTimeSharePercent / 100);
    EXPECT_EQ(server.server().countInOutput("reader too slow"), 0u);
    printf("gop50 slow writer over udp: %d of %d pictures over %.2f s\n", d.videoFrames, d.publishedOverSpan(25),
           d.videoSpan);
}

// Four slices a picture, spread over the frame interval, so that most polls
// end inside a picture: every picture carries exactly one marker, on its
// last packet. A first viewer starts the channel (the server learns there
// that the camera cuts its pictures into slices); the counting viewer comes
// a second later.
TEST(RealStreamsE2E, EachSlicedPictureCarriesOneMarker) {
    ServerUnderTest server(camera(realCameraMedia("sliced_1080p25.h264"), {"--spread-units", "--main-bitrate", "8000"}));
    ASSERT_TRUE(server.start()) << server.server().output();
    RtpTestClient first, counting;
    ASSERT_TRUE(first.start(server.port(), "ch0.h264", false, false)) << first.error();
    pumpAll({&first}, 1000);
    ASSERT_TRUE(counting.start(server.port(), "ch0.h264", true, false)) << counting.error();
    pumpAll({&first, &counting}, 30000, 2);
    const std::vector<ReceivedPacket>& v = counting.video();
    ASSERT_FALSE(v.empty());
    std::map<uint32_t, int> markers;  // per RTP timestamp
    for (const ReceivedPacket& p : v) markers[p.timestamp] += p.marker ? 1 : 0;
    markers.erase(v.back().timestamp);  // the picture under way at the end
    int wrong = 0;
    for (const auto& m : markers) {
        if (m.second != 1) wrong++;
    }
    EXPECT_EQ(wrong, 0) << "of " << markers.size() << " pictures";
    // The marker is the picture's last packet: the next packet has another timestamp.
    int notLast = 0;
    for (size_t k = 0; k + 1 < v.size(); k++) {
        if (v[k].marker && v[k + 1].timestamp == v[k].timestamp) notLast++;
    }
    EXPECT_EQ(notLast, 0);
    const double span = double(v.back().timestamp - v.front().timestamp) / 90000;
    EXPECT_GE(int(markers.size()), int(span * 25) * kRealTimeSharePercent / 100);
    printf("sliced, spread units: %zu pictures over %.1f s, %d with a marker count other than one\n", markers.size(),
           span, wrong);
}

// A TCP viewer stops reading for 10 s after the camera's clock jumped (back
// 600 s: an application restarted; forward 7 hours: past half the 32-bit
// clock); the gate its full connection re-armed opens again on the next key
// frame once it reads again.
TEST(RealStreamsE2E, AStalledViewerHasVideoAgainAfterACameraClockJump) {
    const int margin = kUnderSanitizer ? 2 : 1;
    for (const char* jump : {"clock -600000", "clock 25200000"}) {
        SCOPED_TRACE(jump);
        ServerUnderTest server(camera(realCameraMedia("key200_1080p25.h264"), {"--main-bitrate", "8000"}));
        ASSERT_TRUE(server.start()) << server.server().output();
        RtpTestClient c;
        ASSERT_TRUE(c.start(server.port(), "ch0.h264", true, true, 65536)) << c.error();
        pumpAll({&c}, 2000);
        ASSERT_GT(picturesSince(c.video(), 0), 25);
        server.camera().writeLine(jump);
        pumpAll({&c}, 500);
        c.setReading(false);
        pumpAll({&c}, 10000);
        c.setReading(true);
        const int64_t resumed = nowMs() * 1000;
        pumpAll({&c}, 6000 * margin);
        // The backlog drains, then the next group (a GOP is 1 s) and every
        // picture after it: the last 3 s bring 3 s of pictures.
        const int64_t endUs = nowMs() * 1000;
        const int recent = picturesSince(c.video(), endUs - 3000000);
        EXPECT_GE(recent, 75 * kRealTimeSharePercent / 100);
        EXPECT_GE(c.video().back().arrivalUs, resumed + 4000000 * int64_t(margin));
        printf("%s: %d pictures in the last 3 s after the stall\n", jump, recent);
    }
}

// The status block gives 100 kbit/s while the camera makes ~350 KB key
// frames: a TCP viewer that reads fast enough still gets 25 pictures a second.
TEST(RealStreamsE2E, ALowStatusBitrateKeepsTheFullPictureRateOverTcp) {
    ServerUnderTest server(camera(realCameraMedia("key350_1080p25.h264"), {"--main-bitrate", "100"}));
    ASSERT_TRUE(server.start()) << server.server().output();
    RtpTestClient c;
    ASSERT_TRUE(c.start(server.port(), "ch0.h264", true, false)) << c.error();
    pumpAll({&c}, 10000);
    const std::vector<ReceivedPacket>& v = c.video();
    ASSERT_FALSE(v.empty());
    FrameSummary f = summarizeVideo(v);
    const double span = double(v.back().timestamp - v.front().timestamp) / 90000;
    EXPECT_GE(span, 8.0);
    EXPECT_EQ(f.broken, 0);
    EXPECT_GE(f.frames, int(span * 25 + 0.5) * kRealTimeSharePercent / 100);
    printf("main bitrate 100, 350 KB key frames, tcp: %d whole pictures over %.1f s%s\n", f.frames, span,
           f.inFlight ? " (and the one in flight at the end)" : "");
}

}  // namespace
