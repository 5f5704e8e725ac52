// The real rtspd against a status block and queues of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <mqueue.h>
#include <thread>
#include <unistd.h>

#include "ipc/msg_queue.h"
#include "shm/status_block.h"
#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

// One end of a message queue, held open for the object's lifetime. No O_CREAT is passed, so the
// queue must already exist when a Queue is built; the tests start the server first. The object
// owns its descriptor and closes it in the destructor, which leaves the queue itself in place.
class Queue {
public:
    Queue(const std::string& prefix, const char* base, int flags)
        : q_(mq_open(queuePath(prefix, base).c_str(), flags | O_NONBLOCK)) {}
    ~Queue() { mq_close(q_); }
    // Sends a bare header with no payload; the operation code is what varies between calls.
    // Because the queue is non-blocking, a full queue yields false instead of hanging the test.
    bool send(uint16_t op) {
        MsgHeader h{0x20000, 0x4000, op, 0, 0};
        return mq_send(q_, reinterpret_cast<const char*>(&h), sizeof h, 0) == 0;
    }
    // Every message that arrives within `ms`.
    std::vector<std::string> collect(int ms) {
        // Polls for the full time even after something has arrived, so a caller that expects
        // exactly one message also notices a second one. An empty queue makes mq_receive fail at
        // once, hence the short sleep between tries.
        std::vector<std::string> got;
        auto end = std::chrono::steady_clock::now() + milliseconds(ms);
        // mq_receive refuses a buffer smaller than the queue's message size, and that failure
        // would look like an empty queue here, so keep this at least as large as the queue's
        // limit.
        char buf[1024];
        while (std::chrono::steady_clock::now() < end) {
            ssize_t n = mq_receive(q_, buf, sizeof buf, nullptr);
            if (n >= 0) {
                got.emplace_back(buf, size_t(n));
            } else {
                sleepMs(10);
            }
        }
        return got;
    }

private:
    mqd_t q_;
};

// Options for a server without the simulated camera: the test itself then plays the camera's part,
// writing the status block and using the queues.
ServerOptions bare(std::vector<std::string> args = {}) {
    ServerOptions o;
    o.camera = false;
    o.args = std::move(args);
    return o;
}

}  // namespace

TEST(Startup, ArgumentsSetLevelAndIdentifierIndex) {
    // The second argument is the identifier index. Out of range it is expected at the nearest end:
    // 9 gives 4 and -3 gives 0. With no arguments the index is 0 and no level line is printed.
    struct Case {
        std::vector<std::string> args;
        const char* level;  // nullptr: no level line
        int index;
    } cases[] = {{{}, nullptr, 0}, {{"2", "9"}, "\r\n Set gPrintDebug = 2 ", 4}, {{"0", "-3"}, "Set gPrintDebug = 0", 0}};
    for (const Case& c : cases) {
        ServerUnderTest server(bare(c.args));
        ASSERT_TRUE(server.start()) << server.server().output();
        std::string out = server.server().output();
        EXPECT_NE(out.find("\r\n Set " + std::to_string(c.index) + " UID = "), std::string::npos) << out;
        if (c.level == nullptr) {
            EXPECT_EQ(out.find("Set gPrintDebug"), std::string::npos);
        } else {
            EXPECT_NE(out.find(c.level), std::string::npos);
        }
    }
}

TEST(Startup, WaitsForTheStatusBlockThenListens) {
    TempDir dir;
    std::string prefix = uniqueQueuePrefix();
    createCameraQueues(prefix, 8);
    // Four ports are requested in one call; the last becomes the TLS port and is popped, which
    // leaves the three for RTSPD_PORTS.
    std::vector<uint16_t> ports = freeTcpPorts(4);
    const uint16_t tlsPort = ports[3];
    ports.pop_back();
    std::string block = dir.file("mmap.info");
    ChildProcess rtspd;
    rtspd.start({binDir() + "/rtspd"},
                {{"RTSPD_STATUS_BLOCK", block},
                 {"RTSPD_MEDIA_RING", dir.file("view")},
                 {"RTSPD_MQ_PREFIX", prefix},
                 {"RTSPD_PORTS", std::to_string(ports[0]) + "," + std::to_string(ports[1]) + "," +
                                     std::to_string(ports[2])},
                 {"RTSPD_TLS_PORT", std::to_string(tlsPort)},
                 {"RTSPD_TLS_CERT", dir.file("tls/cert.pem")},
                 {"RTSPD_TLS_KEY", dir.file("tls/key.pem")}},
                dir.file("rtspd.log"));
    // Waiting for the first message keeps process start-up time out of the measured pause that
    // follows.
    ASSERT_TRUE(rtspd.waitForOutput("wait live_get_sharemem ...", 3000));
    // At about one message a second, 2.1 s should show three: the one already seen and two more.
    // The bounds of 2 and 4 leave one either way for a loaded machine.
    sleepMs(2100);
    size_t waits = rtspd.countInOutput("\r\n[RTSP] wait live_get_sharemem ...: ");
    EXPECT_GE(waits, 2u);
    EXPECT_LE(waits, 4u);
    {
        // A file the camera has only begun to write is not attached yet.
        StatusBlockFile partial(block, 600);
    }
    // Longer than one retry period, so rtspd has looked at the short file at least once before the
    // test checks that it was not attached.
    sleepMs(1500);
    EXPECT_EQ(rtspd.countInOutput("call get_sharemem return ok!"), 0u);
    auto created = std::chrono::steady_clock::now();
    StatusBlockFile full(block);
    // Same port as the first entry of RTSPD_PORTS, so the configured port does not move the first
    // listening socket away from the one checked below.
    full.set32(kOffRtspPort, ports[0]);
    ASSERT_TRUE(rtspd.waitForOutput("call get_sharemem return ok!", 3000));
    // One retry period plus some slack: the complete file has to be picked up at the next look.
    EXPECT_LT(std::chrono::steady_clock::now() - created, milliseconds(1500));
    for (size_t i = 0; i < 3; i++) {
        ASSERT_TRUE(rtspd.waitForOutput("setallSocket listen port " + std::to_string(ports[i]) + " ok", 5000));
        RtspConnection c;
        EXPECT_TRUE(c.connectTo(ports[i]));
    }
    rtspd.stop();
    unlinkCameraQueues(prefix);
}

TEST(Startup, WatchdogQueryIsAnsweredOnceAndOtherOperationsAreSorted) {
    ServerUnderTest server(bare());
    ASSERT_TRUE(server.start());
    // The directions mirror the server's: the test writes to the queue rtspd reads and reads the
    // one where watchdog feeds arrive.
    Queue inbox(server.queuePrefix(), "ipc_rsv", O_WRONLY);
    Queue wdg(server.queuePrefix(), "ipc_wdg", O_RDONLY);
    ASSERT_TRUE(inbox.send(WDG_TICK_QUERY));
    std::vector<std::string> feeds = wdg.collect(500);
    ASSERT_EQ(feeds.size(), 1u);
    // The length is given explicitly because the literal begins with a zero byte; without it the
    // string would end up empty.
    EXPECT_EQ(feeds[0], std::string("\x00\x40\x00\x00\x00\x00\x02\x00\x02\x38\x00\x00\x00\x00\x00\x00", 16));

    size_t before = server.server().output().size();
    ASSERT_TRUE(inbox.send(0x1407));
    ASSERT_TRUE(inbox.send(0x1501));
    // Silence cannot be waited for, so the server gets a fixed time to handle both messages. The
    // unknown 0x1234 sent afterwards shows that a complaint would have been logged.
    sleepMs(300);
    EXPECT_EQ(server.server().output().find("unknown operation", before), std::string::npos);
    ASSERT_TRUE(inbox.send(0x1234));
    EXPECT_TRUE(server.server().waitForOutput("[RTSP]  unknown operation 0x1234 error \n", 1000, before));
}

TEST(Startup, StopConditionClosesClientsAndFeedsTheWatchdog) {
    ServerUnderTest server(bare({"3"}));
    ASSERT_TRUE(server.start());
    Queue wdg(server.queuePrefix(), "ipc_wdg", O_RDONLY);
    // Attaches to the block the running server already uses instead of making a new one, so the
    // values written below reach it.
    StatusBlockFile block(server.statusBlockPath(), 13588, /*create=*/false);

    struct Case {
        size_t offset;
        int32_t value;
    } stops[] = {{kOffHaltFlag, 1}, {kOffDevState, 2}};
    for (const Case& c : stops) {
        // Log searches start from this offset; otherwise the second round would be satisfied by
        // the first round's lines.
        size_t start = server.server().output().size();
        RtspConnection client;
        ASSERT_TRUE(client.connectTo(server.port(1)));
        // The client must be registered before the stop is set, or its closing would not show that
        // the server drops connected clients.
        ASSERT_TRUE(server.server().waitForOutput("add to guser", 2000, start));
        size_t before = server.server().output().size();
        block.set32(c.offset, c.value);
        EXPECT_TRUE(client.waitClosed(1000));
        EXPECT_TRUE(server.server().waitForOutput(" V ", 1000, before));
        // While stopped nobody is served and the watchdog is fed every 5 s.
        RtspConnection waiting;
        // Connecting succeeds even while stopped, since the kernel completes the handshake for a
        // listening socket. Whether the server serves the client shows in its accept line, which
        // must be missing until the stop is cleared.
        ASSERT_TRUE(waiting.connectTo(server.port(2)));
        // With a feed every 5 s, a 5.6 s window holds one or two: feeds at 0.1 s and 5.1 s make
        // two, a first feed at 2 s makes one.
        std::vector<std::string> feeds = wdg.collect(5600);
        EXPECT_GE(feeds.size(), 1u);
        EXPECT_LE(feeds.size(), 2u);
        EXPECT_TRUE(server.server().waitForOutput("WDG_FEED_TICK 5603", 100, before));
        EXPECT_EQ(server.server().output().find("accept()ed connection", before), std::string::npos);
        // Clearing the value also keeps the rounds apart, so that the next one tests its own stop
        // condition alone. The wait that follows is longer than a whole feed interval.
        block.set32(c.offset, 0);
        EXPECT_TRUE(server.server().waitForOutput("accept()ed connection", 7000, before));
    }
    // Other device states leave streaming alone.
    block.set32(kOffDevState, 3);
    RtspConnection client;
    ASSERT_TRUE(client.connectTo(server.port(1)));
    EXPECT_FALSE(client.waitClosed(500));
}

TEST(Startup, ConfiguredPortMovesTheFirstListeningSocket) {
    ServerUnderTest server(bare());
    ASSERT_TRUE(server.start());
    StatusBlockFile block(server.statusBlockPath(), 13588, /*create=*/false);

    // 0 and the fixed ports change nothing.
    size_t before = server.server().output().size();
    for (int32_t p : {0, int32_t(server.port(1)), int32_t(server.port(2))}) {
        block.set32(kOffRtspPort, p);
        // Gives the server time to see this value before the next one overwrites it.
        sleepMs(200);
    }
    EXPECT_EQ(server.server().output().find("setallSocket listen port", before), std::string::npos);

    uint16_t moved = freeTcpPorts(1)[0];
    block.set32(kOffRtspPort, moved);
    EXPECT_TRUE(server.server().waitForOutput("setallSocket listen port " + std::to_string(moved) + " ok", 1000, before));
    RtspConnection c;
    EXPECT_TRUE(c.connectTo(moved));
    // The first socket has moved rather than been added to: its former port must refuse, while the
    // second port goes on accepting.
    RtspConnection old;
    EXPECT_FALSE(old.connectTo(server.port(0), 100));
    RtspConnection fixed;
    EXPECT_TRUE(fixed.connectTo(server.port(1)));
}

TEST(Startup, SixteenClientsStayAndTheSeventeenthIsRejected) {
    ServerUnderTest server(bare());
    ASSERT_TRUE(server.start());
    std::vector<RtspConnection> clients(17);
    for (int i = 0; i < 16; i++) {
        // Clients are spread over the three ports (client 4 goes to port 1), which shows that the
        // limit counts them together. Waiting for each slot's line before connecting the next
        // client keeps slot numbers equal to i.
        ASSERT_TRUE(clients[size_t(i)].connectTo(server.port(i % 3)));
        ASSERT_TRUE(server.server().waitForOutput("add to guser[" + std::to_string(i) + "]", 2000));
    }
    // The connection itself succeeds; the rejection comes afterwards, as a log line and a close
    // from the server.
    ASSERT_TRUE(clients[16].connectTo(server.port(1)));
    EXPECT_TRUE(server.server().waitForOutput("127.0.0.1-> reach max user, rejected! ", 2000));
    EXPECT_TRUE(clients[16].waitClosed(1000));
    for (int i = 0; i < 16; i++) EXPECT_FALSE(clients[size_t(i)].waitClosed(10)) << i;
}

TEST(Startup, LayoutOneBuildRuns) {
    ServerOptions o = bare();
    o.layoutV1 = true;
    ServerUnderTest server(o);
    ASSERT_TRUE(server.start()) << server.server().output();
    EXPECT_NE(server.server().output().find("layout v1"), std::string::npos);
}

TEST(Startup, HelpPrintsTheUsageAndTouchesNothing) {
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        TempDir dir;
        const std::string prefix = uniqueQueuePrefix();
        const std::vector<uint16_t> ports = freeTcpPorts(3);
        const std::string env = "RTSPD_STATUS_BLOCK=" + dir.file("mmap.info") + " RTSPD_MEDIA_RING=" +
                                dir.file("view") + " RTSPD_MQ_PREFIX=" + prefix + " RTSPD_PORTS=" +
                                std::to_string(ports[0]) + "," + std::to_string(ports[1]) + "," +
                                std::to_string(ports[2]);
        auto start = std::chrono::steady_clock::now();
        // The trailing 2 would normally set the print level, so the missing level line checked
        // below shows that help wins over the other arguments. No status block exists here, so a
        // normal start would sit waiting instead of returning within a second.
        CommandResult r = runCommand("env " + env + " " + binDir() + "/rtspd " + flag + " 2", 5000);
        EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        for (const char* part : {"Usage: ", "[LEVEL [INDEX]]", "RTSPD_STATUS_BLOCK", "/home/mmap_tmpfs/mmap.info",
                                 "RTSPD_MEDIA_RING", "RTSPD_MQ_PREFIX", "RTSPD_PORTS", "554,8554,18554",
                                 "RTSPD_CLOCK_RATE", "RTSPD_WALL_CLOCK_OFFSET_FILE", "RTSPD_TLS_CERT",
                                 "RTSPD_TLS_KEY", "RTSPD_TLS_PORT", "6970"}) {
            EXPECT_TRUE(contains(r.output, part)) << part << " in\n" << r.output;
        }
        EXPECT_FALSE(contains(r.output, "Set gPrintDebug")) << r.output;
        // No queue made, no file made, no port taken.
        EXPECT_EQ(mq_open(queuePath(prefix, "ipc_rsv").c_str(), O_RDONLY), mqd_t(-1));
        EXPECT_EQ(access(dir.file("view").c_str(), F_OK), -1);
        RtspConnection c;
        EXPECT_FALSE(c.connectTo(ports[1], 100));
        // Cleans up in case a failing run did create queues under this prefix.
        unlinkCameraQueues(prefix);
    }
}

// Every queue a user holds counts against one limit (`ulimit -q`); a create
// past it fails with "Too many open files", which says nothing of the cause
// unless the programs say it.
TEST(Startup, UsedUpQueueMemoryIsNamed) {
    TempDir dir;
    const std::string prefix = uniqueQueuePrefix();
    const std::string env = "RTSPD_STATUS_BLOCK=" + dir.file("mmap.info") + " RTSPD_MEDIA_RING=" + dir.file("view") +
                            " RTSPD_MQ_PREFIX=" + prefix;
    struct Case {
        std::string command;
        int exitCode;
        std::string failure;  // the line as it always was
    } cases[] = {
        {binDir() + "/rtspd", 255, "\r\nVelmoraMediaServer mq_open MQ_NAME_RSV failure: Too many open files\n"},
        {binDir() + "/camsim --queue-depth 8", 1,
         "camsim: cannot create queue /" + prefix + "ipc_rsv: Too many open files: "},
    };
    // ulimit is a shell builtin, hence bash: the limit applies to that child alone and survives
    // exec, which also makes the exit code the program's own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Not one byte of queue memory in this child: its first create fails.
        CommandResult r = runCommand("bash -c 'ulimit -q 0 && exec env " + env + " " + c.command + "'", 10000);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_TRUE(contains(r.output, c.failure)) << r.output;
        const size_t why = r.output.find("the per-user queue memory is used up (ulimit -q: 0 bytes");
        EXPECT_NE(why, std::string::npos) << r.output;
        // The explanation has to follow the unchanged failure text, not replace or precede it. If
        // that text were missing, find would return npos and this check would fail too.
        EXPECT_LT(r.output.find(c.failure), why) << "after the failure line";
    }
    unlinkCameraQueues(prefix);
}
