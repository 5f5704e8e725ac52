// The pure pieces of RTSP over WebSocket and over an HTTP tunnel: SHA-1,
// the Sec-WebSocket-Accept, the first request's recognition, parsing and
// answers, and the base64 of POST bodies split anywhere.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/base64.h"
#include "conn/http_handshake.h"
#include "common/sha1.h"

namespace {

// Gives two uppercase digits per byte, so a 20-byte digest becomes 40 characters that compare
// directly with the uppercase digests in the cases.
std::string hex(const uint8_t* d, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02X", d[i]);
        s += b;
    }
    return s;
}

TEST(Sha1, MatchesTheTestVectorsOfItsRfc) {
    const std::string million(1000000, 'a');
    std::string repeated;
    // Ten times 64 characters make 640 bytes, which is ten whole SHA-1 blocks, so the padding has
    // to go into a block of its own.
    for (int i = 0; i < 10; i++) repeated += "0123456701234567012345670123456701234567012345670123456701234567";
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {million, "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
        {repeated, "DEA356A2CDDD90C7A7ECEDC5EBB563934F460452"},
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    };
    // The 56-character input has no room left in its first block for the end marker and the 8-byte
    // length (56 + 1 + 8 = 65), so its padding spills into a second block. The empty input is
    // padding alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        uint8_t d[20];
        sha1(c.input.data(), c.input.size(), d);
        EXPECT_EQ(hex(d, 20), c.digest);
        // The same fed in uneven pieces.
        Sha1Context ctx;
        sha1Init(&ctx);
        // With pieces of 61 bytes the 64-byte block ends fall inside pieces: the second piece has
        // to complete a block that already has 61 bytes waiting. For the empty input the loop does
        // not run and sha1Final follows sha1Init directly.
        for (size_t at = 0; at < c.input.size(); at += 61) {
            sha1Update(&ctx, c.input.data() + at, c.input.size() - at < 61 ? c.input.size() - at : 61);
        }
        sha1Final(&ctx, d);
        EXPECT_EQ(hex(d, 20), c.digest);
    }
}

TEST(WebSocketHandshake, AcceptsTheKeyOfItsRfc) {
    // The accept value is the base64 of a 20-byte SHA-1: 28 characters and the terminating NUL.
    char out[29];
    webSocketAccept("dGhlIHNhbXBsZSBub25jZQ==", out);
    EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(HttpFirstRequest, TellsHttpFromRtsp) {
    struct Case {
        const char* bytes;
        HttpStart start;
    } cases[] = {
        {"GET / HTTP/1.1\r\n", HttpStart::kHttp},
        {"GET /ch0.h264 HTTP/1.0\r\n", HttpStart::kHttp},
        {"POST /ch0.h264 HTTP/1.0\n", HttpStart::kHttp},
        {"GET / HTTP/1.1", HttpStart::kNeedMore},
        {"GE", HttpStart::kNeedMore},
        {"POS", HttpStart::kNeedMore},
        {"GET_PARAMETER rtsp://h/ch0.h264 RTSP/1.0\r\n", HttpStart::kNotHttp},
        {"GET rtsp://h/ch0.h264 RTSP/1.0\r\n", HttpStart::kNotHttp},
        {"GET / HTTP/2.0\r\n", HttpStart::kNotHttp},
        {"OPTIONS * RTSP/1.0\r\n", HttpStart::kNotHttp},
        {"\r\nGET / HTTP/1.1\r\n", HttpStart::kNotHttp},
        {"$\x00\x00\x04", HttpStart::kNotHttp},
    };
    // The same GET line is kHttp with its line end and kNeedMore without it. GET_PARAMETER shares
    // its first letters with GET and must still go to RTSP, as must a GET whose line ends in
    // RTSP/1.0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // strlen stops at the first NUL and gives 1 for the '$' row; adding 3 passes all four
        // bytes.
        EXPECT_EQ(classifyHttpStart(c.bytes, strlen(c.bytes) + (c.bytes[0] == '$' ? 3 : 0)), c.start);
    }
    // These 3005 bytes have no line end, yet they are refused instead of answered with kNeedMore,
    // so the wait for the end of the first line has a bound.
    std::string longLine = "GET /" + std::string(3000, 'a');
    EXPECT_EQ(classifyHttpStart(longLine.data(), longLine.size()), HttpStart::kNotHttp);
}

// Stops after the last header line, without the blank line, so that a case can add headers. The
// case must then supply the closing blank line itself, or the block stays incomplete.
const char kUpgrade[] =
    "GET / HTTP/1.1\r\nHost: cam\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

TEST(HttpFirstRequest, SortsEachRequestAndChoosesTheSubprotocol) {
    struct Case {
        const char* name;
        std::string request;
        HttpKind kind;
        const char* subprotocol;
    } cases[] = {
        {"onvif offered", std::string(kUpgrade) + "Sec-WebSocket-Protocol: rtsp.onvif.org\r\n\r\n",
         HttpKind::kWebSocket, "rtsp.onvif.org"},
        {"binary offered", std::string(kUpgrade) + "Sec-WebSocket-Protocol: binary\r\n\r\n", HttpKind::kWebSocket,
         "binary"},
        {"both, onvif preferred, in two headers",
         std::string(kUpgrade) + "Sec-WebSocket-Protocol: binary\r\nsec-websocket-protocol: chat, RTSP.ONVIF.ORG\r\n\r\n",
         HttpKind::kWebSocket, "rtsp.onvif.org"},
        {"extensions ignored",
         std::string(kUpgrade) + "Sec-WebSocket-Extensions: permessage-deflate\r\nSec-WebSocket-Protocol: binary\r\n\r\n",
         HttpKind::kWebSocket, "binary"},
        {"no subprotocol", std::string(kUpgrade) + "\r\n", HttpKind::kBad, nullptr},
        {"another subprotocol", std::string(kUpgrade) + "Sec-WebSocket-Protocol: chat\r\n\r\n", HttpKind::kBad, nullptr},
        {"version 8",
         "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\nSec-WebSocket-Protocol: binary\r\n\r\n",
         HttpKind::kWrongVersion, nullptr},
        {"no version",
         "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: binary\r\n\r\n",
         HttpKind::kBad, nullptr},
        {"no key",
         "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Protocol: binary\r\n\r\n",
         HttpKind::kBad, nullptr},
        {"a short key",
         "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: abc==\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\n\r\n",
         HttpKind::kBad, nullptr},
        {"two keys",
         "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Key: AQIDBAUGBwgJCgsMDQ4PEA==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\n\r\n",
         HttpKind::kBad, nullptr},
        {"no Connection: Upgrade",
         "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\n\r\n",
         HttpKind::kBad, nullptr},
        {"HTTP/1.0 upgrade",
         "GET / HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\n\r\n",
         HttpKind::kBad, nullptr},
        {"tunnel GET",
         "GET /ch0.h264 HTTP/1.0\r\nx-sessioncookie: 5b2f1c0e\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n",
         HttpKind::kTunnelGet, nullptr},
        {"tunnel POST",
         "POST /ch0.h264 HTTP/1.0\r\nX-SessionCookie:  5b2f1c0e \r\nContent-Type: application/x-rtsp-tunnelled\r\n"
         "Content-Length: 32767\r\n\r\n",
         HttpKind::kTunnelPost, nullptr},
        {"a cookie too long", "GET / HTTP/1.0\r\nx-sessioncookie: " + std::string(64, 'c') + "\r\n\r\n", HttpKind::kBad,
         nullptr},
        {"a plain page request", "GET /index.html HTTP/1.1\r\nHost: cam\r\n\r\n", HttpKind::kBad, nullptr},
        {"a POST without cookie", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n", HttpKind::kBad, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpHandshake h;
        long n = parseHttpHandshake(c.request.data(), c.request.size(), &h);
        ASSERT_EQ(n, long(c.request.size()));
        EXPECT_EQ(httpKind(h), c.kind);
        if (c.subprotocol != nullptr) {
            EXPECT_STREQ(chosenSubprotocol(h), c.subprotocol);
        }
        if (c.kind == HttpKind::kTunnelGet || c.kind == HttpKind::kTunnelPost) {
            EXPECT_STREQ(h.cookie, "5b2f1c0e");
        }
        // Any shorter prefix is incomplete.
        for (size_t len = 0; len < c.request.size(); len += 7) {
            HttpHandshake p;
            EXPECT_EQ(parseHttpHandshake(c.request.data(), len, &p), kHttpIncomplete) << len;
        }
    }
}

TEST(HttpFirstRequest, RefusesMalformedHeaderBlocksAndKeepsTheBody) {
    HttpHandshake h;
    std::string noColon = "GET / HTTP/1.1\r\nUpgrade websocket\r\n\r\n";
    EXPECT_EQ(parseHttpHandshake(noColon.data(), noColon.size(), &h), kHttpMalformed);
    std::string many = "GET / HTTP/1.1\r\n";
    // All 65 lines are well formed, so the block is refused for their number alone.
    for (int i = 0; i < 65; i++) many += "X: y\r\n";
    many += "\r\n";
    EXPECT_EQ(parseHttpHandshake(many.data(), many.size(), &h), kHttpMalformed);
    // A first line that is nothing but its end.
    std::string bare = "\r\n\r\n";
    // An empty first line is not malformed: all four bytes are taken. h is reused from the parses
    // above, whose first lines said HTTP/1.1, so the check of http11 also shows that no old value
    // stays behind.
    EXPECT_EQ(parseHttpHandshake(bare.data(), bare.size(), &h), long(bare.size()));
    EXPECT_FALSE(h.http11);
    std::string withBody = "POST / HTTP/1.0\r\nx-sessioncookie: a\r\n\r\nT1BUSU9OUw==";
    // The body is 12 characters long and the result stops just before it, so the return value is
    // also the offset at which the body starts.
    EXPECT_EQ(parseHttpHandshake(withBody.data(), withBody.size(), &h), long(withBody.size() - 12));
}

TEST(HttpFirstRequest, AnswersAsClientsExpect) {
    std::string req = std::string(kUpgrade) + "Sec-WebSocket-Protocol: rtsp.onvif.org\r\n\r\n";
    HttpHandshake h;
    ASSERT_GT(parseHttpHandshake(req.data(), req.size(), &h), 0);
    char out[512];
    ASSERT_GT(buildUpgradeAnswer(h, out, sizeof out), 0u);
    EXPECT_STREQ(out,
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: rtsp.onvif.org\r\n\r\n");
    ASSERT_GT(buildTunnelAnswer(out, sizeof out), 0u);
    EXPECT_EQ(std::string(out).rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_NE(std::string(out).find("Content-Type: application/x-rtsp-tunnelled\r\n"), std::string::npos);
    ASSERT_GT(buildHttpBadRequest(out, sizeof out), 0u);
    EXPECT_EQ(std::string(out).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    ASSERT_GT(buildWrongVersionAnswer(out, sizeof out), 0u);
    EXPECT_STREQ(out,
                 "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nConnection: close\r\n"
                 "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(buildTunnelAnswer(out, 10), 0u);
}

// Decodes `text` fed in pieces of `piece` characters.
std::string decodeInPieces(const std::string& text, size_t piece, bool* ok) {
    // The state carries an unfinished group from one piece to the next, so one zeroed object has
    // to serve the whole text.
    Base64Stream st{};
    std::string out;
    *ok = true;
    for (size_t at = 0; at < text.size(); at += piece) {
        size_t n = text.size() - at < piece ? text.size() - at : piece;
        // The largest piece used here is 64 characters, which is 48 bytes of data. Longer pieces
        // would need a larger buffer.
        unsigned char buf[64];
        long m = decodeBase64Stream(&st, text.data() + at, n, buf);
        if (m < 0) {
            *ok = false;
            return out;
        }
        // A single character can complete a group of four begun in earlier pieces, and such a
        // group holds three bytes; hence the allowance of two above the piece's length.
        EXPECT_LE(size_t(m), n + 2);
        out.append(reinterpret_cast<char*>(buf), size_t(m));
    }
    return out;
}

TEST(Base64Stream, DecodesTextSplitAnywhereAndRefusesWhatIsNoBase64) {
    const std::string options = "OPTIONS rtsp://h/ch0.h264 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    const std::string describe = "DESCRIBE rtsp://h/ch0.h264 RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    char* a = encodeBase64(reinterpret_cast<const unsigned char*>(options.data()), options.size());
    char* b = encodeBase64(reinterpret_cast<const unsigned char*>(describe.data()), describe.size());
    // The length is given by hand because the bytes include a NUL; the expected string below needs
    // its explicit 6 for the same reason.
    char* c = encodeBase64(reinterpret_cast<const unsigned char*>("$\x01\x00\x02xy"), 6);
    // encodeBase64 hands over an array that the caller frees with delete[], so the text is copied
    // before that.
    const std::string encodedA(a), encodedB(b), encodedC(c);
    delete[] a;
    delete[] b;
    delete[] c;
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"one request", encodedA, true, options},
        {"two requests, each padded", encodedA + encodedB, true, options + describe},
        {"binary bytes", encodedC, true, std::string("$\x01\x00\x02xy", 6)},
        {"line breaks skipped", encodedA.substr(0, 8) + "\r\n" + encodedA.substr(8), true, options},
        {"one byte", "QQ==", true, "A"},
        {"two bytes", "QUI=", true, "AB"},
        {"a character outside the alphabet", "QU*=", false, ""},
        {"padding too early", "Q===", false, ""},
        {"padding not closed", "QQ=Q", false, ""},
        {"padding alone", "=", false, ""},
    };
    // The first request is 47 bytes, so its text ends in one '=' and the decoder has to start a
    // new group after padding when the second follows. Pieces of 1, 2, 3 and 5 characters cut
    // groups at changing places, and 64 takes the short texts whole.
    for (const Case& k : cases) {
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(64)}) {
            SCOPED_TRACE(std::string(k.name) + ", pieces of " + std::to_string(piece));
            bool ok = false;
            std::string got = decodeInPieces(k.text, piece, &ok);
            EXPECT_EQ(ok, k.ok);
            // For refused text only the refusal counts; the bytes returned before it are not
            // compared.
            if (k.ok) {
                EXPECT_EQ(got, k.bytes);
            }
        }
    }
}

// A tunnel reads as many characters as base64TextFor allows into what the
// request buffer has free but one byte; it must be able to bring a request
// of the parser's largest size whole (it stopped 2 bytes short, and the
// POST was then never read), and never write past the room it gave.
TEST(Base64Stream, TextLimitFillsTheBufferButOneByteAndNeverOverruns) {
    constexpr size_t kBuffer = 32768;  // bytes, as the session's request buffer
    for (size_t lead = 1; lead <= 3; lead++) {
        SCOPED_TRACE("after a request of " + std::to_string(lead) + " bytes");
        // Clients encode each request on its own: the earlier one ends in
        // padding (or a full group), and the big one starts a group.
        const std::string first(lead, 'x');
        // 32767 bytes are 10922 groups of three and one byte more, so this encodes to 43692
        // characters ending in "==".
        const std::string big(kBuffer - 1, 'y');
        char* e1 = encodeBase64(reinterpret_cast<const unsigned char*>(first.data()), first.size());
        char* e2 = encodeBase64(reinterpret_cast<const unsigned char*>(big.data()), big.size());
        const std::string text = std::string(e1) + e2;
        delete[] e1;
        delete[] e2;
        // Two spare bytes past the modelled size keep a small overrun inside the vector, where the
        // assertion on room can report it.
        std::vector<unsigned char> buf(kBuffer + 2);
        Base64Stream st{};
        size_t have = 0;
        size_t at = 0;
        bool skipped = false;
        while (at < text.size()) {
            // Cannot wrap below zero: each pass asserts that no more than room bytes were added,
            // so have stays at most kBuffer - 1.
            const size_t room = kBuffer - have - 1;
            size_t take = base64TextFor(st, room);
            // Without this exit a limit of 0 would loop forever, since at would no longer advance.
            // The checks after the loop then show what was left unread.
            if (take == 0) break;
            if (take > text.size() - at) take = text.size() - at;
            long m = decodeBase64Stream(&st, text.data() + at, take, buf.data() + have);
            ASSERT_GE(m, 0);
            ASSERT_LE(size_t(m), room);
            at += take;
            have += size_t(m);
            // Done once, as soon as the earlier request is complete. Its bytes must go, because
            // lead + 32767 bytes would not fit; memmove is needed as the ranges overlap.
            if (!skipped && have >= lead) {
                // The earlier request is taken up: only the big one stays.
                memmove(buf.data(), buf.data() + lead, have - lead);
                have -= lead;
                skipped = true;
            }
        }
        // Both totals matter: the last byte may already be in the buffer while its closing padding
        // is still unread.
        EXPECT_EQ(have, kBuffer - 1);
        EXPECT_EQ(at, text.size());
    }
    // The limit itself, against every valid text of that length from each
    // state: none writes more than the room.
    for (uint8_t count = 0; count < 4; count++) {
        for (size_t room = 0; room < 8; room++) {
            Base64Stream from{};
            from.count = count;
            const size_t k = base64TextFor(from, room);
            // Each bit of pattern picks one character, so the loop covers all 2^k mixes of data
            // and padding: with k = 3, pattern 5 gives "=A=". Padding matters because it closes a
            // group with fewer bytes.
            for (unsigned pattern = 0; pattern < (1u << k); pattern++) {
                std::string t;
                for (size_t j = 0; j < k; j++) t += (pattern >> j & 1) ? '=' : 'A';
                // Decoding changes the state, so each text starts from a fresh copy.
                Base64Stream st = from;
                unsigned char out[32];
                long m = decodeBase64Stream(&st, t.data(), t.size(), out);
                // Many mixes are not valid base64 and are refused; the limit is only checked for
                // accepted ones.
                if (m >= 0) {
                    EXPECT_LE(size_t(m), room) << "count " << int(count) << ", text " << t;
                }
            }
        }
    }
}

}  // namespace
