// What a network video recorder and a conformance tool look at, end to
// end: where each track starts after a PLAY, the answers to what the server
// does not have, a recording that goes on across camera clock steps, and a
// key frame on a reported picture loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"

using namespace testsupport;

namespace {

struct TrackStart {
    std::string url;
    long seq = -1;
    long long rtptime = -1;
};

// The entries of a PLAY answer's RTP-Info header.
std::vector<TrackStart> rtpInfo(const std::string& response) {
    std::vector<TrackStart> starts;
    std::stringstream list(headerValue(response, "RTP-Info"));
    std::string entry;
    while (std::getline(list, entry, ',')) {
        TrackStart t;
        std::stringstream params(entry);
        std::string p;
        while (std::getline(params, p, ';')) {
            if (p.rfind("url=", 0) == 0) t.url = p.substr(4);
            if (p.rfind("seq=", 0) == 0) t.seq = atol(p.c_str() + 4);
            if (p.rfind("rtptime=", 0) == 0) t.rtptime = atoll(p.c_str() + 8);
        }
        starts.push_back(t);
    }
    return starts;
}

// The packets of a track from the one the answer named on: the first one
// must carry its rtptime, and none may be missing or out of order after it
// (what came before it belongs to the timeline before the PLAY).
void expectStartsThere(const std::vector<ReceivedPacket>& packets, const TrackStart& start, const char* track) {
    SCOPED_TRACE(track);
    auto at = std::find_if(packets.begin(), packets.end(),
                           [&](const ReceivedPacket& p) { return long(p.seq) == start.seq; });
    ASSERT_NE(at, packets.end()) << "no packet numbered " << start.seq << " among " << packets.size();
    EXPECT_EQ((long long)at->timestamp, start.rtptime);
    for (auto p = at + 1; p != packets.end(); ++p) {
        ASSERT_EQ(p->seq, uint16_t((p - 1)->seq + 1));
        // The timeline goes on from the start: never back, never jumping.
        EXPECT_LT(uint32_t(p->timestamp - at->timestamp), 90000u * 10);
    }
    // Nothing that came before it is on the new timeline.
    for (auto p = packets.begin(); p != at; ++p) EXPECT_NE(long(p->seq), start.seq);
}

// The packet numbered as `start` says has come, and `more` after it.
bool startedAndGoing(const std::vector<ReceivedPacket>& packets, const TrackStart& start, size_t more) {
    for (size_t k = 0; k < packets.size(); k++) {
        if (long(packets[k].seq) == start.seq) return packets.size() - k > more;
    }
    return false;
}

// Where each track starts, as the PLAY answer says it, over UDP and
// interleaved TCP: the first PLAY, a PLAY after PAUSE, and a PLAY while the
// tracks play.
TEST(NvrE2E, PlayAnswersNameWhereEachTrackStarts) {
    ServerUnderTest srv;
    ASSERT_TRUE(srv.start()) << srv.server().output();
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "interleaved" : "UDP");
        RtpTestClient c;
        ASSERT_TRUE(c.start(srv.port(), "ch0.h264", tcp, true)) << c.error();
        for (const char* play : {"first", "after PAUSE", "while playing"}) {
            SCOPED_TRACE(play);
            if (std::string(play) == "after PAUSE") {
                ASSERT_TRUE(c.pause());
                c.pump(300);
                c.clearPackets();
                ASSERT_TRUE(c.play());
            } else if (std::string(play) == "while playing") {
                c.clearPackets();
                ASSERT_TRUE(c.play());
            }
            const std::string answer = c.playResponse();
            EXPECT_NE(answer.find("\r\nRange: npt=now-\r\n"), std::string::npos) << answer;
            std::vector<TrackStart> starts = rtpInfo(answer);
            ASSERT_EQ(starts.size(), 2u) << answer;
            const std::string base = "rtsp://127.0.0.1:" + std::to_string(srv.port()) + "/ch0.h264";
            EXPECT_EQ(starts[0].url, base + "/trackID=1");
            EXPECT_EQ(starts[1].url, base + "/trackID=2");
            // A key frame (the PLAY asks for one) and audio behind it.
            for (int k = 0; k < 30 && !(startedAndGoing(c.video(), starts[0], 5) &&
                                        startedAndGoing(c.audio(), starts[1], 2));
                 k++) {
                c.pump(100);
            }
            expectStartsThere(c.video(), starts[0], "video");
            expectStartsThere(c.audio(), starts[1], "audio");
            auto first = std::find_if(c.video().begin(), c.video().end(),
                                      [&](const ReceivedPacket& p) { return long(p.seq) == starts[0].seq; });
            if (first != c.video().end()) {
                EXPECT_EQ(first->nal & 0x1F, 7) << "the video starts at a key frame";
            }
        }
        c.teardown();
    }
}

// A RTSP response to a raw request on a new connection.
std::string answerTo(ServerUnderTest& srv, const std::string& request) {
    RtspConnection conn;
    if (!conn.connectTo(srv.port())) return "";
    if (!conn.sendAll(request)) return "";
    return conn.readResponse();
}

// What the server does not have is said as such; every media section of its
// descriptions names its connection.
TEST(NvrE2E, WhatTheServerDoesNotHaveIsRefusedAsSuch) {
    ServerUnderTest srv;
    ASSERT_TRUE(srv.start()) << srv.server().output();
    const std::string url = srv.url("ch0.h264");
    struct Case {
        std::string request;
        const char* status;
        const char* header;  // a header the answer carries
    } cases[] = {
        {rtspRequest("FOO", url, 1), "RTSP/1.0 501 Not Implemented\r\n", "Public"},
        {rtspRequest("ANNOUNCE", url, 2, "Content-Type: application/sdp\r\nContent-Length: 0\r\n"),
         "RTSP/1.0 501 Not Implemented\r\n", "Public"},
        {rtspRequest("RECORD", url, 3, "Range: npt=0-\r\n"), "RTSP/1.0 501 Not Implemented\r\n", "Public"},
        {rtspRequest("SETUP", url + "/trackID=1", 4,
                     "Transport: RTP/AVP;multicast;destination=239.1.1.1;port=5000-5001;ttl=1\r\n"),
         "RTSP/1.0 461 Unsupported Transport\r\n", "CSeq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string answer = answerTo(srv, c.request);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
        EXPECT_FALSE(headerValue(answer, c.header).empty()) << answer;
    }
    EXPECT_EQ(headerValue(answerTo(srv, cases[0].request), "Public"),
              "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER");
    // The unknown method's line stays as it was.
    EXPECT_TRUE(srv.server().waitForOutput("returning cmdName \"FOO\" unknown error, same to OPTIONS!", 3000));

    for (const char* stream : {"ch0.h264", "ch1.h264", "ch3.aud"}) {
        SCOPED_TRACE(stream);
        const std::string answer = answerTo(srv, rtspRequest("DESCRIBE", srv.url(stream), 1));
        const std::string sdp = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
        ASSERT_GT(countOf(sdp, "\r\nm="), 0u) << answer;
        EXPECT_EQ(countOf(sdp, "\r\nm="), countOf(sdp, "\r\nc=IN IP4 0.0.0.0\r\n")) << sdp;
        EXPECT_EQ(countOf(sdp, "\r\nm=video"), countOf(sdp, "\r\na=rtcp-fb:96 pli\r\n")) << sdp;
    }
}

// The largest step between two packets of a track, in seconds.
double largestStep(const std::vector<ReceivedPacket>& packets, double clock) {
    double largest = 0;
    for (size_t k = 1; k < packets.size(); k++) {
        largest = std::max(largest, double(int32_t(packets[k].timestamp - packets[k - 1].timestamp)) / clock);
        largest = std::max(largest, -double(int32_t(packets[k].timestamp - packets[k - 1].timestamp)) / clock);
    }
    return largest;
}

// How far a track's last packet lies from where its last sender report
// puts it: the report's RTP and NTP times against the packet's RTP time and
// arrival, in seconds.
double reportMismatch(const std::vector<ReceivedPacket>& packets, const std::vector<ReceivedReport>& reports,
                      double clock) {
    if (packets.empty() || reports.empty()) return 1e9;
    const ReceivedReport& r = reports.back();
    const ReceivedPacket& p = packets.back();
    const double byRtp = double(int32_t(p.timestamp - r.rtpTimestamp)) / clock;
    const double byArrival = double(p.arrivalUs - r.arrivalUs) / 1e6;
    return byRtp > byArrival ? byRtp - byArrival : byArrival - byRtp;
}

// How far a track's first and last sender reports disagree on how much
// time passed between them, NTP against RTP time, in seconds.
double mappingDrift(const std::vector<ReceivedReport>& reports, double clock) {
    if (reports.size() < 2) return 1e9;
    const ReceivedReport& a = reports.front();
    const ReceivedReport& b = reports.back();
    const double byNtp = double(b.wallUs() - a.wallUs()) / 1e6;
    const double byRtp = double(int32_t(b.rtpTimestamp - a.rtpTimestamp)) / clock;
    return std::abs(byNtp - byRtp);
}

// The camera application restarts with another clock, 8.3 hours on and then
// 10 minutes back: a recording ffmpeg keeps recording with timestamps that
// never step by more than a second, the test client's tracks keep their
// timelines, and the sender reports follow them.
TEST(NvrE2E, TimelinesGoOnAcrossCameraClockSteps) {
    if (!haveCommand("ffmpeg") || !haveCommand("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
    ServerUnderTest srv;
    ASSERT_TRUE(srv.start()) << srv.server().output();
    const std::string recording = srv.dir().file("recording.ts");
    CommandResult record;
    const int64_t recordingStart = nowMs();
    int64_t recordingEnd = 0;
    std::thread recorder([&] {
        record = runCommand("ffmpeg -nostdin -v error -rtsp_transport tcp -i " + srv.url("ch0.h264") +
                                " -t 9 -c copy -f mpegts -y " + recording,
                            60000);
        recordingEnd = nowMs();
    });
    RtpTestClient c;
    ASSERT_TRUE(c.start(srv.port(), "ch0.h264", false, true)) << c.error();
    c.pump(3000);
    srv.camera().writeLine("clock 29880000");
    c.pump(3000);
    srv.camera().writeLine("clock -600000");
    c.pump(3000);
    recorder.join();
    EXPECT_EQ(record.exitCode, 0) << record.output;
    // ffmpeg stops at 9 s of its own timestamps: a step would have ended it
    // at once, seconds before the camera's last step.
    EXPECT_GE(recordingEnd - recordingStart, 8000);

    // The recording spans as long as it said, with no step in it.
    CommandResult probe = runCommand("ffprobe -v error -show_entries packet=stream_index,pts_time -of csv=p=0 " +
                                         recording,
                                     30000);
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    std::map<int, double> first, last, largest;
    std::map<int, int> count;
    std::istringstream in(probe.output);
    std::string line;
    while (std::getline(in, line)) {
        int stream = 0;
        double pts = 0;
        if (sscanf(line.c_str(), "%d,%lf", &stream, &pts) != 2) continue;
        if (count[stream]++ > 0) {
            largest[stream] = std::max(largest[stream], std::abs(pts - last[stream]));
        } else {
            first[stream] = pts;
        }
        last[stream] = pts;
    }
    ASSERT_EQ(count.size(), 2u) << probe.output;
    for (const auto& s : count) {
        SCOPED_TRACE(s.first);
        EXPECT_LT(largest[s.first], 1.0);
        EXPECT_GT(last[s.first] - first[s.first], 7.5);
    }

    // The test client's view: every packet where the one before it leads,
    // the reports on the same timelines.
    EXPECT_LT(largestStep(withoutPictureInFlight(c.video()), 90000), 1.0);
    EXPECT_LT(largestStep(c.audio(), 8000), 1.0);
    EXPECT_LT(reportMismatch(c.video(), c.videoReports(), 90000), 0.5);
    EXPECT_LT(reportMismatch(c.audio(), c.audioReports(), 8000), 0.5);
    EXPECT_LT(mappingDrift(c.videoReports(), 90000), 0.5);
    EXPECT_LT(mappingDrift(c.audioReports(), 8000), 0.5);
    // Each step was logged once per channel watched: main video and audio.
    EXPECT_EQ(srv.server().countInOutput("camera clock stepped"), 4u) << linesWith(srv.server().output(), "stepped");
}

// A Picture Loss Indication as a receiver sends it (RFC 4585 6.3.1), behind
// a receiver report without report blocks.
std::vector<uint8_t> pictureLoss() {
    return {0x80, 201, 0, 1, 0, 0, 0, 1,                      // RR, the viewer's SSRC
            0x81, 206, 0, 2, 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78};  // PLI of the sender's SSRC
}

// Index of the first video packet from `from` that starts a key-frame group.
size_t nextKeyFrame(const std::vector<ReceivedPacket>& v, size_t from) {
    for (size_t k = from; k < v.size(); k++) {
        if ((v[k].nal & 0x1F) == 7) return k;
    }
    return v.size();
}

// camsim's key-frame request lines.
size_t cameraRequests(ServerUnderTest& srv) { return srv.camera().countInOutput("camsim: key-frame request ch 0"); }

// A picture loss a viewer reports brings it a key frame at once when the
// camera answers requests at once, long before the camera's next own key
// frame (2 s apart); a flood of them asks the camera no more often than the
// channel's limit. Over UDP (the RTCP port) and interleaved.
TEST(NvrE2E, APictureLossBringsAKeyFrameAndAFloodIsHeldToTheLimit) {
    const int64_t soonMs = kUnderSanitizer ? 400 : 200;
    ServerUnderTest srv;
    ASSERT_TRUE(srv.start()) << srv.server().output();
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "interleaved" : "UDP");
        RtpTestClient c;
        ASSERT_TRUE(c.start(srv.port(), "ch0.h264", tcp, false)) << c.error();
        c.pump(1000);
        // Up to three tries, on a machine that may be busy: the quickest
        // counts, and none may wait for the camera's own key frame.
        std::vector<int64_t> latencies;
        for (int attempt = 0; attempt < 3 && (latencies.empty() || latencies.front() > soonMs); attempt++) {
            // Right after a key frame of the camera's own, the next is far.
            const size_t seen = c.video().size();
            for (int k = 0; k < 50 && nextKeyFrame(c.video(), seen) == c.video().size(); k++) c.pump(50);
            ASSERT_LT(nextKeyFrame(c.video(), seen), c.video().size()) << "no key frame";
            c.pump(300);
            const size_t before = c.video().size();
            const int64_t sentUs = nowMs() * 1000;
            ASSERT_TRUE(c.sendRtcp(0, pictureLoss()));
            for (int k = 0; k < 40 && nextKeyFrame(c.video(), before) == c.video().size(); k++) c.pump(25);
            const size_t key = nextKeyFrame(c.video(), before);
            ASSERT_LT(key, c.video().size()) << "no key frame within 1 s";
            latencies.push_back((c.video()[key].arrivalUs - sentUs) / 1000);
            std::sort(latencies.begin(), latencies.end());
        }
        printf("%s: a key frame %lld ms after a picture loss (%zu tries)\n", tcp ? "tcp" : "udp",
               (long long)latencies.front(), latencies.size());
        EXPECT_LE(latencies.front(), soonMs);
        EXPECT_LE(latencies.back(), 1000);

        // A flood: a report every 10 ms for 2 s.
        c.pump(300);
        const size_t requestsBefore = cameraRequests(srv);
        const int64_t floodStart = nowMs();
        while (nowMs() - floodStart < 2000) {
            c.sendRtcp(0, pictureLoss());
            c.pump(10);
        }
        c.pump(300);
        const size_t asked = cameraRequests(srv) - requestsBefore;
        // One per 250 ms at most (and the one under way when it began).
        EXPECT_LE(asked, 2000 / 250 + 2u);
        EXPECT_GE(asked, 2u);
        c.teardown();
    }
}

}  // namespace
