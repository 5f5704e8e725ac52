// The TLS engine's sessions against a client on mbedTLS's client API: the
// handshake through non-blocking steps and where it stops for cost, bytes
// both ways, large writes through a full socket (nothing lost, repeated or
// reordered, records filled), close_notify and end of stream, handshakes
// that fail (not TLS, an old version, a client that stops).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "conn/tls_session.h"
#include "tests/conn/tls_peer.h"
#include "tests/support/harness.h"

namespace {

using tlstest::Peer;
using tlstest::PeerOptions;
using tlstest::SocketPair;

// TLS on with a certificate made for "camera.test" in a scratch folder.
class TlsSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::OutputCapture quiet;
        ASSERT_TRUE(tlsStart(certPath().c_str(), dir_.file("key.pem").c_str(), "camera.test"));
    }
    void TearDown() override { tlsStop(); }
    std::string certPath() const { return dir_.file("cert.pem"); }

    testsupport::TempDir dir_;
};

// A stream of `size` bytes whose every 4-byte word is its own index, so
// that a lost, repeated or moved piece shows where it happened.
std::string countingStream(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const uint32_t word = uint32_t(i / 4);
        memcpy(&s[i], &word, 4);
    }
    return s;
}

// Reads from the client until `want` bytes came or nothing more arrives.
std::string clientReads(Peer& client, size_t want) {
    std::string got;
    unsigned char buf[20000];
    for (int idle = 0; got.size() < want && idle < 200;) {
        int r = client.read(buf, sizeof buf);
        if (r > 0) {
            got.append(reinterpret_cast<char*>(buf), size_t(r));
            idle = 0;
        } else if (r == 0) {
            idle++;
            usleep(500);
        } else {
            break;
        }
    }
    return got;
}

// Reads from the server session until `want` bytes came or nothing more arrives.
std::string serverReads(TlsSession* s, size_t want, size_t chunk) {
    std::string got;
    std::vector<char> buf(chunk);
    for (int idle = 0; got.size() < want && idle < 200;) {
        ssize_t n = tlsRecv(s, buf.data(), buf.size());
        if (n > 0) {
            EXPECT_LE(size_t(n), chunk);
            got.append(buf.data(), size_t(n));
            idle = 0;
        } else if (n < 0 && errno == EAGAIN) {
            idle++;
            usleep(500);
        } else {
            break;
        }
    }
    return got;
}

TEST_F(TlsSessionTest, HandshakeStepsStopAfterEachKeyExchangeAndTheClientVerifiesTheCertificate) {
    SocketPair pair;
    TlsSession* s = tlsSessionNew(pair.fd[0]);
    ASSERT_NE(s, nullptr);
    PeerOptions trusting;
    trusting.trustedCert = certPath();
    trusting.hostname = "camera.test";
    Peer client(pair.fd[1], trusting);

    // Nothing has arrived: the server waits for the client's hello.
    EXPECT_EQ(tlsHandshakeStep(s), TlsStep::kWantRead);
    EXPECT_EQ(tlsRecv(s, nullptr, 1), -1);
    EXPECT_EQ(errno, ENOTCONN);
    // The client's hello in: one call answers it up to its key exchange
    // (one ephemeral key and one signature) and stops there, with the rest
    // of its flight still to write.
    ASSERT_EQ(client.handshake(), MBEDTLS_ERR_SSL_WANT_READ);
    EXPECT_EQ(tlsHandshakeStep(s), TlsStep::kWantWrite);
    EXPECT_EQ(tlsHandshakeStep(s), TlsStep::kWantRead);  // hello done written; the client's turn
    // The client's key exchange, cipher change and finished message in at
    // once: the call that takes the key exchange stops after it, though the
    // rest is readable; the next one finishes.
    ASSERT_EQ(client.handshake(), MBEDTLS_ERR_SSL_WANT_READ);
    EXPECT_EQ(tlsHandshakeStep(s), TlsStep::kWantRead);
    EXPECT_EQ(tlsHandshakeStep(s), TlsStep::kDone);
    EXPECT_EQ(tlsHandshakeStep(s), TlsStep::kDone);
    ASSERT_EQ(client.handshake(), 0);  // verified against the made certificate and its name
    EXPECT_STREQ(mbedtls_ssl_get_version(client.ssl()), "TLSv1.2");
    EXPECT_STREQ(tlsFailure(s), "");
    tlsSessionFree(s);
}

TEST_F(TlsSessionTest, BytesBothWaysAndReadsNeverLongerThanAsked) {
    SocketPair pair(true);
    TlsSession* s = tlsSessionNew(pair.fd[0]);
    ASSERT_NE(s, nullptr);
    Peer client(pair.fd[1]);
    ASSERT_TRUE(tlstest::handshake(s, client));

    const std::string request = "OPTIONS rtsp://camera.test/ch0.h264 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    ASSERT_TRUE(client.writeAll(request));
    EXPECT_EQ(serverReads(s, request.size(), 4096), request);

    // A record of 3000 bytes read 7 at a time: the rest waits inside, where
    // poll() cannot see it.
    const std::string record = countingStream(3000);
    ASSERT_TRUE(client.writeAll(record));
    char seven[7];
    ssize_t n = -1;
    for (int i = 0; i < 200 && n < 0; i++, usleep(500)) n = tlsRecv(s, seven, sizeof seven);
    ASSERT_EQ(n, 7);
    EXPECT_TRUE(tlsBufferedInput(s));
    std::string got(seven, 7);
    got += serverReads(s, record.size() - 7, 7);
    EXPECT_EQ(got, record);
    EXPECT_FALSE(tlsBufferedInput(s));
    EXPECT_EQ(tlsRecv(s, seven, sizeof seven), -1);
    EXPECT_EQ(errno, EAGAIN);

    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE\r\n\r\n";
    ASSERT_EQ(tlsSend(s, reply.data(), reply.size()), ssize_t(reply.size()));
    EXPECT_FALSE(tlsUnsentOutput(s));
    EXPECT_EQ(clientReads(client, reply.size()), reply);
    EXPECT_EQ(tlsSend(s, reply.data(), 0), 0);
    tlsSessionFree(s);
}

// Writes of RTP-sized pieces (and one piece larger than a record) into a
// socket much smaller than the stream, the client reading a little at a
// time: what the client decrypts is the stream exactly, and records are
// filled across pieces (the bytes on the wire barely exceed the stream),
// also up to the smaller size a client may ask for.
struct FullSocketCase {
    const char* name;
    bool tcp;
    unsigned char maxFragment;  // the client's record size, MBEDTLS_SSL_MAX_FRAG_LEN_*
    double maxOverhead;         // wire bytes over stream bytes, at most
};
void PrintTo(const FullSocketCase& c, std::ostream* os) { *os << c.name; }

class TlsFullSocket : public TlsSessionTest, public ::testing::WithParamInterface<FullSocketCase> {};

TEST_P(TlsFullSocket, LargeWritesLoseRepeatAndReorderNothing) {
    const FullSocketCase& c = GetParam();
    SocketPair pair(c.tcp);
    int small = 16384;
    setsockopt(pair.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.fd[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    TlsSession* s = tlsSessionNew(pair.fd[0]);
    ASSERT_NE(s, nullptr);
    PeerOptions options;
    options.maxFragment = c.maxFragment;
    Peer client(pair.fd[1], options);
    ASSERT_TRUE(tlstest::handshake(s, client));

    const std::string stream = countingStream(3 << 20);
    const size_t sizes[] = {12, 1316, 1400, 4, 1316, 40000, 1316, 900, 1316, 1316};
    size_t sent = 0;
    std::string got;
    unsigned char buf[8192];
    int eagain = 0;
    int partial = 0;
    int unsentSeen = 0;
    for (int guard = 0; got.size() < stream.size() && guard < 1000000; guard++) {
        if (sent < stream.size()) {
            // Up to eight pieces from where the stream is, as a writer's iovec.
            struct iovec iov[8];
            int cnt = 0;
            size_t offered = 0;
            for (size_t at = sent; cnt < 8 && at < stream.size(); cnt++) {
                size_t n = sizes[(at / 997 + size_t(cnt)) % 10];
                if (n > stream.size() - at) n = stream.size() - at;
                iov[cnt].iov_base = const_cast<char*>(stream.data() + at);
                iov[cnt].iov_len = n;
                at += n;
                offered += n;
            }
            ssize_t n = tlsSendv(s, iov, cnt);
            if (n < 0) {
                ASSERT_EQ(errno, EAGAIN);
                eagain++;
            } else {
                ASSERT_GT(n, 0);
                ASSERT_LE(size_t(n), offered);
                if (size_t(n) < offered) partial++;
                sent += size_t(n);
            }
            if (tlsUnsentOutput(s)) unsentSeen++;
        } else if (tlsUnsentOutput(s)) {
            ASSERT_GE(tlsFlush(s), 0);
        }
        // The client takes a little.
        int r = client.read(buf, (guard % 3 == 0) ? sizeof buf : 700);
        ASSERT_GE(r, 0);
        got.append(reinterpret_cast<char*>(buf), size_t(r));
        if (r == 0 && c.tcp) usleep(100);
    }
    ASSERT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream) << "the first difference is at byte "
                               << std::mismatch(got.begin(), got.end(), stream.begin()).first - got.begin();
    // The socket was full: the session took part of what it was offered
    // and kept a record inside, and (with 16 KB records, whose rest the
    // client had not made room for yet) took nothing at times.
    EXPECT_GT(partial, 0);
    EXPECT_GT(unsentSeen, 0);
    if (c.maxFragment == MBEDTLS_SSL_MAX_FRAG_LEN_NONE) {
        EXPECT_GT(eagain, 0);
    }
    // A record costs 29 bytes (AES-GCM; 21 with ChaCha20): 0.2 % of 16 KB
    // records, 2 % of a record per 1.3 KB piece, 6 % of 512-byte records.
    EXPECT_LT(double(client.wireBytesIn()), double(stream.size()) * (1 + c.maxOverhead));
    tlsSessionFree(s);
}

INSTANTIATE_TEST_SUITE_P(Sockets, TlsFullSocket,
                         ::testing::Values(FullSocketCase{"Local", false, MBEDTLS_SSL_MAX_FRAG_LEN_NONE, 0.005},
                                           FullSocketCase{"Tcp", true, MBEDTLS_SSL_MAX_FRAG_LEN_NONE, 0.005},
                                           FullSocketCase{"Records512", false, MBEDTLS_SSL_MAX_FRAG_LEN_512, 0.07}),
                         [](const ::testing::TestParamInfo<FullSocketCase>& p) { return p.param.name; });

TEST_F(TlsSessionTest, PeerCloseNotifyAndEndOfStreamReadAsZero) {
    for (bool notify : {true, false}) {
        SCOPED_TRACE(notify ? "close_notify" : "end of stream");
        SocketPair pair;
        TlsSession* s = tlsSessionNew(pair.fd[0]);
        ASSERT_NE(s, nullptr);
        {
            Peer client(pair.fd[1]);
            ASSERT_TRUE(tlstest::handshake(s, client));
            ASSERT_TRUE(client.writeAll("last words"));
            if (notify) {
                EXPECT_EQ(client.closeNotify(), 0);
            }
        }
        if (!notify) pair.closeClient();
        char buf[16];
        EXPECT_EQ(serverReads(s, 10, 100), "last words");
        EXPECT_EQ(tlsRecv(s, buf, sizeof buf), 0);
        EXPECT_EQ(tlsRecv(s, buf, sizeof buf), 0);
        tlsSessionFree(s);
    }
}

TEST_F(TlsSessionTest, FreeSendsCloseNotifyAndLeavesTheDescriptorOpen) {
    SocketPair pair;
    TlsSession* s = tlsSessionNew(pair.fd[0]);
    ASSERT_NE(s, nullptr);
    Peer client(pair.fd[1]);
    ASSERT_TRUE(tlstest::handshake(s, client));
    tlsSessionFree(s);
    unsigned char buf[16];
    EXPECT_EQ(client.read(buf, sizeof buf), MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY);
    EXPECT_NE(fcntl(pair.fd[0], F_GETFD), -1);
    tlsSessionFree(nullptr);
}

// Bytes that are no TLS client hello, or a client that offers only TLS
// 1.1: the handshake fails on the call that reads them, with a reason.
TEST_F(TlsSessionTest, HandshakesThatFailSayWhy) {
    struct Case {
        const char* name;
        std::string bytes;  // sent raw; empty: a TLS 1.1 client
        const char* failure;  // a part of tlsFailure()
    };
    std::string garbage(300, '\0');
    for (size_t i = 0; i < garbage.size(); i++) garbage[i] = char((i * 7919 + 13) & 0xFF);
    const Case cases[] = {
        {"plain RTSP", "OPTIONS rtsp://camera/ch0.h264 RTSP/1.0\r\nCSeq: 1\r\n\r\n", "plain text, not TLS"},
        {"plain HTTP", "GET / HTTP/1.1\r\nHost: camera\r\n\r\n", "plain text, not TLS"},
        {"binary garbage", garbage, ""},
        {"a handshake record of 60 KB", std::string("\x16\x03\x01\xF0\x00", 5) + std::string(200, '\x01'), ""},
        {"TLS 1.1 only", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        TlsSession* s = tlsSessionNew(pair.fd[0]);
        ASSERT_NE(s, nullptr);
        if (c.bytes.empty()) {
            PeerOptions old;
            old.maxMinor = MBEDTLS_SSL_MINOR_VERSION_2;
            Peer client(pair.fd[1], old);
            EXPECT_FALSE(tlstest::handshake(s, client));
        } else {
            ASSERT_EQ(send(pair.fd[1], c.bytes.data(), c.bytes.size(), 0), ssize_t(c.bytes.size()));
            EXPECT_EQ(tlsHandshakeStep(s), TlsStep::kFailed);
        }
        EXPECT_EQ(tlsHandshakeStep(s), TlsStep::kFailed);
        EXPECT_NE(std::string(tlsFailure(s)), "");
        EXPECT_NE(std::string(tlsFailure(s)).find(c.failure), std::string::npos) << tlsFailure(s);
        EXPECT_EQ(tlsSend(s, "x", 1), -1);
        EXPECT_EQ(tlsRecv(s, garbage.data(), 1), -1);
        EXPECT_FALSE(tlsBufferedInput(s));
        tlsSessionFree(s);
    }
}

// A client that stops sending: after its hello, or inside its first
// record. The server's calls return at once, waiting to read, until the
// client goes (the caller's time limit ends it before that).
TEST_F(TlsSessionTest, AClientThatStopsMidHandshakeNeverMakesACallWait) {
    for (bool wholeHello : {true, false}) {
        SCOPED_TRACE(wholeHello ? "after its hello" : "inside its first record");
        SocketPair pair;
        TlsSession* s = tlsSessionNew(pair.fd[0]);
        ASSERT_NE(s, nullptr);
        if (wholeHello) {
            Peer client(pair.fd[1]);
            ASSERT_EQ(client.handshake(), MBEDTLS_ERR_SSL_WANT_READ);
            EXPECT_EQ(tlsHandshakeStep(s), TlsStep::kWantWrite);
        } else {
            const std::string start("\x16\x03\x01\x00\x80\x01\x00\x00\x7c\x03\x03", 11);
            ASSERT_EQ(send(pair.fd[1], start.data(), start.size(), 0), ssize_t(start.size()));
        }
        for (int i = 0; i < 5; i++) {
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(tlsHandshakeStep(s), TlsStep::kWantRead);
            EXPECT_LT(testsupport::msSince(start), 100);
        }
        // Gone: with our flight unread (a reset) or at the end of its bytes.
        if (wholeHello) {
            pair.closeClient();
        } else {
            shutdown(pair.fd[1], SHUT_WR);
        }
        EXPECT_EQ(tlsHandshakeStep(s), TlsStep::kFailed);
        EXPECT_STREQ(tlsFailure(s), wholeHello ? "Connection reset by peer" : "the peer closed the connection");
        tlsSessionFree(s);
    }
}

// Sessions on several threads at once share the configuration and its
// random generator (each session is one thread's, as the contract asks).
TEST_F(TlsSessionTest, SessionsOnSeveralThreadsAtOnce) {
    constexpr int kThreads = 4;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&good, t] {
            for (int round = 0; round < 3; round++) {
                SocketPair pair;
                TlsSession* s = tlsSessionNew(pair.fd[0]);
                if (s == nullptr) return;
                Peer client(pair.fd[1]);
                const std::string text = countingStream(50000 + size_t(t) * 1000);
                bool ok = tlstest::handshake(s, client);
                size_t sent = 0;
                std::string got;
                unsigned char buf[4096];
                for (int guard = 0; ok && got.size() < text.size() && guard < 100000; guard++) {
                    if (sent < text.size()) {
                        ssize_t n = tlsSend(s, text.data() + sent, text.size() - sent);
                        if (n > 0) sent += size_t(n);
                    } else {
                        tlsFlush(s);
                    }
                    int r = client.read(buf, sizeof buf);
                    if (r < 0) ok = false;
                    if (r > 0) got.append(reinterpret_cast<char*>(buf), size_t(r));
                }
                tlsSessionFree(s);
                if (ok && got == text) good++;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(good.load(), kThreads * 3);
}

TEST(TlsOff, NoSessionWithoutStart) {
    EXPECT_TRUE(kTlsBuilt);
    EXPECT_FALSE(tlsOn());
    EXPECT_EQ(tlsSessionNew(0), nullptr);
}

}  // namespace
