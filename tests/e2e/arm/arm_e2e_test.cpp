// The camera's own build end to end: the ARM rtspd and rtspd-v1 run under
// the emulator and read the ring and status block the native camsim writes
// (and the other way round: the ARM camsim writes, the native rtspd reads),
// with native ffmpeg decoding (over UDP, TCP and, where the ARM build has
// TLS, rtsps://), the watchdog answered and back-channel audio reaching the
// camera's queue byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/decode.h"
#include "tests/support/harness.h"

using namespace testsupport;

namespace {

constexpr int kSeconds = 3;  // of decoding per case: the emulator is slow
constexpr int kFps = 25;

#define REQUIRE_ARM()                                                                              \
    do {                                                                                           \
        if (armBinDir().empty() || emulatorPrefix().empty())                                       \
            GTEST_SKIP() << "RTSPD_ARM_BIN_DIR and RTSPD_EMULATOR name the ARM build and emulator"; \
        if (!haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";                              \
    } while (0)

ServerOptions emulatedServer(bool layoutV1) {
    ServerOptions o;
    o.emulatedServerDir = armBinDir();
    o.layoutV1 = layoutV1;
    o.startTimeoutMs = 30000;
    o.cameraArgs = {"--status-interval", "1", "--wdg-interval", "1"};
    return o;
}

struct Case {
    const char* stream;
    bool tcp;
    const char* dimensions;  // "" for audio only
    bool tls = false;        // rtsps:// to the TLS port, interleaved
};

// Decodes every case at once and checks each came out clean.
void expectCleanDecodes(ServerUnderTest& s, const std::vector<Case>& cases) {
    // The test command's ARM build has TLS; one built without it has no
    // TLS port to play.
    for (const Case& c : cases) {
        if (c.tls) {
            ASSERT_TRUE(s.tlsOn()) << "the ARM rtspd was built without TLS";
        }
    }
    std::vector<FfmpegDecoded> results(cases.size());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < cases.size(); i++) {
        clients.emplace_back([&, i] {
            const Case& c = cases[i];
            results[i] = decodeWithFfmpeg(c.tls ? s.tlsUrl(c.stream) : s.url(c.stream), c.tcp, kSeconds,
                                          s.dir().file("decoded" + std::to_string(i) + ".crc"));
        });
    }
    for (auto& t : clients) t.join();
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        const FfmpegDecoded& d = results[i];
        SCOPED_TRACE(std::string(c.stream) + (c.tls ? " tls" : c.tcp ? " tcp" : " udp"));
        EXPECT_EQ(d.exitCode, 0);
        EXPECT_EQ(d.errors, "");
        if (*c.dimensions != 0) {
            EXPECT_EQ(d.dimensions, c.dimensions);
            // Viewers joining a channel together may wait one key-frame
            // request's gap (and the emulator's pace) for their first picture.
            EXPECT_GE(d.videoFrames, kSeconds * kFps - 15);
        } else {
            EXPECT_EQ(d.videoFrames, 0);
        }
        // 1024 samples per AAC frame at 8 kHz.
        EXPECT_GE(d.audioSamples, kSeconds * 8000 - 3 * 1024);
    }
}

TEST(ArmServer, FfmpegDecodesMainSubAndAudioOverUdpTcpAndTls) {
    REQUIRE_ARM();
    ServerUnderTest s(emulatedServer(false));
    ASSERT_TRUE(s.start()) << s.server().output() << s.camera().output();
    expectCleanDecodes(s, {{"ch0.h264", false, "1280x720"},
                           {"ch0.h264", true, "1280x720"},
                           {"ch1.h264", false, "640x360"},
                           {"ch1.h264", true, "640x360"},
                           {"ch3.aud", false, ""},
                           {"ch3.aud", true, ""},
                           {"ch0.h264", true, "1280x720", true}});
}

TEST(ArmServer, AnswersTheWatchdogAndHandsBackChannelAudioToTheCameraByteExact) {
    REQUIRE_ARM();
    TempDir files;
    std::string audioOut = files.file("audio.out");
    ServerOptions o = emulatedServer(false);
    o.cameraArgs.insert(o.cameraArgs.end(), {"--audio-out", audioOut});
    ServerUnderTest s(o);
    ASSERT_TRUE(s.start()) << s.server().output();

    // Two seconds of G.711 in 20 ms packets of 160 bytes.
    std::string talk = files.file("talk.alaw");
    std::string audio = writeRandomFile(talk, 16000, 7);
    CommandResult r = runCommand(binDir() + "/rtsp-talk --port " + std::to_string(s.port(1)) + " --file " + talk, 60000);
    ASSERT_EQ(r.exitCode, 0) << r.output << s.server().output();
    std::string got = waitForFileSize(audioOut, audio.size(), 10000);
    EXPECT_EQ(got.size(), audio.size());
    EXPECT_TRUE(got == audio) << "the camera received other bytes than were sent";

    // camsim asks every second; by now several replies have come back.
    EXPECT_TRUE(waitForCameraCount(s.camera(), ") replies ", 2, 10000)) << s.camera().output();
}

TEST(ArmServer, LayoutOneServerDecodesBesideTheLayoutOneCamera) {
    REQUIRE_ARM();
    ServerUnderTest s(emulatedServer(true));
    ASSERT_TRUE(s.start()) << s.server().output() << s.camera().output();
    expectCleanDecodes(s, {{"ch0.h264", false, "1280x720"}, {"ch1.h264", true, "640x360"}, {"ch3.aud", true, ""}});
}

// The other direction: the ring and status block written by the ARM camsim
// are read by the native rtspd.
TEST(ArmCamera, NativeServerStreamsWhatTheArmCameraWrites) {
    REQUIRE_ARM();
    ServerOptions o;
    o.emulatedCameraDir = armBinDir();
    o.startTimeoutMs = 30000;
    ServerUnderTest s(o);
    ASSERT_TRUE(s.start()) << s.server().output() << s.camera().output();
    expectCleanDecodes(s, {{"ch0.h264", true, "1280x720"}, {"ch1.h264", false, "640x360"}});
}

}  // namespace
