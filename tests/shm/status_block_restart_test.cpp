// rtspd's side of a camera restart, in process: a status-block file replaced
// under the same name is mapped in place of the old one.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "shm/status_block.h"
#include "tests/support/harness.h"

using namespace testsupport;

namespace {

TEST(FollowRestart, ANewStatusBlockFileIsMappedAtTheSameAddressAndOthersAreIgnored) {
    TempDir dir;
    OutputCapture out;
    const std::string path = dir.file("mmap.info");
    StatusBlockFile first(path);
    first.set32(kOffRtspPort, 1001);
    gpmmapinfo = live_get_sharemem(path.c_str());
    ASSERT_NE(gpmmapinfo, nullptr);
    const uint8_t* mapped = gpmmapinfo;
    EXPECT_FALSE(statusBlockFollowReplacement(path.c_str())) << "the same file is no replacement";

    // What a restarting camera may leave under the name for a moment: no
    // file, then one too short to hold the fields. The old block stays.
    ASSERT_EQ(rename(path.c_str(), dir.file("old").c_str()), 0);
    EXPECT_FALSE(statusBlockFollowReplacement(path.c_str()));
    StatusBlockFile shortFile(dir.file("short"), kStatusBlockMinFile - 4);
    ASSERT_EQ(rename(dir.file("short").c_str(), path.c_str()), 0);
    EXPECT_FALSE(statusBlockFollowReplacement(path.c_str()));
    EXPECT_EQ(statusRtspPort(), 1001);

    StatusBlockFile second(dir.file("next"));
    second.set32(kOffRtspPort, 2002);
    second.set32(kOffHaltFlag, 1);
    ASSERT_EQ(rename(dir.file("next").c_str(), path.c_str()), 0);
    EXPECT_TRUE(statusBlockFollowReplacement(path.c_str()));
    EXPECT_EQ(gpmmapinfo, mapped);
    EXPECT_EQ(statusRtspPort(), 2002);
    EXPECT_EQ(statusHaltFlag(), 1);
    // Written by the camera after the switch: seen at the next read.
    second.set32(kOffHaltFlag, 0);
    EXPECT_EQ(statusHaltFlag(), 0);
    EXPECT_FALSE(statusBlockFollowReplacement(path.c_str()));
    EXPECT_NE(out.text().find("status block file was replaced, mapped again"), std::string::npos);
}

}  // namespace
