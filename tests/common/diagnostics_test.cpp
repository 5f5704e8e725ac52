#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/log_limit.h"
#include "tests/support/harness.h"

using testsupport::OutputCapture;

namespace {

std::string afterHeader(const std::string& out) {
    size_t at = out.find("bytes): ");
    return at == std::string::npos ? out : out.substr(at + 8);
}

// True when `text` begins with `pattern`, where each '#' stands for a run of
// one or more lower-case hex digits.
bool matchesPattern(const std::string& text, const char* pattern) {
    size_t at = 0;
    for (const char* p = pattern; *p != '\0'; p++) {
        if (*p != '#') {
            if (at >= text.size() || text[at] != *p) return false;
            at++;
            continue;
        }
        size_t start = at;
        while (at < text.size() && strchr("0123456789abcdef", text[at]) != nullptr && text[at] != '\0') at++;
        if (at == start) return false;
    }
    return true;
}

}  // namespace

TEST(Diagnostics, DumpmemOf40BytesPrintsTwoLines) {
    unsigned char bytes[40];
    for (int i = 0; i < 40; i++) bytes[i] = static_cast<unsigned char>(i);
    OutputCapture out;
    EXPECT_EQ(dumpmem(bytes, 40), 0);
    std::string text = out.text();
    EXPECT_TRUE(matchesPattern(text, "\r\n[#][RTSP] dumpmem 0x# (40 bytes): ")) << text;
    EXPECT_EQ(afterHeader(text),
              "\r\n00000000   00 01 02 03  04 05 06 07  08 09 0a 0b  0c 0d 0e 0f     10 11 12 13  14 15 16 17  "
              "18 19 1a 1b  1c 1d 1e 1f "
              "\r\n00000020   20 21 22 23  24 25 26 27 "
              "\r\n");
}

TEST(Diagnostics, DumpmemRefusesNullAndEmpty) {
    unsigned char byte = 0;
    OutputCapture out;
    EXPECT_EQ(dumpmem(nullptr, 4), -1);
    EXPECT_EQ(dumpmem(&byte, 0), -1);
    EXPECT_EQ(dumpmem(&byte, -5), -1);
    std::string text = out.text();
    EXPECT_NE(text.find("[RTSP] DispatchPrintMsg: Print msg fail,empty point"), std::string::npos);
    EXPECT_NE(text.find("[RTSP] DispatchPrintMsg: Print msg length is 0=<0\n"), std::string::npos);
    EXPECT_NE(text.find("[RTSP] DispatchPrintMsg: Print msg length is -5=<0\n"), std::string::npos);
}

TEST(Diagnostics, RingPrinterShowsOnlyLevelZero) {
    OutputCapture out;
    for (unsigned level = 1; level <= 7; level++) ringPrint(level, "level %u\n", level);
    ringPrint(0, "shown %d\n", 0);
    EXPECT_EQ(out.text(), "shown 0\n");
}

TEST(Diagnostics, TimeOfDayIsHoursMinutesSeconds) {
    const std::string t = timeOfDayText();
    ASSERT_EQ(t.size(), 8u) << t;
    for (size_t i = 0; i < t.size(); i++) {
        EXPECT_TRUE(i % 3 == 2 ? t[i] == ':' : isdigit(static_cast<unsigned char>(t[i])) != 0) << t;
    }
}

TEST(LineBudget, TwentyLinesASecondThenOneCountOfTheRest) {
    LineBudget b;
    unsigned leftOut = 99;
    for (unsigned i = 0; i < kLinesPerSecond; i++) {
        EXPECT_TRUE(b.allow(1000 + i, 40, &leftOut)) << i;
        EXPECT_EQ(leftOut, 0u);
    }
    for (int i = 0; i < 5; i++) EXPECT_FALSE(b.allow(1500, 40, &leftOut));
    // The window still runs: nothing to report yet.
    EXPECT_EQ(b.takeLeftOut(1999), 0u);
    // The first line of the next window carries the count of the last one.
    EXPECT_TRUE(b.allow(2000, 40, &leftOut));
    EXPECT_EQ(leftOut, 5u);
    for (unsigned i = 1; i < kLinesPerSecond; i++) EXPECT_TRUE(b.allow(2001, 40, &leftOut));
    EXPECT_FALSE(b.allow(2002, 40, &leftOut));
    EXPECT_FALSE(b.allow(2003, 40, &leftOut));
    // A silent connection's count is taken by the sweep once, after its window.
    EXPECT_EQ(b.takeLeftOut(3000), 2u);
    EXPECT_EQ(b.takeLeftOut(3001), 0u);
    EXPECT_TRUE(b.allow(3002, 40, &leftOut));
    EXPECT_EQ(leftOut, 0u);
}

TEST(LineBudget, LinesCountByTheirSizeToo) {
    // Sizes of the lines offered in one window, and whether each is printed.
    struct Case {
        size_t bytes;
        bool printed;
    };
    const Case cases[] = {
        {3000, true},
        {3000, true},
        {3000, false},  // 9000 would pass the window's bytes
        {2192, true},   // exactly the rest
        {1, false},
    };
    LineBudget b;
    unsigned leftOut = 0;
    for (const Case& c : cases) EXPECT_EQ(b.allow(1000, c.bytes, &leftOut), c.printed) << c.bytes;
    // A line larger than a whole window never fits, even in a fresh one.
    EXPECT_FALSE(b.allow(2000, kBytesPerSecond + 1, &leftOut));
    EXPECT_EQ(leftOut, 2u);
    b.leaveOut(7);
    EXPECT_EQ(b.takeLeftOut(3000), 8u);
}

TEST(LineBudget, AClientsLargeDumpIsCutAtItsBudgetAndTheRestCounted) {
    gPrintDebug = 0;
    resetClientLines(5);
    std::string bytes(32768, '\x5a');
    OutputCapture out;
    {
        ClientLineScope client(5);
        EXPECT_EQ(dumpmem(bytes.data(), int(bytes.size())), 0);
        // The window is spent: a second dump prints nothing.
        EXPECT_EQ(dumpmem(bytes.data(), int(bytes.size())), 0);
    }
    std::string text = out.text();
    // The title and 19 rows (the line count binds before the bytes do).
    EXPECT_LE(text.size(), kBytesPerSecond + 2);
    EXPECT_NE(text.find("dumpmem 0x"), std::string::npos);
    EXPECT_NE(text.find("\r\n00000240   5a 5a 5a 5a  5a"), std::string::npos) << text;
    EXPECT_EQ(text.find("\r\n00000260 "), std::string::npos);
    EXPECT_EQ(text.rfind("dumpmem 0x"), text.find("dumpmem 0x"));
    // Left out: 1024 - 19 rows of the first dump, all 1 + 1024 lines of the second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    reportLeftOutLines();
    EXPECT_NE(out.text().find("  index 5: 2030 diagnostic lines left out\n"), std::string::npos) << out.text();
    resetClientLines(5);
}

TEST(LineBudget, OnlyLinesInAClientsScopeAreLimited) {
    gPrintDebug = 0;
    resetClientLines(3);
    OutputCapture out;
    {
        ClientLineScope client(3);
        for (int i = 0; i < 30; i++) logOut("\r\nclient line %d", i);
        logErr("client error line\n");
        {
            ClientLineScope unlimited(-1);
            logOut("\r\nserver state line");
        }
        unsigned char bytes[4] = {1, 2, 3, 4};
        dumpmem(bytes, 4);
    }
    for (int i = 0; i < 3; i++) logOut("\r\nanother thread's line %d", i);
    std::string text = out.text();
    EXPECT_NE(text.find("client line 19"), std::string::npos);
    EXPECT_EQ(text.find("client line 20"), std::string::npos);
    EXPECT_EQ(text.find("dumpmem"), std::string::npos);
    EXPECT_NE(text.find("server state line"), std::string::npos);
    EXPECT_NE(text.find("another thread's line 2"), std::string::npos);
    resetClientLines(3);
}

TEST(LineBudget, TraceLevelsAreNotLimited) {
    gPrintDebug = 2;
    resetClientLines(4);
    OutputCapture out;
    {
        ClientLineScope client(4);
        for (int i = 0; i < 30; i++) logOut("\r\ntrace line %d", i);
    }
    gPrintDebug = 0;
    EXPECT_NE(out.text().find("trace line 29"), std::string::npos);
    resetClientLines(4);
}
