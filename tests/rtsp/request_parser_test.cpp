// The request-line parser: URL forms, CSeq, Content-Length and the bounds
// of its input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtsp/header_block.h"
#include "rtsp/header_field.h"
#include "rtsp/request_framer.h"
#include "rtsp/request_parser.h"

namespace {

struct Parsed {
    int ok;
    std::string cmd, pre, suffix, cseq;
    unsigned contentLength;
};

// Parses an exactly sized heap copy, so that any read past the end is an
// AddressSanitizer report.
Parsed parse(const std::string& text) {
    std::vector<char> exact(text.begin(), text.end());
    char cmd[kParseFieldSize], pre[kParseFieldSize], suffix[kParseFieldSize], cseq[kParseFieldSize];
    unsigned cl = 99;
    int ok = parseRTSPRequestString(exact.data(), unsigned(exact.size()), cmd, sizeof cmd, pre, sizeof pre, suffix,
                                    sizeof suffix, cseq, sizeof cseq, &cl);
    return Parsed{ok, cmd, pre, suffix, cseq, cl};
}

struct Case {
    const char* request;
    int ok;
    const char* cmd;
    const char* pre;
    const char* suffix;
    const char* cseq;
    unsigned contentLength;
};

TEST(RequestParser, UrlFormsAndHeaders) {
    const Case cases[] = {
        {"DESCRIBE rtsp://host:554/ch0_0.h264 RTSP/1.0\r\nCSeq: 2\r\n\r\n", 1, "DESCRIBE", "", "ch0_0.h264", "2", 0},
        {"OPTIONS rtsp://host/a/b/c RTSP/1.0\r\nCSeq: 3\r\n\r\n", 1, "OPTIONS", "a/b", "c", "3", 0},
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 1, "OPTIONS", "", "*", "1", 0},
        {"SETUP RTSP://cam:8554/ch0.h264/trackID=1 RTSP/1.0\r\nCSeq: 4\r\n\r\n", 1, "SETUP", "ch0.h264", "trackID=1",
         "4", 0},
        // "rtsp:/" with a single slash: the path starts right after it.
        {"SETUP rtsp:/ch1.h264/track2 RTSP/1.0\r\nCSeq: 5\r\n\r\n", 1, "SETUP", "ch1.h264", "track2", "5", 0},
        {"PLAY\trtsp://h/x RTSP/1.0\r\nCSeq:\t 9\r\n\r\n", 1, "PLAY", "", "x", "9", 0},
        {"PLAY rtsp://h/x   RTSP/1.0\r\nCSeq: 10\r\n\r\n", 1, "PLAY", "", "x", "10", 0},
        {"SET_PARAMETER rtsp://h/x RTSP/1.0\r\nCSeq: 6\r\nContent-length: 12\r\nContent-Length: 7\r\n\r\n", 1,
         "SET_PARAMETER", "", "x", "6", 7},
        // A URL without a path after host and port fails.
        {"DESCRIBE rtsp://host:554 RTSP/1.0\r\nCSeq: 1\r\n\r\n", 0, "DESCRIBE", "", "", "", 0},
        // No CSeq: failure, with the method word as read.
        {"PLAY rtsp://h/x RTSP/1.0\r\nSession: 1\r\n\r\n", 0, "PLAY", "", "x", "", 0},
        // No "RTSP/" after the URL.
        {"GET /index.html HTTP/1.1\r\nCSeq: 1\r\n\r\n", 0, "GET", "", "", "", 0},
        // No blank after the method word.
        {"OPTIONS\r\n\r\n", 0, "OPTIONS\r\n\r\n", "", "", "", 0},
        // A CSeq value not ended by CR or LF within the text.
        {"OPTIONS * RTSP/1.0\r\nCSeq: 12", 0, "OPTIONS", "", "*", "12", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Parsed p = parse(c.request);
        EXPECT_EQ(p.ok, c.ok);
        EXPECT_EQ(p.cmd, c.cmd);
        if (c.ok) {
            EXPECT_EQ(p.pre, c.pre);
            EXPECT_EQ(p.suffix, c.suffix);
            EXPECT_EQ(p.cseq, c.cseq);
            EXPECT_EQ(p.contentLength, c.contentLength);
        }
    }
}

TEST(RequestParser, FieldLimits) {
    std::string suffix199(199, 'a'), suffix200(200, 'a');
    Parsed p = parse("DESCRIBE rtsp://h/" + suffix199 + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(p.ok, 1);
    EXPECT_EQ(p.suffix, suffix199);
    EXPECT_EQ(parse("DESCRIBE rtsp://h/" + suffix200 + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").ok, 0);

    std::string pre199(199, 'p');
    p = parse("DESCRIBE rtsp://h/" + pre199 + "/x RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(p.ok, 1);
    EXPECT_EQ(p.pre, pre199);
    EXPECT_EQ(parse("DESCRIBE rtsp://h/" + pre199 + "p/x RTSP/1.0\r\nCSeq: 1\r\n\r\n").ok, 0);

    EXPECT_EQ(parse("OPTIONS * RTSP/1.0\r\nCSeq: " + std::string(199, '7') + "\r\n\r\n").ok, 0);
    p = parse("OPTIONS * RTSP/1.0\r\nCSeq: " + std::string(198, '7') + "\r\n\r\n");
    EXPECT_EQ(p.ok, 1);
    EXPECT_EQ(p.cseq.size(), 198u);

    p = parse(std::string(300, 'M') + " * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(p.ok, 0);
    EXPECT_EQ(p.cmd.size(), 199u);
}

TEST(RequestParser, EveryTruncationStaysInBounds) {
    const std::string full =
        "SETUP rtsp://192.168.1.10:554/ch0.h264/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
        "Transport: RTP/AVP;unicast;client_port=5000-5001\r\nContent-Length: 0\r\n\r\n";
    for (size_t n = 0; n <= full.size(); n++) {
        Parsed p = parse(full.substr(0, n));
        // Only a text that reaches the CR after the CSeq value parses.
        EXPECT_EQ(p.ok, n > full.find("CSeq: 3") + 7 ? 1 : 0) << n;
    }
}

TEST(RequestParser, ContentLengthIsADecimalNumberOrRefused) {
    struct LengthCase {
        const char* value;
        unsigned expected;
    } cases[] = {
        {"0", 0},
        {"12", 12},
        {"  7  ", 7},
        {"32767", 32767},
        {"4294967294", 4294967294u},  // the caller refuses what the buffer cannot hold
        {"4294967295", kBadContentLength},
        {"4294967301", kBadContentLength},  // not 5: no wrap to 32 bits
        {"99999999999999999999999", kBadContentLength},
        {"-1", kBadContentLength},
        {"+5", kBadContentLength},
        {"1e9", kBadContentLength},
        {"12abc", kBadContentLength},
        {"0x10", kBadContentLength},
        {"", kBadContentLength},
        {"1 2", kBadContentLength},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.value);
        for (const char* eol : {"\r\n", "\n", "\r"}) {
            std::string text = std::string("SET_PARAMETER rtsp://h/x RTSP/1.0") + eol + "CSeq: 6" + eol +
                               "Content-Length: " + c.value + eol + eol;
            Parsed p = parse(text);
            EXPECT_EQ(p.ok, 1);
            EXPECT_EQ(p.contentLength, c.expected);
        }
    }
    // A malformed header is not repaired by a later good one.
    EXPECT_EQ(parse("SET_PARAMETER rtsp://h/x RTSP/1.0\r\nCSeq: 6\r\nContent-Length: 5x\r\nContent-Length: 5\r\n\r\n")
                  .contentLength,
              kBadContentLength);
}

TEST(RequestParser, HeaderNamesInAnyCaseAtALineStart) {
    const std::string line = "SET_PARAMETER rtsp://h/x RTSP/1.0\r\n";
    struct Case {
        const char* headers;
        int ok;
        const char* cseq;
        unsigned contentLength;
    };
    const Case cases[] = {
        {"CSeq: 6\r\ncontent-length: 12\r\n", 1, "6", 12},
        {"cseq: 7\r\nCONTENT-LENGTH: 13\r\n", 1, "7", 13},
        {"CSEQ:8\r\nContent-LENGTH:\t14\r\n", 1, "8", 14},
        {"CSeq: 9\r\ncOnTeNt-LeNgTh: 15\r\nContent-Length: 16\r\n", 1, "9", 16},
        // Not at a line start, or another header's name: not these headers.
        {"X-CSeq: 1\r\nCSeq: 10\r\nX-Content-Length: 17\r\n", 1, "10", 0},
        {"Session: CSeq: 11\r\n", 0, "", 0},
        // The body is no header.
        {"CSeq: 12\r\n\r\nContent-Length: 18\r\n", 1, "12", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        Parsed p = parse(line + c.headers + "\r\n");
        EXPECT_EQ(p.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(p.cseq, c.cseq);
            EXPECT_EQ(p.contentLength, c.contentLength);
        }
    }
}

TEST(HeaderField, BlanksInOrAroundANameMarkTheBlock) {
    const struct {
        const char* headers;
        bool marked;
    } cases[] = {
        {"CSeq: 1\r\nContent-Length: 5\r\n", false},
        {"CSeq: 1\r\nContent-Length : 5\r\n", true},
        {"CSeq: 1\r\nContent-Length\t: 5\r\n", true},
        {"CSeq: 1\r\n Content-Length: 5\r\n", true},
        {"CSeq: 1\r\nContent Length: 5\r\n", true},
        {"CSeq : 1\r\n", true},
        // Folded parameters and lines without a colon are no header names.
        {"Authorization: Digest username=\"a\",\r\n uri=\"rtsp://h:554/x\"\r\n", false},
        {"Transport: RTP/AVP;\r\n unicast\r\n", false},
        // Past the empty line is the body.
        {"CSeq: 1\r\n\r\nContent-Length : 5\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        // The request line has blanks before a colon of its own.
        std::string text = std::string("OPTIONS rtsp://h:554/x RTSP/1.0\r\n") + c.headers + "\r\n";
        EXPECT_EQ(hasBlankInHeaderName(text.data(), text.size()), c.marked);
    }
}

TEST(RequestParser, LfAndCrLineEndings) {
    for (const char* eol : {"\n", "\r"}) {
        Parsed p = parse(std::string("OPTIONS rtsp://h/ch0.h264 RTSP/1.0") + eol + "CSeq: 31" + eol + eol);
        EXPECT_EQ(p.ok, 1);
        EXPECT_EQ(p.cmd, "OPTIONS");
        EXPECT_EQ(p.suffix, "ch0.h264");
        EXPECT_EQ(p.cseq, "31");
    }
}

TEST(HeaderBlock, EndsAtTheFirstEmptyLineWhateverTheLineEndings) {
    struct BlockCase {
        const char* text;
        long end;  // -1: incomplete
    } cases[] = {
        {"A\r\nB\r\n\r\nbody", 8},
        {"A\nB\n\nbody", 5},
        {"A\rB\r\rbody", 5},
        {"A\r\nB\n\r\n", 7},    // mixed: LF line, then a CR LF empty line
        {"A\rB\r\r\nX", 6},     // CR line, then a CR LF empty line
        {"A\r\nB\r\n\r", -1},   // a CR LF client's last LF is still to come
        {"A\rB\r\r", 5},        // a CR client is done
        {"A\nB\n\r", 5},        // an LF line, then a lone CR at the end
        {"A\r\nB\r\n", -1},
        {"A\nB\n", -1},
        {"A\rB\r", -1},
        {"A B", -1},
        {"", -1},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        std::vector<char> exact(c.text, c.text + strlen(c.text));
        EXPECT_EQ(findHeaderBlockEnd(exact.data(), exact.size(), 0), c.end);
    }
}

TEST(HeaderBlock, ResumedSearchFindsAnEndSplitAcrossReads) {
    const std::string full = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    for (size_t cut = 1; cut < full.size(); cut++) {
        // The first read ends at `cut`; the second brings the rest.
        long first = findHeaderBlockEnd(full.data(), cut, 0);
        EXPECT_EQ(first, -1) << cut;
        EXPECT_EQ(findHeaderBlockEnd(full.data(), full.size(), cut), long(full.size())) << cut;
    }
}

}  // namespace

TEST(RequestFramer, TellsTheUnitAtTheHeadAndWhereItEnds) {
    struct Case {
        std::string bytes;
        UnitKind kind;
        bool complete;
        size_t length;
    } cases[] = {
        {std::string("$\x00\x00\x04" "abcdOPTIONS", 15), UnitKind::kInterleaved, true, 8},
        {std::string("$\x01\x00\x00", 4), UnitKind::kInterleaved, true, 4},
        {std::string("$\x00\x00\x05" "abcd", 8), UnitKind::kInterleaved, false, 0},
        {std::string("$\x00\x00", 3), UnitKind::kInterleaved, false, 0},
        {"$", UnitKind::kInterleaved, false, 0},
        {"\r\n\r\nOPTIONS", UnitKind::kBlankLines, true, 4},
        {"\n", UnitKind::kBlankLines, true, 1},
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nDESCRIBE", UnitKind::kRequest, true, 31},
        {"OPTIONS * RTSP/1.0\nCSeq: 1\n\n", UnitKind::kRequest, true, 28},
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", UnitKind::kRequest, false, 0},
    };
    for (const Case& c : cases) {
        RequestUnit u = frameRequestUnit(c.bytes.data(), c.bytes.size(), 0);
        EXPECT_EQ(int(u.kind), int(c.kind)) << c.bytes;
        EXPECT_EQ(u.complete, c.complete) << c.bytes;
        EXPECT_EQ(u.length, c.length) << c.bytes;
    }
}
