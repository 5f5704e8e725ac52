// The request parser: request-line forms, headers and their spans, line
// endings, Content-Length, every cut of a request, faults and limits; and
// the framer's units that are no request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtsp/request_framer.h"
#include "rtsp/request_parser.h"

namespace {

// One parse of an exactly sized heap copy, so that any read past the end is
// an AddressSanitizer report. The spans point into the copy.
class Parse {
public:
    explicit Parse(const std::string& text, ParseProgress from = {0, 0})
        : bytes_(text.begin(), text.end()), progress(from) {
        result = parseRequest(bytes_.data(), bytes_.size(), &progress, &req);
    }
    Parse(const Parse&) = delete;
    Parse& operator=(const Parse&) = delete;

    static std::string str(TextSpan s) { return std::string(s.p, s.n); }
    // The value of header `name`, or "(none)".
    std::string header(const char* name) const {
        const TextSpan* v = requestHeader(req, name);
        return v != nullptr ? str(*v) : "(none)";
    }
    // Offset of a span in the input.
    size_t at(TextSpan s) const { return size_t(s.p - bytes_.data()); }

private:
    std::vector<char> bytes_;

public:
    ParseProgress progress;
    ParsedRequest req;
    long result;
};

std::string head(const std::string& line, const std::string& headers) { return line + "\r\n" + headers + "\r\n"; }

TEST(RequestParser, RequestLineForms) {
    struct Case {
        std::string request;
        bool parsed;
        const char* cmd;  // as far as read when not parsed
        const char* pre;
        const char* suffix;
        const char* cseq;
        const char* url;
        const char* version;
    };
    const Case cases[] = {
        {"DESCRIBE rtsp://host:554/ch0_0.h264 RTSP/1.0\r\nCSeq: 2\r\n\r\n", true, "DESCRIBE", "", "ch0_0.h264", "2",
         "rtsp://host:554/ch0_0.h264", "RTSP/1.0"},
        {"OPTIONS rtsp://host/a/b/c RTSP/1.0\r\nCSeq: 3\r\n\r\n", true, "OPTIONS", "a/b", "c", "3", "rtsp://host/a/b/c",
         "RTSP/1.0"},
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", true, "OPTIONS", "", "*", "1", "*", "RTSP/1.0"},
        {"SETUP RTSP://cam:8554/ch0.h264/trackID=1 RTSP/1.0\r\nCSeq: 4\r\n\r\n", true, "SETUP", "ch0.h264",
         "trackID=1", "4", "RTSP://cam:8554/ch0.h264/trackID=1", "RTSP/1.0"},
        // "rtsp:/" with a single slash: the path starts right after it.
        {"SETUP rtsp:/ch1.h264/track2 RTSP/1.0\r\nCSeq: 5\r\n\r\n", true, "SETUP", "ch1.h264", "track2", "5",
         "rtsp:/ch1.h264/track2", "RTSP/1.0"},
        // Tabs and runs of blanks; the url is the second word alone.
        {"PLAY\trtsp://h/x RTSP/1.0\r\nCSeq:\t 9\r\n\r\n", true, "PLAY", "", "x", "9", "rtsp://h/x", "RTSP/1.0"},
        {"PLAY rtsp://h/x   RTSP/1.0\r\nCSeq: 10\r\n\r\n", true, "PLAY", "", "x", "10", "rtsp://h/x", "RTSP/1.0"},
        {"PLAY\t rtsp://h/ch0.h264\tRTSP/1.0\nCSeq: 1\n\n", true, "PLAY", "", "ch0.h264\t", "1", "rtsp://h/ch0.h264",
         "RTSP/1.0"},
        {"DESCRIBE /ch0.h264 RTSP/2.0\r\nCSeq: 7 \r\n\r\n", true, "DESCRIBE", "", "ch0.h264", "7 ", "/ch0.h264",
         "RTSP/2.0"},
        // An "rtsp:/" in a header is no part of the request line.
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nAuthorization: Digest uri=\"rtsp://h/x\"\r\n\r\n", true, "OPTIONS", "", "*",
         "1", "*", "RTSP/1.0"},
        // A URL without a path after host and port fails.
        {"DESCRIBE rtsp://host:554 RTSP/1.0\r\nCSeq: 1\r\n\r\n", false, "DESCRIBE", "", "", "", "", ""},
        // No CSeq: failure, with the method word as read.
        {"PLAY rtsp://h/x RTSP/1.0\r\nSession: 1\r\n\r\n", false, "PLAY", "", "", "", "", ""},
        {"PLAY rtsp://h/x RTSP/1.0\r\nX-CSeq: 1\r\n\r\n", false, "PLAY", "", "", "", "", ""},
        // No "RTSP/" after the URL on the first line.
        {"GET /index.html HTTP/1.1\r\nCSeq: 1\r\n\r\n", false, "GET", "", "", "", "", ""},
        {"GET /index.html HTTP/1.1\r\nUser-Agent: RTSP/1.0\r\nCSeq: 1\r\n\r\n", false, "GET", "", "", "", "", ""},
        // No blank after the method word on the first line.
        {"OPTIONS\r\n\r\n", false, "OPTIONS", "", "", "", "", ""},
        {"PLAY\r\nCSeq: 1 RTSP/1.0\r\n\r\n", false, "PLAY", "", "", "", "", ""},
        // A NUL byte in the request line: no header follows it.
        {std::string("OPTIONS * RTSP/1.0\0\r\nCSeq: 1\r\n\r\n", 32), false, "OPTIONS", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.request));
        Parse p(c.request);
        ASSERT_EQ(p.result, long(c.request.size()));
        EXPECT_EQ(p.req.parsed, c.parsed);
        EXPECT_STREQ(p.req.cmdName, c.cmd);
        if (!c.parsed) continue;
        EXPECT_STREQ(p.req.urlPreSuffix, c.pre);
        EXPECT_STREQ(p.req.urlSuffix, c.suffix);
        EXPECT_STREQ(p.req.cseq, c.cseq);
        EXPECT_EQ(Parse::str(p.req.url), c.url);
        EXPECT_EQ(Parse::str(p.req.version), c.version);
        EXPECT_EQ(p.req.fault, RequestFault::kNone);
    }
}

TEST(RequestParser, FieldLimits) {
    struct Case {
        std::string request;
        bool parsed;
        size_t cmd, pre, suffix, cseq;  // lengths when parsed (cmd: as far as read)
    };
    const std::string line = "DESCRIBE rtsp://h/";
    const Case cases[] = {
        {line + std::string(199, 'a') + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", true, 8, 0, 199, 1},
        {line + std::string(200, 'a') + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", false, 8, 0, 0, 0},
        {line + std::string(199, 'p') + "/x RTSP/1.0\r\nCSeq: 1\r\n\r\n", true, 8, 199, 1, 1},
        {line + std::string(200, 'p') + "/x RTSP/1.0\r\nCSeq: 1\r\n\r\n", false, 8, 0, 0, 0},
        {"OPTIONS * RTSP/1.0\r\nCSeq: " + std::string(198, '7') + "\r\n\r\n", true, 7, 0, 1, 198},
        {"OPTIONS * RTSP/1.0\r\nCSeq: " + std::string(199, '7') + "\r\n\r\n", false, 7, 0, 0, 0},
        // The CSeq limit counts the bytes up to the line's end, a NUL among them.
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1" + std::string(1, '\0') + std::string(198, 'z') + "\r\n\r\n", false, 7, 0, 0,
         0},
        {std::string(198, 'M') + " * RTSP/1.0\r\nCSeq: 1\r\n\r\n", true, 198, 0, 1, 1},
        {std::string(199, 'M') + " * RTSP/1.0\r\nCSeq: 1\r\n\r\n", false, 199, 0, 0, 0},
        {std::string(300, 'M') + " * RTSP/1.0\r\nCSeq: 1\r\n\r\n", false, 199, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        Parse p(c.request);
        ASSERT_EQ(p.result, long(c.request.size()));
        EXPECT_EQ(p.req.parsed, c.parsed);
        EXPECT_EQ(strlen(p.req.cmdName), c.cmd);
        if (!c.parsed) continue;
        EXPECT_EQ(strlen(p.req.urlPreSuffix), c.pre);
        EXPECT_EQ(strlen(p.req.urlSuffix), c.suffix);
        EXPECT_EQ(strlen(p.req.cseq), c.cseq);
    }
}

TEST(RequestParser, EveryCutIsIncompleteAndAResumedParseAgrees) {
    const std::string headers =
        "SETUP rtsp://192.168.1.10:554/ch0.h264/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
        "Transport: RTP/AVP;unicast;client_port=5000-5001\r\nContent-Length: 5\r\n\r\n";
    const std::string full = headers + "a=b\r\n" + "OPTIONS * RTSP/1.0\r\n";
    const size_t total = headers.size() + 5;
    ParseProgress carried{0, 0};
    for (size_t n = 1; n <= full.size(); n++) {
        SCOPED_TRACE(n);
        Parse fresh(full.substr(0, n));
        Parse resumed(full.substr(0, n), carried);
        if (n < headers.size()) {
            EXPECT_EQ(fresh.result, kRequestIncomplete);
            EXPECT_EQ(fresh.req.headerLength, 0u);
            EXPECT_EQ(fresh.progress.scanned, n);
        } else if (n < total) {
            EXPECT_EQ(fresh.result, kRequestIncomplete);
            EXPECT_EQ(fresh.req.headerLength, headers.size());
            EXPECT_EQ(fresh.progress.headerEnd, headers.size());
            EXPECT_TRUE(fresh.req.parsed);
            EXPECT_EQ(fresh.req.contentLength, 5u);
        } else {
            EXPECT_EQ(fresh.result, long(total));
            EXPECT_EQ(Parse::str(fresh.req.text), full.substr(0, total));
            EXPECT_EQ(fresh.header("Transport"), "RTP/AVP;unicast;client_port=5000-5001");
        }
        EXPECT_EQ(resumed.result, fresh.result);
        EXPECT_EQ(resumed.req.headerLength, fresh.req.headerLength);
        EXPECT_EQ(resumed.req.parsed, fresh.req.parsed);
        if (resumed.result == kRequestIncomplete) carried = resumed.progress;
    }
}

TEST(RequestParser, HeaderSpansAndLineEndings) {
    // Every kind of line end, mixed: the values stop before it.
    for (const char* eol : {"\r\n", "\n", "\r"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(eol)));
        const std::string e = eol;
        const std::string text = "SET_PARAMETER rtsp://h/x RTSP/1.0" + e + "CSeq: 31" + e +
                                 "content-type:text/plain" + e + "X-Empty:" + e + "X-Blanks: \t a b \t" + e +
                                 "Content-Length: 4" + e + e + "x: y";
        Parse p(text);
        ASSERT_EQ(p.result, long(text.size()));
        ASSERT_EQ(p.req.headerCount, 5u);
        const char* names[] = {"CSeq", "content-type", "X-Empty", "X-Blanks", "Content-Length"};
        const char* values[] = {"31", "text/plain", "", "a b \t", "4"};
        for (size_t h = 0; h < 5; h++) {
            EXPECT_EQ(Parse::str(p.req.headers[h].name), names[h]);
            EXPECT_EQ(Parse::str(p.req.headers[h].value), values[h]);
        }
        EXPECT_EQ(p.header("CONTENT-TYPE"), "text/plain");
        EXPECT_EQ(p.header("x"), "(none)");  // the body is no header
        EXPECT_EQ(p.req.headerLength, text.size() - 4);
        EXPECT_EQ(p.req.contentLength, 4u);
        EXPECT_STREQ(p.req.cseq, "31");
    }
    // Lines of a CR LF client with lone LF or CR lines among them.
    Parse mixed("OPTIONS * RTSP/1.0\nCSeq: 1\rA: 1\r\nB: 2\n\r\n");
    EXPECT_EQ(mixed.result, 40);
    EXPECT_EQ(mixed.header("A"), "1");
    EXPECT_EQ(mixed.header("B"), "2");
}

TEST(RequestParser, WhichLinesAreHeaders) {
    const std::string line = "SET_PARAMETER rtsp://h/x RTSP/1.0\r\n";
    struct Case {
        std::string headers;
        const char* cseq;  // "(none)": not found
        const char* contentLength;
        size_t count;
    };
    const Case cases[] = {
        {"CSeq: 6\r\ncontent-length: 0\r\n", "6", "0", 2},
        {"cseq: 7\r\nCONTENT-LENGTH: 0\r\n", "7", "0", 2},
        {"CSEQ:8\r\nContent-LENGTH:\t0\r\n", "8", "0", 2},
        // The first CSeq counts; names at a line start only, the colon
        // right after the name.
        {"CSeq: 9\r\nCSeq: 10\r\n", "9", "(none)", 2},
        {"X-CSeq: 1\r\nCSeq: 10\r\nX-Content-Length: 17\r\n", "10", "(none)", 3},
        {"Session: CSeq: 11\r\n", "(none)", "(none)", 1},
        // Folded lines and folded parameters carry no name.
        {"Authorization: Digest username=\"a\",\r\n uri=\"rtsp://h:554/x\"\r\nCSeq: 1\r\n", "1", "(none)", 2},
        {"Transport: RTP/AVP;\r\n unicast\r\nCSeq: 2\r\n", "2", "(none)", 2},
        {"\"quoted\": 1\r\n:no name\r\nCSeq: 3\r\n", "3", "(none)", 1},
        // A NUL byte ends the header lines; its own line's value ends there.
        {std::string("CSeq: 4\0x\r\nContent-Length: 9\r\n", 30), "4", "(none)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.headers));
        Parse p(line + c.headers + "\r\n");
        EXPECT_NE(p.result, kRequestFault);
        EXPECT_EQ(p.header("CSeq"), c.cseq);
        EXPECT_EQ(p.header("Content-Length"), c.contentLength);
        EXPECT_EQ(p.req.headerCount, c.count);
    }
}

TEST(RequestParser, ContentLengthIsADecimalNumberOrRefused) {
    struct Case {
        const char* value;
        uint32_t length;
        RequestFault fault;
    } cases[] = {
        {"0", 0, RequestFault::kNone},
        {"12", 12, RequestFault::kNone},
        {"  7  ", 7, RequestFault::kNone},
        {"32767", 32767, RequestFault::kTooLong},
        {"4294967294", 4294967294u, RequestFault::kTooLong},
        {"4294967295", kBadContentLength, RequestFault::kContentLength},
        {"4294967301", kBadContentLength, RequestFault::kContentLength},  // not 5: no wrap to 32 bits
        {"99999999999999999999999", kBadContentLength, RequestFault::kContentLength},
        {"-1", kBadContentLength, RequestFault::kContentLength},
        {"+5", kBadContentLength, RequestFault::kContentLength},
        {"1e9", kBadContentLength, RequestFault::kContentLength},
        {"12abc", kBadContentLength, RequestFault::kContentLength},
        {"0x10", kBadContentLength, RequestFault::kContentLength},
        {"", kBadContentLength, RequestFault::kContentLength},
        {"1 2", kBadContentLength, RequestFault::kContentLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        for (const char* eol : {"\r\n", "\n", "\r"}) {
            std::string e = eol;
            Parse p("SET_PARAMETER rtsp://h/x RTSP/1.0" + e + "CSeq: 6" + e + "Content-Length: " + c.value + e + e +
                    std::string(12, 'b'));
            EXPECT_EQ(p.req.contentLength, c.length);
            EXPECT_EQ(p.req.fault, c.fault);
            EXPECT_TRUE(p.req.parsed);
            if (c.fault != RequestFault::kNone) {
                EXPECT_EQ(p.result, kRequestFault);
            } else {
                EXPECT_EQ(p.result, long(p.req.headerLength + c.length));
            }
        }
    }
    // A malformed header is not repaired by a later good one; two that
    // disagree leave the end unknown (a fault, answered 400), two that agree
    // do not; a NUL after the digits is no line end.
    EXPECT_EQ(Parse(head("SET_PARAMETER * RTSP/1.0", "CSeq: 6\r\nContent-Length: 5x\r\nContent-Length: 5\r\n"))
                  .req.contentLength,
              kBadContentLength);
    EXPECT_EQ(Parse(head("SET_PARAMETER * RTSP/1.0", "CSeq: 6\r\ncontent-length: 12\r\nContent-Length: 0\r\n"))
                  .req.fault,
              RequestFault::kContentLength);
    EXPECT_EQ(Parse(head("SET_PARAMETER * RTSP/1.0", "CSeq: 6\r\ncontent-length: 3\r\nContent-Length: 3\r\n") + "abc")
                  .req.contentLength,
              3u);
    EXPECT_EQ(Parse(head("SET_PARAMETER * RTSP/1.0", std::string("CSeq: 6\r\nContent-Length: 5\0\r\n", 29)))
                  .req.fault,
              RequestFault::kContentLength);
}

TEST(RequestParser, FaultsAndLimits) {
    auto lines = [](size_t n) {
        std::string h;
        for (size_t i = 0; i < n; i++) h += "X-" + std::to_string(i) + ": v\r\n";
        return h;
    };
    const std::string options = "OPTIONS * RTSP/1.0";
    struct Case {
        std::string request;
        long result;  // 0: the whole request
        RequestFault fault;
        bool parsed;
    };
    const Case cases[] = {
        // Blanks in or around a header name, whether the request line
        // parses or not.
        {head(options, "CSeq: 1\r\nContent-Length : 5\r\n"), kRequestFault, RequestFault::kHeaderName, true},
        {head(options, "CSeq: 1\r\nContent-Length\t: 5\r\n"), kRequestFault, RequestFault::kHeaderName, true},
        {head(options, "CSeq: 1\r\n Content-Length: 5\r\n"), kRequestFault, RequestFault::kHeaderName, true},
        {head(options, "CSeq: 1\r\nContent Length: 5\r\n"), kRequestFault, RequestFault::kHeaderName, true},
        {head(options, "CSeq : 1\r\n"), kRequestFault, RequestFault::kHeaderName, false},
        {head("BAD", "CSeq: 1\r\nContent-Length : 5\r\n"), kRequestFault, RequestFault::kHeaderName, false},
        // Past the empty line is the body.
        {head(options, "CSeq: 1\r\nContent-Length: 16\r\n") + "Content-Length :", 0, RequestFault::kNone, true},
        // Header lines with a name: up to kMaxHeaders; lines without one
        // do not count.
        {head(options, "CSeq: 1\r\n" + lines(kMaxHeaders - 1)), 0, RequestFault::kNone, true},
        {head(options, "CSeq: 1\r\n" + lines(kMaxHeaders)), kRequestFault, RequestFault::kTooManyHeaders, true},
        {head(options, "CSeq: 1\r\n" + std::string(500, ' ') + "\r\n" + lines(kMaxHeaders - 1)), 0,
         RequestFault::kNone, true},
        // The longest request the buffer holds, and one byte more.
        {head(options, "CSeq: 1\r\nContent-Length: 32713\r\n") + std::string(32713, 'b'), 0, RequestFault::kNone,
         true},
        {head(options, "CSeq: 1\r\nContent-Length: 32714\r\n") + std::string(32714, 'b'), kRequestFault,
         RequestFault::kTooLong, true},
        // A request that does not parse is framed with its body.
        {head("BAD REQUEST", "CSeq: 1\r\nContent-Length: 3\r\n") + "abc", 0, RequestFault::kNone, false},
        {head("BAD", "Content-Length: 1x\r\n") + "abc", kRequestFault, RequestFault::kContentLength, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.request.substr(0, 80)));
        Parse p(c.request);
        EXPECT_EQ(p.result, c.result == 0 ? long(c.request.size()) : c.result);
        EXPECT_EQ(p.req.fault, c.fault);
        EXPECT_EQ(p.req.parsed, c.parsed);
        EXPECT_GT(p.req.headerLength, 0u);
    }
    EXPECT_EQ(head(options, "CSeq: 1\r\nContent-Length: 32713\r\n").size() + 32713, kLargestRequest);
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

TEST(RequestFramer, TellsTheUnitsThatAreNoRequest) {
    struct Case {
        std::string bytes;
        UnitKind kind;
        size_t length;  // of the '$' frame or the blank run; 0: incomplete frame
    } cases[] = {
        {std::string("$\x00\x00\x04" "abcdOPTIONS", 15), UnitKind::kInterleaved, 8},
        {std::string("$\x01\x00\x00", 4), UnitKind::kInterleaved, 4},
        {std::string("$\x00\x01\x00", 4), UnitKind::kInterleaved, 0},
        {std::string("$\x00\x00\x05" "abcd", 8), UnitKind::kInterleaved, 0},
        {std::string("$\x00\x00", 3), UnitKind::kInterleaved, 0},
        {"$", UnitKind::kInterleaved, 0},
        {"\r\n\r\nOPTIONS", UnitKind::kBlankLines, 4},
        {"\n", UnitKind::kBlankLines, 1},
        {"\r\r\n\n\r", UnitKind::kBlankLines, 5},
        {"OPTIONS * RTSP/1.0\r\n", UnitKind::kRequest, 0},
        {std::string("\0", 1), UnitKind::kRequest, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        std::vector<char> exact(c.bytes.begin(), c.bytes.end());
        ASSERT_EQ(int(unitKind(exact[0])), int(c.kind));
        if (c.kind == UnitKind::kInterleaved) {
            EXPECT_EQ(interleavedFrameLength(exact.data(), exact.size()), c.length);
        } else if (c.kind == UnitKind::kBlankLines) {
            EXPECT_EQ(blankRunLength(exact.data(), exact.size()), c.length);
        }
    }
}

}  // namespace
