// Live streaming end to end: the real rtspd, the simulated camera writing
// the real ring and status block, and real clients (ffmpeg, GStreamer) plus
// a small test client for what they do not show (SSRC, sequence numbers,
// where a stream starts).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "tests/support/rtsp_client.h"
#include "tests/support/decode.h"
#include "tests/support/harness.h"

using namespace testsupport;

namespace {

constexpr int kFps = 25;

ServerOptions withCamera() {
    ServerOptions o;
    o.cameraArgs = {"--status-interval", "1"};  // fresh counters every second
    return o;
}

bool haveClients() { return haveCommand("ffmpeg") && haveCommand("ffprobe") && haveCommand("gst-launch-1.0"); }

#define REQUIRE_CLIENTS()                                                  \
    do {                                                                   \
        if (!haveClients()) GTEST_SKIP() << "ffmpeg or GStreamer missing"; \
    } while (0)

// The camera's counters from its newest status line.
struct CameraCounts {
    long long mainFrames = -1, subFrames = -1, audioFrames = -1, keyRequestsMain = -1, keyRequestsSub = -1;
};
CameraCounts cameraCounts(ServerUnderTest& s) {
    CameraCounts c;
    std::istringstream in(s.camera().output());
    std::string l;
    while (std::getline(in, l)) {
        CameraCounts n;
        if (sscanf(l.c_str(), "camsim: frames main %lld sub %lld audio %lld | key-frame requests main %lld sub %lld",
                   &n.mainFrames, &n.subFrames, &n.audioFrames, &n.keyRequestsMain, &n.keyRequestsSub) == 5) {
            c = n;
        }
    }
    return c;
}
// Waits for a status line written after now.
CameraCounts freshCameraCounts(ServerUnderTest& s) {
    size_t lines = s.camera().countInOutput("camsim: frames main");
    for (int i = 0; i < 40 && s.camera().countInOutput("camsim: frames main") <= lines; i++) sleepMs(100);
    return cameraCounts(s);
}

using Decoded = FfmpegDecoded;

// Decodes a file offline; the errors ffmpeg printed, and what it decoded.
Decoded ffmpegDecodeFile(const std::string& path, const std::string& format, const std::string& out) {
    CommandResult r = runCommand("ffmpeg -nostdin -v error -f " + format + " -i " + path + " -f framecrc " + out, 60000);
    Decoded d = parseFramecrc(out);
    d.exitCode = r.exitCode;
    d.errors = r.output;
    return d;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

// Sequence numbers of a track, from 0, without a gap.
void expectNumberedFromZero(const std::vector<ReceivedPacket>& p, const std::string& what) {
    ASSERT_FALSE(p.empty()) << what;
    EXPECT_EQ(p.front().seq, 0) << what;
    int gaps = 0;
    for (size_t k = 1; k < p.size(); k++) {
        if (uint16_t(p[k].seq - p[k - 1].seq) != 1) gaps++;
        EXPECT_EQ(p[k].ssrc, p[0].ssrc) << what;
    }
    EXPECT_EQ(gaps, 0) << what;
}

// --- ffmpeg and GStreamer -------------------------------------------------

TEST(StreamE2E, FfmpegDecodesEveryStreamOverUdpAndTcp) {
    REQUIRE_CLIENTS();
    ServerUnderTest server(withCamera());
    ASSERT_TRUE(server.start()) << server.server().output();
    struct Case {
        const char* stream;
        bool tcp;
        const char* dimensions;  // "" for audio only
    };
    const Case cases[] = {
        {"ch0.h264", false, "1280x720"}, {"ch0.h264", true, "1280x720"}, {"ch1.h264", false, "640x360"},
        {"ch1.h264", true, "640x360"},   {"ch3.aud", false, ""},          {"ch3.aud", true, ""},
    };
    constexpr int kSeconds = 10;
    std::vector<Decoded> results(6);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < 6; i++) {
        clients.emplace_back([&, i] {
            results[i] = decodeWithFfmpeg(server.url(cases[i].stream), cases[i].tcp, kSeconds,
                                      server.dir().file("decoded" + std::to_string(i) + ".crc"));
        });
    }
    for (auto& t : clients) t.join();
    for (size_t i = 0; i < 6; i++) {
        const Case& c = cases[i];
        const Decoded& d = results[i];
        SCOPED_TRACE(std::string(c.stream) + (c.tcp ? " tcp" : " udp"));
        EXPECT_EQ(d.exitCode, 0);
        EXPECT_EQ(d.errors, "");  // not a single decoder error
        if (*c.dimensions != 0) {
            EXPECT_EQ(d.dimensions, c.dimensions);
            // ffmpeg lines video up with audio by the sender reports, which
            // moves the video's first presentation time by up to an audio
            // frame (128 ms, 4 pictures) within the 10 s it keeps; and the
            // first picture may wait one key-frame request's gap (250 ms,
            // 7 pictures) when the camera answered before the reader started.
            EXPECT_NEAR(d.videoFrames, kSeconds * kFps, 3 + 4 + 7);
        }
        // 1024 samples per AAC frame at 8 kHz.
        EXPECT_NEAR(double(d.audioSamples), kSeconds * 8000.0, 2 * 1024.0) << d.audioFrames << " frames";
        printf("%s %s: %d video frames, %lld audio samples in %ld ms\n", c.stream, c.tcp ? "tcp" : "udp",
               d.videoFrames, d.audioSamples, d.wallMs);
    }
}

// Buffers per fakesink of a verbose gst-launch run and the caps they got.
struct GstSinks {
    int videoBuffers = 0, audioBuffers = 0;
    std::string videoCaps, audioCaps;
};
GstSinks gstSinks(const std::string& out) {
    GstSinks g;
    std::map<std::string, int> chains;
    std::map<std::string, std::string> caps;
    std::istringstream in(out);
    std::string l;
    const std::string tag = "GstFakeSink:";
    while (std::getline(in, l)) {
        size_t at = l.find(tag);
        if (at == std::string::npos) continue;
        size_t nameEnd = l.find(':', at + tag.size());
        if (nameEnd == std::string::npos) continue;
        const std::string name = l.substr(at + tag.size(), nameEnd - at - tag.size());
        if (l.compare(nameEnd, 23, ": last-message = chain ") == 0) chains[name]++;
        size_t c = l.find("caps=(GstCaps)\"");
        if (c != std::string::npos) caps[name] = l.substr(c + 15, 120);
    }
    for (auto& kv : caps) {
        if (kv.second.rfind("video/x-raw", 0) == 0) {
            g.videoCaps = kv.second;
            g.videoBuffers = chains[kv.first];
        } else if (kv.second.rfind("audio/x-raw", 0) == 0) {
            g.audioCaps = kv.second;
            g.audioBuffers = chains[kv.first];
        }
    }
    return g;
}

TEST(StreamE2E, GstreamerDecodesVideoAndAudioAndRecordsMp4) {
    REQUIRE_CLIENTS();
    ServerUnderTest server(withCamera());
    ASSERT_TRUE(server.start()) << server.server().output();
    constexpr int kSeconds = 8;
    const std::string url = server.url("ch0.h264");
    auto decodeCmd = [&](const char* protocols) {
        return "timeout -s INT " + std::to_string(kSeconds) + " gst-launch-1.0 -e -v rtspsrc location=" + url +
               " protocols=" + protocols +
               " latency=300 name=src src. ! decodebin ! fakesink silent=false src. ! decodebin ! fakesink "
               "silent=false";
    };
    const std::string mp4 = server.dir().file("recorded.mp4");
    // The recording ends itself after a fixed number of pictures, so that
    // the muxer finishes the file before the source is torn down (an
    // interrupt races the source's teardown with the end of stream); the
    // interrupt stays as a backstop.
    const std::string recordCmd = "timeout -s INT " + std::to_string(2 * kSeconds) +
                                  " gst-launch-1.0 -e -v rtspsrc location=" + url +
                                  " protocols=tcp latency=300 ! rtph264depay ! h264parse ! identity name=frames "
                                  "silent=false eos-after=" + std::to_string((kSeconds - 2) * kFps) +
                                  " ! mp4mux ! filesink location=" + mp4;
    CommandResult udp, tcp, record;
    std::thread a([&] { udp = runCommand(decodeCmd("udp"), 30000); });
    std::thread b([&] { tcp = runCommand(decodeCmd("tcp"), 30000); });
    std::thread c([&] { record = runCommand(recordCmd, 30000); });
    a.join();
    b.join();
    c.join();

    for (const CommandResult* r : {&udp, &tcp}) {
        SCOPED_TRACE(r == &udp ? "udp" : "tcp");
        const size_t error = r->output.find("ERROR");
        EXPECT_EQ(error, std::string::npos)
            << r->output.substr(error == std::string::npos || error < 2000 ? 0 : error - 2000, 5000);
        EXPECT_EQ(r->output.find("WARNING"), std::string::npos);
        GstSinks g = gstSinks(r->output);
        EXPECT_NE(g.videoCaps.find("width\\=\\(int\\)1280\\,\\ height\\=\\(int\\)720"), std::string::npos)
            << g.videoCaps;
        EXPECT_NE(g.audioCaps.find("rate\\=\\(int\\)8000"), std::string::npos) << g.audioCaps;
        EXPECT_GE(g.videoBuffers, (kSeconds - 3) * kFps);
        EXPECT_LE(g.videoBuffers, kSeconds * kFps + 2 * kFps);  // at most one key-frame interval of catch-up
        EXPECT_GE(g.audioBuffers, (kSeconds - 3) * 8000 / 1024);
        printf("gstreamer %s: %d video and %d audio buffers decoded\n", r == &udp ? "udp" : "tcp", g.videoBuffers,
               g.audioBuffers);
    }

    const size_t recordError = record.output.find("ERROR");  // shown with what led to it
    EXPECT_EQ(recordError, std::string::npos)
        << record.output.substr(recordError == std::string::npos || recordError < 2000 ? 0 : recordError - 2000,
                                5000);
    int framesToMuxer = 0;
    for (size_t at = record.output.find("GstIdentity:frames: last-message = chain"); at != std::string::npos;
         at = record.output.find("GstIdentity:frames: last-message = chain", at + 1)) {
        framesToMuxer++;
    }
    CommandResult probe = runCommand("ffprobe -v error -count_frames -select_streams v -show_entries "
                                     "stream=nb_read_frames,width,height -of default=nw=1 " + mp4, 30000);
    EXPECT_EQ(probe.exitCode, 0) << "recorder (exit " << record.exitCode << "): "
                                 << record.output.substr(record.output.size() > 2000 ? record.output.size() - 2000 : 0);
    EXPECT_NE(probe.output.find("width=1280\nheight=720\n"), std::string::npos) << probe.output;
    const size_t at = probe.output.find("nb_read_frames=");
    ASSERT_NE(at, std::string::npos) << probe.output;
    const int inFile = atoi(probe.output.c_str() + at + 15);
    EXPECT_EQ(inFile, framesToMuxer);
    EXPECT_GE(inFile, (kSeconds - 3) * kFps);
    EXPECT_EQ(probe.output.find("rror"), std::string::npos) << probe.output;
    printf("mp4: %d frames handed to the muxer, %d counted by ffprobe\n", framesToMuxer, inFile);
}

// --- what only the test client sees ------------------------------------------

TEST(StreamE2E, SixteenClientsAtOnceMixedUdpTcpMainSub) {
    REQUIRE_CLIENTS();
    ServerUnderTest server(withCamera());
    ASSERT_TRUE(server.start()) << server.server().output();
    constexpr int kPrivate = 12;
    constexpr int kSeconds = 6;
    std::vector<std::unique_ptr<RtpTestClient>> clients;
    std::vector<std::string> streams;
    for (int k = 0; k < kPrivate; k++) {
        clients.emplace_back(new RtpTestClient);
        streams.push_back(k % 2 == 0 ? "ch0.h264" : "ch1.h264");
        ASSERT_TRUE(clients.back()->start(server.port(), streams.back(), /*tcp=*/k % 4 >= 2, /*audio=*/k % 3 == 0))
            << k << ": " << clients.back()->error();
    }
    // Four real decoders join the twelve.
    struct Case {
        const char* stream;
        bool tcp;
        const char* dimensions;
    };
    const Case decoders[4] = {
        {"ch0.h264", false, "1280x720"}, {"ch0.h264", true, "1280x720"}, {"ch1.h264", false, "640x360"},
        {"ch1.h264", true, "640x360"}};
    std::vector<Decoded> decoded(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&, i] {
            decoded[i] = decodeWithFfmpeg(server.url(decoders[i].stream), decoders[i].tcp, kSeconds,
                                      server.dir().file("ff" + std::to_string(i) + ".crc"));
        });
    }
    // The test clients read in one thread, round-robin.
    int64_t end = nowMs() + (kSeconds + 3) * 1000;
    while (nowMs() < end) {
        for (auto& c : clients) c->pump(5);
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(server.server().countInOutput("reach max user"), 0u);
    std::set<uint32_t> ssrcs;
    for (int k = 0; k < kPrivate; k++) {
        SCOPED_TRACE(k);
        const RtpTestClient& c = *clients[k];
        expectNumberedFromZero(c.video(), "video");
        if (k % 3 == 0) expectNumberedFromZero(c.audio(), "audio");
        if (c.video().empty()) continue;
        EXPECT_EQ(c.video().front().nal, 0x67);  // nothing before a key frame
        ssrcs.insert(c.video().front().ssrc);
        FrameSummary f = summarizeVideo(c.video());
        EXPECT_EQ(f.broken, 0);
        const std::string dump = server.dir().file("client" + std::to_string(k) + ".h264");
        writeFile(dump, annexB(c.video()));
        Decoded d = ffmpegDecodeFile(dump, "h264", dump + ".crc");
        EXPECT_EQ(d.errors, "");
        EXPECT_EQ(d.dimensions, streams[size_t(k)] == "ch0.h264" ? "1280x720" : "640x360");
        EXPECT_EQ(d.videoFrames, f.frames);
    }
    EXPECT_EQ(ssrcs.size(), size_t(kPrivate));
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(decoded[i].exitCode, 0);
        EXPECT_EQ(decoded[i].errors, "");
        EXPECT_EQ(decoded[i].dimensions, decoders[i].dimensions);
        EXPECT_NEAR(decoded[i].videoFrames, kSeconds * kFps, 3 + 4 + 7);  // see FfmpegDecodesEveryStreamOverUdpAndTcp
    }
}

TEST(StreamE2E, SecondViewerAsksForOneKeyFrameAndStartsThere) {
    REQUIRE_CLIENTS();
    ServerUnderTest server(withCamera());
    ASSERT_TRUE(server.start()) << server.server().output();
    RtpTestClient first, second;
    ASSERT_TRUE(first.start(server.port(), "ch0.h264", false, false)) << first.error();
    first.pump(3000);
    // The first viewer of the idle channel starts live too, on a key frame
    // asked for it (asked again once when the reader, starting at the live
    // end, passed over the first answer).
    const int firstRequests = freshCameraCounts(server).keyRequestsMain;
    EXPECT_GE(firstRequests, 1);
    EXPECT_LE(firstRequests, 2);

    const int64_t joinedUs = nowMs() * 1000;
    ASSERT_TRUE(second.start(server.port(), "ch0.h264", false, false)) << second.error();
    pumpAll({&first, &second}, 5000, 10);
    CameraCounts c = freshCameraCounts(server);
    EXPECT_EQ(c.keyRequestsMain, firstRequests + 1);  // exactly one more RMM_REQUEST_I_FRAME, subOperation 0
    EXPECT_EQ(c.keyRequestsSub, 0);
    EXPECT_EQ(server.server().countInOutput("_LWHandle_play_start: chn 0 already start, request I frame!"), 1u);

    expectNumberedFromZero(first.video(), "first viewer");  // no gap while the second joined
    EXPECT_EQ(summarizeVideo(first.video()).broken, 0);
    expectNumberedFromZero(second.video(), "second viewer");
    ASSERT_FALSE(second.video().empty());
    EXPECT_EQ(second.video().front().nal, 0x67);
    // The camera answered the request with a key frame soon after.
    EXPECT_LT(second.video().front().arrivalUs - joinedUs, 1000000);
    EXPECT_NE(first.video().front().ssrc, second.video().front().ssrc);
    for (RtpTestClient* c : {&first, &second}) {
        const std::string dump = server.dir().file(c == &first ? "first.h264" : "second.h264");
        writeFile(dump, annexB(c->video()));
        Decoded d = ffmpegDecodeFile(dump, "h264", dump + ".crc");
        EXPECT_EQ(d.errors, "");
        EXPECT_EQ(d.videoFrames, summarizeVideo(c->video()).frames);
    }
}

// Frames left out of a capture: the first packet after each place where
// the timestamps jump by more than two frame intervals.
std::vector<size_t> resumePoints(const std::vector<ReceivedPacket>& v, size_t from) {
    std::vector<size_t> points;
    for (size_t k = std::max<size_t>(from, 1); k < v.size(); k++) {
        if (v[k].timestamp - v[k - 1].timestamp > 3 * 3600) points.push_back(k);
    }
    return points;
}

// Every packet of both tracks, numbered without a gap, and no long pause.
void expectSteady(const RtpTestClient& c) {
    expectNumberedFromZero(c.video(), "video");
    expectNumberedFromZero(c.audio(), "audio");
    int64_t longest = 0;
    for (size_t k = 1; k < c.video().size(); k++) {
        longest = std::max(longest, c.video()[k].arrivalUs - c.video()[k - 1].arrivalUs);
    }
    // (a stall of the sending side would last; a busy machine's scheduling
    // or the client's own round of reads add a few frame intervals at most)
    EXPECT_LT(longest, 500000) << "us between two packets";
    EXPECT_EQ(summarizeVideo(c.video()).broken, 0);
}

// A UDP viewer that reads nothing: its socket buffers fill and the rest of
// its datagrams are lost on its side; the other viewers see nothing of it.
TEST(StreamE2E, UdpViewerThatStopsReadingCostsTheOthersNothing) {
    REQUIRE_CLIENTS();
    ServerUnderTest server(withCamera());
    ASSERT_TRUE(server.start()) << server.server().output();
    RtpTestClient silent, tcp, udp;
    ASSERT_TRUE(silent.start(server.port(), "ch0.h264", false, true)) << silent.error();
    ASSERT_TRUE(tcp.start(server.port(), "ch0.h264", true, true)) << tcp.error();
    ASSERT_TRUE(udp.start(server.port(), "ch0.h264", false, true)) << udp.error();
    constexpr int kSeconds = 6;
    pumpAll({&tcp, &udp}, kSeconds * 1000);
    for (RtpTestClient* c : {&tcp, &udp}) {
        SCOPED_TRACE(c == &tcp ? "tcp" : "udp");
        expectSteady(*c);
        EXPECT_GE(summarizeVideo(c->video()).frames, (kSeconds - 1) * kFps);
    }
    EXPECT_EQ(server.server().countInOutput("UDP send to"), 0u);
}

TEST(StreamE2E, StalledTcpClientDoesNotSlowOthersAndResumesAtKeyFrame) {
    REQUIRE_CLIENTS();
    // Whatever the status block's bitrate, a video viewer's connection holds
    // a whole key-frame group (send buffer and spill, about 1.3 MB): with
    // this 1080p stream of about 1 MB/s, a stall of 2 s may and one of 5 s
    // must cost frames.
    ServerOptions options;
    options.media = false;
    options.cameraArgs = {"--status-interval", "1", "--main", realCameraMedia("key200_1080p25.h264"), "--fps", "25",
                          "--audio", sourceDir() + "/tools/camsim/media/audio_8000_2ch.aac", "--unlink-queues-at-exit",
                          "--main-bitrate", "100"};
    ServerUnderTest server(options);
    ASSERT_TRUE(server.start()) << server.server().output();
    RtpTestClient stalled, tcp, udp;
    ASSERT_TRUE(stalled.start(server.port(), "ch0.h264", true, true, /*rcvBuf=*/16384)) << stalled.error();
    ASSERT_TRUE(tcp.start(server.port(), "ch0.h264", true, true)) << tcp.error();
    ASSERT_TRUE(udp.start(server.port(), "ch0.h264", false, true)) << udp.error();
    const std::vector<RtpTestClient*> all = {&stalled, &tcp, &udp};
    pumpAll(all, 2500);
    // Two seconds without reading, then five.
    stalled.setReading(false);
    pumpAll(all, 2000);
    stalled.setReading(true);
    pumpAll(all, 3000);
    const size_t afterShortStall = stalled.video().size();
    stalled.setReading(false);
    pumpAll(all, 5000);
    stalled.setReading(true);
    pumpAll(all, 4000);

    // The others went on at the camera's pace: no gap, no long pause.
    for (RtpTestClient* c : {&tcp, &udp}) {
        SCOPED_TRACE(c == &tcp ? "tcp" : "udp");
        expectSteady(*c);
    }
    // The stalled client got whole frames only; wherever frames were left
    // out, its video went on at a key frame. The long stall cost frames.
    const std::vector<ReceivedPacket>& v = stalled.video();
    EXPECT_EQ(summarizeVideo(v).broken, 0);
    std::vector<size_t> resumed = resumePoints(v, 1);
    for (size_t k : resumed) EXPECT_EQ(v[k].nal, 0x67) << "at packet " << k;
    ASSERT_FALSE(resumePoints(v, afterShortStall).empty()) << "the long stall cost no frame";
    EXPECT_GT(server.server().countInOutput(" drop! "), 0u);
    printf("stalled client: %zu video packets, resumed at a key frame %zu time(s)\n", v.size(), resumed.size());

    const std::string dump = server.dir().file("stalled.h264");
    writeFile(dump, annexB(v));
    Decoded d = ffmpegDecodeFile(dump, "h264", dump + ".crc");
    EXPECT_EQ(d.errors, "");
    EXPECT_EQ(d.videoFrames, summarizeVideo(v).frames);
    const std::string aac = server.dir().file("stalled.aac");
    writeFile(aac, adtsFromAac(stalled.audio()));
    Decoded a = ffmpegDecodeFile(aac, "aac", aac + ".crc");
    EXPECT_EQ(a.errors, "");
}

TEST(StreamE2E, PauseStopsOneOfTwoViewersUntilItsNextPlay) {
    REQUIRE_CLIENTS();
    ServerUnderTest server(withCamera());
    ASSERT_TRUE(server.start()) << server.server().output();
    RtpTestClient paused, watching;
    ASSERT_TRUE(paused.start(server.port(), "ch0.h264", false, true)) << paused.error();
    ASSERT_TRUE(watching.start(server.port(), "ch0.h264", true, true)) << watching.error();
    const std::vector<RtpTestClient*> both = {&paused, &watching};
    pumpAll(both, 2500);
    const size_t videoBefore = paused.video().size();
    ASSERT_GT(videoBefore, 0u);
    ASSERT_TRUE(paused.pause()) << paused.error();
    pumpAll(both, 200);  // what was under way before the answer
    const size_t videoAtPause = paused.video().size(), audioAtPause = paused.audio().size();
    pumpAll(both, 2000);
    EXPECT_EQ(paused.video().size(), videoAtPause);
    EXPECT_EQ(paused.audio().size(), audioAtPause);

    ASSERT_TRUE(paused.play()) << paused.error();
    pumpAll(both, 3000);
    ASSERT_GT(paused.video().size(), videoAtPause);
    EXPECT_EQ(paused.video()[videoAtPause].nal, 0x67);  // live again from a key frame
    EXPECT_EQ(paused.video()[videoAtPause].seq, uint16_t(paused.video()[videoAtPause - 1].seq + 1));
    EXPECT_GT(paused.audio().size(), audioAtPause);
    EXPECT_EQ(summarizeVideo(paused.video()).broken, 0);

    expectNumberedFromZero(watching.video(), "the other viewer");
    EXPECT_EQ(summarizeVideo(watching.video()).broken, 0);
    const std::string dump = server.dir().file("paused.h264");
    writeFile(dump, annexB(paused.video()));
    Decoded d = ffmpegDecodeFile(dump, "h264", dump + ".crc");
    EXPECT_EQ(d.errors, "");
}

}  // namespace
