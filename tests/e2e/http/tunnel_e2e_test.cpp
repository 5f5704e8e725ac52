// RTSP tunnelled through HTTP against the real rtspd and camsim: a raw
// client that opens a POST per request (and one that keeps it), a request
// split across POSTs, refusals that disturb nothing else, a tunnel counted
// as one session; and ffmpeg and GStreamer playing main, sub and audio
// through the tunnel, with and without digest authentication.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/http/http_clients.h"
#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"

using namespace testsupport;
using namespace httptest;

namespace {

std::string url(const ServerUnderTest& srv, const std::string& stream) {
    return "rtsp://127.0.0.1:" + std::to_string(srv.port(1)) + "/" + stream;
}

const char* kInterleaved = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";

TEST(TunnelE2E, PlaysWithAPostPerRequestOrOneForAll) {
    ServerUnderTest srv;
    ASSERT_TRUE(srv.start()) << srv.server().output();
    const std::string base = url(srv, "ch0.h264");
    for (bool postEach : {true, false}) {
        SCOPED_TRACE(postEach ? "a POST per request" : "one POST");
        TunnelClient t;
        t.closePostEach = postEach;
        ASSERT_TRUE(t.open(srv.port(1), postEach ? "cookie-each" : "cookie-one"));
        EXPECT_TRUE(RtspSession::ok(t.request("OPTIONS", base)));
        std::string sdp = t.request("DESCRIBE", base, "Accept: application/sdp\r\n");
        EXPECT_TRUE(contains(sdp, "m=video")) << sdp;
        ASSERT_TRUE(RtspSession::ok(t.request("SETUP", base + "/trackID=1", kInterleaved)));
        ASSERT_TRUE(RtspSession::ok(t.request("PLAY", base + "/")));
        t.pump(1500);
        EXPECT_GT(t.packets(), 30);
        // A request whose base64 is split inside a group and across two
        // POST connections.
        const std::string req = rtspRequest("OPTIONS", base, 50, "Session: " + t.session + "\r\n");
        const std::string b64 = base64(req);
        ASSERT_TRUE(t.openPost());
        ASSERT_TRUE(t.postBase64(b64.substr(0, 7)));
        sleepMs(50);
        if (postEach) {
            ASSERT_TRUE(t.openPost());  // the first is closed; the rest follows on a new one
        }
        ASSERT_TRUE(t.postBase64(b64.substr(7)));
        std::string r = t.readResponse();
        EXPECT_TRUE(contains(r, "RTSP/1.0 200 OK\r\nCSeq: 50\r\n")) << r;
        ASSERT_TRUE(RtspSession::ok(t.request("TEARDOWN", base + "/")));
        EXPECT_TRUE(t.get().waitClosed(3000));
    }
}

TEST(TunnelE2E, RefusesWhatDoesNotBelongAndDisturbsNothingElse) {
    ServerUnderTest srv;
    ASSERT_TRUE(srv.start()) << srv.server().output();
    const std::string base = url(srv, "ch0.h264");
    TunnelClient t;
    ASSERT_TRUE(t.open(srv.port(1), "live-cookie"));
    ASSERT_TRUE(RtspSession::ok(t.request("OPTIONS", base)));

    // A POST whose cookie no tunnel has, a second GET with the live cookie:
    // closed.
    Connection stray;
    ASSERT_TRUE(stray.connectTo(srv.port(1)));
    ASSERT_TRUE(stray.sendAll("POST / HTTP/1.0\r\nx-sessioncookie: nobody\r\n\r\nT1BUSU9OUw=="));
    EXPECT_TRUE(stray.waitClosed(3000));
    Connection twin;
    ASSERT_TRUE(twin.connectTo(srv.port(1)));
    ASSERT_TRUE(twin.sendAll("GET / HTTP/1.0\r\nx-sessioncookie: live-cookie\r\n\r\n"));
    EXPECT_TRUE(twin.waitClosed(3000));
    EXPECT_FALSE(contains(twin.buffer(), "200 OK")) << twin.buffer();
    // The tunnel still works.
    EXPECT_TRUE(RtspSession::ok(t.request("OPTIONS", base)));

    // Invalid base64 ends that tunnel alone.
    TunnelClient broken;
    ASSERT_TRUE(broken.open(srv.port(1), "broken"));
    ASSERT_TRUE(broken.openPost());
    ASSERT_TRUE(broken.postBase64("T1BU*U9OUw=="));
    EXPECT_TRUE(broken.get().waitClosed(3000));
    EXPECT_TRUE(RtspSession::ok(t.request("OPTIONS", base)));
    // The lines the refusals printed.
    EXPECT_TRUE(srv.server().waitForOutput("no tunnel has this cookie", 2000));
    EXPECT_TRUE(srv.server().waitForOutput("a tunnel has this cookie already", 2000));
    EXPECT_TRUE(srv.server().waitForOutput("invalid base64 on the tunnel", 2000));
}

TEST(TunnelE2E, ATunnelIsOneSession) {
    ServerUnderTest srv;
    ASSERT_TRUE(srv.start()) << srv.server().output();
    const std::string base = url(srv, "ch0.h264");
    // Fifteen plain sessions and the tunnel fill the table; the tunnel's
    // POSTs, opened one per request, still reach it.
    std::vector<RtspSession> plain(15);
    for (RtspSession& p : plain) {
        ASSERT_TRUE(p.conn.connectTo(srv.port(1)));
        ASSERT_TRUE(RtspSession::ok(p.request("OPTIONS", base)));
    }
    TunnelClient t;
    ASSERT_TRUE(t.open(srv.port(1), "sixteenth"));
    for (int i = 0; i < 3; i++) EXPECT_TRUE(RtspSession::ok(t.request("OPTIONS", base))) << i;
    ASSERT_TRUE(RtspSession::ok(t.request("SETUP", base + "/trackID=1", kInterleaved)));
    ASSERT_TRUE(RtspSession::ok(t.request("PLAY", base + "/")));
    t.pump(1000);
    EXPECT_GT(t.packets(), 10);
    // A seventeenth client is turned away.
    RtspConnection extra;
    ASSERT_TRUE(extra.connectTo(srv.port(1)));
    EXPECT_TRUE(extra.waitClosed(3000));
}

// Real clients through the tunnel: the native build alone (they are slow
// under a sanitizer and add nothing there the raw tests do not).
struct ClientCase {
    const char* name;
    std::string command;
    std::vector<std::pair<std::string, size_t>> expect;  // framecrc line starts and how many at least
    bool fails = false;
};

void playThroughTunnel(bool auth, bool gstreamer) {
    if (kUnderSanitizer) GTEST_SKIP() << "native build only";
    if (!haveCommand(gstreamer ? "gst-launch-1.0" : "ffmpeg")) GTEST_SKIP() << "client not installed";
    ServerOptions o;
    if (auth) o.cameraArgs = {"--user", "admin", "--password", "secret", "--auth", "1"};
    ServerUnderTest srv(o);
    ASSERT_TRUE(srv.start()) << srv.server().output();
    const std::string port = std::to_string(srv.port(1));
    const std::string cred = auth ? "admin:secret@" : "";
    const std::string gstAuth = auth ? " user-id=admin user-pw=secret" : "";
    std::vector<ClientCase> cases;
    if (!gstreamer) {
        // framecrc prints a line per decoded picture ("0, ...") and audio
        // frame ("1, ..." beside video, "0, ..." alone).
        const std::string ff = "timeout 25 ffmpeg -nostdin -v error -rtsp_transport http -i rtsp://" + cred + "127.0.0.1:" +
                               port + "/";
        cases = {
            {"main with its audio", ff + "ch0.h264 -map 0 -frames:v 40 -f framecrc -", {{"\n0,", 40}, {"\n1,", 5}}},
            {"sub", ff + "ch1.h264 -map 0:v -frames:v 40 -f framecrc -", {{"\n0,", 40}}},
            {"audio", ff + "ch3.aud -frames:a 40 -f framecrc -", {{"\n0,", 40}}},
        };
        if (auth) {
            cases.push_back({"no credentials", "timeout 25 ffmpeg -nostdin -v error -rtsp_transport http -i rtsp://127.0.0.1:" +
                                                   port + "/ch0.h264 -frames:v 5 -f null -",
                             {}, true});
        }
    } else {
        const std::string src = "timeout 25 gst-launch-1.0 -q rtspsrc location=rtsph://127.0.0.1:" + port + "/";
        cases = {
            {"main", src + "ch0.h264" + gstAuth + " ! rtph264depay ! h264parse ! avdec_h264 ! fakesink num-buffers=40",
             {}},
            {"sub", src + "ch1.h264" + gstAuth + " ! rtph264depay ! h264parse ! avdec_h264 ! fakesink num-buffers=40",
             {}},
            {"audio", src + "ch3.aud" + gstAuth + " ! rtpmp4gdepay ! aacparse ! avdec_aac ! fakesink num-buffers=20",
             {}},
        };
    }
    for (const ClientCase& c : cases) {
        SCOPED_TRACE(c.name);
        CommandResult r = runCommand(c.command, 40000);
        if (c.fails) {
            EXPECT_NE(r.exitCode, 0) << r.output;
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << r.output;
        for (const auto& e : c.expect) EXPECT_GE(countOf("\n" + r.output, e.first), e.second) << r.output.substr(0, 2000);
    }
    // Each client was one session: the tunnel's POSTs joined it.
    EXPECT_GE(srv.server().countInOutput("POST joins the HTTP tunnel"), cases.size());
}

TEST(TunnelClientsE2E, FfmpegPlays) { playThroughTunnel(false, false); }
TEST(TunnelClientsE2E, FfmpegPlaysWithDigest) { playThroughTunnel(true, false); }
TEST(TunnelClientsE2E, GStreamerPlays) { playThroughTunnel(false, true); }
TEST(TunnelClientsE2E, GStreamerPlaysWithDigest) { playThroughTunnel(true, true); }

}  // namespace
