/*
 * Checks the text of the diagnostic printers: the hex dump and its refusals, the level filter and
 * the clock string. Printing tests create an `OutputCapture` before the calls, then compare what
 * it collected.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/log.h"
#include "tests/support/harness.h"

using testsupport::OutputCapture;

namespace {

// Drops the dump's title, whose hex fields vary between runs; 8 is the length of the marker.
// Without the marker the whole text comes back, so a failed comparison shows it.
std::string afterHeader(const std::string& out) {
    size_t at = out.find("bytes): ");
    return at == std::string::npos ? out : out.substr(at + 8);
}

}  // namespace

TEST(Diagnostics, DumpmemOf40BytesPrintsTwoLines) {
    unsigned char bytes[40];
    for (int i = 0; i < 40; i++) bytes[i] = static_cast<unsigned char>(i);
    OutputCapture out;
    EXPECT_EQ(dumpmem(bytes, 40), 0);
    std::string text = out.text();
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\r\n\[[0-9a-f]+\]\[RTSP\] dumpmem 0x[0-9a-f]+ \(40 bytes\): )")))
        << text;
    // A row holds 32 bytes, so 40 bytes give 32 + 8 and the second row starts at offset 0x20.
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
    // The pointer is valid here, so the length alone causes the refusal.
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
    EXPECT_TRUE(std::regex_match(std::string(timeOfDayText()), std::regex(R"(\d\d:\d\d:\d\d)")));
}
