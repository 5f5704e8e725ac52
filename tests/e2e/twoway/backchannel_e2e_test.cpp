// Two-way audio end to end: rtsp-talk talks through the real rtspd to the
// simulated camera, which writes what it receives on its audio queue to a
// file; and the liveness sweep ending quiet or failing sessions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"

using namespace testsupport;

namespace {

// A camera writing the back-channel audio it receives, and rtspd.
struct TalkSetup {
    explicit TalkSetup(const std::vector<std::string>& cameraArgs = {},
                       const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& args = {})
        : audioOut(dir.file("audio.out")), msgLog(dir.file("audio.msgs")) {
        ServerOptions o;
        o.args = args;
        // A camera starved by a busy machine takes its audio queue late: a
        // deeper queue keeps the talk whole, as the camera's own would.
        o.audioQueueDepth = 64;
        o.cameraArgs = {"--audio-out", audioOut, "--audio-msg-log", msgLog};
        o.cameraArgs.insert(o.cameraArgs.end(), cameraArgs.begin(), cameraArgs.end());
        o.env = env;
        // Only builds the server object. start() is a separate call so that a test can assert on
        // its result and print the log when it fails.
        server.reset(new ServerUnderTest(o));
    }
    bool start() { return server->start(); }
    // Builds the talker's argument vector for ChildProcess::start. The caller's options come after
    // the port, which is the same one the raw clients connect to.
    std::vector<std::string> talk(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {binDir() + "/rtsp-talk", "--port", std::to_string(server->port(1))};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // The same arguments as one command line for runCommand. Each is wrapped in single quotes so
    // that spaces survive, which means an argument must not contain a single quote itself.
    std::string talkCommand(const std::vector<std::string>& args) const {
        std::string cmd;
        for (const std::string& a : talk(args)) cmd += "'" + a + "' ";
        return cmd;
    }
    std::string log() { return server->server().output(); }

    // Must stay the first member: the initialisers of audioOut and msgLog call dir.file(), and
    // members are built in declaration order. Being destroyed in reverse order, the directory also
    // outlives the server.
    TempDir dir;
    std::string audioOut;
    std::string msgLog;
    std::unique_ptr<ServerUnderTest> server;
};

struct TalkCase {
    const char* name;
    const char* stream;
    const char* audAlgorithm;
    bool splitWrites;
    // Audio bytes in one message to the camera. The first number in logLine is this plus 4: 164
    // for 160, 84 for 80.
    size_t chunk;
    const char* logLine;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const TalkCase& c, std::ostream* os) { *os << c.name; }

// Reads of the back channel that began inside a frame, from the traces of
// diagnostic level 2 ("r<count> [<len>]: 0x<first byte> ...").
size_t readsStartingMidFrame(const std::string& log, size_t* reads) {
    size_t mid = 0;
    *reads = 0;
    for (const std::string& line : lines(log)) {
        // Both marks must be on the line for it to count as a read, so other traces with a hex
        // dump are skipped.
        size_t at = line.find("]: 0x");
        if (line.find("[RTSP]  r") == std::string::npos || at == std::string::npos) continue;
        (*reads)++;
        // Skips the five characters of "]: 0x" to reach the first byte's two hex digits. An
        // interleaved frame begins with '$', 0x24, so any other value means the read began inside
        // a frame.
        if (line.compare(at + 5, 2, "24") != 0) mid++;
    }
    return mid;
}

class TenSecondsOfTalk : public ::testing::TestWithParam<TalkCase> {};

TEST_P(TenSecondsOfTalk, ReachTheCameraWholeAndInOrder) {
    const TalkCase& c = GetParam();
    // The "2" turns on the read traces that readsStartingMidFrame counts; without them the count
    // of reads would stay 0 and the check below would fail.
    TalkSetup t({"--aud-algorithm", c.audAlgorithm}, {}, {"2"});
    ASSERT_TRUE(t.start()) << t.log();
    std::string file = t.dir.file("talk.alaw");
    std::string audio = writeRandomFile(file, 80000, 11);  // 10 s of 8 kHz G.711
    std::vector<std::string> args = {"--file", file, "--stream", c.stream};
    if (c.splitWrites) args.push_back("--split-writes");
    CommandResult r = runCommand(t.talkCommand(args), 40000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // 80000 bytes in 500 packets is 160 bytes a packet, or 20 ms at 8000 bytes a second.
    EXPECT_NE(r.output.find("sent 500 packets, 80000 payload bytes"), std::string::npos) << r.output;

    std::string got = waitForFileSize(t.audioOut, audio.size(), 5000);
    // A fatal check, because the memcmp below reads audio.size() bytes from both strings.
    ASSERT_EQ(got.size(), audio.size());
    EXPECT_TRUE(memcmp(got.data(), audio.data(), audio.size()) == 0);
    std::vector<std::string> msgs = lines(readFile(t.msgLog));
    // Both chunk sizes divide the talk exactly, so no remainder is left waiting: 80000 / 160 gives
    // 500 messages, 80000 / 80 gives 1000, two for each packet.
    EXPECT_EQ(msgs.size(), audio.size() / c.chunk);
    for (const std::string& m : msgs) ASSERT_EQ(m, c.logLine);
    EXPECT_EQ(t.server->server().countInOutput("too big error"), 0u);
    size_t reads = 0;
    size_t mid = readsStartingMidFrame(t.log(), &reads);
    EXPECT_GT(reads, 400u);  // about one read per packet
    if (c.splitWrites) {
        EXPECT_GT(mid, 100u) << "frames were not split across reads";
    } else {
        EXPECT_EQ(mid, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BackChannel, TenSecondsOfTalk,
    ::testing::Values(TalkCase{"G711", "ch4.aud", "97", false, 160, "164 00015000"},
                      TalkCase{"G711SplitAcrossReads", "ch4.aud", "97", true, 160, "164 00015000"},
                      TalkCase{"G726SplitAcrossReads", "ch0_4.aud", "100", true, 80, "84 00012800"}),
    [](const ::testing::TestParamInfo<TalkCase>& info) { return std::string(info.param.name); });

TEST(BackChannel, ASecondTalkerIsRefusedAtPlayAndTheOwnerKeepsTheChannel) {
    TalkSetup t;
    ASSERT_TRUE(t.start()) << t.log();
    // The second talker gets through DESCRIBE and SETUP while nobody owns
    // the channel yet.
    RtspSession second;
    ASSERT_TRUE(second.conn.connectTo(t.server->port(1)));
    std::string url = t.server->url("ch4.aud");
    ASSERT_EQ(second.request("DESCRIBE", url).rfind("RTSP/1.0 200", 0), 0u);
    ASSERT_EQ(second.request("SETUP", url + "/trackID=2", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
                  .rfind("RTSP/1.0 200", 0),
              0u);

    std::string ownerFile = t.dir.file("owner.alaw");
    std::string owner = writeRandomFile(ownerFile, 32000, 21);  // 4 s
    ChildProcess talker;
    talker.start(t.talk({"--file", ownerFile}), {}, t.dir.file("owner.log"));
    // The owner must hold the channel before the second talker sends PLAY, or the second could win
    // it and the roles would be swapped.
    ASSERT_TRUE(t.server->server().waitForOutput("audioback ... ", 10000)) << t.log();

    std::string play = second.request("PLAY", url + "/");
    // The refusal is not in the response: PLAY is still answered 200, and only the closed
    // connection and the log line show it.
    EXPECT_EQ(play.rfind("RTSP/1.0 200", 0), 0u) << play;
    EXPECT_TRUE(second.conn.waitClosed(3000));
    EXPECT_NE(t.log().find("already audioback!"), std::string::npos);

    ASSERT_EQ(talker.wait(20000), 0) << readFile(t.dir.file("owner.log"));
    std::string got = waitForFileSize(t.audioOut, owner.size(), 5000);
    ASSERT_EQ(got.size(), owner.size());
    EXPECT_TRUE(memcmp(got.data(), owner.data(), owner.size()) == 0);

    // The owner left: the channel is free again for the next talker.
    ASSERT_TRUE(t.server->server().waitForOutput("here close audio out", 5000));
    std::string nextFile = t.dir.file("next.alaw");
    std::string next = writeRandomFile(nextFile, 8000, 31);
    CommandResult r = runCommand(t.talkCommand({"--file", nextFile}), 20000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The camera's file keeps growing across talks, so 32000 + 8000 = 40000 bytes are expected and
    // the second talk is compared from offset 32000.
    got = waitForFileSize(t.audioOut, owner.size() + next.size(), 5000);
    ASSERT_EQ(got.size(), owner.size() + next.size());
    EXPECT_TRUE(memcmp(got.data() + owner.size(), next.data(), next.size()) == 0);
    // The first talk's closing line is still in the log. Searching from one past its start makes
    // the wait need a second one.
    size_t first = t.log().find("here close audio out");
    EXPECT_TRUE(t.server->server().waitForOutput("here close audio out", 5000, first + 1));
}

TEST(BackChannel, ATalkerAnswersTheDigestChallenge) {
    // The password holds a colon, and the wrong one tried below is the part before it, so a server
    // that cut the password at the colon would fail both checks.
    TalkSetup t({"--auth", "1", "--user", "admin", "--password", "s3cret:pw"});
    ASSERT_TRUE(t.start()) << t.log();
    std::string file = t.dir.file("talk.alaw");
    std::string audio = writeRandomFile(file, 8000, 61);
    std::string good = t.dir.file("good.pw"), bad = t.dir.file("bad.pw");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the talker reads it.
    std::ofstream(good) << "s3cret:pw\n";
    std::ofstream(bad) << "s3cret\n";

    CommandResult refused = runCommand(t.talkCommand({"--file", file, "--user", "admin", "--password-file", bad}), 20000);
    EXPECT_EQ(refused.exitCode, 2) << refused.output;
    EXPECT_NE(refused.output.find("401 Unauthorized"), std::string::npos) << refused.output;

    CommandResult r = runCommand(t.talkCommand({"--file", file, "--user", "admin", "--password-file", good}), 20000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::string got = waitForFileSize(t.audioOut, audio.size(), 5000);
    // Exactly one talk's length, so this also shows that the refused attempt left no audio behind.
    ASSERT_EQ(got.size(), audio.size());
    EXPECT_TRUE(memcmp(got.data(), audio.data(), audio.size()) == 0);
}

TEST(BackChannel, OverUdpIsRefusedAfterItsPlay) {
    TalkSetup t;
    ASSERT_TRUE(t.start()) << t.log();
    std::string file = t.dir.file("talk.alaw");
    writeRandomFile(file, 8000, 41);
    CommandResult r = runCommand(t.talkCommand({"--file", file, "--udp"}), 20000);
    EXPECT_EQ(r.exitCode, 3) << r.output;
    EXPECT_NE(t.log().find("audioback, not RTP_TCP error!"), std::string::npos) << t.log();
    // Absence cannot be waited for, so late audio gets a moment to show up before the file is
    // checked.
    sleepMs(300);
    EXPECT_TRUE(readFile(t.audioOut).empty());
}

// The liveness clock runs ten times faster in these tests.
const std::map<std::string, std::string> kFastClock = {{"RTSPD_CLOCK_RATE", "10"}};

TEST(LivenessEndToEnd, AQuietTalkerIsDeletedAboutThirtyFiveSecondsAfterItsLastAudio) {
    TalkSetup t({}, kFastClock);
    ASSERT_TRUE(t.start()) << t.log();
    std::string file = t.dir.file("talk.alaw");
    writeRandomFile(file, 8000, 51);  // 1 s, then silence with the connection open
    int64_t start = nowMs();
    // A hold of -1 keeps the connection open until the server ends it, so the elapsed time covers
    // both the talk and the silence.
    CommandResult r = runCommand(t.talkCommand({"--file", file, "--hold-ms", "-1"}), 30000);
    int64_t elapsed = nowMs() - start;
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("the server closed the connection after the audio"), std::string::npos) << r.output;
    // 1 s of audio, then 35 s of the fast clock.
    EXPECT_GE(elapsed, 1000 + 3000);
    // The expected time is about 1000 + 3500 = 4500 ms; the upper bound leaves room for a busy
    // machine.
    EXPECT_LE(elapsed, 1000 + 8000);
    // No send failed here and the check count reached 20, the reverse of the viewer's case below,
    // where the sends fail and the check count is 0.
    EXPECT_NE(t.log().find("net send fail 0(0), check fail 20, maybe link down, delete!!!"), std::string::npos)
        << t.log();
    // (printed once the connection is closed, which the talker may see first)
    EXPECT_TRUE(t.server->server().waitForOutput("here close audio out", 5000));
}

// An interleaved viewer that stops reading its connection.
TEST(LivenessEndToEnd, AViewerWhoseSendsKeepFailingIsDeleted) {
    TalkSetup t({}, kFastClock);
    ASSERT_TRUE(t.start()) << t.log();
    RtspSession viewer;
    // A small receive buffer fills soon after the viewer stops reading, so the server's sends
    // start failing early.
    ASSERT_TRUE(viewer.conn.connectTo(t.server->port(1), 2000, /*rcvBuf=*/4096));
    std::string url = t.server->url("ch0.h264");
    ASSERT_TRUE(RtspSession::ok(viewer.request("DESCRIBE", url)));
    sleepMs(200);
    std::string setup = viewer.request("SETUP", url + "/trackID=1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    ASSERT_TRUE(RtspSession::ok(setup)) << setup;
    viewer.request("PLAY", url + "/");
    // Media arrives; then the viewer stops reading for good.
    ASSERT_TRUE(t.server->server().waitForOutput("LWHandle_play_start: index", 5000)) << t.log();
    int64_t start = nowMs();
    ASSERT_TRUE(t.server->server().waitForOutput("check fail 0, maybe link down, delete!!!", 60000)) << t.log();
    int64_t elapsed = nowMs() - start;
    // One copy is kept because the offset found below is applied to its c_str(), which must belong
    // to the same, still living string.
    std::string log = t.log();
    size_t at = log.find("net send fail ");
    ASSERT_NE(at, std::string::npos);
    int failed = 0, times = 0;
    // Both numbers must parse: the first is the count of failed sends, the second the count in
    // brackets, which has to be exactly 20 at deletion.
    ASSERT_EQ(sscanf(log.c_str() + at, "net send fail %d(%d)", &failed, &times), 2);
    EXPECT_GE(failed, 100);
    EXPECT_EQ(times, 20);
    // Twenty sweeps with the flag take 2 s on the fast clock.
    EXPECT_GE(elapsed, 2000);
}

}  // namespace
