// The camsim program as the server meets it: status block, queues, watchdog,
// key-frame requests, back-channel audio and the media it publishes.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mqueue.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "ipc/msg_queue.h"
#include "shm/media_ring.h"
#include "shm/media_ring_layout.h"
#include "shm/status_block.h"

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

const char* kQueueBases[] = {"ipc_rsv", "ipc_wdg", "ipc_periph", "ipc_dispatch",
                             "ipc_lwlib", "ipc_log", "ipc_upgrade", "ipc_rmm"};

class CamsimProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/camsimtest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        prefix_ = "camsimtest" + std::to_string(getpid()) + "_";
    }

    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
        for (const char* b : kQueueBases) mq_unlink(queue(b).c_str());
        if (ring_ != nullptr) {
            MediaDataAttachForTest(nullptr);
            munmap(ring_, kRingFileSize);
        }
        std::string rm = "rm -rf '" + dir_ + "'";
        if (system(rm.c_str()) != 0) ADD_FAILURE() << rm;
    }

    std::string queue(const char* base) const { return "/" + prefix_ + base; }

    void start(const std::vector<std::string>& extra) {
        const char* bin = getenv("RTSPD_BIN_DIR");
        const char* src = getenv("RTSPD_SOURCE_DIR");
        if (src == nullptr) src = CAMSIM_SOURCE_DIR;
        ASSERT_NE(bin, nullptr);
        std::string media = std::string(src) + "/tools/camsim/media/";
        std::vector<std::string> args = {
            std::string(bin) + "/bin/camsim",
            "--status-block", dir_ + "/mmap.info", "--media-ring", dir_ + "/view", "--mq-prefix", prefix_,
            "--queue-depth", "8", "--unlink-queues-at-exit", "--status-interval", "1",
            "--main", media + "main_1280x720.h264", "--sub", media + "sub_640x360.h264",
            "--audio", media + "audio_8000_2ch.aac"};
        args.insert(args.end(), extra.begin(), extra.end());
        int toChild[2], fromChild[2];
        ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
    }

    // Reads camsim's output until a line containing `needle`; false on
    // timeout or end of output.
    bool waitLine(const std::string& needle, double timeoutS, std::string* found = nullptr) {
        const double end = now() + timeoutS;
        for (;;) {
            size_t nl;
            while ((nl = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                output_ += line + "\n";
                if (line.find(needle) != std::string::npos) {
                    if (found) *found = line;
                    return true;
                }
            }
            double left = end - now();
            if (left <= 0) return false;
            pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, int(left * 1000) + 1) <= 0) continue;
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            pending_.append(buf, size_t(n));
        }
    }

    void command(const std::string& line) { ASSERT_EQ(write(in_, (line + "\n").data(), line.size() + 1), ssize_t(line.size() + 1)); }

    mqd_t openQueue(const char* base, int flags) { return mq_open(queue(base).c_str(), flags); }

    void sendMessage(const char* base, uint16_t op, uint16_t sub, const std::vector<uint8_t>& data = {}) {
        mqd_t q = openQueue(base, O_WRONLY);
        ASSERT_NE(q, mqd_t(-1)) << base;
        std::vector<uint8_t> msg(16 + data.size());
        MsgHeader h{0, MID_RSV, op, sub, uint32_t(data.size())};
        memcpy(msg.data(), &h, 16);
        if (!data.empty()) memcpy(msg.data() + 16, data.data(), data.size());
        ASSERT_EQ(mq_send(q, reinterpret_cast<const char*>(msg.data()), msg.size(), 2), 0);
        mq_close(q);
    }

    const uint8_t* mapBlock() {
        int fd = open((dir_ + "/mmap.info").c_str(), O_RDONLY);
        if (fd < 0) return nullptr;
        void* p = mmap(nullptr, kStatusBlockMapLen, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        return p == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(p);
    }

    static int32_t field(const uint8_t* b, size_t off) {
        int32_t v;
        memcpy(&v, b + off, 4);
        return v;
    }

    void attachRing() {
        ring_ = static_cast<uint8_t*>(MediaDataCreatShareMem((dir_ + "/view").c_str(), kRingFileSize, 0));
        ASSERT_NE(ring_, nullptr);
        MediaDataAttachForTest(ring_);
    }

    std::string dir_, prefix_, pending_, output_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    uint8_t* ring_ = nullptr;
};

}  // namespace

TEST_F(CamsimProgram, PlaysTheCamera) {
    start({"--rtsp-port", "8554", "--user", "admin", "--password", "secret", "--auth", "1", "--main-bitrate",
           "1500", "--sub-bitrate", "300", "--dev-ip", "10.1.2.3", "--wdg-interval", "1", "--audio-out",
           dir_ + "/audio.raw", "--audio-msg-log", dir_ + "/audio.log"});
    ASSERT_TRUE(waitLine("camsim ready", 10)) << output_;

    // The status block: the build's mapping length and the fields of the options.
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/mmap.info").c_str(), &st), 0);
    EXPECT_EQ(size_t(st.st_size), kStatusBlockMapLen);
    const uint8_t* block = mapBlock();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(field(block, kOffRtspPort), 8554);
    EXPECT_EQ(field(block, kOffAuthEnable), 1);
    EXPECT_EQ(field(block, kOffMainBitrate), 1500);
    EXPECT_EQ(field(block, kOffSubBitrate), 300);
    EXPECT_EQ(field(block, kOffAudAlgorithm), 97);
    EXPECT_EQ(field(block, kOffHaltFlag), 0);
    EXPECT_EQ(field(block, kOffDevState), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(block + kOffUserName), "admin");
    EXPECT_STREQ(reinterpret_cast<const char*>(block + kOffUserPassword), "secret");
    EXPECT_EQ(0, memcmp(block + kOffDevIpAddr, "\x0a\x01\x02\x03", 4));

    // All eight queues, with the depth asked for and the camera's sizes.
    const long sizes[] = {128, 128, 128, 512, 128, 128, 512, 512};
    for (int i = 0; i < 8; ++i) {
        mqd_t q = openQueue(kQueueBases[i], O_RDONLY);
        ASSERT_NE(q, mqd_t(-1)) << kQueueBases[i];
        mq_attr attr;
        ASSERT_EQ(mq_getattr(q, &attr), 0);
        EXPECT_EQ(attr.mq_maxmsg, 8);
        EXPECT_EQ(attr.mq_msgsize, sizes[i]) << kQueueBases[i];
        mq_close(q);
    }

    // The watchdog asks on the server's inbox and counts the feed replies.
    mqd_t inbox = openQueue("ipc_rsv", O_RDONLY);
    ASSERT_NE(inbox, mqd_t(-1));
    uint8_t msg[128];
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 3;
    ssize_t n = mq_timedreceive(inbox, reinterpret_cast<char*>(msg), sizeof msg, nullptr, &deadline);
    mq_close(inbox);
    ASSERT_EQ(n, 16);
    MsgHeader h;
    memcpy(&h, msg, 16);
    EXPECT_EQ(h.mainOperation, WDG_TICK_QUERY);
    EXPECT_EQ(h.srcMid, MID_WDG);
    sendMessage("ipc_wdg", WDG_FEED_TICK, 0);
    EXPECT_TRUE(waitLine("replies 1 |", 3)) << output_;

    // Main video: a key-frame group of SPS, PPS, IDR sharing one timestamp,
    // the picture size from the SPS, then pictures 40 ms apart.
    attachRing();
    std::vector<uint8_t> buf(0x60000);
    FrameInfo info{};
    int pos = 0;
    double end = now() + 4;  // the first SPS sits in the oldest descriptor: wait for the second group
    while (MediaDataGetNewSps(0, buf.data(), int(buf.size()), &pos, &info) != 0 && now() < end) usleep(20000);
    ASSERT_EQ(info.frameType, 7);
    EXPECT_EQ(info.picWidth, 1280);
    EXPECT_EQ(info.picHeight, 720);
    EXPECT_EQ(0, memcmp(buf.data(), "\0\0\0\1\x67", 5));
    const uint32_t spsTs = info.timeStamp;
    ASSERT_EQ(MediaDataGetNextFrame(0, buf.data(), int(buf.size()), &pos, &info), 0);
    EXPECT_EQ(info.frameType, 8);
    EXPECT_EQ(info.timeStamp, spsTs);
    ASSERT_EQ(MediaDataGetNextFrame(0, buf.data(), int(buf.size()), &pos, &info), 0);
    EXPECT_EQ(info.frameType, 5);
    EXPECT_EQ(info.timeStamp, spsTs);
    uint32_t lastTs = spsTs;
    for (int frames = 0; frames < 5;) {
        if (MediaDataGetNextFrame(0, buf.data(), int(buf.size()), &pos, &info) != 0) {
            usleep(10000);
            continue;
        }
        ++frames;
        EXPECT_EQ(info.timeStamp - lastTs, 40u);
        lastTs = info.timeStamp;
    }

    // A key-frame request: the next picture published is a key-frame group,
    // and timestamps keep going forward.
    while (MediaDataGetNextFrame(0, buf.data(), int(buf.size()), &pos, &info) == 0) lastTs = info.timeStamp;
    sendMessage("ipc_rmm", RMM_REQUEST_I_FRAME, 0);
    std::vector<std::pair<uint8_t, uint32_t>> after;  // (type, ts) of the frames that follow
    end = now() + 1;
    while (after.size() < 4 && now() < end) {
        if (MediaDataGetNextFrame(0, buf.data(), int(buf.size()), &pos, &info) == 0)
            after.push_back({info.frameType, info.timeStamp});
        else
            usleep(5000);
    }
    ASSERT_EQ(after.size(), 4u);
    // The request may land just after a picture went out: the group comes
    // with the first or the second picture after it.
    size_t k = after[0].first == 7 ? 0 : 1;
    ASSERT_EQ(after[k].first, 7);
    EXPECT_EQ(after[k + 1].first, 8);
    EXPECT_EQ(after[k + 2].first, 5);
    EXPECT_GT(after[k].second, lastTs);
    EXPECT_LE(after[k].second, lastTs + 80);
    EXPECT_TRUE(waitLine("key-frame requests main 1 sub 0", 3)) << output_;

    // Audio: ADTS frames, 128 ms apart.
    int apos = 0;
    ASSERT_EQ(MediaDataGetNewFrame(4, buf.data(), 676, &apos, &info), 0);
    EXPECT_EQ(buf[0], 0xff);
    EXPECT_EQ(buf[1] & 0xf6, 0xf0);
    lastTs = info.timeStamp;
    end = now() + 2;
    while (MediaDataGetNextFrame(4, buf.data(), 676, &apos, &info) != 0 && now() < end) usleep(10000);
    EXPECT_EQ(info.timeStamp - lastTs, 128u);
    EXPECT_EQ(buf[0], 0xff);

    // Commands on standard input change the block while camsim runs.
    command("set haltFlag 1");
    EXPECT_TRUE(waitLine("ok", 2));
    EXPECT_EQ(field(block, kOffHaltFlag), 1);
    command("set userPassword hunter2");
    EXPECT_TRUE(waitLine("ok", 2));
    EXPECT_STREQ(reinterpret_cast<const char*>(block + kOffUserPassword), "hunter2");
    command("set rtspPort 0x2000");
    EXPECT_TRUE(waitLine("ok", 2));
    EXPECT_EQ(field(block, kOffRtspPort), 0x2000);
    command("set nosuch 1");
    EXPECT_TRUE(waitLine("error: unknown field 'nosuch'", 2));
    command("set devState two");
    EXPECT_TRUE(waitLine("error: bad integer 'two'", 2));

    // Back-channel audio goes to the audio file, one log line per message.
    std::vector<uint8_t> data(164);
    data[0] = 0x00;
    data[1] = 0x01;
    data[2] = 0x50;
    data[3] = 0x00;
    for (int i = 0; i < 160; ++i) data[4 + i] = uint8_t(i * 3);
    sendMessage("ipc_upgrade", RMM_AUDIO_FROM_LWLIB, 0, data);
    EXPECT_TRUE(waitLine("back-channel audio messages 1 bytes 160", 3)) << output_;
    std::ifstream raw(dir_ + "/audio.raw", std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, std::vector<uint8_t>(data.begin() + 4, data.end()));
    std::ifstream log(dir_ + "/audio.log");
    std::string line;
    ASSERT_TRUE(std::getline(log, line));
    EXPECT_EQ(line, "164 00015000");

    // SIGTERM ends camsim cleanly and takes its queues along.
    munmap(const_cast<uint8_t*>(block), kStatusBlockMapLen);
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const char* b : kQueueBases) {
        EXPECT_EQ(openQueue(b, O_RDONLY), mqd_t(-1)) << b;
        EXPECT_EQ(errno, ENOENT);
    }
}

// A file that is not media ends camsim before it creates anything.
TEST_F(CamsimProgram, RefusesBadMediaFile) {
    std::ofstream(dir_ + "/junk.h264") << "not a video";
    start({"--main", dir_ + "/junk.h264"});
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    struct stat st;
    EXPECT_NE(stat((dir_ + "/mmap.info").c_str(), &st), 0);
    EXPECT_EQ(openQueue("ipc_rsv", O_RDONLY), mqd_t(-1));
}

// "stall" publishes nothing on any channel for its time; the camera's clock
// runs on, so the first frame after the stall is stamped about as much later
// than the last one before it as it was published later.
TEST_F(CamsimProgram, StallStopsEveryChannelWhileTheClockRunsOn) {
    start({});
    ASSERT_TRUE(waitLine("camsim ready", 10)) << output_;
    for (const char* bad : {"stall 0", "stall 600001", "stall soon", "stall 5s"}) {
        command(bad);
        EXPECT_TRUE(waitLine("error: stall <ms, 1 to 600000>", 2)) << bad;
    }

    attachRing();
    std::vector<uint8_t> buf(0x60000);
    const int channels[] = {0, 4};  // main video, audio
    int pos[2] = {0, 0};
    FrameInfo info{};
    double end = now() + 4;
    while (MediaDataGetNewSps(0, buf.data(), int(buf.size()), &pos[0], &info) != 0 && now() < end) usleep(20000);
    ASSERT_EQ(info.frameType, 7);
    while (MediaDataGetNewFrame(4, buf.data(), int(buf.size()), &pos[1], &info) != 0 && now() < end) usleep(20000);
    ASSERT_LT(now(), end);

    // Per channel: the longest wait between two frames, and how far their
    // timestamps lie apart.
    double last[2] = {now(), now()}, longest[2] = {0, 0};
    uint32_t lastTs[2] = {0, 0}, tsJump[2] = {0, 0};
    bool stalled = false;
    const double stallS = 1.5;
    end = now() + 3.5;
    const double stallAt = now() + 0.5;
    while (now() < end) {
        if (!stalled && now() >= stallAt) {
            command("stall 1500");
            ASSERT_TRUE(waitLine("ok", 2));
            stalled = true;
        }
        for (int i = 0; i < 2; ++i) {
            while (MediaDataGetNextFrame(channels[i], buf.data(), int(buf.size()), &pos[i], &info) == 0) {
                const double t = now();
                if (lastTs[i] != 0 && t - last[i] > longest[i]) {
                    longest[i] = t - last[i];
                    tsJump[i] = info.timeStamp - lastTs[i];
                }
                last[i] = t;
                lastTs[i] = info.timeStamp;
            }
        }
        usleep(5000);
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(channels[i]);
        EXPECT_GT(longest[i], stallS - 0.2);
        EXPECT_LT(longest[i], stallS + 0.5);
        // Within the frame interval (40 ms video, 128 ms audio) and the
        // reader's polling of the wall time of the jump.
        EXPECT_NEAR(tsJump[i] / 1000.0, longest[i], 0.2);
    }
}
