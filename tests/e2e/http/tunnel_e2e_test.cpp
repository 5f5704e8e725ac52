// RTSP tunnelled through HTTP against the real rtspd and camsim: a raw
// client that opens a POST per request (and one that keeps it), a request
// split across POSTs, refusals that disturb nothing else, a tunnel counted
// as one session (on the plain port and inside TLS).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "conn/tls_session.h"
#include "tests/e2e/http/http_clients.h"
#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"
#include "tests/support/tls_client.h"

using namespace testsupport;
using namespace httptest;

namespace {

std::string url(const ServerUnderTest& srv, const std::string& stream) {
    return "rtsp://127.0.0.1:" + std::to_string(srv.port(1)) + "/" + stream;
}

const char* kInterleaved = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";

// Sends `bytes` on a connection from 127.0.0.2 (another peer address on
// loopback); true when the server closed it within `timeoutMs`.
bool closedFromOtherAddress(uint16_t port, const std::string& bytes, int timeoutMs) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.2");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    bool closed = false;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size())) {
        const int64_t end = nowMs() + timeoutMs;
        char buf[512];
        while (!closed && nowMs() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) closed = recv(fd, buf, sizeof buf, 0) <= 0;
        }
    }
    ::close(fd);
    return closed;
}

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
        // More requests than one pass handles in the body that came with a
        // POST's header block: every one is answered, in order. (The POST
        // of the split request is closed first: a tunnel has one at a time.)
        t.closePost();
        Connection burst;
        ASSERT_TRUE(burst.connectTo(srv.port(1)));
        std::string body;
        for (int k = 0; k < 40; k++) {
            body += base64(rtspRequest("OPTIONS", base, 100 + k, "Session: " + t.session + "\r\n"));
        }
        ASSERT_TRUE(burst.sendAll("POST / HTTP/1.0\r\nx-sessioncookie: " +
                                  std::string(postEach ? "cookie-each" : "cookie-one") + "\r\n\r\n" + body));
        for (int k = 0; k < 40; k++) {
            r = t.readResponse();
            ASSERT_TRUE(contains(r, "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(100 + k) + "\r\n")) << k << ": " << r;
        }
        burst.close();
        if (!postEach) {
            ASSERT_TRUE(t.openPost());  // the one kept from now on
        }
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

    // A POST with the live cookie from another address is refused: it
    // neither replaces the tunnel's POST nor speaks into its session.
    t.closePostEach = false;
    ASSERT_TRUE(RtspSession::ok(t.request("OPTIONS", base)));
    EXPECT_TRUE(closedFromOtherAddress(
        srv.port(1),
        "POST / HTTP/1.0\r\nx-sessioncookie: live-cookie\r\n\r\n" + base64(rtspRequest("OPTIONS", base, 77)),
        3000));
    const std::string own = t.request("OPTIONS", base);
    EXPECT_TRUE(RtspSession::ok(own)) << own;
    EXPECT_FALSE(contains(own, "CSeq: 77\r\n")) << own;
    t.closePostEach = true;
    t.closePost();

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
    EXPECT_TRUE(srv.server().waitForOutput("the tunnel's GET came from another address", 2000));
    EXPECT_TRUE(srv.server().waitForOutput("invalid base64 on the tunnel", 2000));
}

// Fifteen plain sessions and the tunnel, its GET and POSTs made to
// `tunnelPort` (the plain port, or a TLS relay's), fill the table; the
// tunnel's POSTs, opened one per request while it is full, still reach it.
void tunnelIsOneSession(ServerUnderTest& srv, uint16_t tunnelPort) {
    const std::string base = url(srv, "ch0.h264");
    std::vector<RtspSession> plain(15);
    for (RtspSession& p : plain) {
        ASSERT_TRUE(p.conn.connectTo(srv.port(1)));
        ASSERT_TRUE(RtspSession::ok(p.request("OPTIONS", base)));
    }
    TunnelClient t;
    ASSERT_TRUE(t.open(tunnelPort, "sixteenth"));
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

TEST(TunnelE2E, ATunnelIsOneSession) {
    ServerUnderTest srv;
    ASSERT_TRUE(srv.start()) << srv.server().output();
    tunnelIsOneSession(srv, srv.port(1));
}

// Inside TLS a POST that comes while the table is full has its handshake
// done while it is held.
TEST(TunnelE2E, ATunnelInsideTlsIsOneSession) {
    if constexpr (!kTlsBuilt) {
        GTEST_SKIP() << "built without TLS";
    } else {
        ServerUnderTest srv;
        ASSERT_TRUE(srv.start()) << srv.server().output();
        ASSERT_TRUE(srv.tlsOn()) << srv.server().output();
        TlsRelay tls(srv.tlsPort());
        tunnelIsOneSession(srv, tls.port());
        EXPECT_EQ(tls.failedHandshakes(), 0);
        EXPECT_EQ(srv.server().countInOutput("TLS handshake failed"), 0u);
    }
}

}  // namespace
