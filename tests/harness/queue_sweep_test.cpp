// The sweep of queues that test processes killed by a signal left behind:
// only those of a pid that no longer runs go, found by listing the queue
// file system or, where it is not mounted, through the prefixes marked.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/harness.h"

using namespace testsupport;

namespace {

// A pid that ran a moment ago and has ended (and been reaped).
pid_t endedPid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

bool queueExists(const std::string& name) {
    mqd_t q = mq_open(name.c_str(), O_RDONLY | O_NONBLOCK);
    if (q == mqd_t(-1)) return false;
    mq_close(q);
    return true;
}

void makeQueue(const std::string& name) {
    struct mq_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.mq_maxmsg = 1;
    attr.mq_msgsize = 16;
    mqd_t q = mq_open(name.c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0600, &attr);
    ASSERT_NE(q, mqd_t(-1)) << name << ": " << strerror(errno);
    mq_close(q);
}

void touch(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) close(fd);
}

TEST(QueueSweep, RemovesTheQueuesOfEndedTestsOnly) {
    const std::string ended = "t" + std::to_string(endedPid());
    const std::string living = "t" + std::to_string(getpid());
    struct Case {
        const char* how;
        bool listed;  // named in a directory that stands for /dev/mqueue, else through a marker
    } cases[] = {{"listed in the queue file system", true}, {"marked, no queue file system", false}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        TempDir dir;
        const std::string listing = dir.file("mqueue"), markers = dir.file("markers");
        ASSERT_EQ(mkdir(c.listed ? listing.c_str() : markers.c_str(), 0700), 0);
        const std::string suffix = "_" + std::to_string(900 + ++round) + "_";
        const std::vector<std::string> gone = {ended + suffix + "ipc_rsv", ended + suffix + "ipc_rmm"};
        // A living test's queue, and names of another form, stay.
        const std::vector<std::string> kept = {living + suffix + "ipc_rsv", ended + "x_ipc_rsv",
                                               ended + suffix.substr(0, suffix.size() - 1) + "ipc_rsv"};
        for (const std::string& n : gone) makeQueue("/" + n);
        for (const std::string& n : kept) makeQueue("/" + n);
        if (c.listed) {
            for (const std::string& n : gone) touch(listing + "/" + n);
            for (const std::string& n : kept) touch(listing + "/" + n);
        } else {
            touch(markers + "/" + ended + suffix);
            touch(markers + "/" + living + suffix);
        }

        EXPECT_EQ(sweepQueuesOfEndedTests(listing, markers), int(gone.size()));
        for (const std::string& n : gone) EXPECT_FALSE(queueExists("/" + n)) << n;
        for (const std::string& n : kept) EXPECT_TRUE(queueExists("/" + n)) << n;
        if (!c.listed) {
            EXPECT_NE(access((markers + "/" + ended + suffix).c_str(), F_OK), 0) << "the ended test's marker";
            EXPECT_EQ(access((markers + "/" + living + suffix).c_str(), F_OK), 0) << "a living test's marker";
        }
        for (const std::string& n : gone) mq_unlink(("/" + n).c_str());
        for (const std::string& n : kept) mq_unlink(("/" + n).c_str());
    }
}

}  // namespace
