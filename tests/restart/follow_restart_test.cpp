// rtspd's side of a camera restart, in process: a status-block file replaced
// under the same name is mapped in place of the old one, and a re-created
// queue is opened again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <string>
#include <unistd.h>

#include "common/settings.h"
#include "ipc/msg_queue.h"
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

// The queue whose messages a receiver gets next, or "" when it is empty.
std::string takeMessage(const std::string& name) {
    mqd_t q = mq_open(name.c_str(), O_RDONLY | O_NONBLOCK);
    if (q == mqd_t(-1)) return "";
    char buf[512];
    ssize_t n = mq_receive(q, buf, sizeof buf, nullptr);
    mq_close(q);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

TEST(FollowRestart, ARecreatedQueueIsOpenedAgainAndAMissingOneKeepsItsDescriptor) {
    const std::string prefix = uniqueQueuePrefix();
    setenv("RTSPD_MQ_PREFIX", prefix.c_str(), 1);  // read at the first queue name
    ASSERT_EQ(std::string(mqName(MQ_NAME_WDG)), queuePath(prefix, "ipc_wdg"));
    createCameraQueues(prefix, 8);
    OutputCapture out;
    ASSERT_EQ(openMainQueues(), 0);
    ASSERT_EQ(LwlibOpenMsgQueue(), 0);
    EXPECT_EQ(reopenReplacedQueues(), 0);

    // The camera re-creates the watchdog queue (opened twice: by main and by
    // the library set) and removes the key-frame queue for now.
    const std::string wdg = queuePath(prefix, "ipc_wdg");
    ASSERT_EQ(mq_unlink(wdg.c_str()), 0);
    ASSERT_EQ(mq_unlink(queuePath(prefix, "ipc_rmm").c_str()), 0);
    createCameraQueues(prefix, 8);  // re-creates both
    ASSERT_EQ(mq_unlink(queuePath(prefix, "ipc_rmm").c_str()), 0);
    EXPECT_EQ(reopenReplacedQueues(), 2);
    EXPECT_EQ(reopenReplacedQueues(), 0);

    sendWatchdogFeed(5671);
    std::string feed = takeMessage(wdg);
    ASSERT_EQ(feed.size(), 16u) << "the feed went to the old queue";
    MsgHeader h;
    memcpy(&h, feed.data(), sizeof h);
    EXPECT_EQ(h.mainOperation, WDG_FEED_TICK);
    // The removed queue's old descriptor still takes the message; nothing
    // fails while the camera is away.
    EXPECT_EQ(sendKeyFrameRequest(0), 0);
    EXPECT_NE(out.text().find("queue " + wdg + " was re-created, opened again"), std::string::npos);
    unlinkCameraQueues(prefix);
}

}  // namespace
