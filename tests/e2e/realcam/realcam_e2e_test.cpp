// End to end with what real cameras make: 1080p pictures with key frames of
// about 200 and 350 KB, 60 fps, four slices a picture, 16 kHz mono AAC, and
// synthetic frames that carry their publish time (for where a viewer starts
// and how the sender reports line audio and video up). The real rtspd, camsim
// writing the real ring, and ffmpeg, GStreamer and a small test client.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/support/rtsp_client.h"
#include "tests/support/decode.h"
#include "tests/support/harness.h"

using namespace testsupport;

namespace {

bool haveClients() { return haveCommand("ffmpeg") && haveCommand("ffprobe") && haveCommand("gst-launch-1.0"); }

const char kVideoOnly[] = "-allowed_media_types video";

// The test clients read in turns of 3 ms each.
constexpr int kPumpStepMs = 3;

#define REQUIRE_CLIENTS()                                                  \
    do {                                                                   \
        if (!haveClients()) GTEST_SKIP() << "ffmpeg or GStreamer missing"; \
    } while (0)

// camsim publishing `main` at `fps` with `audio`, and nothing else.
ServerOptions cameraWith(const std::string& main, int fps, const std::string& audio) {
    ServerOptions o;
    o.media = false;
    o.cameraArgs = {"--main", main, "--fps", std::to_string(fps), "--audio", audio, "--unlink-queues-at-exit",
                    "--status-interval", "1", "--main-bitrate", "8000"};
    return o;
}

// Synthetic frames carrying their publish time: main at 25 fps, audio at
// 8000 Hz.
ServerOptions syntheticCamera() {
    ServerOptions o;
    o.media = false;
    o.cameraArgs = {"--synthetic-kbps", "2000", "--synthetic-audio-kbps", "16", "--fps", "25",
                    "--unlink-queues-at-exit", "--status-interval", "1"};
    return o;
}

using Decoded = FfmpegDecoded;

// ffmpeg decodes `seconds` of the stream; every decoded picture is counted
// (no frame-rate conversion). Counting pictures over their time span needs
// the video alone (inputOptions "-allowed_media_types video"): with audio,
// ffmpeg moves the video's presentation times when it lines the streams up
// by the first sender reports.
Decoded ffmpegDecode(const std::string& url, bool tcp, int seconds, const std::string& out,
                     const std::string& inputOptions = "") {
    return decodeWithFfmpeg(url, tcp, seconds, out, {inputOptions, "-fps_mode passthrough"});
}

uint64_t timeBE(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | p[i];
    return v;
}

// Publish time (realtime us) a synthetic slice carries right after its NAL
// header, read from the packet that starts the slice; 0 for other packets.
uint64_t slicePublishUs(const ReceivedPacket& p) {
    const std::vector<uint8_t>& b = p.payload;
    if (b.size() >= 9 && ((b[0] & 0x1F) == 1 || (b[0] & 0x1F) == 5)) return timeBE(&b[1]);
    if (b.size() >= 10 && (b[0] & 0x1F) == 28 && (b[1] & 0x80) && ((b[1] & 0x1F) == 1 || (b[1] & 0x1F) == 5))
        return timeBE(&b[2]);
    return 0;
}
// Publish time of a synthetic audio packet: the raw frame behind the AU
// header section starts with it.
uint64_t audioPublishUs(const ReceivedPacket& p) { return p.payload.size() >= 12 ? timeBE(&p.payload[4]) : 0; }

int openDescriptors(int pid) {
    int n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) n++;
    closedir(d);
    return n - 2;
}

// --- large key frames, 60 fps, slices ----------------------------------------

TEST(RealCameraE2E, LargeKeyFramesDecodeOverUdpAndTcp) {
    REQUIRE_CLIENTS();
    const std::string audio = realCameraMedia("audio_16000_1ch.aac");
    constexpr int kSeconds = 10;
    for (const char* media : {"key200_1080p25.h264", "key350_1080p25.h264"}) {
        SCOPED_TRACE(media);
        ServerUnderTest server(cameraWith(realCameraMedia(media), 25, audio));
        ASSERT_TRUE(server.start()) << server.server().output();
        Decoded results[2];
        std::thread udp([&] {
            results[0] = ffmpegDecode(server.url("ch0.h264"), false, kSeconds, server.dir().file("udp.crc"), kVideoOnly);
        });
        results[1] = ffmpegDecode(server.url("ch0.h264"), true, kSeconds, server.dir().file("tcp.crc"), kVideoOnly);
        udp.join();
        for (int k = 0; k < 2; k++) {
            SCOPED_TRACE(k == 0 ? "udp" : "tcp");
            EXPECT_EQ(results[k].exitCode, 0);
            EXPECT_EQ(results[k].errors, "");
            EXPECT_EQ(results[k].dimensions, "1920x1080");
            // Every picture published over the time it covers.
            EXPECT_GE(results[k].videoSpan, kSeconds - 1.0);
            // (the span is counted in whole frame intervals of ffmpeg's time base)
            EXPECT_NEAR(results[k].videoFrames, results[k].publishedOverSpan(25), 1);
            printf("%s %s: %d pictures decoded over %.2f s\n", media, k == 0 ? "udp" : "tcp",
                   results[k].videoFrames, results[k].videoSpan);
        }
        EXPECT_EQ(server.server().countInOutput("too big"), 0u);
    }
}

TEST(RealCameraE2E, SixtyFpsAndSlicedPicturesArriveAtThePublishedRate) {
    REQUIRE_CLIENTS();
    const std::string audio = realCameraMedia("audio_16000_1ch.aac");
    constexpr int kSeconds = 10;
    struct Case {
        const char* media;
        int fps;
    };
    for (const Case& c : {Case{"p60_1080p60.h264", 60}, Case{"sliced_1080p25.h264", 25}}) {
        SCOPED_TRACE(c.media);
        ServerUnderTest server(cameraWith(realCameraMedia(c.media), c.fps, audio));
        ASSERT_TRUE(server.start()) << server.server().output();
        Decoded decoded;
        std::thread ff([&] {
            decoded = ffmpegDecode(server.url("ch0.h264"), false, kSeconds, server.dir().file("ff.crc"), kVideoOnly);
        });
        RtpTestClient client;
        ASSERT_TRUE(client.start(server.port(), "ch0.h264", true, false)) << client.error();
        client.pump(kSeconds * 1000);
        ff.join();

        EXPECT_EQ(decoded.exitCode, 0);
        EXPECT_EQ(decoded.errors, "");
        EXPECT_GE(decoded.videoSpan, kSeconds - 1.0);
        EXPECT_GE(decoded.videoFrames, decoded.publishedOverSpan(c.fps) * kRealTimeSharePercent / 100);
        // The capture ends where the pumping stopped: on a stream of sliced
        // pictures the newest picture's last slice is still held back then,
        // until the next picture shows that it is complete. That picture is
        // left out; every other must be whole. The summary and the dump
        // leave it out themselves, so they get the capture as it came
        // (stripped twice, a broken picture just before it would go too).
        const std::vector<ReceivedPacket>& captured = client.video();
        const std::vector<ReceivedPacket> v = withoutPictureInFlight(captured);
        ASSERT_FALSE(v.empty());
        FrameSummary f = summarizeVideo(captured);
        EXPECT_EQ(f.broken, 0);
        // Every picture published from the first one received on (the join
        // itself is timed by the live-start test).
        const double span = double(v.back().timestamp - v.front().timestamp) / 90000;
        EXPECT_GE(span, kSeconds - 1.0);
        EXPECT_GE(f.frames, int(span * c.fps + 0.5 + 1) * kRealTimeSharePercent / 100);
        // At the published rate: the pictures of the last 5 s arrived in 5 s.
        const int64_t from = v.back().arrivalUs - 5000000;
        int recent = 0;
        for (size_t k = 0; k < v.size(); k++) {
            if (v[k].arrivalUs >= from && v[k].marker) recent++;
        }
        // (a second's worth either way: a busy machine can hold this client
        // back for most of a second, and it then reads that second's
        // pictures late, inside the window or past its edge; a server that
        // falls seconds behind and catches up is off by far more, and one
        // that cannot keep the rate loses the pictures counted above)
        const int fewest = 5 * c.fps - c.fps - 2;
        const int most = 5 * c.fps + c.fps + 2;
        // (a slowed-down build that fell behind catches up inside the window)
        EXPECT_LE(recent, kUnderSanitizer ? most * (200 - kRealTimeSharePercent) / 100 : most);
        EXPECT_GE(recent, kUnderSanitizer ? fewest * kRealTimeSharePercent / 100 : fewest);
        // Slices of one picture share its timestamp and only the last
        // packet of the picture carries the marker.
        const std::string dump = server.dir().file("client.h264");
        std::ofstream(dump, std::ios::binary) << annexB(captured);
        CommandResult offline = runCommand("ffmpeg -nostdin -v error -i " + dump + " -f null -", 60000);
        EXPECT_EQ(offline.output, "");
        printf("%s: ffmpeg decoded %d of %d pictures, the test client got %d whole pictures (%d in the last 5 s)\n",
               c.media, decoded.videoFrames, decoded.publishedOverSpan(c.fps), f.frames, recent);
    }
}

// --- where a viewer starts ----------------------------------------------------

// Checks one start: the first picture a viewer got is a key-frame group
// published after its PLAY, soon after it (the camera answers the key-frame
// request at once; its own groups come every 2 s), and nothing older
// follows.
void expectLiveStart(const RtpTestClient& c, size_t from, const char* what) {
    SCOPED_TRACE(what);
    const std::vector<ReceivedPacket>& v = c.video();
    ASSERT_GT(v.size(), from);
    EXPECT_EQ(v[from].nal, 0x67);
    EXPECT_LE(v[from].arrivalUs - c.playSentUs(), 400000) << "PLAY to first picture";
    uint64_t first = 0;
    int pictures = 0;
    for (size_t k = from; k < v.size(); k++) {
        const uint64_t published = slicePublishUs(v[k]);
        if (published == 0) continue;
        if (first == 0) first = published;
        EXPECT_GE(int64_t(published), c.playSentWallUs()) << "published before the PLAY, packet " << k;
        if (v[k].arrivalUs - v[from].arrivalUs < 1000000) pictures++;
    }
    EXPECT_GE(int64_t(first), c.playSentWallUs());
    // No burst: the first second brings one second of pictures.
    EXPECT_LE(pictures, 25 + 2);
    printf("%s: first picture %lld us after PLAY, published %lld us after it\n", what,
           (long long)(v[from].arrivalUs - c.playSentUs()), (long long)(int64_t(first) - c.playSentWallUs()));
}

TEST(RealCameraE2E, ViewersStartLiveOnIdleAndBusyChannelsAndAfterPause) {
    REQUIRE_CLIENTS();
    ServerUnderTest server(syntheticCamera());
    ASSERT_TRUE(server.start()) << server.server().output();
    sleepMs(1500);  // the ring holds older key frames by now
    RtpTestClient idle, busy;
    ASSERT_TRUE(idle.start(server.port(), "ch0.h264", false, true)) << idle.error();
    pumpAll({&idle}, 2300, kPumpStepMs);
    ASSERT_TRUE(busy.start(server.port(), "ch0.h264", true, true)) << busy.error();
    pumpAll({&idle, &busy}, 2000, kPumpStepMs);
    expectLiveStart(idle, 0, "first viewer of an idle channel");
    if (::testing::Test::HasFailure()) {
        std::istringstream in(server.camera().output() + server.server().output());
        std::string l;
        while (std::getline(in, l)) {
            if (l.find("key-frame") != std::string::npos || l.find("ifplay") != std::string::npos ||
                l.find("I frame") != std::string::npos || l.find("PLAY") != std::string::npos)
                printf("%s\n", l.c_str());
        }
    }
    expectLiveStart(busy, 0, "viewer joining a busy channel");

    ASSERT_TRUE(idle.pause());
    pumpAll({&idle, &busy}, 700, kPumpStepMs);
    const size_t atPause = idle.video().size();
    ASSERT_TRUE(idle.play());
    pumpAll({&idle, &busy}, 1500, kPumpStepMs);
    expectLiveStart(idle, atPause, "PLAY after PAUSE");

    // Audio starts with the picture: its first frame is the first published
    // after the PLAY (or one read at that moment), so it lies within one
    // audio frame (128 ms at 8 kHz) of the first picture, give or take what
    // a busy machine adds to either start (the 400 ms a picture may take).
    // Audio out of the ring's past would be seconds away.
    for (RtpTestClient* c : {&idle, &busy}) {
        ASSERT_FALSE(c->audio().empty());
        uint64_t video = 0;
        for (const ReceivedPacket& p : c->video()) {
            if ((video = slicePublishUs(p)) != 0) break;
        }
        const uint64_t audio = audioPublishUs(c->audio().front());
        EXPECT_LE(std::llabs(int64_t(audio) - int64_t(video)), 128000 + 400000) << (c == &idle ? "idle" : "busy");
    }
}

// --- sender reports -------------------------------------------------------------

int64_t realMinusMonotonicUs() {
    struct timespec rt, mono;
    clock_gettime(CLOCK_REALTIME, &rt);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return (int64_t(rt.tv_sec) - mono.tv_sec) * 1000000 + (rt.tv_nsec - mono.tv_nsec) / 1000;
}

// camsim stamps frames with its CLOCK_MONOTONIC milliseconds: the camera
// time of a realtime instant, as ticks of a `clockHz` clock modulo 2^32.
uint32_t cameraTicksAt(int64_t realUs, unsigned clockHz) {
    return uint32_t(uint64_t(realUs - realMinusMonotonicUs()) * clockHz / 1000000);
}

// The offset of a track's RTP timeline from the camera's clock (ticks): its
// packets' RTP times against the camera time of their publication, whose
// earliest (the publish time lags the camera's stamp by as much as camsim
// was late) gives the offset.
uint32_t trackOffset(const std::vector<ReceivedPacket>& packets, unsigned clockHz,
                     uint64_t (*publishUs)(const ReceivedPacket&)) {
    bool have = false;
    uint32_t base = 0;
    int32_t most = 0;
    for (const ReceivedPacket& p : packets) {
        const uint64_t published = publishUs(p);
        if (published == 0) continue;
        const uint32_t d = p.timestamp - cameraTicksAt(int64_t(published), clockHz);
        if (!have) base = d;
        if (!have || int32_t(d - base) > most) most = int32_t(d - base);
        have = true;
    }
    return base + uint32_t(most);
}

// How far a sender report's NTP time is from the true wall-clock time of its
// RTP timestamp, in ms: the report's RTP timestamp against the camera time
// of its NTP instant on the track's timeline (`offset` ticks from the
// camera's clock; modulo 2^32, so no unwrapping is needed).
double reportClockErrorMs(const ReceivedReport& r, unsigned clockHz, uint32_t offset) {
    const uint32_t expected = cameraTicksAt(r.wallUs(), clockHz) + offset;
    return double(int32_t(r.rtpTimestamp - expected)) * 1000.0 / clockHz;
}

TEST(RealCameraE2E, SenderReportsOnUdpAndTcpAgreeForVideoAndAudio) {
    REQUIRE_CLIENTS();
    ServerUnderTest server(syntheticCamera());
    ASSERT_TRUE(server.start()) << server.server().output();
    RtpTestClient udp, tcp;
    ASSERT_TRUE(udp.start(server.port(), "ch0.h264", false, true)) << udp.error();
    ASSERT_TRUE(tcp.start(server.port(), "ch0.h264", true, true)) << tcp.error();
    // An ffmpeg recording started while both play. It comes over TCP: what
    // it checks (the reports line audio and video up) is the same on either
    // transport, and a loaded machine may make its client drop datagrams.
    // The synthetic slices are no real H.264: now and then ffmpeg's parser
    // splits one into a piece without a time, which the muxer refuses and
    // the offsets below could not use either, so such pieces are dropped.
    pumpAll({&udp, &tcp}, 1300, kPumpStepMs);
    const std::string nut = server.dir().file("recorded.nut");
    CommandResult record;
    std::thread recorder([&] {
        record = runCommand("ffmpeg -nostdin -v error " + ffmpegTransport(true) + " -i " + server.url("ch0.h264") +
                                " -t 4 -c copy -bsf:v \"noise=drop=eq(pts\\,nopts)\" -f nut " + nut,
                            40000);
    });
    pumpAll({&udp, &tcp}, 5600, kPumpStepMs);
    recorder.join();
    // Each track's second report is due 5 s after its first; wait for it
    // as long as a slowed-down build may need.
    const int64_t reportsBy = nowMs() + 10000;
    auto haveTwoReports = [](const RtpTestClient& c) {
        return c.videoReports().size() >= 2 && c.audioReports().size() >= 2;
    };
    while ((!haveTwoReports(udp) || !haveTwoReports(tcp)) && nowMs() < reportsBy) {
        pumpAll({&udp, &tcp}, 100, kPumpStepMs);
    }

    for (RtpTestClient* c : {&udp, &tcp}) {
        const bool isTcp = c == &tcp;
        SCOPED_TRACE(isTcp ? "tcp" : "udp");
        std::string cname;
        for (int track = 0; track < 2; track++) {
            SCOPED_TRACE(track == 0 ? "video" : "audio");
            const std::vector<ReceivedPacket>& packets = track == 0 ? c->video() : c->audio();
            const std::vector<ReceivedReport>& reports = track == 0 ? c->videoReports() : c->audioReports();
            ASSERT_FALSE(packets.empty());
            // Soon after the first packet, then every 5 s. The server maps
            // the camera's clock from frames it read live, never from the
            // backlog read when a viewer starts the channel, so the first
            // report comes with one of the first live frames: always before
            // the second report would be due, which is what a player lining
            // up audio and video needs (on an idle machine it is the second
            // or third frame).
            ASSERT_GE(reports.size(), 2u);
            ASSERT_LT(reports[0].packetsBefore, packets.size());
            EXPECT_LT(reports[0].arrivalUs - packets.front().arrivalUs, 5000000);
            size_t frames = 0;  // frames (timestamps) that came before the first report
            for (size_t k = 0; k < reports[0].packetsBefore; k++)
                if (k == 0 || packets[k].timestamp != packets[k - 1].timestamp) frames++;
            printf("%s %s: first report after %zu frames, %.0f ms after the first packet\n", isTcp ? "tcp" : "udp",
                   track == 0 ? "video" : "audio", frames,
                   double(reports[0].arrivalUs - packets.front().arrivalUs) / 1000);
            // Reports leave with a frame, so the interval is 5 s plus up to a
            // frame interval (audio: 128 ms) plus what scheduling adds.
            const double interval = double(reports[1].arrivalUs - reports[0].arrivalUs);
            EXPECT_GE(interval, 5e6 - 0.3e6);
            EXPECT_LE(interval, 5e6 + 1.5e6);
            for (const ReceivedReport& r : reports) {
                EXPECT_EQ(r.ssrc, packets.front().ssrc);
                EXPECT_FALSE(r.cname.empty());
                if (cname.empty()) cname = r.cname;
                EXPECT_EQ(r.cname, cname);
                EXPECT_LE(r.packetCount, packets.size());
                if (isTcp) {
                    // On one connection the counts are exactly what came before.
                    EXPECT_EQ(r.packetCount, r.packetsBefore);
                    uint32_t octets = 0;
                    for (size_t k = 0; k < r.packetsBefore; k++) octets += packets[k].size;
                    EXPECT_EQ(r.octetCount, octets);
                }
            }
        }
        // Video and audio reports map the camera's time to the wall clock
        // alike, within a few ms of each other (and of the clock; camsim's
        // own schedule may lag its clock when the machine is busy, hence the
        // looser bound there).
        for (size_t k = 0; k < 2; k++) {
            const double video =
                reportClockErrorMs(c->videoReports()[k], 90000, trackOffset(c->video(), 90000, slicePublishUs));
            const double audio =
                reportClockErrorMs(c->audioReports()[k], 8000, trackOffset(c->audio(), 8000, audioPublishUs));
            // The first reports come when the server has timed few frames
            // (each read a poll step or, on a busy machine, a time slice
            // after its publication); the later ones have timed many. Both
            // stay well inside what lip sync tolerates (tens of ms).
            EXPECT_LT(std::fabs(video - audio), k == 0 ? 25.0 : 10.0) << k;
            EXPECT_LT(std::fabs(video), 50.0) << k;
            EXPECT_LT(std::fabs(audio), 50.0) << k;
            printf("%s report %zu: video %.2f ms and audio %.2f ms from the camera's clock\n", isTcp ? "tcp" : "udp",
                   k, video, audio);
        }
    }

    // The recording: each packet's presentation time minus its publish
    // time is the same for audio and video, within one audio frame.
    ASSERT_EQ(record.exitCode, 0) << record.output;
    CommandResult probe = runCommand("ffprobe -v quiet -show_entries packet=stream_index,pts_time,data -show_data " + nut,
                                     30000);
    ASSERT_EQ(probe.exitCode, 0) << probe.output.substr(0, 2000);
    std::vector<double> offsets[2];
    std::istringstream in(probe.output);
    std::string line;
    int stream = -1;
    double pts = 0;
    std::vector<uint8_t> data;
    auto finish = [&] {
        if (stream < 0 || stream > 1) return;
        uint64_t at = 0;
        if (stream == 1 && data.size() >= 8) {
            at = timeBE(data.data());
        } else {
            for (size_t k = 0; k + 13 <= data.size(); k++) {
                if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1 &&
                    ((data[k + 3] & 0x1F) == 1 || (data[k + 3] & 0x1F) == 5)) {
                    at = timeBE(&data[k + 4]);
                    break;
                }
            }
        }
        if (at != 0) offsets[stream].push_back(pts - double(at) / 1e6);
    };
    while (std::getline(in, line)) {
        if (line == "[PACKET]") {
            stream = -1;
            data.clear();
        } else if (line.rfind("stream_index=", 0) == 0) {
            stream = atoi(line.c_str() + 13);
        } else if (line.rfind("pts_time=", 0) == 0) {
            pts = atof(line.c_str() + 9);
        } else if (line.size() > 10 && line[8] == ':' && data.size() < 64) {
            // Hex dump: "00000000: 0000 0001 6742 ..."
            for (size_t k = 10; k + 1 < line.size() && k < 50; k++) {
                if (!isxdigit(uint8_t(line[k])) || !isxdigit(uint8_t(line[k + 1]))) continue;
                data.push_back(uint8_t(strtoul(line.substr(k, 2).c_str(), nullptr, 16)));
                k++;
            }
        } else if (line == "[/PACKET]") {
            finish();
        }
    }
    ASSERT_GT(offsets[0].size(), 50u);
    ASSERT_GT(offsets[1].size(), 15u);
    for (auto& o : offsets) std::sort(o.begin(), o.end());
    const double skew = offsets[0][offsets[0].size() / 2] - offsets[1][offsets[1].size() / 2];
    EXPECT_LT(std::fabs(skew), 1024.0 / 8000.0) << "video against audio, s";
    printf("recording: video and audio %.1f ms apart\n", skew * 1000);
}

// --- oversized frames -------------------------------------------------------------

TEST(RealCameraE2E, AnOversizedFrameCostsItsChannelOnlyThatFrame) {
    REQUIRE_CLIENTS();
    ServerOptions options;
    options.cameraArgs = {"--status-interval", "0"};
    ServerUnderTest server(options);
    ASSERT_TRUE(server.start()) << server.server().output();
    RtpTestClient main, sub;
    ASSERT_TRUE(main.start(server.port(), "ch0.h264", false, true)) << main.error();
    ASSERT_TRUE(sub.start(server.port(), "ch1.h264", true, false)) << sub.error();
    pumpAll({&main, &sub}, 2500, kPumpStepMs);
    struct Injection {
        int ringChannel;
        unsigned size;
        const char* line;
    };
    const Injection injections[] = {
        {0, 0x60001, "LWReadVidFromMmap: fFrameSize 0x60001 too big error!!!"},
        {1, 0x60001, "LWReadVidFromMmap: fFrameSize 0x60001 too big error!!!"},
        {4, 677, "LWReadAudFromMmap: fFrameSize 0x2a2 too big error!!!"},
    };
    size_t videoAt[2] = {0, 0};
    for (const Injection& j : injections) {
        const size_t before = main.video().size(), subBefore = sub.video().size();
        server.camera().writeLine("inject " + std::to_string(j.ringChannel) + " " + std::to_string(j.size));
        pumpAll({&main, &sub}, 2600, kPumpStepMs);  // more than a key-frame interval (2 s)
        if (j.ringChannel < 2) videoAt[j.ringChannel] = j.ringChannel == 0 ? before : subBefore;
    }
    EXPECT_EQ(server.server().countInOutput(injections[0].line), 2u);
    EXPECT_EQ(server.server().countInOutput(injections[2].line), 1u);

    // Video: the viewer went on at the next key frame, within a key-frame
    // interval; before it, nothing but whole pictures; sequence numbers have
    // no gap.
    for (int ch = 0; ch < 2; ch++) {
        SCOPED_TRACE(ch == 0 ? "main" : "sub");
        const std::vector<ReceivedPacket>& v = (ch == 0 ? main : sub).video();
        EXPECT_EQ(summarizeVideo(v).broken, 0);
        for (size_t k = 1; k < v.size(); k++) ASSERT_EQ(uint16_t(v[k].seq - v[k - 1].seq), 1) << k;
        size_t resumed = 0;
        for (size_t k = std::max<size_t>(videoAt[ch], 1); k < v.size() && resumed == 0; k++) {
            if (v[k].timestamp - v[k - 1].timestamp > 2 * 3600) resumed = k;
        }
        ASSERT_NE(resumed, 0u) << "no picture was left out";
        EXPECT_EQ(v[resumed].nal, 0x67);
        EXPECT_LE(v[resumed].timestamp - v[resumed - 1].timestamp, 2u * 90000 + 3600);
        const std::string dump = server.dir().file("viewer" + std::to_string(ch) + ".h264");
        std::ofstream(dump, std::ios::binary) << annexB(v);
        CommandResult offline = runCommand("ffmpeg -nostdin -v error -i " + dump + " -f null -", 60000);
        EXPECT_EQ(offline.output, "");
    }
    // Audio: not a frame missing (the filler frame was no audio).
    const std::vector<ReceivedPacket>& a = main.audio();
    ASSERT_GT(a.size(), 50u);
    for (size_t k = 1; k < a.size(); k++) EXPECT_EQ(a[k].timestamp - a[k - 1].timestamp, 1024u) << k;
}

// --- 16 kHz mono, and the unchanged description of 8 kHz stereo -------------------

TEST(RealCameraE2E, SixteenKilohertzMonoAudioIsDescribedAndDecoded) {
    REQUIRE_CLIENTS();
    ServerUnderTest server(cameraWith(sourceDir() + "/tools/camsim/media/main_1280x720.h264", 25,
                                      realCameraMedia("audio_16000_1ch.aac")));
    ASSERT_TRUE(server.start()) << server.server().output();
    constexpr int kSeconds = 6;
    Decoded audioOnly, withVideo;
    CommandResult gst;
    std::thread a([&] {
        audioOnly = ffmpegDecode(server.url("ch3.aud"), false, kSeconds, server.dir().file("aud.crc"));
    });
    std::thread b([&] {
        gst = runCommand("timeout -s INT " + std::to_string(kSeconds) + " gst-launch-1.0 -e -v rtspsrc location=" +
                             server.url("ch0.h264") +
                             " protocols=tcp latency=300 name=src src. ! decodebin ! fakesink silent=false "
                             "src. ! decodebin ! fakesink silent=false",
                         40000);
    });
    withVideo = ffmpegDecode(server.url("ch0.h264"), true, kSeconds, server.dir().file("av.crc"));
    a.join();
    b.join();
    for (const Decoded* d : {&audioOnly, &withVideo}) {
        EXPECT_EQ(d->exitCode, 0);
        EXPECT_EQ(d->errors, "");
        EXPECT_NEAR(double(d->audioSamples), kSeconds * 16000.0, 2 * 1024.0);
    }
    CommandResult probe = runCommand("ffprobe -v error -rtsp_transport tcp -select_streams a -show_entries "
                                     "stream=codec_name,sample_rate,channels -of compact=p=0 " +
                                         server.url("ch0.h264"),
                                     30000);
    EXPECT_NE(probe.output.find("codec_name=aac|sample_rate=16000|channels=1"), std::string::npos) << probe.output;
    EXPECT_EQ(gst.output.find("ERROR"), std::string::npos) << gst.output.substr(0, 3000);
    EXPECT_NE(gst.output.find("audio/x-raw"), std::string::npos);
    EXPECT_NE(gst.output.find("rate\\=\\(int\\)16000\\,\\ channels\\=\\(int\\)1"), std::string::npos);

    RtspConnection c;
    ASSERT_TRUE(c.connectTo(server.port()));
    ASSERT_TRUE(c.sendAll(rtspRequest("DESCRIBE", server.url("ch3.aud"), 1)));
    std::string r = c.readResponse();
    EXPECT_NE(r.find("a=rtpmap:97 mpeg4-generic/16000/1\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find(";config=1408\r\n"), std::string::npos) << r;
}

TEST(RealCameraE2E, EightKilohertzStereoKeepsTheDescriptionByteForByte) {
    ServerUnderTest server;  // the sample media: AAC-LC 8000 Hz, two channels
    ASSERT_TRUE(server.start()) << server.server().output();
    sleepMs(300);
    const std::string audioLines =
        "m=audio 0 RTP/AVP 97\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:97 mpeg4-generic/8000/2\r\na=fmtp:97 "
        "streamtype=5;profile-level-id=1;cpresent=0;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
        "config=1590\r\na=control:trackID=2\r\n";
    for (const char* stream : {"ch0.h264", "ch3.aud"}) {
        RtspConnection c;
        ASSERT_TRUE(c.connectTo(server.port()));
        ASSERT_TRUE(c.sendAll(rtspRequest("DESCRIBE", server.url(stream), 1)));
        std::string r = c.readResponse();
        const size_t at = r.find("m=audio");
        ASSERT_NE(at, std::string::npos) << r;
        EXPECT_EQ(r.substr(at), audioLines) << stream;
    }
}

// --- descriptors and key-frame requests -------------------------------------------

TEST(RealCameraE2E, HundredPlayPauseCyclesKeepTheDescriptorCount) {
    REQUIRE_CLIENTS();
    ServerUnderTest server;
    ASSERT_TRUE(server.start()) << server.server().output();
    RtpTestClient c;
    ASSERT_TRUE(c.start(server.port(), "ch0.h264", false, true)) << c.error();
    c.pump(500);
    const int afterFirstPlay = openDescriptors(server.server().pid());
    for (int k = 0; k < 100; k++) {
        ASSERT_TRUE(c.pause()) << k;
        ASSERT_TRUE(c.play()) << k;
    }
    c.pump(500);
    EXPECT_EQ(openDescriptors(server.server().pid()), afterFirstPlay);
    EXPECT_FALSE(c.videoReports().empty());
}

// Times (ms) of the camera's key-frame requests per channel.
std::vector<long long> keyRequestTimes(ServerUnderTest& s, int ch) {
    std::vector<long long> t;
    std::istringstream in(s.camera().output());
    std::string l;
    while (std::getline(in, l)) {
        int c = -1;
        long long ms = 0;
        if (sscanf(l.c_str(), "camsim: key-frame request ch %d at %lld ms", &c, &ms) == 2 && c == ch) t.push_back(ms);
    }
    return t;
}

TEST(RealCameraE2E, PlayPauseFloodsAndJoinLeaveLoopsAskForFewKeyFrames) {
    REQUIRE_CLIENTS();
    ServerUnderTest server;
    ASSERT_TRUE(server.start()) << server.server().output();
    RtpTestClient cycling;
    ASSERT_TRUE(cycling.start(server.port(), "ch0.h264", false, false)) << cycling.error();
    for (int k = 0; k < 200; k++) {
        ASSERT_TRUE(cycling.pause()) << k;
        ASSERT_TRUE(cycling.play()) << k;
    }
    cycling.pump(300);
    // Joiners that leave at once, and every tenth one that stays a moment.
    int started = 0, onKey = 0;
    const int64_t joinStart = nowMs();
    for (int k = 0; k < 50; k++) {
        RtpTestClient j;
        ASSERT_TRUE(j.start(server.port(), k % 2 ? "ch1.h264" : "ch0.h264", k % 3 == 0, false)) << j.error();
        j.pump(k % 5 == 4 ? 400 : 10);
        if (!j.video().empty()) {
            started++;
            if (j.video().front().nal == 0x67) onKey++;
        }
    }
    printf("50 joins in %lld ms; %d received video, %d of them starting on a key frame\n",
           (long long)(nowMs() - joinStart), started, onKey);
    EXPECT_EQ(onKey, started);
    EXPECT_GE(started, 5);
    cycling.pump(300);
    for (int ch = 0; ch < 2; ch++) {
        std::vector<long long> t = keyRequestTimes(server, ch);
        ASSERT_FALSE(t.empty());
        for (size_t k = 1; k < t.size(); k++) EXPECT_GE(t[k] - t[k - 1], 240) << "channel " << ch << " request " << k;
        printf("channel %d: %zu key-frame requests\n", ch, t.size());
    }
    // The cycling viewer still starts every PLAY on a key frame.
    EXPECT_EQ(summarizeVideo(cycling.video()).broken, 0);
    EXPECT_EQ(cycling.video().front().nal, 0x67);
}

}  // namespace
