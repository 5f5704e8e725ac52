// Hostile edges against the real rtspd: a wall clock that steps, a datagram
// flood at a viewer's RTCP port, a talker who pauses, SETUPs that walk the
// server ports, and the camera re-creating its queues while stream threads
// ask it for key frames.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "hostile_fixture.h"
#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"

using namespace testsupport;
using namespace hostile;
using Clock = std::chrono::steady_clock;

namespace {

// The "a-b" of "<name>=a-b" in a response, as a; 0 when absent.
int portIn(const std::string& response, const std::string& name) {
    size_t at = response.find(name + "=");
    return at == std::string::npos ? 0 : atoi(response.c_str() + at + name.size() + 1);
}

// A UDP socket on a free loopback port, its port in *port.
int udpSocket(uint16_t* port, uint32_t address = INADDR_LOOPBACK) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A UDP socket bound to `port` on every address; SO_REUSEADDR when asked.
int bindUdp(uint16_t port, bool reuse) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendTo(int fd, uint16_t port, const void* bytes, size_t len) {
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, bytes, len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// An empty receiver report (RFC 3550), 8 bytes.
const uint8_t kReceiverReport[8] = {0x80, 201, 0, 1, 0x12, 0x34, 0x56, 0x78};

// Datagrams waiting on `fd` within `ms`, drained.
int drain(int fd, int ms) {
    int got = 0;
    auto start = Clock::now();
    while (msSince(start) < ms) {
        struct pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[2048];
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) got++;
    }
    return got;
}

// ---------------------------------------------------------------------------
// The wall clock steps an hour back or forward while an idle connection and
// a paused interleaved session are open: both are let go 60 s (of the
// liveness clock, 10 times faster here) after they last spoke, neither at
// once nor an hour later.

class WallClockStep : public ::testing::TestWithParam<long> {};

// Seconds the Date header of a response is ahead of this machine's clock.
long dateAhead(const std::string& response) {
    size_t at = response.find("Date: ");
    if (at == std::string::npos) return 0;
    struct tm tmv;
    memset(&tmv, 0, sizeof tmv);
    if (strptime(response.c_str() + at + 6, "%a, %b %d %Y %H:%M:%S GMT", &tmv) == nullptr) return 0;
    return long(timegm(&tmv) - time(nullptr));
}

TEST_P(WallClockStep, IdleAndPausedSessionsEndSixtySecondsAfterTheyLastSpoke) {
    const long step = GetParam();
    ServerOptions o = withCamera();
    TempDir files;
    const std::string offsetFile = files.file("wall-offset");
    o.env["RTSPD_CLOCK_RATE"] = "10";
    o.env["RTSPD_WALL_CLOCK_OFFSET_FILE"] = offsetFile;
    ServerUnderTest srv(o);
    ASSERT_TRUE(srv.start()) << srv.server().output();

    RtspSession idle;
    ASSERT_TRUE(idle.conn.connectTo(srv.port(1)));
    RtspSession paused;
    ASSERT_TRUE(paused.conn.connectTo(srv.port(1)));
    const std::string url = srv.url("ch1.h264");
    ASSERT_TRUE(paused.ok(paused.request("DESCRIBE", url)));
    ASSERT_TRUE(paused.ok(paused.request("SETUP", url + "/trackID=1", "Transport: RTP/AVP/TCP;unicast\r\n")));
    ASSERT_TRUE(paused.ok(paused.request("PLAY", url)));
    paused.conn.readSome(300);
    auto spoke = Clock::now();
    ASSERT_TRUE(idle.ok(idle.request("OPTIONS", "*")));
    // Its answer comes among the interleaved frames sent before it.
    ASSERT_TRUE(paused.conn.sendAll("PAUSE " + url + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + paused.session + "\r\n\r\n"));
    ASSERT_TRUE(contains(paused.conn.readSome(300), "RTSP/1.0 200 OK\r\nCSeq: 9\r\n"));

    // The step; a third client keeps asking until the Date header shows it.
    std::ofstream(offsetFile) << step << "\n";
    RtspSession watcher;
    ASSERT_TRUE(watcher.conn.connectTo(srv.port(2)));
    long seen = 0;
    while (msSince(spoke) < 2500 && std::labs(seen - step) > 5) {
        seen = dateAhead(watcher.request("OPTIONS", "*"));
        sleepMs(50);
    }
    ASSERT_LE(std::labs(seen - step), 5) << "the server's wall clock did not step";

    // 30 s of liveness clock after they spoke: both still open.
    sleepMs(3000 - msSince(spoke));
    EXPECT_FALSE(idle.conn.waitClosed(0)) << "closed at once after a step of " << step << " s";
    EXPECT_FALSE(paused.conn.waitClosed(0)) << "closed at once after a step of " << step << " s";
    // At 60 s both go (allow 4 s of real time beyond the 6 s).
    EXPECT_TRUE(idle.conn.waitClosed(10000 - msSince(spoke))) << "kept open after a step of " << step << " s";
    EXPECT_TRUE(paused.conn.waitClosed(10000 - msSince(spoke))) << "kept open after a step of " << step << " s";
    printf("step %+ld s: both closed %d ms (real) after they spoke\n", step, msSince(spoke));
    // (a main-loop pass that came late may see 61 s or more go by)
    EXPECT_EQ(srv.server().countInOutput(" nothing heard for "), 2u);
    // The watcher, which kept talking, is served.
    EXPECT_TRUE(watcher.ok(watcher.request("OPTIONS", "*")));
}

INSTANTIATE_TEST_SUITE_P(HostileEdges, WallClockStep, ::testing::Values(-3600L, 3600L),
                         [](const ::testing::TestParamInfo<long>& i) {
                             return std::string(i.param < 0 ? "HourBack" : "HourForward");
                         });

// ---------------------------------------------------------------------------
// A flood at a UDP viewer's server RTCP port, from another port of the
// viewer's own address and from another address, does not crowd out the
// receiver reports that keep the viewer alive.

TEST(HostileEdges, AFloodAtAViewersRtcpPortDoesNotCostItsSession) {
    ServerOptions o = withCamera();
    o.env["RTSPD_CLOCK_RATE"] = "10";
    ServerUnderTest srv(o);
    ASSERT_TRUE(srv.start()) << srv.server().output();

    uint16_t rtpPort = 0, rtcpPort = 0;
    int rtp = -1, rtcp = -1;
    for (int attempt = 0; attempt < 50 && rtcp < 0; attempt++) {
        if (rtp >= 0) close(rtp);
        rtp = udpSocket(&rtpPort);
        rtcp = bindUdp(uint16_t(rtpPort + 1), false);
        rtcpPort = uint16_t(rtpPort + 1);
    }
    ASSERT_GE(rtcp, 0);
    RtspSession viewer;
    ASSERT_TRUE(viewer.conn.connectTo(srv.port(1)));
    const std::string url = srv.url("ch1.h264");
    ASSERT_TRUE(viewer.ok(viewer.request("DESCRIBE", url)));
    std::string setup = viewer.request("SETUP", url + "/trackID=1",
                                       "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" +
                                           std::to_string(rtcpPort) + "\r\n");
    ASSERT_TRUE(viewer.ok(setup)) << setup;
    const uint16_t serverRtcp = uint16_t(portIn(setup, "server_port") + 1);
    ASSERT_GT(serverRtcp, 1);
    ASSERT_TRUE(viewer.ok(viewer.request("PLAY", url)));

    // The flood: 2000 datagrams a second for 9 s (90 s of liveness clock),
    // receiver reports from 127.0.0.2 and single bytes from another port of
    // 127.0.0.1, while the viewer reports every 5 s of liveness clock.
    uint16_t p1 = 0, p2 = 0;
    int floodLocal = udpSocket(&p1);
    int floodOther = udpSocket(&p2, 0x7F000002);
    ASSERT_GE(floodLocal, 0);
    ASSERT_GE(floodOther, 0);
    std::atomic<bool> flooding{true};
    std::atomic<int> flooded{0};
    std::thread flood([&] {
        const uint8_t one = 0;
        while (flooding) {
            for (int k = 0; k < 50; k++) {
                sendTo(floodOther, serverRtcp, kReceiverReport, sizeof kReceiverReport);
                sendTo(floodLocal, serverRtcp, &one, 1);
            }
            flooded += 100;
            sleepMs(50);
        }
    });
    auto start = Clock::now();
    int media = 0;
    while (msSince(start) < 9000) {
        sendTo(rtcp, serverRtcp, kReceiverReport, sizeof kReceiverReport);
        media += drain(rtp, 500);
    }
    flooding = false;
    flood.join();
    printf("%d flood datagrams in %d ms; the viewer received %d RTP packets\n", flooded.load(), msSince(start), media);
    EXPECT_EQ(srv.server().countInOutput(" nothing heard for "), 0u);
    EXPECT_FALSE(viewer.conn.waitClosed(0));
    int after = drain(rtp, 1000);
    EXPECT_GT(after, 0) << "the viewer's stream stopped";
    // Silent from now on, it is let go as before.
    EXPECT_TRUE(srv.server().waitForOutput(" nothing heard for 60 s, delete!!!", 12000));
    close(floodLocal);
    close(floodOther);
    close(rtp);
    close(rtcp);
}

// ---------------------------------------------------------------------------
// A push-to-talk user pauses 25 s (of liveness clock, 5 times faster here)
// three times: each pause is a silence of its own and the talker stays; a
// silence of its own still ends it about 35 s after its last word.

TEST(HostileEdges, PushToTalkPausesDoNotAddUp) {
    ServerOptions o = withCamera();
    o.env["RTSPD_CLOCK_RATE"] = "5";
    ServerUnderTest srv(o);
    ASSERT_TRUE(srv.start()) << srv.server().output();
    RtspSession talker;
    ASSERT_TRUE(talker.conn.connectTo(srv.port(1)));
    const std::string url = srv.url("ch4.aud");
    ASSERT_TRUE(talker.ok(talker.request("DESCRIBE", url)));
    ASSERT_TRUE(talker.ok(talker.request("SETUP", url + "/trackID=1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")));
    ASSERT_TRUE(talker.ok(talker.request("PLAY", url)));
    ASSERT_TRUE(srv.server().waitForOutput("audioback ... ", 3000));

    // 20 ms of G.711 in one interleaved RTP packet.
    std::string packet = std::string("$\0\0\xAC", 4) + std::string("\x80\x08\0\x01\0\0\0\0\0\0\0\x01", 12) +
                         std::string(160, '\xD5');
    auto talk = [&](int ms) {
        auto from = Clock::now();
        while (msSince(from) < ms) {
            talker.conn.sendAll(packet);
            sleepMs(20);
        }
    };
    for (int pause = 0; pause < 3; pause++) {
        talk(1000);
        sleepMs(5000);  // 25 s of liveness clock
    }
    talk(1000);
    EXPECT_EQ(srv.server().countInOutput("maybe link down"), 0u) << "three pauses added up";
    EXPECT_FALSE(talker.conn.waitClosed(0));
    auto lastWord = Clock::now();
    ASSERT_TRUE(srv.server().waitForOutput("maybe link down, delete!!!", 15000));
    int endedMs = msSince(lastWord);
    printf("talker ended %d ms (real) after its last word\n", endedMs);
    EXPECT_GT(endedMs, 5000);  // more than 25 s of liveness clock
    EXPECT_TRUE(contains(srv.server().output(), "check fail 20, maybe link down"));
}

// ---------------------------------------------------------------------------
// Server ports: a pair a live session holds is never announced again nor
// bound a second time, a port another program holds is passed over, and one
// connection's SETUPs take no more than its own pair.

TEST(HostileEdges, NoSessionIsAnnouncedPortsAnotherHolds) {
    ServerUnderTest srv(withCamera());
    ASSERT_TRUE(srv.start()) << srv.server().output();
    RtpTestClient victim;
    ASSERT_TRUE(victim.start(srv.port(1), "ch1.h264", false, false)) << victim.error();
    victim.pump(3000);  // its first key-frame group
    ASSERT_GT(victim.video().size(), 0u);
    std::string log = srv.server().output();
    size_t at = log.find("server_port=");
    ASSERT_NE(at, std::string::npos);
    const int held = atoi(log.c_str() + at + 12);

    // Not even a socket with address reuse can share the victim's ports.
    EXPECT_LT(bindUdp(uint16_t(held), true), 0);
    EXPECT_LT(bindUdp(uint16_t(held + 1), true), 0);

    // Another program holds the ports the server would hand out next.
    std::vector<int> taken;
    for (int p = held + 2; p < held + 12; p++) {
        int fd = bindUdp(uint16_t(p), false);
        if (fd >= 0) taken.push_back(fd);
    }

    // 500 pipelined SETUPs on one connection: one pair, never the victim's
    // nor one that is taken.
    RtspConnection attacker;
    ASSERT_TRUE(attacker.connectTo(srv.port(2)));
    const std::string url = srv.url("ch1.h264", 2);
    std::string batch;
    for (int i = 1; i <= 500; i++) {
        batch += "SETUP " + url + "/trackID=1 RTSP/1.0\r\nCSeq: " + std::to_string(i) +
                 "\r\nTransport: RTP/AVP;unicast;client_port=40000-40001\r\n\r\n";
    }
    std::thread writer([&] { attacker.sendAll(batch); });
    std::vector<int> ports;
    for (int i = 0; i < 500; i++) {
        std::string r = attacker.readResponse(5000);
        if (r.empty()) break;
        ports.push_back(portIn(r, "server_port"));
    }
    writer.join();
    ASSERT_EQ(ports.size(), 500u);
    for (int p : ports) EXPECT_EQ(p, ports[0]);
    EXPECT_NE(ports[0], held);
    EXPECT_TRUE(ports[0] < held + 2 || ports[0] >= held + 12) << ports[0] << " is held by another program";

    // A second viewer gets a free pair and its stream, and the victim keeps its own.
    RtpTestClient second;
    ASSERT_TRUE(second.start(srv.port(1), "ch1.h264", false, false)) << second.error();
    second.pump(3000);
    EXPECT_GT(second.video().size(), 0u);
    victim.clearPackets();
    victim.pump(1000);
    EXPECT_GT(victim.video().size(), 0u);
    EXPECT_EQ(srv.server().countInOutput("bind() error"), 0u);
    for (int fd : taken) close(fd);
}

// ---------------------------------------------------------------------------
// The camera re-creates its queues while viewers keep joining, so that the
// stream threads send key-frame requests while the main thread replaces the
// media manager's queue (the race a sanitizer build would report). After
// each re-creation a joining viewer's request reaches the new queue.

TEST(HostileEdges, KeyFrameRequestsFollowReCreatedQueues) {
    ServerOptions o;
    o.cameraArgs = {"--status-interval", "1", "--wdg-interval", "1"};
    ServerUnderTest srv(o);
    ASSERT_TRUE(srv.start()) << srv.server().output();
    std::atomic<bool> joining{true};
    std::thread viewers([&] {
        int k = 0;
        while (joining) {
            RtpTestClient v;
            if (v.start(srv.port(1), k++ % 2 == 0 ? "ch0.h264" : "ch1.h264", false, false)) v.pump(300);
            v.teardown();
        }
    });
    for (int round = 0; round < 2; round++) {
        sleepMs(1500);
        ASSERT_TRUE(srv.restartCamera({"--recreate-queues"}, "camsim" + std::to_string(round + 2) + ".log"))
            << srv.camera().output();
        // A viewer's key frame is asked of the re-created camera.
        EXPECT_TRUE(srv.camera().waitForOutput("camsim: key-frame request ch ", 8000)) << srv.camera().output();
    }
    joining = false;
    viewers.join();
}

}  // namespace
