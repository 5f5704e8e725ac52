// RTSP over TLS against the real rtspd and camsim with the raw clients
// (every build with TLS, the sanitizer builds among them), carried inside
// TLS by the test support's relay: each way in (RTSP with interleaved
// media, WebSocket, the HTTP tunnel) is refused UDP with 461 and keeps its
// session, then plays; and back-channel audio with digest reaches the
// camera byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "tests/e2e/http/http_clients.h"
#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"
#include "tests/support/tls_client.h"

using namespace testsupport;

namespace {

const char kUdp[] = "Transport: RTP/AVP;unicast;client_port=41000-41001\r\n";
const char kVideoTcp[] = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
const char kAudioTcp[] = "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n";

// What a way in counted of the media after its PLAY.
struct Media {
    long packets = 0;   // interleaved RTP and RTCP frames
    long pictures = -1;  // video packets with the marker; -1 when the way does not tell
};

// One way in: how it connects (to the relay's port), sends a request and
// returns its response, and reads media for a while.
struct WayIn {
    std::function<bool(uint16_t port)> open;
    std::function<std::string(const std::string& method, const std::string& url, const std::string& extra)> request;
    std::function<Media(int ms)> media;
};

// Interleaved frames of plain RTSP, counted as they come.
Media countInterleaved(RtspConnection& c, int ms) {
    Media m;
    std::string b;
    const int64_t end = nowMs() + ms;
    while (nowMs() < end) {
        b += c.readSome(50);
        size_t at = 0;
        while (b.size() - at >= 4 && b[at] == '$') {
            const size_t len = size_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3]);
            if (b.size() - at < 4 + len) break;
            m.packets++;
            if (b[at + 1] == 0 && len >= 12 && (uint8_t(b[at + 5]) & 0x80) != 0) m.pictures++;
            at += 4 + len;
        }
        b.erase(0, at);
    }
    m.pictures++;  // from -1: this way tells
    return m;
}

WayIn rtspWay(std::shared_ptr<RtspSession> s) {
    return {[s](uint16_t port) { return s->conn.connectTo(port); },
            [s](const std::string& method, const std::string& url, const std::string& extra) {
                return s->request(method, url, extra);
            },
            [s](int ms) { return countInterleaved(s->conn, ms); }};
}

WayIn webSocketWay(std::shared_ptr<httptest::WsClient> w) {
    return {[w](uint16_t port) { return w->open(port); },
            [w](const std::string& method, const std::string& url, const std::string& extra) {
                return w->request(method, url, extra);
            },
            [w](int ms) {
                httptest::WsMessage m;
                while (w->nextNonPacket(&m, ms)) {
                }
                return Media{w->packets()};
            }};
}

WayIn tunnelWay(std::shared_ptr<httptest::TunnelClient> t) {
    return {[t](uint16_t port) { return t->open(port, "inside-tls"); },
            [t](const std::string& method, const std::string& url, const std::string& extra) {
                return t->request(method, url, extra);
            },
            [t](int ms) {
                t->pump(ms);
                return Media{t->packets()};
            }};
}

TEST(TlsE2E, EveryWayInIsRefusedUdpKeepsItsSessionAndPlays) {
    ServerUnderTest srv;
    ASSERT_TRUE(srv.start()) << srv.server().output();
    ASSERT_TRUE(srv.tlsOn()) << srv.server().output();
    TlsRelay tls(srv.tlsPort());
    const std::string url = srv.tlsUrl("ch0.h264");
    struct Case {
        const char* name;
        WayIn way;
        const char* framing;  // the server's line for it, "" for plain RTSP
    } cases[] = {
        {"RTSP", rtspWay(std::make_shared<RtspSession>()), ""},
        {"WebSocket", webSocketWay(std::make_shared<httptest::WsClient>()), "WebSocket, subprotocol rtsp.onvif.org"},
        {"HTTP tunnel", tunnelWay(std::make_shared<httptest::TunnelClient>()), "POST joins the HTTP tunnel"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = srv.server().output().size();
        ASSERT_TRUE(c.way.open(tls.port()));
        const std::string sdp = c.way.request("DESCRIBE", url, "Accept: application/sdp\r\n");
        ASSERT_TRUE(RtspSession::ok(sdp)) << sdp;
        // No media in the clear behind the encrypted control channel; the
        // session stays for the client to ask again.
        const std::string udp = c.way.request("SETUP", url + "/trackID=1", kUdp);
        EXPECT_EQ(udp.rfind("RTSP/1.0 461 Unsupported Transport\r\n", 0), 0u) << udp;
        const std::string video = c.way.request("SETUP", url + "/trackID=1", kVideoTcp);
        ASSERT_TRUE(RtspSession::ok(video)) << video;
        ASSERT_TRUE(RtspSession::ok(c.way.request("SETUP", url + "/trackID=2", kAudioTcp)));
        ASSERT_TRUE(RtspSession::ok(c.way.request("PLAY", url + "/", "Range: npt=0.000-\r\n")));
        // A joining viewer gets the newest key-frame group at once, then the
        // live stream: a loaded machine still delivers far more than this.
        const Media m = c.way.media(2000);
        printf("%s inside TLS: %ld packets in 2 s", c.name, m.packets);
        if (m.pictures >= 0) printf(", %ld pictures", m.pictures);
        printf("\n");
        EXPECT_GE(m.packets, 100);
        if (m.pictures >= 0) {
            EXPECT_GE(m.pictures, 25);
        }
        const std::string log = srv.server().output().substr(before);
        EXPECT_EQ(countOf(log, "UDP is not served over TLS"), 1u);
        if (*c.framing != 0) {
            EXPECT_NE(log.find(c.framing), std::string::npos) << log;
        }
    }
    EXPECT_EQ(tls.failedHandshakes(), 0);
    EXPECT_EQ(countOf(srv.server().output(), "TLS handshake failed"), 0u);
}

// The project's back-channel client, with digest, inside TLS: what it sends
// reaches the camera's audio queue byte for byte.
TEST(TlsE2E, BackChannelAudioWithDigestReachesTheCameraByteExact) {
    TempDir files;
    const std::string audioOut = files.file("audio.out");
    ServerOptions o;
    o.audioQueueDepth = 64;
    o.cameraArgs = {"--audio-out", audioOut, "--user", "admin", "--password", "secret", "--auth", "1"};
    ServerUnderTest srv(o);
    ASSERT_TRUE(srv.start()) << srv.server().output();
    ASSERT_TRUE(srv.tlsOn()) << srv.server().output();
    TlsRelay tls(srv.tlsPort());
    const std::string talk = files.file("talk.alaw");
    const std::string audio = writeRandomFile(talk, 16000, 5);  // 2 s of G.711 in 20 ms packets
    CommandResult r = runCommand(binDir() + "/rtsp-talk --port " + std::to_string(tls.port()) + " --file " + talk +
                                     " --user admin --password secret",
                                 40000);
    ASSERT_EQ(r.exitCode, 0) << r.output << srv.server().output();
    EXPECT_NE(r.output.find("sent 100 packets, 16000 payload bytes"), std::string::npos) << r.output;
    const std::string got = waitForFileSize(audioOut, audio.size(), 5000);
    ASSERT_EQ(got.size(), audio.size());
    EXPECT_TRUE(got == audio) << "the camera received other bytes than were sent";
    EXPECT_EQ(tls.failedHandshakes(), 0);
}

}  // namespace
