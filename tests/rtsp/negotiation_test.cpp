// Stream names of DESCRIBE, the Transport header of SETUP and the server
// port sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtsp/request_parser.h"
#include "rtsp/setup.h"
#include "session/session.h"
#include "rtsp/stream_name.h"
#include "rtsp/transport_header.h"

namespace {

// Copies the name into a heap buffer of exactly its length, with no terminating NUL, so
// decodeStreamName has to stop at the size it is given. The empty name in the illegal list arrives
// as size 0.
StreamNameResult decode(const std::string& name) {
    std::vector<char> exact(name.begin(), name.end());
    return decodeStreamName(exact.data(), exact.size());
}

TEST(StreamName, LegalNamesAndTheirChannels) {
    struct Case {
        const char* name;
        int effective;
        int replay;
    };
    // Where a name has two numbers, the second one decides the effective channel: ch1.h264 gives
    // 1, but ch1_0.h264 gives 0 and ch0_1.h264 gives 1. Channels 3 and 4 appear here with the .aud
    // ending. The stamps 19700101T000000 and 21061231T235959 are the first and last accepted
    // seconds.
    const Case cases[] = {
        {"ch0.h264", 0, 0},   {"ch0_0.h264", 0, 0}, {"ch1.h264", 1, 0},  {"ch0_1.h264", 1, 0},
        {"ch1_0.h264", 0, 0}, {"ch3.aud", 3, 0},    {"ch0_3.aud", 3, 0}, {"ch4.aud", 4, 0},
        {"ch0_4.aud", 4, 0},
        // Replays: the timestamp is only range-checked (30 February passes).
        {"ch0_0_20240230T120000.h264", 0, 1}, {"ch0_1_20240101T120000.avi", 1, 1},
        {"ch1_0_19700101T000000.h264", 0, 1}, {"ch0_1_21061231T235959.h264", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamNameResult r = decode(c.name);
        EXPECT_TRUE(r.legal);
        EXPECT_EQ(r.effective, c.effective);
        EXPECT_EQ(r.replay, c.replay);
    }
}

TEST(StreamName, IllegalNames) {
    // The stamped names each break one limit: month 13, hour 24, the second before 1970, the first
    // second of 2107, and a minus sign inside the month digits. The others fail on the channel
    // number, on text before "ch", or on the ending.
    const char* names[] = {"ch2.h264", "ch0_2.h264", "ch5.h264", "ch12.h264", "ch0_9.h264", "ch-1.h264",
                           "xch0.h264", "ch3.aac", "ch0", "", "live.sdp", "ch0_0_20241301T000000.h264",
                           "ch0_0_20240101T240000.avi", "ch0_0_19691231T235959.h264", "ch0_0_21070101T000000.h264",
                           "ch0_0_2024-101T000000.h264"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(decode(name).legal);
    }
}

TEST(StreamName, TimestampsAreReportedAsConverted) {
    StreamNameResult bad = decode("ch0_0_20241301T000000.h264");
    ASSERT_EQ(bad.stampCount, 1);
    EXPECT_FALSE(bad.stamps[0].valid);
    EXPECT_EQ(bad.stamps[0].month, 13);
    // An invalid stamp is still reported with its converted fields, so a filled stamps[0] does not
    // mean that the name matched.
    EXPECT_EQ(bad.matched, 0);

    StreamNameResult good = decode("ch0_1_20240101T120000.avi");
    ASSERT_EQ(good.stampCount, 1);
    EXPECT_TRUE(good.stamps[0].valid);
    EXPECT_EQ(good.stamps[0].year, 2024);
    EXPECT_EQ(good.stamps[0].hour, 12);
    // chn and subChn keep both numbers as written, 0 and 1 here, apart from the effective channel
    // that is chosen from them.
    EXPECT_EQ(good.chn, 0);
    EXPECT_EQ(good.subChn, 1);

    // As with sscanf, numbers converted by a failed longer form stay set:
    // the two-number form then matches with the second number.
    StreamNameResult partial = decode("ch0_3_2024.h264");
    EXPECT_TRUE(partial.legal);
    EXPECT_EQ(partial.effective, 3);
}

// The Transport value of a SETUP with these header lines, scanned from an
// exactly sized copy so that a read past the value is an AddressSanitizer
// report.
void scanTransportOf(const std::string& headers, TransportSpec* t) {
    std::string text = "SETUP rtsp://h/ch0.h264/trackID=1 RTSP/1.0\r\n" + headers;
    // Header text that lacks a final line end gets one first, then the empty line that closes the
    // block is added. The fixed request line keeps text longer than two bytes, so size() - 2
    // cannot wrap below zero.
    if (text.compare(text.size() - 2, 2, "\r\n") != 0) text += "\r\n";
    text += "\r\n";
    ParseProgress progress{0, 0};
    ParsedRequest req;
    parseRequest(text.data(), text.size(), &progress, &req);
    // Only the header length is checked, not req.parsed: most rows carry no CSeq, which fails the
    // request, yet its header lines are still split and can be looked up.
    EXPECT_GT(req.headerLength, 0u);
    const TextSpan* v = requestHeader(req, "Transport");
    std::vector<char> exact;
    // The span points into text and stops before the line end, so the copy holds the bare value.
    // Without a Transport header the scan gets a null pointer and size 0, and must still fill in
    // the defaults.
    if (v != nullptr) exact.assign(v->p, v->p + v->n);
    scanTransportHeader(v != nullptr ? exact.data() : nullptr, exact.size(), t);
}

struct TransportCase {
    const char* header;
    uint32_t mode;
    // Null means that no token may be stored; the rows with mode 2 expect the matched transport
    // string here.
    const char* token;
    // 0 and 1 are the values expected when no client port was accepted.
    uint16_t rtp, rtcp;
    // 255 in both fields stands for no channel pair read.
    uint8_t rtpChannel, rtcpChannel;
    bool portsValid = true;
};

TEST(TransportHeader, Table) {
    // A lone client_port=5000 gives RTCP 5001, so 65535 is refused for RTP/AVP because its partner
    // would be 65536, while RAW/RAW/UDP takes it with RTCP 0. Channels are cut to 8 bits: 258-259
    // becomes 2 and 3. When two transports are listed the later one wins, and going from RAW to
    // TCP also clears the token.
    const TransportCase cases[] = {
        {"Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n", 1, nullptr, 0, 1, 4, 5},
        {"Transport: RTP/AVP/TCP;unicast\r\n", 1, nullptr, 0, 1, 255, 255},
        {"Transport: RTP/AVP;unicast;client_port=5000-5001\r\n", 0, nullptr, 5000, 5001, 255, 255},
        {"Transport: RTP/AVP;unicast;client_port=5000\r\n", 0, nullptr, 5000, 5001, 255, 255},
        {"Transport: RTP/AVP/UDP;unicast;client_port=5000-5001;mode=play\r\n", 0, nullptr, 5000, 5001, 255, 255},
        {"Transport: RAW/RAW/UDP;unicast;client_port=5000\r\n", 2, "RAW/RAW/UDP", 5000, 0, 255, 255},
        {"Transport: MP2T/H2221/UDP;unicast;client_port=6000\r\n", 2, "MP2T/H2221/UDP", 6000, 0, 255, 255},
        // Port before the token: the RTCP port is derived before mode 2 is known.
        {"Transport: client_port=5000;RAW/RAW/UDP\r\n", 2, "RAW/RAW/UDP", 5000, 5001, 255, 255},
        {"Transport: unicast;RTP/AVP/TCP;interleaved=0-1\r\n", 1, nullptr, 0, 1, 0, 1},
        {"Transport: RAW/RAW/UDP;RTP/AVP/TCP\r\n", 1, nullptr, 0, 1, 255, 255},
        {"Transport: RTP/AVP/TCP;RAW/RAW/UDP\r\n", 2, "RAW/RAW/UDP", 0, 1, 255, 255},
        {"Transport: interleaved=0-1;RTP/AVP/TCP\r\n", 1, nullptr, 0, 1, 0, 1},
        {"Transport: interleaved=0-1;RTP/AVP/TCP", 1, nullptr, 0, 1, 0, 1},
        {"transport: RTP/AVP/TCP;;;interleaved=258-259\r\n", 1, nullptr, 0, 1, 2, 3},
        // Ports that are no ports leave the defaults and mark the header.
        {"Transport: RTP/AVP;unicast;client_port=65535\r\n", 0, nullptr, 0, 1, 255, 255, false},
        {"Transport: RTP/AVP;unicast;client_port=65534\r\n", 0, nullptr, 65534, 65535, 255, 255},
        {"Transport: RAW/RAW/UDP;unicast;client_port=65535\r\n", 2, "RAW/RAW/UDP", 65535, 0, 255, 255},
        {"Transport: RTP/AVP;unicast;client_port=-5--4\r\n", 0, nullptr, 0, 1, 255, 255, false},
        {"Transport: RTP/AVP;unicast;client_port=0\r\n", 0, nullptr, 0, 1, 255, 255, false},
        {"Transport: RTP/AVP;unicast;client_port=65536-65537\r\n", 0, nullptr, 0, 1, 255, 255, false},
        {"Transport: RTP/AVP;unicast;client_port=5000-5001x\r\n", 0, nullptr, 0, 1, 255, 255, false},
        {"Transport: RTP/AVP;unicast;client_port=5000-\r\n", 0, nullptr, 0, 1, 255, 255, false},
        {"Transport: RTP/AVP;unicast;client_port= 5000\r\n", 0, nullptr, 0, 1, 255, 255, false},
        {"Transport: RTP/AVP;unicast;client_port=\r\n", 0, nullptr, 0, 1, 255, 255, false},
        {"Transport: interleaved=7;RTP/AVP/TCP\r\n", 1, nullptr, 0, 1, 255, 255},
        // Only the first header line counts.
        {"Transport: RTP/AVP;unicast\r\nX-Other: RTP/AVP/TCP\r\n", 0, nullptr, 0, 1, 255, 255},
        {"Transport: ;RTP/AVP/TCP\r\n", 0, nullptr, 0, 1, 255, 255},
        // The header's name in any case, at a line start, the colon right
        // after it; the body is not searched.
        {"Transport:RTP/AVP/TCP\r\n", 1, nullptr, 0, 1, 255, 255},
        {"TRANSPORT: \tRTP/AVP/TCP\r\n", 1, nullptr, 0, 1, 255, 255},
        {"X-Transport: RTP/AVP/TCP\r\n", 0, nullptr, 0, 1, 255, 255},
        {"X-Info: a\r\n Transport: RTP/AVP/TCP\r\n", 0, nullptr, 0, 1, 255, 255},
        {"CSeq: 3\r\n\r\nTransport: RTP/AVP/TCP\r\n", 0, nullptr, 0, 1, 255, 255},
        {"CSeq: 3\r\n\r\n", 0, nullptr, 0, 1, 255, 255},
    };
    for (const TransportCase& c : cases) {
        SCOPED_TRACE(c.header);
        TransportSpec t;
        scanTransportOf(c.header, &t);
        EXPECT_EQ(t.mode, c.mode);
        if (c.token == nullptr) {
            EXPECT_EQ(t.token, nullptr);
        } else {
            ASSERT_NE(t.token, nullptr);
            EXPECT_STREQ(t.token, c.token);
        }
        EXPECT_EQ(t.clientRtpPort, c.rtp);
        EXPECT_EQ(t.clientRtcpPort, c.rtcp);
        EXPECT_EQ(t.rtpChannelId, c.rtpChannel);
        EXPECT_EQ(t.rtcpChannelId, c.rtcpChannel);
        EXPECT_EQ(t.portsValid, c.portsValid);
        // Released after the checks, because they read the string behind t.token. Each row scans
        // into its own spec and has to release it.
        releaseTransportSpec(&t);
    }
}

TEST(TransportHeader, DestinationAndTtlAreRead) {
    TransportSpec t;
    scanTransportOf("Transport: RTP/AVP;unicast;DESTINATION=10.1.2.3;ttl=5;ttl7;client_port=5000-5001\r\n", &t);
    ASSERT_NE(t.destination, nullptr);
    EXPECT_STREQ(t.destination, "10.1.2.3");
    // The 7 comes from "ttl7", the form without an equals sign; the earlier "ttl=5" does not
    // decide the result.
    EXPECT_EQ(t.ttl, 7u);
    EXPECT_EQ(t.clientRtpPort, 5000);
    releaseTransportSpec(&t);
}

TEST(ServerPorts, SequenceWrapsAt65534) {
    // The counter is a global that outlives a test, so each test sets its own start and does not
    // depend on the order of the tests.
    nextServerPort = 6970;
    uint16_t rtp, rtcp;
    pickServerPorts(5001, &rtp, &rtcp);
    EXPECT_EQ(rtp, 6970);
    EXPECT_EQ(rtcp, 6971);
    // A first argument of 0 yields RTCP port 0, but the counter still moves on by a whole pair,
    // from 6972 to 6974.
    pickServerPorts(0, &rtp, &rtcp);
    EXPECT_EQ(rtp, 6972);
    EXPECT_EQ(rtcp, 0);
    // Two steps before the wrap: 65532, then 65534 with 65535, the last pair that fits in 16 bits.
    // The next call starts again at 6970 and leaves the counter at 6972.
    nextServerPort = 65532;
    pickServerPorts(1, &rtp, &rtcp);
    EXPECT_EQ(rtp, 65532);
    pickServerPorts(1, &rtp, &rtcp);
    EXPECT_EQ(rtp, 65534);
    EXPECT_EQ(rtcp, 65535);
    pickServerPorts(1, &rtp, &rtcp);
    EXPECT_EQ(rtp, 6970);
    EXPECT_EQ(nextServerPort, 6972u);
}

TEST(ServerPorts, APairALiveSessionHoldsIsNeverHandedOutAgain) {
    // After the wrap the counter comes back to pairs live sessions hold.
    guser[3].inUse = 1;
    // One pair is held by a video track and the other by an audio track of a different session, so
    // the search has to look at both tracks across the session table.
    guser[3].videoTrack().setUp = 1;
    guser[3].videoTrack().serverRtpPort = 6970;
    guser[9].inUse = 1;
    guser[9].audioTrack().setUp = 1;
    guser[9].audioTrack().serverRtpPort = 6972;
    nextServerPort = 65534;
    uint16_t rtp, rtcp;
    pickServerPorts(1, &rtp, &rtcp);
    EXPECT_EQ(rtp, 65534);
    pickServerPorts(1, &rtp, &rtcp);
    // After the wrap 6970 and 6972 are both taken, so the search steps over two pairs in one call
    // and lands on 6974.
    EXPECT_EQ(rtp, 6974);
    EXPECT_EQ(rtcp, 6975);
    // Once the session is gone its pair is free again.
    guser[3] = SessionRecord{};
    // Clearing the records also restores the global session table, which would otherwise show two
    // live sessions to later tests.
    guser[9] = SessionRecord{};
    // The counter had already moved past 6974, so it is set back to make the freed pair the next
    // candidate.
    nextServerPort = 6970;
    pickServerPorts(1, &rtp, &rtcp);
    EXPECT_EQ(rtp, 6970);
}

}  // namespace
