// The once-a-second liveness sweep in process, on a driven clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/settings.h"
#include "common/log.h"
#include "rtsp/liveness.h"
#include "session/session.h"
#include "tests/support/harness.h"
#include "tests/support/session_slot.h"

namespace {

using testsupport::countOf;

constexpr time_t kStart = 1700000000;  // the driven clock's first second

class Liveness : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initSessionLocks(); }

    // These settings are global to the process, so they are put back before each test; -1 means
    // that no session owns the back channel.
    void SetUp() override {
        gPrintDebug = 0;
        audioBackOwner = -1;
        setNow(kStart);
    }

    void TearDown() override {
        // Captures what DeleteUser prints, so that the cleanup does not clutter the test output.
        testsupport::OutputCapture quiet;
        for (int i = 0; i < kMaxSessions; i++) {
            if (guser[i].inUse != 0) DeleteUser(i);
        }
        for (int fd : peers_) close(fd);
        setClockOffsetForTest(0);
        gPrintDebug = 0;
        audioBackOwner = -1;
    }

    // Moves the sweep's clock to `t`.
    void setNow(time_t t) {
        now_ = t;
        // The offset is cleared first so that livenessNow() gives the unshifted time. Otherwise,
        // going from kStart to kStart + 1 would compute an offset of 1 instead of the full
        // distance from the real clock.
        setClockOffsetForTest(0);
        setClockOffsetForTest(long(t - livenessNow()));
    }

    // One sweep per second up to and including second `t`.
    void runUntil(time_t t) {
        // The counters grow per sweep, so time must not jump: from kStart, runUntil(kStart + 15)
        // makes 15 sweeps. A target that is not later than now_ makes none.
        while (now_ < t) {
            setNow(now_ + 1);
            CheckLiveness();
        }
    }

    // A connected session last active at the current second.
    int addSession(uint32_t mode, const char* ip = "198.51.100.4") {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // The test keeps this end open until TearDown, so the session's socket has a live peer
        // throughout.
        peers_.push_back(pair[1]);
        int i = testsupport::openSessionOn(pair[0], ip);
        if (i < 0) return 0;
        guser[i].mode = mode;
        // Stamped from the driven clock, so that silence is measured from now_ and not from real
        // time.
        guser[i].lastActiveTime = uint32_t(now_);
        return i;
    }

    // Sets both the session's flag and the global owner, which have to agree; the first test
    // checks that the owner is back at -1 after the deletion.
    int addBackChannel(uint32_t mode) {
        int i = addSession(mode);
        guser[i].isAudioBack = 1;
        audioBackOwner = i;
        return i;
    }

    bool alive(int i) const { return guser[i].inUse != 0; }

    time_t now_ = 0;
    std::vector<int> peers_;
};

// Builds the expected log text from the "]" on, so it is searched for within the output. times is
// compared with sendErrMuchTimes and checkFail with livenessStallCount.
std::string deletion(int index, int sendErrNum, int times, int checkFail, const char* ip = "198.51.100.4") {
    char line[200];
    snprintf(line, sizeof line,
             "]  CheckLiveness: client %s index %d net send fail %d(%d), check fail %d, maybe link down, delete!!!\n", ip,
             index, sendErrNum, times, checkFail);
    return line;
}

TEST_F(Liveness, AQuietBackChannelGoesAboutThirtyFiveSecondsAfterItsLastRead) {
    testsupport::OutputCapture out;
    int i = addBackChannel(RTP_TCP);
    runUntil(kStart + 15);
    EXPECT_EQ(guser[i].livenessStallCount, 0u);  // fifteen quiet seconds are allowed
    runUntil(kStart + 34);
    ASSERT_TRUE(alive(i));
    // Counting starts with the sweep at second 16, so second 34 gives 34 - 15 = 19. The next sweep
    // reaches 20 and ends the session.
    EXPECT_EQ(guser[i].livenessStallCount, 19u);
    runUntil(kStart + 35);
    EXPECT_FALSE(alive(i));
    EXPECT_EQ(audioBackOwner, -1);
    std::string text = out.text();
    EXPECT_EQ(countOf(text, deletion(i, 0, 0, 20)), 1u) << text;
    EXPECT_NE(text.find("\n*************** here close audio out **************************"), std::string::npos);
}

TEST_F(Liveness, OnlyOneContinuousSilenceCounts) {
    testsupport::OutputCapture out;
    int i = addBackChannel(RTP_TCP);
    runUntil(kStart + 25);
    EXPECT_EQ(guser[i].livenessStallCount, 10u);
    // Audio arrives again for a while (each read moves the mark): the count
    // does not grow while it does.
    for (time_t t = kStart + 26; t <= kStart + 60; t++) {
        // Imitates a read by hand, before the sweep of that second: the time restarts the fifteen
        // allowed seconds, and the changed mark tells this silence from the earlier one.
        guser[i].lastActiveTime = uint32_t(t);
        guser[i].livenessMark = guser[i].livenessMark + 1;
        runUntil(t);
    }
    EXPECT_EQ(guser[i].livenessStallCount, 10u);
    // Quiet again from second 60: the earlier pause no longer counts, so it
    // ends 35 s after the last read, not ten stall seconds later.
    runUntil(kStart + 94);
    ASSERT_TRUE(alive(i));
    // The old count of 10 is dropped when counting resumes at second 76, so second 94 gives 19.
    // Had it been kept, the session would have ended at second 85.
    EXPECT_EQ(guser[i].livenessStallCount, 19u);
    runUntil(kStart + 95);
    EXPECT_FALSE(alive(i));
    EXPECT_NE(out.text().find(deletion(i, 0, 0, 20)), std::string::npos);
}

TEST_F(Liveness, SixtySecondsWithoutRequestOrReportEndAllButStreamingInterleavedSessions) {
    testsupport::OutputCapture out;
    struct Case {
        const char* what;
        uint32_t mode;
        bool playing;
        bool heardEvery30s;  // keep-alive requests or receiver reports
        bool kept;
        int index = -1;
    } cases[] = {
        {"idle connection", RTP_TCP, false, false, false},
        {"SETUP over UDP without PLAY", RTP_UDP, false, false, false},
        {"interleaved viewer, silent", RTP_TCP, true, false, true},
        {"UDP viewer, silent", RTP_UDP, true, false, false},
        {"UDP viewer with keep-alives", RTP_UDP, true, true, true},
        {"paused connection with keep-alives", RTP_TCP, false, true, true},
    };
    // Taken by reference, because the index stored here is used by all later checks.
    for (Case& c : cases) {
        c.index = addSession(c.mode);
        guser[c.index].isPlaying = c.playing ? 1 : 0;
    }
    // A UDP viewer whose sends keep failing is not ended for that.
    guser[cases[4].index].sendErrMuchFlag = 1;
    // More than the 200000 failures that end an interleaved session, and the flag stays set for
    // all 600 sweeps.
    guser[cases[4].index].sendErrNum = 250000;
    runUntil(kStart + 59);
    for (const Case& c : cases) EXPECT_TRUE(alive(c.index)) << c.what;
    for (time_t t = kStart + 60; t <= kStart + 600; t++) {
        for (const Case& c : cases) {
            // The time must be set before the sweep of the same second: nothing was heard at
            // second 30, so at second 60 only this update keeps these sessions alive.
            if (c.heardEvery30s && (t - kStart) % 30 == 0) guser[c.index].lastActiveTime = uint32_t(t);
        }
        runUntil(t);
        if (t == kStart + 60) {
            for (const Case& c : cases) EXPECT_EQ(alive(c.index), c.kept) << c.what;
        }
    }
    std::string text = out.text();
    for (const Case& c : cases) {
        EXPECT_EQ(alive(c.index), c.kept) << c.what;
        if (c.kept) continue;
        EXPECT_EQ(countOf(text, "]  CheckLiveness: client 198.51.100.4 index " + std::to_string(c.index) +
                                    " nothing heard for 60 s, delete!!!\n"),
                  1u)
            << c.what << text;
    }
    // One line for each of the three ended sessions and no other; debug level 0 keeps the status
    // lines out.
    EXPECT_EQ(countOf(text, "CheckLiveness"), 3u);
}

TEST_F(Liveness, AFlagSeenTwentyChecksInARowEndsAnInterleavedSession) {
    testsupport::OutputCapture out;
    int i = addSession(RTP_TCP);
    // Far below 200000, so only the flag can end this session.
    guser[i].sendErrNum = 150;
    guser[i].sendErrMuchFlag = 1;
    runUntil(kStart + 10);
    EXPECT_EQ(guser[i].sendErrMuchTimes, 10u);
    // One check without the flag starts the count again.
    guser[i].sendErrMuchFlag = 0;
    runUntil(kStart + 11);
    EXPECT_EQ(guser[i].sendErrMuchTimes, 0u);
    guser[i].sendErrMuchFlag = 1;
    // Seconds 12 to 30 give 19 checks in a row; second 31 is the twentieth.
    runUntil(kStart + 30);
    ASSERT_TRUE(alive(i));
    runUntil(kStart + 31);
    EXPECT_FALSE(alive(i));
    EXPECT_NE(out.text().find(deletion(i, 150, 20, 0)), std::string::npos) << out.text();
}

// A stream thread's successful send clears the count under the session's
// lock; a sweep that runs meanwhile counts only once the send is over, so
// its count-up cannot undo the reset.
TEST_F(Liveness, ASweepDuringASuccessfulSendDoesNotUndoItsReset) {
    testsupport::OutputCapture out;
    int i = addSession(RTP_TCP);
    guser[i].sendErrNum = 150;
    guser[i].sendErrMuchFlag = 1;
    guser[i].sendErrMuchTimes = 5;
    setNow(kStart + 1);
    std::atomic<bool> swept{false};
    pthread_mutex_lock(&userMutex[i]);  // the stream thread is sending
    std::thread sweep([&] {
        CheckLiveness();
        swept = true;
    });
    // Time enough for a sweep that ignored the lock to finish and be noticed. A slow start of the
    // thread cannot make the test fail, as swept is then still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(swept.load());
    EXPECT_EQ(guser[i].sendErrMuchTimes, 5u);
    // The send went through.
    guser[i].sendErrNum = 0;
    guser[i].sendErrMuchFlag = 0;
    guser[i].sendErrMuchTimes = 0;
    // Must come before the join, since the sweep is waiting for this lock.
    pthread_mutex_unlock(&userMutex[i]);
    sweep.join();
    // A sweep that had read the 5 before waiting would leave 6 here.
    EXPECT_EQ(guser[i].sendErrMuchTimes, 0u);
    EXPECT_TRUE(alive(i));
}

TEST_F(Liveness, TwoHundredThousandFailedSendsEndAnInterleavedSession) {
    testsupport::OutputCapture out;
    int kept = addSession(RTP_TCP, "198.51.100.5");
    int ended = addSession(RTP_TCP);
    // The two sessions sit on either side of the limit, and the flag stays clear, so the expected
    // line shows 0 for times.
    guser[kept].sendErrNum = 199999;
    guser[ended].sendErrNum = 200000;
    runUntil(kStart + 1);
    EXPECT_TRUE(alive(kept));
    EXPECT_FALSE(alive(ended));
    EXPECT_NE(out.text().find(deletion(ended, 200000, 0, 0)), std::string::npos);
}

TEST_F(Liveness, DebugLevelTwoPrintsAStatusLinePerSession) {
    int a = addSession(RTP_TCP);
    int b = addSession(RTP_UDP);
    guser[b].sendErrNum = 12;
    guser[b].sendErrMuchFlag = 1;
    gPrintDebug = 2;
    testsupport::OutputCapture out;
    runUntil(kStart + 3);
    std::string text = out.text();
    char line[160];
    snprintf(line, sizeof line, "]  CheckLiveness: user %2d, sendErrNum     0 sendErrMuchFlag 0, sendErrMuchTimes 0 ", a);
    EXPECT_EQ(countOf(text, line), 3u) << text;
    snprintf(line, sizeof line, "]  CheckLiveness: user %2d, sendErrNum    12 sendErrMuchFlag 1, sendErrMuchTimes 3 ", b);
    // The count for b goes 1, 2, 3 over the three sweeps, so the line with 3 appears once, while
    // the unchanged line for a appears three times. It also shows that the status is printed after
    // counting.
    EXPECT_EQ(countOf(text, line), 1u) << text;
    EXPECT_EQ(countOf(text, "CheckLiveness: user"), 6u);
}

}  // namespace
