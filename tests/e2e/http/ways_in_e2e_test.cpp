// Every way a client's requests come in (plain RTSP, a tunnel's POST that
// sent its header alone first, a WebSocket in one message or in one message
// per request), on the plain port and inside TLS, against the real rtspd: a
// pipeline far longer than the server's input buffer (2,000 requests, 78 KB
// of base64 on the tunnel, which once overran a read), in one write, is
// answered whole and in order (inside TLS the last of it may wait in the TLS
// session rather than in the socket); a request longer than the server takes
// ends a framed connection cleanly instead of being cut.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "conn/tls_session.h"
#include "tests/e2e/http/http_clients.h"
#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"
#include "tests/support/tls_client.h"

using namespace testsupport;
using namespace httptest;

namespace {

constexpr int kRequests = 2000;

// One way in: how it opens, sends a block of requests in one write, and
// reads the next response.
struct WayIn {
    std::function<bool(uint16_t port)> open;
    std::function<bool(const std::string& requests)> sendInOneWrite;
    std::function<std::string()> nextResponse;
};

WayIn plainWay(std::shared_ptr<RtspConnection> c) {
    return {[c](uint16_t port) { return c->connectTo(port); },
            [c](const std::string& r) { return c->sendAll(r); },
            [c] { return c->readResponse(10000); }};
}

WayIn tunnelWay(std::shared_ptr<TunnelClient> t) {
    return {[t](uint16_t port) {
                if (!t->open(port, "ways-in") || !t->openPost()) return false;
                sleepMs(100);  // the POST's header block is read alone first
                return true;
            },
            [t](const std::string& r) { return t->postBase64(base64(r)); },
            [t] { return t->readResponse(10000); }};
}

WayIn webSocketWay(std::shared_ptr<WsClient> w, bool messagePerRequest) {
    auto send = [w, messagePerRequest](const std::string& r) {
        if (!messagePerRequest) return w->send(wsFrame(2, r));
        std::string frames;
        for (size_t at = 0; at < r.size();) {
            const size_t end = r.find("\r\n\r\n", at) + 4;
            frames += wsFrame(2, r.substr(at, end - at));
            at = end;
        }
        return w->send(frames);
    };
    return {[w](uint16_t port) { return w->open(port); }, send, [w] {
                WsMessage m;
                return w->nextNonPacket(&m, 10000) && m.opcode == 2 ? m.payload : std::string();
            }};
}

// Each way in to `port` (the server's, or a TLS relay's to its TLS port).
void answersPipelinesInOrder(ServerUnderTest& srv, uint16_t port) {
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(srv.port(1)) + "/ch0.h264";
    std::string requests;
    for (int k = 0; k < kRequests; k++) requests += rtspRequest("OPTIONS", base, 1 + k);
    ASSERT_GT(requests.size(), 2 * size_t(32768));
    struct Case {
        const char* name;
        WayIn way;
    } cases[] = {
        {"plain RTSP", plainWay(std::make_shared<RtspConnection>())},
        {"a tunnel's POST", tunnelWay(std::make_shared<TunnelClient>())},
        {"WebSocket, one message", webSocketWay(std::make_shared<WsClient>(), false)},
        {"WebSocket, a message per request", webSocketWay(std::make_shared<WsClient>(), true)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.way.open(port));
        // The client writes while it reads: the server answers as it reads.
        bool sent = false;
        std::thread writer([&] { sent = c.way.sendInOneWrite(requests); });
        int answered = 0;
        for (; answered < kRequests; answered++) {
            const std::string r = c.way.nextResponse();
            if (r.rfind("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(1 + answered) + "\r\n", 0) != 0) {
                ADD_FAILURE() << "response " << answered << ": " << r.substr(0, 80);
                break;
            }
        }
        writer.join();
        EXPECT_TRUE(sent);
        EXPECT_EQ(answered, kRequests);
    }
    EXPECT_TRUE(srv.server().running());
}

TEST(WaysIn, APipelineLongerThanTheInputIsAnsweredInOrder) {
    ServerUnderTest srv;
    ASSERT_TRUE(srv.start()) << srv.server().output();
    answersPipelinesInOrder(srv, srv.port(1));
}

TEST(WaysIn, APipelineLongerThanTheInputIsAnsweredInOrderInsideTls) {
    if constexpr (!kTlsBuilt) {
        GTEST_SKIP() << "built without TLS";
    } else {
        ServerUnderTest srv;
        ASSERT_TRUE(srv.start()) << srv.server().output();
        ASSERT_TRUE(srv.tlsOn()) << srv.server().output();
        TlsRelay tls(srv.tlsPort());
        answersPipelinesInOrder(srv, tls.port());
        EXPECT_EQ(tls.failedHandshakes(), 0);
    }
}

// A request longer than the server's input, on a tunnel: the tunnel is
// closed with one line, and nothing of the request is answered or read as
// another.
TEST(WaysIn, ATunnelRequestLongerThanTheServerTakesClosesTheTunnel) {
    ServerUnderTest srv;
    ASSERT_TRUE(srv.start()) << srv.server().output();
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(srv.port(1)) + "/ch0.h264";
    TunnelClient t;
    ASSERT_TRUE(t.open(srv.port(1), "too-long"));
    ASSERT_TRUE(t.openPost());
    const std::string huge = rtspRequest("OPTIONS", base, 1, "X-Pad: " + std::string(40000, 'p') + "\r\n");
    ASSERT_TRUE(t.post(huge + rtspRequest("OPTIONS", base, 2)));
    EXPECT_TRUE(t.get().waitClosed(5000));
    EXPECT_EQ(t.get().buffer().find("RTSP/1.0"), std::string::npos) << t.get().buffer().substr(0, 200);
    EXPECT_TRUE(srv.server().waitForOutput("a request larger than the server takes, closed", 2000));
    // The server serves the next client.
    RtspSession s;
    ASSERT_TRUE(s.conn.connectTo(srv.port(1)));
    EXPECT_TRUE(RtspSession::ok(s.request("OPTIONS", base)));
}

}  // namespace
