/*
 * Checks how a status-block file is mapped and how its fields are read back. A block is either a
 * file mapped by live_get_sharemem and stored in gpmmapinfo, or a plain vector handed to
 * statusBlockAttachForTest. The accessors and lookupPassword take no block argument, so a test has
 * to install its own block before it calls them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "shm/status_block.h"
#include "tests/support/harness.h"

using testsupport::StatusBlockFile;
using testsupport::TempDir;

namespace {

// Empties or creates the file, then sets its length with ftruncate, so its contents read as zeros.
// A failed ASSERT here leaves only this helper, and the calling test goes on.
void writeFile(const std::string& path, size_t size) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    close(fd);
}

}  // namespace

TEST(StatusBlock, MissingOrShortFileIsNotMapped) {
    TempDir dir;
    testsupport::OutputCapture out;
    EXPECT_EQ(live_get_sharemem(dir.file("missing").c_str()), nullptr);
    // Shorter than the fields the server reads: treated like a missing file.
    writeFile(dir.file("short"), kStatusBlockMinFile - 1);
    EXPECT_EQ(live_get_sharemem(dir.file("short").c_str()), nullptr);
    // The limit is inclusive: exactly kStatusBlockMinFile bytes are enough.
    writeFile(dir.file("enough"), kStatusBlockMinFile);
    EXPECT_NE(live_get_sharemem(dir.file("enough").c_str()), nullptr);
    EXPECT_NE(out.text().find("ERROR: live_get_sharemem GetShareMem write open file error\n"), std::string::npos);
}

TEST(StatusBlock, FieldsAreReadAtTheirOffsets) {
    TempDir dir;
    StatusBlockFile block(dir.file("mmap.info"));
    block.set32(kOffDevState, 2);
    // The port is the low 16 bits of the field: 0x10000 + 5544 is 71080, and masking with 0xffff
    // gives 5544 again.
    block.set32(kOffRtspPort, 0x10000 + 5544);
    block.set32(kOffAuthEnable, 1);
    block.set32(kOffHaltFlag, 7);
    block.set32(kOffAudAlgorithm, 100);
    block.set32(kOffMainBitrate, 2048);
    block.set32(kOffSubBitrate, 512);
    block.setText(kOffDevIpAddr, std::string("\xc0\xa8\x01\x0a", 4), 4);
    gpmmapinfo = live_get_sharemem(block.path().c_str());
    ASSERT_NE(gpmmapinfo, nullptr);
    EXPECT_EQ(statusDevState(), 2);
    EXPECT_EQ(statusRtspPort() & 0xffff, 5544);
    EXPECT_EQ(statusAuthEnable(), 1);
    EXPECT_EQ(statusHaltFlag(), 7);
    EXPECT_EQ(statusAudAlgorithm(), 100);
    EXPECT_EQ(statusMainBitrate(), 2048);
    EXPECT_EQ(statusSubBitrate(), 512);
    // The address keeps the byte order of the file, so memory is compared; the integer's value
    // would depend on the host.
    const uint8_t expected[4] = {0xc0, 0xa8, 0x01, 0x0a};
    uint32_t ip = statusDevIpAddr();
    EXPECT_EQ(memcmp(&ip, expected, 4), 0);
    // A change by the camera is seen at the next read.
    block.set32(kOffHaltFlag, 0);
    EXPECT_EQ(statusHaltFlag(), 0);
}

TEST(StatusBlock, PasswordLookupIsExactAndBounded) {
    // The zero fill terminates both strings, as the copies below bring no terminator.
    std::vector<uint8_t> block(kStatusBlockMinFile, 0);
    memcpy(&block[kOffUserName], "admin", 5);
    memcpy(&block[kOffUserPassword], "secret", 6);
    statusBlockAttachForTest(block.data(), block.size());
    EXPECT_STREQ(lookupPassword("admin"), "secret");
    EXPECT_EQ(lookupPassword("Admin"), nullptr);
    EXPECT_EQ(lookupPassword("admi"), nullptr);
    EXPECT_EQ(lookupPassword("admin2"), nullptr);
    EXPECT_EQ(lookupPassword(nullptr), nullptr);
    // The password may run to the end of what the file holds, never further.
    EXPECT_EQ(statusPasswordBound(), kStatusBlockMinFile - kOffUserPassword);

    // A user name filling its 12-byte field has no terminator inside it.
    memcpy(&block[kOffUserName], "abcdefghijkl", 12);
    EXPECT_NE(lookupPassword("abcdefghijkl"), nullptr);
    // The comparison has to stop after the twelve bytes of the field, or bytes stored behind it
    // could count as part of the name.
    EXPECT_EQ(lookupPassword("abcdefghijklsecret"), nullptr);
}
