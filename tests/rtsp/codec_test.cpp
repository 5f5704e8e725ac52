// MD5, base64, the digest header reader, the fmtp line, the session
// description and the interleaved RTCP scan.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/base64.h"
#include "rtsp/digest.h"
#include "rtsp/digest_header.h"
#include "common/md5.h"
#include "rtsp/request_parser.h"
#include "rtsp/rtcp_scan.h"
#include "rtsp/sdp.h"

namespace {

// Each input is hashed twice because md5Hex has two output modes: into the caller's buffer, or,
// given null, into a new array that the caller must delete[].
TEST(Md5, Rfc1321TestSuite) {
    const char* cases[][2] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto& c : cases) {
        // 32 hex digits and the terminator.
        char out[33];
        EXPECT_STREQ(md5Hex(c[0], strlen(c[0]), out), c[1]) << c[0];
        char* fresh = md5Hex(c[0], strlen(c[0]), nullptr);
        EXPECT_STREQ(fresh, c[1]);
        delete[] fresh;
    }
}

// MD5 works on 64-byte blocks, so an update has to carry a partial block over to the next one. A
// split at 63 leaves one byte to fill the block, 64 leaves nothing pending, and 65 leaves one byte
// of the second block. All must give the digest of the single call.
TEST(Md5, PiecewiseEqualsWhole) {
    std::string text;
    for (int i = 0; i < 300; i++) text += char('a' + i % 26);
    char whole[33];
    md5Hex(text.data(), text.size(), whole);
    for (size_t split : {size_t(1), size_t(55), size_t(56), size_t(63), size_t(64), size_t(65), size_t(200)}) {
        Md5Context ctx;
        md5Init(&ctx);
        md5Update(&ctx, text.data(), split);
        md5Update(&ctx, text.data() + split, text.size() - split);
        char pieces[33];
        EXPECT_STREQ(md5HexFinal(&ctx, pieces), whole) << split;
    }
}

// The inputs run through every remainder modulo three: "f" needs two padding characters, "fo" one
// and "foo" none. The result is a new[] array owned by the caller, even for empty input.
TEST(Base64, Rfc4648Vectors) {
    const char* cases[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (auto& c : cases) {
        char* out = encodeBase64(reinterpret_cast<const unsigned char*>(c[0]), strlen(c[0]));
        EXPECT_STREQ(out, c[1]);
        delete[] out;
    }
    // Null data yields null whatever length is claimed, so there is nothing to delete here.
    EXPECT_EQ(encodeBase64(nullptr, 3), nullptr);
}

// The digest fields of the request's Authorization header, read from an
// exactly sized copy of its value; false when it is no digest header.
bool digestOf(const std::string& request, DigestFields* f) {
    // Parsing starts from zeroed progress with the whole request at hand, so a header length above
    // zero shows that the end of the header block was found in one call.
    ParseProgress progress{0, 0};
    ParsedRequest req;
    parseRequest(request.data(), request.size(), &progress, &req);
    EXPECT_GT(req.headerLength, 0u);
    const TextSpan* v = requestHeader(req, "Authorization");
    // The copy has no terminator and nothing of the request after it, so a reader that ran past
    // the length would leave the allocation, where a memory checker can notice. Without the header
    // the parser gets null and 0.
    std::vector<char> exact;
    if (v != nullptr) exact.assign(v->p, v->p + v->n);
    return parseDigestAuthorization(v != nullptr ? exact.data() : nullptr, exact.size(), f);
}

// The header name and the scheme are in lower case here and must still match. An empty response is
// read as an empty string, not as null, and the quoted pair in the User-Agent line must not be
// taken for a parameter.
TEST(DigestHeader, ReadsTheFiveParameters) {
    const char text[] =
        "DESCRIBE rtsp://h/ch0.h264 RTSP/1.0\r\nCSeq: 3\r\n"
        "authorization: digest username=\"admin\", realm=\"/\", nonce=\"abc\", "
        "uri=\"rtsp://h/ch0.h264\", response=\"\", algorithm=\"MD5\"\r\nUser-Agent: x=\"y\"\r\n\r\n";
    DigestFields f;
    ASSERT_TRUE(digestOf(text, &f));
    EXPECT_STREQ(f.username, "admin");
    EXPECT_STREQ(f.realm, "/");
    EXPECT_STREQ(f.nonce, "abc");
    EXPECT_STREQ(f.uri, "rtsp://h/ch0.h264");
    EXPECT_STREQ(f.response, "");
    // The strings belong to the fields, so every check on them has to come before this release.
    releaseDigestFields(&f);
}

TEST(DigestHeader, ParametersInAnyOrderCaseAndForm) {
    struct Case {
        const char* header;
        const char* username;  // null: not read
        const char* realm;
        const char* nonce;
    };
    // The parse returns true for each of these, even when it stops early: parameters read before
    // the stop are kept and later ones stay null. In the last case realm is kept, the piece
    // without a name ends the reading, and the well-formed nonce behind it is not read.
    const Case cases[] = {
        {"Authorization: Digest username=\"admin\", realm=\"/\", nonce=\"n\"", "admin", "/", "n"},
        // algorithm first and unquoted, as clients write it.
        {"Authorization: Digest algorithm=MD5, username=\"admin\", realm=\"/\", nonce=\"n\"", "admin", "/", "n"},
        {"Authorization: Digest nonce=\"n\", realm=\"/\", username=\"admin\", algorithm=\"MD5\"", "admin", "/", "n"},
        {"AUTHORIZATION: DIGEST Username=admin,Realm=/,Nonce=n", "admin", "/", "n"},
        {"Authorization:Digest username = \"a\\\"b\" , realm= \"/\"", "a\"b", "/", nullptr},
        {"Authorization: Digest username=\"a,b\", qop=auth, nc=00000001, realm=\"/\"", "a,b", "/", nullptr},
        // Reading stops at a piece of another form or an unclosed quote.
        {"Authorization: Digest realm \"x\", nonce=\"n\"", nullptr, nullptr, nullptr},
        {"Authorization: Digest realm=\"/\", nonce=\"n", nullptr, "/", nullptr},
        {"Authorization: Digest realm=\"/\", =\"n\", nonce=\"n\"", nullptr, "/", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        std::string text = std::string("DESCRIBE rtsp://h/ch0.h264 RTSP/1.0\r\nCSeq: 3\r\n") + c.header + "\r\n\r\n";
        DigestFields f;
        ASSERT_TRUE(digestOf(text, &f));
        // Keeps null apart from an empty string and spares strcmp a null argument.
        auto same = [](const char* got, const char* want) {
            return want == nullptr ? got == nullptr : got != nullptr && strcmp(got, want) == 0;
        };
        EXPECT_TRUE(same(f.username, c.username)) << (f.username ? f.username : "(null)");
        EXPECT_TRUE(same(f.realm, c.realm)) << (f.realm ? f.realm : "(null)");
        EXPECT_TRUE(same(f.nonce, c.nonce)) << (f.nonce ? f.nonce : "(null)");
        releaseDigestFields(&f);
    }
}

// The three refusals differ: another scheme, a name that merely ends in Authorization, and a
// digest line after the blank line, which is no longer part of the headers.
TEST(DigestHeader, OnlyADigestHeaderOfTheHeaderBlockCounts) {
    const char* const absent[] = {
        "Authorization: Basic YWRtaW46c2VjcmV0\r\n\r\n",
        "X-Authorization: Digest username=\"admin\"\r\n\r\n",
        "CSeq: 3\r\n\r\nAuthorization: Digest username=\"admin\"\r\n",
    };
    for (const char* h : absent) {
        SCOPED_TRACE(h);
        std::string text = std::string("DESCRIBE rtsp://h/ch0.h264 RTSP/1.0\r\n") + h;
        DigestFields f;
        EXPECT_FALSE(digestOf(text, &f));
        // A refused header must still leave the fields null, so that a caller can look at them or
        // release them.
        EXPECT_EQ(f.username, nullptr);
    }

    // Every truncation of a value stays within its bytes.
    const std::string full = "Digest username=\"a\\\"dmin\", nonce=0123, response=\"ffff\"";
    // The return value is ignored, since what counts is where the reading ends. Release follows
    // every parse, so the fields must be fit to release after a failed one too, including n = 0,
    // where there are no bytes at all.
    for (size_t n = 0; n <= full.size(); n++) {
        std::vector<char> exact(full.begin(), full.begin() + long(n));
        DigestFields f;
        parseDigestAuthorization(exact.data(), exact.size(), &f);
        releaseDigestFields(&f);
    }
}

// The comparison is exact in case and length: a final F for f, 31 characters and 33 characters all
// fail, and a null answer counts as unequal instead of being dereferenced.
TEST(DigestCompare, NeedsAllThirtyTwoCharacters) {
    const char ours[] = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(digestEqual(ours, "0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(digestEqual(ours, "0123456789abcdef0123456789abcdeF"));
    EXPECT_FALSE(digestEqual(ours, "0123456789abcdef0123456789abcde"));
    EXPECT_FALSE(digestEqual(ours, "0123456789abcdef0123456789abcdef0"));
    EXPECT_FALSE(digestEqual(ours, ""));
    EXPECT_FALSE(digestEqual(ours, nullptr));
}

// The NAL units come without start codes. Bytes 1 to 3 of the SPS, 42 C0 1F, are what the fmtp
// line prints as profile-level-id. Nine bytes encode to twelve base64 characters without padding;
// the four of the PPS need "==".
const uint8_t kSps[] = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8};
const uint8_t kPps[] = {0x68, 0xCE, 0x3C, 0x80};

TEST(Fmtp, CarriesBothSetsAndTheProfile) {
    char line[kFmtpSize];
    EXPECT_GT(formatH264Fmtp(line, sizeof line, kSps, sizeof kSps, kPps, sizeof kPps), 0);
    EXPECT_STREQ(line, "a=fmtp:96 packetization-mode=1;profile-level-id=42C01F;"
                       "sprop-parameter-sets=Z0LAH9oBQBbo,aM48gA==\r\n");
}

// The comma stays whichever set is missing, so a reader can still tell the SPS entry from the PPS
// entry. Without an SPS there is no profile to copy and the id becomes 000000.
TEST(Fmtp, MissingSetLeavesItsEntryEmpty) {
    char line[kFmtpSize];
    formatH264Fmtp(line, sizeof line, kSps, sizeof kSps, nullptr, 0);
    EXPECT_STREQ(line, "a=fmtp:96 packetization-mode=1;profile-level-id=42C01F;sprop-parameter-sets=Z0LAH9oBQBbo,\r\n");
    formatH264Fmtp(line, sizeof line, nullptr, 0, kPps, sizeof kPps);
    EXPECT_STREQ(line, "a=fmtp:96 packetization-mode=1;profile-level-id=000000;sprop-parameter-sets=,aM48gA==\r\n");
    // Forty bytes cannot hold the line, and the call reports that with -1 instead of a length.
    EXPECT_EQ(formatH264Fmtp(line, 40, kSps, sizeof kSps, kPps, sizeof kPps), -1);
}

const char kAudioBlock[] =
    "m=audio 0 RTP/AVP 97\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:97 mpeg4-generic/8000/2\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=1;"
    "cpresent=0;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1590\r\na=control:trackID=2\r\n";

// Everything ahead of the first media section. The stream name occurs twice, in i= and in
// x-qt-text-inf, so its length counts double towards the size of the description.
std::string sessionPart(const std::string& name) {
    return "v=0\r\no=- 1700000000000042 1 IN IP4 192.168.1.10\r\n"
           "s=H.264 Program Stream, streamed by the VELMORA Media Server\r\ni=" +
           name +
           "\r\nt=0 0\r\na=DevVer:pusher2\r\na=GroupName:IPCAM\r\na=NickName:CIF\r\na=CfgSection:PROG_CHN0\r\n"
           "a=tool:VELMORA Streaming Media v2011.08.13\r\na=type:broadcast\r\na=control:*\r\na=range:npt=0-\r\n"
           "a=x-qt-text-nam:H.264 Program Stream, streamed by the VELMORA Media Server\r\na=x-qt-text-inf:" +
           name + "\r\n";
}

SdpParams params(const char* name, int channel, const char* fmtp) {
    SdpParams p;
    // Seconds and microseconds form the session id in the o= line. The small value 42 shows that
    // the microseconds fill six digits: 1700000000 and 000042.
    p.openedSec = 1700000000;
    p.openedUsec = 42;
    // The address is kept in network byte order, hence htonl.
    p.devIpAddr = htonl(0xC0A8010A);  // 192.168.1.10
    p.streamName = name;
    p.channel = channel;
    p.fmtpLine = fmtp;
    p.width = 1920;
    p.height = 1080;
    return p;
}

// The whole text is compared, so a changed, added or reordered line fails. The return value is the
// length without the terminator. The second call reuses the buffer for an audio stream, whose
// description has no video section and no trace of the first.
TEST(SessionDescription, VideoAndAudioExactText) {
    char fmtp[kFmtpSize];
    formatH264Fmtp(fmtp, sizeof fmtp, kSps, sizeof kSps, kPps, sizeof kPps);
    char sdp[kSdpSize];
    int n = buildSessionDescription(sdp, params("ch0.h264", 0, fmtp));
    std::string expected = sessionPart("ch0.h264") +
                           "m=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:4000\r\na=rtpmap:96 H264/90000\r\n"
                           "a=rtcp-fb:96 pli\r\n"
                           "a=control:trackID=1\r\n" +
                           fmtp + "a=framesize:96 1920-1080\r\na=cliprect:0,0,1920,1080\r\n" + kAudioBlock;
    EXPECT_EQ(std::string(sdp), expected);
    EXPECT_EQ(n, int(expected.size()));

    n = buildSessionDescription(sdp, params("ch3.aud", 3, ""));
    EXPECT_EQ(std::string(sdp), sessionPart("ch3.aud") + kAudioBlock);
}

// The long name alone fits, as the audio description shows. With the video section and both large
// sets it does not: 124 and 252 bytes become 168 and 336 base64 characters. The builder must then
// return -1.
TEST(SessionDescription, RefusedWhenItWouldNotFit) {
    std::string longName(198, 'n');
    char fmtp[kFmtpSize];
    formatH264Fmtp(fmtp, sizeof fmtp, kSps, sizeof kSps, kPps, sizeof kPps);
    char sdp[kSdpSize];
    EXPECT_GT(buildSessionDescription(sdp, params(longName.c_str(), 3, "")), 0);
    // Parameter sets of the largest sizes the ring buffers admit.
    uint8_t bigSps[124], bigPps[252];
    memset(bigSps, 0x11, sizeof bigSps);
    memset(bigPps, 0x22, sizeof bigPps);
    formatH264Fmtp(fmtp, sizeof fmtp, bigSps, sizeof bigSps, bigPps, sizeof bigPps);
    EXPECT_EQ(buildSessionDescription(sdp, params(longName.c_str(), 0, fmtp)), -1);
}

// One interleaved frame: '$', the channel, a 16-bit big-endian length, then the payload. The
// payload opens with 0x80 (RTCP version 2) and the type; the rest is zero, the RTCP length field
// included. A frame takes payload + 4 bytes.
std::vector<uint8_t> rtcpFrame(uint8_t channel, uint8_t type, uint16_t payload) {
    std::vector<uint8_t> f = {'$', channel, uint8_t(payload >> 8), uint8_t(payload)};
    for (uint16_t i = 0; i < payload; i++) f.push_back(i == 0 ? 0x80 : i == 1 ? type : 0);
    return f;
}

RtcpScan scan(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> exact(bytes);
    return scanInterleavedRtcp(exact.data(), exact.size());
}

// Each report takes 36 bytes, so 72 are consumed and the 20 bytes of the third stay for a later
// read to complete.
TEST(RtcpScan, ConsumesCompleteReports) {
    std::vector<uint8_t> rr = rtcpFrame(1, 201, 32);
    std::vector<uint8_t> buf = rr;
    buf.insert(buf.end(), rr.begin(), rr.end());
    buf.insert(buf.end(), rr.begin(), rr.begin() + 20);
    RtcpScan r = scan(buf);
    EXPECT_EQ(r.frames, 2);
    EXPECT_EQ(r.consumed, 2 * rr.size());
    EXPECT_EQ(r.stop, RtcpStop::Incomplete);

    r = scan(rtcpFrame(3, 200, 28));
    EXPECT_EQ(r.frames, 1);
    EXPECT_EQ(r.consumed, 32u);
}

// RTCP packets of `words` + 1 32-bit words: type, FMT or count, zeros.
std::vector<uint8_t> rtcpPacket(uint8_t type, uint8_t fmt, uint16_t words) {
    // The RTCP length field counts 32-bit words less one, so words = 2 makes a packet of 12 bytes.
    std::vector<uint8_t> p(size_t(words + 1) * 4, 0);
    p[0] = uint8_t(0x80 | fmt);
    p[1] = type;
    p[2] = uint8_t(words >> 8);
    p[3] = uint8_t(words);
    return p;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<uint8_t> interleaved(uint8_t channel, const std::vector<uint8_t>& rtcp) {
    // The casts are required: narrowing a size_t inside braces does not compile.
    return joined({{'$', channel, uint8_t(rtcp.size() >> 8), uint8_t(rtcp.size())}, rtcp});
}

TEST(RtcpScan, KeyFrameRequestsAloneAndInCompounds) {
    const std::vector<uint8_t> rr = rtcpPacket(201, 0, 1), sr = rtcpPacket(200, 0, 6);
    const std::vector<uint8_t> sdes = rtcpPacket(202, 1, 2);
    // Both are payload-specific feedback, type 206, told apart by FMT. The PLI is 12 bytes, a
    // header and two SSRCs; the FIR is 20, as an 8-byte entry follows. The refused cases below use
    // shorter lengths that cut off the media SSRC or the entry.
    const std::vector<uint8_t> pli = rtcpPacket(206, 1, 2), fir = rtcpPacket(206, 4, 4);
    struct Case {
        const char* name;
        std::vector<uint8_t> rtcp;
        bool asks;
    } cases[] = {
        {"receiver report", joined({rr, sdes}), false},
        {"RR, SDES, PLI", joined({rr, sdes, pli}), true},
        {"SR, FIR", joined({sr, fir}), true},
        {"PLI alone (reduced size)", pli, true},
        {"FIR alone", fir, true},
        {"PLI without its media SSRC", rtcpPacket(206, 1, 1), false},
        {"FIR without an entry", rtcpPacket(206, 4, 2), false},
        {"another feedback message (FMT 15)", rtcpPacket(206, 15, 2), false},
        {"generic NACK (RTPFB)", joined({rr, rtcpPacket(205, 1, 3)}), false},
        {"PLI behind a packet whose length runs past the end", joined({{0x80, 201, 0, 9, 0, 0, 0, 0}, pli}), false},
        {"PLI behind a packet of another version", joined({rr, {0x40, 201, 0, 1, 0, 0, 0, 0}, pli}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This call takes the bare RTCP bytes, without the four-byte interleaved header.
        EXPECT_EQ(rtcpAsksForKeyFrame(c.rtcp.data(), c.rtcp.size()), c.asks);
        // As a client sends it on its connection: consumed whole, on its channel.
        RtcpScan r = scan(interleaved(3, c.rtcp));
        // The outer length alone decides how much is consumed, so a compound that is malformed
        // inside still counts as one frame and the scan stays in step with the stream.
        EXPECT_EQ(r.frames, 1);
        EXPECT_EQ(r.consumed, c.rtcp.size() + 4);
        EXPECT_EQ(r.keyFrameChannels, c.asks ? 1u << 3 : 0u);
    }
    // Requests gather in one mask with a bit per channel: 3 and 5 give 8 | 32 = 40, while the
    // plain report on channel 1 adds nothing.
    RtcpScan r = scan(joined({interleaved(1, rr), interleaved(3, pli), interleaved(5, joined({rr, fir}))}));
    EXPECT_EQ(r.frames, 3);
    EXPECT_EQ(r.keyFrameChannels, (1u << 3) | (1u << 5));
}

TEST(RtcpScan, StopsAtFramesItCannotTake) {
    // What value holds depends on stop: the first four payload bytes as a big-endian number for
    // BadHeader, the channel for BadChannel, the announced length for TooLong, and 0 for End.
    struct Case {
        std::vector<uint8_t> bytes;
        RtcpStop stop;
        uint32_t value;
    };
    // A source description is accepted behind a receiver report but not as the first packet of a
    // frame. Type 202 is 0xCA, hence the value 0x80CA0000.
    std::vector<uint8_t> sdes = rtcpFrame(1, 202, 16);
    // A payload under four bytes is reported with zeros in place of the missing ones, as
    // 0x80C90000 shows. Three bytes starting with '$' are too few for a frame header and count as
    // End, as does text that does not start with '$'.
    const Case cases[] = {
        {sdes, RtcpStop::BadHeader, 0x80CA0000},
        {rtcpFrame(6, 201, 8), RtcpStop::BadChannel, 6},
        {rtcpFrame(1, 201, 1315), RtcpStop::TooLong, 1315},
        {{'$', 1, 0, 0}, RtcpStop::BadHeader, 0},
        {{'$', 1, 0, 2, 0x80, 0xC9}, RtcpStop::BadHeader, 0x80C90000},
        {{'$', 1, 0}, RtcpStop::End, 0},
        {{'O', 'P', 'T', 'I', 'O', 'N', 'S'}, RtcpStop::End, 0},
    };
    for (const Case& c : cases) {
        RtcpScan r = scan(c.bytes);
        // The offending bytes are left unconsumed, so the caller still has them and decides from
        // stop what to do.
        EXPECT_EQ(r.consumed, 0u);
        EXPECT_EQ(r.frames, 0);
        EXPECT_EQ(r.stop, c.stop);
        EXPECT_EQ(r.value, c.value);
    }
}

}  // namespace
