// Hostile clients against the real rtspd: pipelined floods, idle and
// vanished clients holding slots, malformed framing, garbage, mutated
// requests and forged digests. Beside each attack the server must go on
// serving everyone else: another client's OPTIONS and the watchdog's query
// are answered within a second, and a viewer keeps its pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ipc/msg_queue.h"
#include "common/md5.h"
#include "shm/status_block.h"
#include "tests/support/decode.h"
#include "tests/support/rtsp_client.h"
#include "tests/support/harness.h"
#include "hostile_fixture.h"

using namespace testsupport;
using namespace hostile;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------
// Nothing the server waits for on its own stalls the loop.

TEST(HostileE2E, DescribesOfChannelsWithoutAStreamDoNotStallTheLoop) {
    ServerUnderTest srv(bare());
    ASSERT_TRUE(srv.start()) << srv.camera().output() << srv.server().output();
    Prober prober(srv.port(2), srv.queuePrefix());
    std::vector<std::thread> clients;
    std::atomic<int> described{0};
    auto start = Clock::now();
    for (int k = 0; k < 4; k++) {
        clients.emplace_back([&] {
            RtspConnection c;
            if (!c.connectTo(srv.port(1))) return;
            std::string batch;
            int cseq = 0;
            for (int round = 0; round < 5; round++) {
                for (const char* name : {"ch0.h264", "ch1.h264", "ch3.aud"}) batch += rtspRequest("DESCRIBE", srv.url(name), ++cseq);
            }
            c.sendAll(batch);
            for (int i = 1; i <= cseq; i++) {
                std::string reply = c.readResponse(5000);
                // Unavailable, as nothing is published on them.
                if (contains(reply, "RTSP/1.0 503 Service Unavailable\r\nCSeq: " + std::to_string(i) + "\r\n"))
                    described++;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    int elapsed = msSince(start);
    sleepMs(300);
    EXPECT_EQ(described.load(), 4 * 15);
    printf("60 DESCRIBEs of channels without a stream on 4 connections: %d ms\n", elapsed);
    EXPECT_LT(elapsed, 3000);
    expectOthersServed(prober);
}

TEST(HostileE2E, ATakenRtspPortIsRetriedWithoutStallingTheLoop) {
    ServerUnderTest srv(bare());
    ASSERT_TRUE(srv.start()) << srv.camera().output() << srv.server().output();
    // Another process holds the port the status block moves rtspPort to.
    uint16_t taken = freeTcpPorts(1)[0];
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(taken);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 4), 0);
    StatusBlockFile block(srv.statusBlockPath(), 13588, /*create=*/false);
    size_t before = srv.server().output().size();
    block.set32(kOffRtspPort, taken);
    ASSERT_TRUE(srv.server().waitForOutput("setallSocket listen port " + std::to_string(taken) + " error", 3000, before));

    Prober prober(srv.port(1), srv.queuePrefix());
    // A new viewer on another port is taken in at once.
    for (int i = 0; i < 5; i++) {
        auto start = Clock::now();
        RtspConnection c;
        ASSERT_TRUE(c.connectTo(srv.port(2)));
        ASSERT_TRUE(c.sendAll(rtspRequest("OPTIONS", "*", 1)));
        EXPECT_TRUE(contains(c.readResponse(3000), "CSeq: 1\r\n"));
        EXPECT_LT(msSince(start), kAnswerWithinMs);
        sleepMs(400);
    }
    expectOthersServed(prober);
    // Retried about once a second, not on every pass.
    size_t retries = 0;
    for (size_t at = srv.server().output().find("listen port " + std::to_string(taken) + " error", before);
         at != std::string::npos; at = srv.server().output().find("listen port " + std::to_string(taken) + " error", at + 1)) {
        retries++;
    }
    EXPECT_LE(retries, 6u);
    // Once the port is free it is served.
    close(holder);
    EXPECT_TRUE(srv.server().waitForOutput("setallSocket listen port " + std::to_string(taken) + " ok", 3000, before));
    RtspConnection moved;
    EXPECT_TRUE(moved.connectTo(taken));
}

// ---------------------------------------------------------------------------
// A pipelined PLAY flood, with and without a set-up session, with
// authentication on and off.

struct FloodCase {
    bool withSession;
    bool auth;
};

class PlayFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(PlayFlood, OthersAreServedAndAViewerKeepsItsFrameRate) {
    const FloodCase fc = GetParam();
    ServerUnderTest srv(fc.auth ? withCamera({"--user", "admin", "--password", "secret", "--auth", "1"}) : withCamera());
    ASSERT_TRUE(srv.start()) << srv.camera().output() << srv.server().output();

    // A viewer already playing (the raw client does not authenticate).
    RtpTestClient viewer;
    int baseline = 0;
    if (!fc.auth) {
        ASSERT_TRUE(viewer.start(srv.port(1), "ch1.h264", true, false)) << viewer.error();
        viewer.pump(1000);
        viewer.clearPackets();
        viewer.pump(2000);
        baseline = summarizeVideo(viewer.video()).frames;
        viewer.clearPackets();
    }

    RtspConnection flood;
    ASSERT_TRUE(flood.connectTo(srv.port(2)));
    const std::string url = srv.url("ch1.h264", 2);
    int cseq = 0;
    if (fc.withSession) {
        std::string extra;
        ASSERT_TRUE(flood.sendAll(rtspRequest("DESCRIBE", url, ++cseq)));
        std::string reply = flood.readResponse(3000);
        if (fc.auth) {
            ASSERT_TRUE(contains(reply, "401 Unauthorized")) << reply;
            ASSERT_TRUE(flood.sendAll(rtspRequest("DESCRIBE", url, ++cseq,
                                              digestHeader("admin", "secret", nonceOf(reply), "DESCRIBE", url))));
            reply = flood.readResponse(3000);
        }
        ASSERT_TRUE(contains(reply, "200 OK")) << reply;
        // Its packets go to a port nobody reads.
        uint16_t sink = 0;
        int sinkFd = udpReceiver(&sink);
        ASSERT_TRUE(flood.sendAll(rtspRequest("SETUP", url + "/trackID=1", ++cseq,
                                          "Transport: RTP/AVP;unicast;client_port=" + std::to_string(sink) + "-" +
                                              std::to_string(sink + 1) + "\r\n")));
        ASSERT_TRUE(contains(flood.readResponse(3000), "200 OK"));
        close(sinkFd);
    }
    // Bursts of 1200 pipelined PLAYs for at least 2.5 s.
    constexpr int kBurst = 1200;
    std::atomic<int> sent{0};
    std::atomic<int> answered{0};
    std::atomic<bool> writing{true};
    auto start = Clock::now();
    std::thread writer([&] {
        while (msSince(start) < 2500) {
            std::string burst;
            for (int i = 0; i < kBurst; i++) burst += rtspRequest("PLAY", url, ++cseq, "Session: 1\r\n");
            if (!flood.sendAll(burst)) break;
            sent += kBurst;
        }
        writing = false;
    });
    // Responses are read as they come, so the flood is limited by the server alone.
    std::thread reader([&] {
        std::string pending;
        while ((writing || answered < sent) && msSince(start) < 60000) {
            pending += flood.readSome(100);
            for (size_t at = pending.find("RTSP/1.0 "); at != std::string::npos; at = pending.find("RTSP/1.0 ", at + 1)) {
                answered++;
            }
            pending.erase(0, pending.size() > 8 ? pending.size() - 8 : 0);
        }
    });
    Prober prober(srv.port(0), srv.queuePrefix());
    int during = 0;
    if (!fc.auth) {
        viewer.pump(2000);
        during = summarizeVideo(viewer.video()).frames;
    }
    writer.join();
    reader.join();
    int floodMs = msSince(start);
    prober.stop();
    printf("%d pipelined PLAYs (%s session, authentication %s) answered in %d ms\n", answered.load(),
           fc.withSession ? "with" : "without", fc.auth ? "on" : "off", floodMs);
    EXPECT_EQ(answered.load(), sent.load());
    EXPECT_GE(sent.load(), kBurst);
    if (!fc.auth) {
        printf("viewer: %d frames in 2 s before, %d in the flood's first 2 s\n", baseline, during);
        EXPECT_GE(during, baseline * 8 / 10);
    }
    expectOthersServed(prober);
}

INSTANTIATE_TEST_SUITE_P(HostileE2E, PlayFlood,
                         ::testing::Values(FloodCase{false, false}, FloodCase{true, false}, FloodCase{false, true},
                                           FloodCase{true, true}),
                         [](const ::testing::TestParamInfo<FloodCase>& i) {
                             return std::string(i.param.withSession ? "WithSession" : "WithoutSession") +
                                    (i.param.auth ? "AuthOn" : "AuthOff");
                         });

// CPU time (user and system) process `pid` has used, in ms.
long cpuMs(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.rfind(')');
    if (at == std::string::npos) return -1;
    std::vector<std::string> fields;
    size_t p = at + 2;
    while (p < text.size()) {
        size_t end = text.find(' ', p);
        if (end == std::string::npos) end = text.size();
        fields.push_back(text.substr(p, end - p));
        p = end + 1;
    }
    if (fields.size() < 13) return -1;
    return (atol(fields[11].c_str()) + atol(fields[12].c_str())) * 1000 / sysconf(_SC_CLK_TCK);
}

TEST(HostileE2E, AClientThatDoesNotReadItsResponsesHoldsNobody) {
    ServerUnderTest srv(bare());
    ASSERT_TRUE(srv.start()) << srv.server().output();
    RtspConnection c;
    ASSERT_TRUE(c.connectTo(srv.port(1)));
    int small = 4096;
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string burst;
    for (int i = 1; i <= 3000; i++) burst += rtspRequest("DESCRIBE", srv.url("ch0.h264"), i);
    // Written as far as the server takes it; nothing is read.
    c.sendSome(burst);
    Prober prober(srv.port(2), srv.queuePrefix());
    long cpuBefore = cpuMs(srv.server().pid());
    sleepMs(3000);
    long cpu = cpuMs(srv.server().pid()) - cpuBefore;
    expectOthersServed(prober);
    printf("server CPU while the client does not read: %ld ms in 3 s\n", cpu);
    EXPECT_LT(cpu, 1500);
}

// ---------------------------------------------------------------------------
// Slots: idle connections and vanished viewers are let go after the session
// timeout (60 s of the liveness clock, run 20 times faster here).

TEST(HostileE2E, SixteenIdleConnectionsGiveWayToASeventeenthAfterTheTimeout) {
    ServerOptions o = bare();
    o.env["RTSPD_CLOCK_RATE"] = "20";
    ServerUnderTest srv(o);
    ASSERT_TRUE(srv.start()) << srv.camera().output() << srv.server().output();
    std::vector<RtspConnection> idle(16);
    for (size_t i = 0; i < idle.size(); i++) {
        ASSERT_TRUE(idle[i].connectTo(srv.port(int(i % 3))));
        ASSERT_TRUE(srv.server().waitForOutput("add to guser[" + std::to_string(i) + "]", 2000));
    }
    // Silent, half a request (ended 10 s after its first byte, as a request
    // that never completes), described, set up without PLAY; the last one
    // keeps its session alive with a request every 10 s of liveness clock.
    idle[1].sendAll("OPTIONS * RTSP/1.0\r\nCSe");
    idle[2].sendAll(rtspRequest("DESCRIBE", srv.url("ch0.h264"), 1));
    idle[3].sendAll(rtspRequest("SETUP", srv.url("ch0.h264/trackID=1"), 1,
                            "Transport: RTP/AVP;unicast;client_port=50000-50001\r\n"));
    idle[4].sendAll(rtspRequest("SETUP", srv.url("ch0.h264/trackID=1"), 1, "Transport: RTP/AVP/TCP;unicast\r\n"));
    auto opened = Clock::now();
    RtspConnection refused;
    ASSERT_TRUE(refused.connectTo(srv.port(1)));
    EXPECT_TRUE(refused.waitClosed(2000));

    int cseq = 1;
    auto keepAlive = [&] {
        if (idle[15].sendAll(rtspRequest("GET_PARAMETER", srv.url("ch0.h264"), ++cseq))) idle[15].readResponse(1000);
    };
    // Well before the timeout (20 s of 60) nobody is closed but the half
    // request.
    while (msSince(opened) < 1000) {
        keepAlive();
        sleepMs(250);
    }
    EXPECT_TRUE(idle[1].waitClosed(500));
    for (size_t i = 0; i < 15; i++) {
        if (i != 1) {
            EXPECT_FALSE(idle[i].waitClosed(1)) << i;
        }
    }
    // After it, all but the one that kept talking are.
    while (msSince(opened) < 4500) {
        keepAlive();
        sleepMs(250);
    }
    for (size_t i = 0; i < 15; i++) EXPECT_TRUE(idle[i].waitClosed(500)) << i;
    EXPECT_FALSE(idle[15].waitClosed(0));
    EXPECT_EQ(srv.server().countInOutput(" nothing heard for "), 14u);
    EXPECT_EQ(srv.server().countInOutput(" request not complete in "), 1u);

    RtspConnection seventeenth;
    ASSERT_TRUE(seventeenth.connectTo(srv.port(1)));
    ASSERT_TRUE(seventeenth.sendAll(rtspRequest("OPTIONS", "*", 7)));
    EXPECT_TRUE(contains(seventeenth.readResponse(2000), "RTSP/1.0 200 OK\r\nCSeq: 7\r\n"));
}

TEST(HostileE2E, AUdpViewerThatFallsSilentIsDeleted) {
    ServerOptions o = withCamera();
    o.env["RTSPD_CLOCK_RATE"] = "20";
    ServerUnderTest srv(o);
    ASSERT_TRUE(srv.start()) << srv.camera().output() << srv.server().output();
    // The raw client receives but sends neither requests nor reports, as a
    // viewer whose host vanished without closing its connection.
    RtpTestClient viewer;
    ASSERT_TRUE(viewer.start(srv.port(1), "ch1.h264", false, true)) << viewer.error();
    auto played = Clock::now();
    viewer.pump(1000);
    EXPECT_GT(viewer.video().size(), 0u);
    // 60 s of its clock are 3 s; a busy machine may add some, and a main
    // loop pass that came late sees more than one second of it go by.
    ASSERT_TRUE(srv.server().waitForOutput(" nothing heard for ", 20000));
    int deletedAfter = msSince(played);
    const std::string line = linesWith(srv.server().output(), " nothing heard for ");
    const int heardSeconds = atoi(line.c_str() + line.find(" nothing heard for ") + 19);
    EXPECT_GE(heardSeconds, 60) << line;
    EXPECT_LE(heardSeconds, 60 + 20) << line;
    EXPECT_NE(line.find(" s, delete!!!"), std::string::npos) << line;
    printf("silent UDP viewer deleted %d ms (real) after its PLAY\n", deletedAfter);
    EXPECT_GT(deletedAfter, 2000);
    // Its stream stops.
    viewer.pump(500);
    viewer.clearPackets();
    viewer.pump(1000);
    EXPECT_EQ(viewer.video().size(), 0u);
}

TEST(HostileE2E, FfmpegAndGStreamerViewersAreNeverTimedOut) {
    if (!haveCommand("ffmpeg") || !haveCommand("gst-launch-1.0")) GTEST_SKIP() << "ffmpeg or GStreamer missing";
    // Three minutes of liveness clock in 45 s. ffmpeg paces its receiver
    // reports by the bytes it receives (about every 10 s on the sample main
    // stream), GStreamer every 5 s or so: a faster clock would outrun them.
    ServerOptions o = withCamera();
    o.env["RTSPD_CLOCK_RATE"] = "4";
    ServerUnderTest srv(o);
    ASSERT_TRUE(srv.start()) << srv.server().output();
    const std::vector<std::string> viewers = {
        "ffmpeg -v error " + ffmpegTransport(false) + " -i " + srv.url("ch0.h264") + " -t 45 -c copy -f null -",
        "ffmpeg -v error " + ffmpegTransport(true) + " -i " + srv.url("ch1.h264") + " -t 45 -c copy -f null -",
        "timeout -s INT 45 gst-launch-1.0 -q rtspsrc location=" + srv.url("ch0.h264", 2) +
            " protocols=udp ! fakesink",
        "timeout -s INT 45 gst-launch-1.0 -q rtspsrc location=" + srv.url("ch1.h264", 2) +
            " protocols=tcp ! fakesink",
    };
    std::vector<std::thread> running;
    for (const std::string& v : viewers) running.emplace_back([v] { runCommand(v, 60000); });
    for (std::thread& t : running) t.join();
    EXPECT_EQ(srv.server().countInOutput("Range: npt=now-"), viewers.size());
    EXPECT_EQ(srv.server().countInOutput(" nothing heard for "), 0u) << linesWith(srv.server().output(), "] ");
    EXPECT_EQ(srv.server().countInOutput("maybe link down"), 0u);
}

// ---------------------------------------------------------------------------
// Framing: Content-Length and line endings.

TEST(HostileE2E, ABadContentLengthIsRefusedAndNothingIsSmuggled) {
    ServerUnderTest srv(bare());
    ASSERT_TRUE(srv.start()) << srv.camera().output() << srv.server().output();
    RtspConnection c;
    ASSERT_TRUE(c.connectTo(srv.port(1)));
    int cseq = 100;
    for (const char* value : {"4294967301", "-1", "1e9", "12abc", "99999"}) {
        SCOPED_TRACE(value);
        // What follows the header would be a request of its own if the
        // length were read short.
        ASSERT_TRUE(c.sendAll(rtspRequest("SET_PARAMETER", srv.url("ch0.h264"), ++cseq,
                                      std::string("Content-Length: ") + value + "\r\n") +
                              rtspRequest("TEARDOWN", srv.url("ch0.h264"), 666)));
        EXPECT_TRUE(contains(c.readResponse(2000), "RTSP/1.0 400 Bad Request\r\n"));
        ASSERT_TRUE(c.sendAll(rtspRequest("OPTIONS", srv.url("ch0.h264"), ++cseq)));
        std::string next = c.readResponse(2000);
        EXPECT_TRUE(contains(next, "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n")) << next;
        EXPECT_FALSE(contains(next, "CSeq: 666"));
    }
    EXPECT_EQ(c.readSome(300), "");
    // A body that fits is read as a body.
    ASSERT_TRUE(c.sendAll(rtspRequest("SET_PARAMETER", srv.url("ch0.h264"), 200, "Content-Length: 5\r\n") + "a: b\n" +
                          rtspRequest("OPTIONS", "*", 201)));
    EXPECT_TRUE(contains(c.readResponse(2000), "CSeq: 200\r\n"));
    EXPECT_TRUE(contains(c.readResponse(2000), "CSeq: 201\r\n"));
}

TEST(HostileE2E, LfAndCrLineEndingsAreAnsweredWithCrLf) {
    ServerUnderTest srv(bare());
    ASSERT_TRUE(srv.start()) << srv.camera().output() << srv.server().output();
    RtspConnection c;
    ASSERT_TRUE(c.connectTo(srv.port(1)));
    int cseq = 40;
    for (std::string eol : {"\n", "\r"}) {
        SCOPED_TRACE(eol == "\n" ? "LF" : "CR");
        ++cseq;
        ASSERT_TRUE(c.sendAll("OPTIONS " + srv.url("ch0.h264") + " RTSP/1.0" + eol + "CSeq: " + std::to_string(cseq) +
                              eol + "User-Agent: test" + eol + eol));
        std::string reply = c.readResponse(2000);
        EXPECT_TRUE(contains(reply, "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n")) << reply;
        // Pipelined, with a body.
        ASSERT_TRUE(c.sendAll("SET_PARAMETER " + srv.url("ch0.h264") + " RTSP/1.0" + eol + "CSeq: 80" + eol +
                              "Content-Length: 4" + eol + eol + "x: y" + "DESCRIBE " + srv.url("ch1.h264") +
                              " RTSP/1.0" + eol + "CSeq: 81" + eol + eol));
        EXPECT_TRUE(contains(c.readResponse(2000), "RTSP/1.0 200 OK\r\nCSeq: 80\r\n"));
        // No camera publishes here: the stream is unavailable.
        EXPECT_TRUE(contains(c.readResponse(2000), "RTSP/1.0 503 Service Unavailable\r\nCSeq: 81\r\n"));
    }
}

// ---------------------------------------------------------------------------
// Garbage and mutated requests on live connections.

std::string garbage(std::mt19937& rng) {
    static const char* pieces[] = {"\r\n\r\n", "\n\n", "\r\r", "RTSP/1.0", "CSeq: ", "Content-Length: 99999\r\n",
                                   "PLAY ", "$", "\x80\xc9", "rtsp://", "Authorization: Digest ", "Transport: "};
    std::string out;
    size_t len = 64 + rng() % 4000;
    while (out.size() < len) {
        if (rng() % 3 == 0) {
            out += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        } else {
            out += char(rng() % 256);
        }
    }
    return out;
}

TEST(HostileE2E, FiveSecondsOfGarbageLogLessThanAMegabyteAndPlayersAreServed) {
    ServerUnderTest srv(withCamera());
    ASSERT_TRUE(srv.start()) << srv.camera().output() << srv.server().output();
    RtpTestClient viewer;
    ASSERT_TRUE(viewer.start(srv.port(1), "ch1.h264", true, false)) << viewer.error();
    viewer.pump(500);
    const std::string log = srv.dir().file("rtspd.log");
    size_t before = fileSize(log);
    std::atomic<bool> stop{false};
    std::atomic<size_t> written{0};
    std::thread writer([&] {
        std::mt19937 rng(7);
        RtspConnection c;
        bool connected = false;
        while (!stop) {
            if (!connected) connected = c.connectTo(srv.port(2), 500);
            std::string g = garbage(rng);
            if (connected && !c.sendSome(g)) {
                c.close();
                connected = false;
                continue;
            }
            written += g.size();
            if (connected) c.readSome(0);
        }
    });
    Prober prober(srv.port(0), srv.queuePrefix());
    viewer.clearPackets();
    viewer.pump(5000);
    stop = true;
    writer.join();
    sleepMs(1500);  // the last left-out counts
    size_t logged = fileSize(log) - before;
    printf("5 s of garbage: %zu bytes written, %zu bytes of log\n", written.load(), logged);
    EXPECT_GT(written.load(), 1000000u);
    EXPECT_LT(logged, 1000000u);
    EXPECT_TRUE(srv.server().waitForOutput(" diagnostic lines left out\n", 100, before));
    EXPECT_GE(summarizeVideo(viewer.video()).frames, 100);
    expectOthersServed(prober);
    if (haveCommand("ffprobe")) {
        CommandResult r = runCommand("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv " +
                                         srv.url("ch0.h264"),
                                     20000);
        EXPECT_TRUE(contains(r.output, "h264")) << r.output;
    }
}

// Mutations of well-formed requests: flipped, cut, doubled and inserted
// bytes, other line endings, odd lengths, interleaved frames in between.
std::string mutate(std::string r, std::mt19937& rng) {
    int kind = int(rng() % 10);
    size_t at = r.empty() ? 0 : rng() % r.size();
    switch (kind) {
    case 0:
        if (!r.empty()) r[at] = char(r[at] ^ (1 << (rng() % 8)));
        break;
    case 1:
        r.erase(at, rng() % 16);
        break;
    case 2:
        r.insert(at, r.substr(at, rng() % 32));
        break;
    case 3:
        r.insert(at, std::string(1 + rng() % 300, char(rng() % 256)));
        break;
    case 4:
        r.resize(at);
        break;
    case 5:
        for (size_t p = r.find("\r\n"); p != std::string::npos; p = r.find("\r\n", p + 1)) r.erase(p + (rng() % 2), 1);
        break;
    case 6:
        r.insert(r.find("\r\n") + 2, "Content-Length: " + std::to_string(int64_t(rng()) * (rng() % 3 == 0 ? -1 : 7)) + "\r\n");
        break;
    case 7:
        r.insert(0, std::string("$") + char(rng() % 8) + char(rng() % 6) + char(rng() % 256) + std::string(rng() % 64, 'x'));
        break;
    case 8:
        r.insert(r.find("CSeq: ") + 6, std::string(rng() % 400, '9'));
        break;
    default:
        break;  // unchanged
    }
    return r;
}

TEST(HostileE2E, MutatedRequestsOnALiveConnection) {
    ServerUnderTest srv(withCamera());
    ASSERT_TRUE(srv.start()) << srv.camera().output() << srv.server().output();
    RtpTestClient viewer;
    ASSERT_TRUE(viewer.start(srv.port(1), "ch1.h264", false, false)) << viewer.error();
    // The viewer's stream begins at the sub stream's next key frame, up to a
    // second after its PLAY: the count after the flood must not include that
    // start.
    const auto played = Clock::now();
    while (viewer.video().empty() && msSince(played) < 10000) viewer.pump(10);
    ASSERT_FALSE(viewer.video().empty()) << "no picture 10 s after PLAY";
    Prober prober(srv.port(0), srv.queuePrefix());
    const std::string u = srv.url("ch0.h264", 2);
    const std::vector<std::string> bases = {
        rtspRequest("OPTIONS", u, 1),
        rtspRequest("DESCRIBE", u, 2, "Accept: application/sdp\r\n"),
        rtspRequest("DESCRIBE", srv.url("ch3.aud", 2), 3),
        rtspRequest("SETUP", u + "/trackID=1", 4, "Transport: RTP/AVP;unicast;client_port=50002-50003\r\n"),
        rtspRequest("SETUP", u + "/trackID=2", 5, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
        rtspRequest("PLAY", u, 6, "Session: 1\r\nRange: npt=0-\r\n"),
        rtspRequest("PAUSE", u, 7, "Session: 1\r\n"),
        rtspRequest("GET_PARAMETER", u, 8, "Session: 1\r\n"),
        rtspRequest("SET_PARAMETER", u, 9, "Content-Length: 10\r\n") + "abc: def\r\n",
        rtspRequest("TEARDOWN", u, 10, "Session: 1\r\n"),
        rtspRequest("DESCRIBE", u, 11, "Authorization: Digest username=\"admin\", realm=\"/\", nonce=\"0\", uri=\"" + u +
                                       "\", response=\"0\"\r\n"),
    };
    std::mt19937 rng(20261214);
    RtspConnection c;
    bool connected = false;
    int sent = 0, reconnects = 0;
    auto start = Clock::now();
    while (sent < 400) {
        if (!connected) {
            connected = c.connectTo(srv.port(2), 1000);
            reconnects++;
            ASSERT_TRUE(connected);
        }
        std::string batch;
        for (int k = 0; k < 8; k++, sent++) batch += mutate(bases[rng() % bases.size()], rng);
        if (!c.sendSome(batch)) {
            c.close();
            connected = false;
            continue;
        }
        std::string got = c.readSome(20);
        if (got.empty() && c.waitClosed(0)) {
            c.close();
            connected = false;
        }
        viewer.pump(0);
    }
    printf("%d mutated requests on %d connections in %d ms\n", sent, reconnects, msSince(start));
    c.close();
    viewer.pump(1);  // what arrived during the flood
    viewer.clearPackets();
    const int64_t windowUs = nowMs() * 1000;
    viewer.pump(1500);
    // The viewer keeps its pictures (a stream thread that fell behind would
    // send the ring's backlog late, all at once): they keep coming.
    const std::vector<ReceivedPacket> video = viewer.video();
    int64_t lastUs = windowUs, worstGapUs = 0;
    for (size_t k = 0; k < video.size(); k++) {
        if (k > 0 && video[k].timestamp == video[k - 1].timestamp) continue;
        worstGapUs = std::max(worstGapUs, video[k].arrivalUs - lastUs);
        lastUs = video[k].arrivalUs;
    }
    const int frames = summarizeVideo(video).frames;
    printf("viewer after the flood: %d pictures in 1.5 s, longest wait for a picture %d ms\n", frames,
           int(worstGapUs / 1000));
    EXPECT_GE(frames, 25);
    EXPECT_LT(worstGapUs, 1000 * 1000);
    expectOthersServed(prober);
    EXPECT_TRUE(srv.server().running());
}

// ---------------------------------------------------------------------------
// Digest: a response computed for another URL opens nothing.

TEST(HostileE2E, ADigestComputedForAnotherUrlIsRefused) {
    ServerUnderTest srv(withCamera({"--user", "admin", "--password", "secret", "--auth", "1"}));
    ASSERT_TRUE(srv.start()) << srv.camera().output() << srv.server().output();
    RtspConnection c;
    ASSERT_TRUE(c.connectTo(srv.port(1)));
    const std::string main = srv.url("ch0.h264"), sub = srv.url("ch1.h264");
    ASSERT_TRUE(c.sendAll(rtspRequest("DESCRIBE", main, 1)));
    std::string reply = c.readResponse(3000);
    ASSERT_TRUE(contains(reply, "401 Unauthorized")) << reply;
    // Right user, password and nonce, but computed for the sub stream.
    ASSERT_TRUE(c.sendAll(rtspRequest("DESCRIBE", main, 2, digestHeader("admin", "secret", nonceOf(reply), "DESCRIBE", sub))));
    reply = c.readResponse(3000);
    EXPECT_TRUE(contains(reply, "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n")) << reply;
    // The same for the requested URL passes.
    ASSERT_TRUE(c.sendAll(rtspRequest("DESCRIBE", main, 3, digestHeader("admin", "secret", nonceOf(reply), "DESCRIBE", main))));
    reply = c.readResponse(3000);
    EXPECT_TRUE(contains(reply, "RTSP/1.0 200 OK\r\nCSeq: 3\r\n")) << reply;

    // A SETUP computed for the stream's base URL passes for its track URL.
    RtspConnection t;
    ASSERT_TRUE(t.connectTo(srv.port(1)));
    ASSERT_TRUE(t.sendAll(rtspRequest("SETUP", main + "/trackID=1", 1, "Transport: RTP/AVP/TCP;unicast\r\n")));
    reply = t.readResponse(3000);
    ASSERT_TRUE(t.sendAll(rtspRequest("SETUP", main + "/trackID=1", 2,
                                  "Transport: RTP/AVP/TCP;unicast\r\n" +
                                      digestHeader("admin", "secret", nonceOf(reply), "SETUP", main + "/"))));
    EXPECT_TRUE(contains(t.readResponse(3000), "RTSP/1.0 200 OK\r\nCSeq: 2\r\n"));
}

// ---------------------------------------------------------------------------
// Interleaved channels: each track's packets on the channel its SETUP
// answer announced, in either setup order.

struct InterleavedCapture {
    std::vector<ReceivedPacket> byChannel[8];
};

// Reads '$' frames (and skips responses) from `c` for `ms`.
void captureInterleaved(RtspConnection& c, int ms, InterleavedCapture* cap) {
    std::string buf;
    auto start = Clock::now();
    while (msSince(start) < ms) {
        buf += c.readSome(50);
        size_t p = 0;
        while (p < buf.size()) {
            if (buf[p] == '$') {
                if (buf.size() - p < 4) break;
                uint8_t ch = uint8_t(buf[p + 1]);
                size_t len = size_t(uint8_t(buf[p + 2])) << 8 | uint8_t(buf[p + 3]);
                if (buf.size() - p < 4 + len) break;
                const uint8_t* d = reinterpret_cast<const uint8_t*>(buf.data() + p + 4);
                ReceivedPacket r{};
                if (ch < 8 && parseRtp(d, len, &r)) cap->byChannel[ch].push_back(r);
                p += 4 + len;
            } else {
                size_t end = buf.find("\r\n\r\n", p);
                if (end == std::string::npos) break;
                p = end + 4;
            }
        }
        buf.erase(0, p);
    }
}

int announcedChannel(const std::string& setupReply) {
    size_t at = setupReply.find("interleaved=");
    return at == std::string::npos ? -1 : atoi(setupReply.c_str() + at + 12);
}

class SetupOrder : public ::testing::TestWithParam<bool> {};

TEST_P(SetupOrder, EveryPacketOnItsAnnouncedChannel) {
    const bool audioFirst = GetParam();
    ServerUnderTest srv(withCamera());
    ASSERT_TRUE(srv.start()) << srv.camera().output() << srv.server().output();
    RtspConnection c;
    ASSERT_TRUE(c.connectTo(srv.port(1)));
    const std::string url = srv.url("ch0.h264");
    ASSERT_TRUE(c.sendAll(rtspRequest("DESCRIBE", url, 1)));
    ASSERT_TRUE(contains(c.readResponse(3000), "200 OK"));
    int channel[2] = {-1, -1};  // video, audio
    int cseq = 1;
    for (int k = 0; k < 2; k++) {
        int track = (k == 0) == audioFirst ? 2 : 1;
        ASSERT_TRUE(c.sendAll(rtspRequest("SETUP", url + "/trackID=" + std::to_string(track), ++cseq,
                                      "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * k) + "-" +
                                          std::to_string(2 * k + 1) + "\r\n")));
        std::string reply = c.readResponse(3000);
        ASSERT_TRUE(contains(reply, "200 OK")) << reply;
        channel[track - 1] = announcedChannel(reply);
    }
    EXPECT_EQ(channel[audioFirst ? 1 : 0], 0);
    EXPECT_EQ(channel[audioFirst ? 0 : 1], 2);
    ASSERT_TRUE(c.sendAll(rtspRequest("PLAY", url, ++cseq)));
    InterleavedCapture cap;
    captureInterleaved(c, 4000, &cap);

    const std::vector<ReceivedPacket>& video = cap.byChannel[channel[0]];
    const std::vector<ReceivedPacket>& audio = cap.byChannel[channel[1]];
    ASSERT_GT(video.size(), 0u);
    ASSERT_GT(audio.size(), 0u);
    for (const ReceivedPacket& p : video) ASSERT_EQ(p.payloadType, 96) << "audio on the video channel";
    for (const ReceivedPacket& p : audio) ASSERT_EQ(p.payloadType, 97) << "video on the audio channel";
    for (int rtcp : {channel[0] + 1, channel[1] + 1}) {
        for (const ReceivedPacket& p : cap.byChannel[rtcp]) {
            int type = p.payloadType | (p.marker ? 0x80 : 0);  // the RTCP packet type byte
            EXPECT_TRUE(type >= 200 && type <= 204) << "only RTCP on channel " << rtcp << ", not " << type;
        }
    }
    for (int ch = 4; ch < 8; ch++) EXPECT_EQ(cap.byChannel[ch].size(), 0u) << ch;

    // What a player rebuilds from the video channel decodes.
    FrameSummary v = summarizeVideo(video);
    EXPECT_GE(v.frames, 50);
    EXPECT_EQ(v.broken, 0);
    if (haveCommand("ffmpeg")) {
        TempDir dir;
        std::ofstream(dir.file("video.h264"), std::ios::binary) << annexB(video);
        std::ofstream(dir.file("audio.aac"), std::ios::binary) << adtsFromAac(audio);
        CommandResult r = runCommand("ffmpeg -v error -i " + dir.file("video.h264") + " -i " + dir.file("audio.aac") +
                                         " -map 0:v -map 1:a -f null -",
                                     30000);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output, "");
    }
}

INSTANTIATE_TEST_SUITE_P(HostileE2E, SetupOrder, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "AudioFirst" : "VideoFirst");
                         });

}  // namespace
