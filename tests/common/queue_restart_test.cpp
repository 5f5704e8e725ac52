// rtspd's side of a camera restart, in process: a re-created queue is opened
// again (the status block's side is in tests/shm).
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
#include "tests/support/harness.h"

using namespace testsupport;

namespace {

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
