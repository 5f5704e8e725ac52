// The camera application is restarted by its supervisor while rtspd runs and
// a viewer watches: it may publish a new status-block file under the same
// name or keep the old one, and keep or re-create its queues. rtspd must go
// on with the new ones within a few seconds without dropping the viewer: the
// watchdog answered, key frames requested, back-channel audio delivered and
// the status block obeyed, all from the restarted camera.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/decode.h"
#include "tests/support/harness.h"

using namespace testsupport;

namespace {

struct RestartCase {
    const char* name;
    bool sameFile;        // the restarted camera writes into the old status-block file
    bool recreateQueues;  // ... and removes and re-creates its queues
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

ino_t inode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class CameraRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(CameraRestart, RtspdFollowsTheRestartedCameraWithoutDroppingTheViewer) {
    const RestartCase& c = GetParam();
    if (!haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
    TempDir files;
    std::string audioOut = files.file("audio.out");
    ServerOptions o;
    o.cameraArgs = {"--status-interval", "1", "--wdg-interval", "1", "--audio-out", audioOut};
    ServerUnderTest s(o);
    ASSERT_TRUE(s.start()) << s.server().output();

    // A viewer that watches across the restart.
    constexpr int kViewSeconds = 12;
    FfmpegDecoded viewed;
    std::thread viewer([&] { viewed = decodeWithFfmpeg(s.url("ch0.h264"), true, kViewSeconds, files.file("v.crc")); });
    sleep(3);

    ino_t before = inode(s.statusBlockPath());
    std::vector<std::string> extra;
    if (c.sameFile) extra.push_back("--reuse-status-block");
    if (c.recreateQueues) extra.push_back("--recreate-queues");
    ASSERT_TRUE(s.restartCamera(extra, "camsim2.log")) << s.camera().output();
    EXPECT_EQ(inode(s.statusBlockPath()) == before, c.sameFile);
    ChildProcess& camera = s.camera();

    // The watchdog of the restarted camera is answered within a few seconds.
    EXPECT_TRUE(waitForCameraCount(camera, ") replies ", 2, 6000)) << camera.output() << s.server().output();

    // A second viewer joining the running main stream makes rtspd ask the
    // restarted camera for a key frame.
    FfmpegDecoded joined = decodeWithFfmpeg(s.url("ch0.h264"), false, 2, files.file("j.crc"));
    EXPECT_EQ(joined.exitCode, 0) << joined.errors;
    EXPECT_TRUE(waitForCameraCount(camera, "key-frame requests main ", 1, 3000)) << camera.output();

    // Back-channel audio reaches the restarted camera byte for byte.
    std::string talk = files.file("talk.alaw");
    std::string audio = writeRandomFile(talk, 8000, 3);
    CommandResult r =
        runCommand(binDir() + "/rtsp-talk --port " + std::to_string(s.port(1)) + " --file " + talk, 30000);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::string got = waitForFileSize(audioOut, audio.size(), 5000);
    EXPECT_TRUE(got == audio) << got.size() << " bytes reached the camera";

    // The viewer went on through the restart.
    viewer.join();
    EXPECT_EQ(viewed.exitCode, 0);
    EXPECT_EQ(viewed.errors, "");
    // A restart may cost the camera's own down time and one group of
    // pictures (2 s) until the next key frame, not more.
    EXPECT_GE(viewed.videoFrames, (kViewSeconds - 4) * 25) << "the restart lost more than a moment of video";

    // The status block in use is the restarted camera's: its stop switch works.
    size_t logged = s.server().output().size();
    camera.writeLine("set haltFlag 1");
    EXPECT_TRUE(s.server().waitForOutput(" V ", 5000, logged));

    std::string log = s.server().output();
    EXPECT_EQ(log.find("status block file was replaced") != std::string::npos, !c.sameFile);
    EXPECT_EQ(log.find("was re-created, opened again") != std::string::npos, c.recreateQueues);
    EXPECT_EQ(log.find("mq_send"), std::string::npos) << "a queue message was refused";
}

INSTANTIATE_TEST_SUITE_P(Camera, CameraRestart,
                         ::testing::Values(RestartCase{"NewFileQueuesKept", false, false},
                                           RestartCase{"NewFileQueuesRecreated", false, true},
                                           RestartCase{"SameFileQueuesKept", true, false},
                                           RestartCase{"SameFileQueuesRecreated", true, true}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

}  // namespace
