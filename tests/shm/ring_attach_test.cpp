// Layout sizes, the channel map and attaching the ring file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ring_fixture.h"
#include "tests/support/harness.h"

using namespace ringtest;

namespace {

std::string makeTempDir() {
    char tmpl[] = "/tmp/ringattach.XXXXXX";
    return mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

off_t fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void writeFile(const std::string& path, size_t size, uint8_t fill) {
    std::vector<uint8_t> bytes(size, fill);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), size), ssize_t(size));
    close(fd);
}

// How many mappings of the file at `path` this process holds.
int mappingsOf(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) n++;
    }
    return n;
}

bool allZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace

TEST(RING_SUITE(RingLayout), SizesOfThisBuild) {
    if (kRingLayoutVersion == 2) {
        EXPECT_EQ(kRingDescriptorSize, 32u);
        EXPECT_EQ(kRingTableSize, 16016u);
        EXPECT_EQ(kRingDataAreaOffset, 96096u);
        EXPECT_EQ(kRingFileSize, 3110752u);
    } else {
        ASSERT_EQ(kRingLayoutVersion, 1);
        EXPECT_EQ(kRingDescriptorSize, 28u);
        EXPECT_EQ(kRingTableSize, 14016u);
        EXPECT_EQ(kRingDataAreaOffset, 84096u);
        EXPECT_EQ(kRingFileSize, 3098752u);
    }
    // Descriptor 499 of channel 5 ends exactly where the data area begins.
    EXPECT_EQ(5 * kRingTableSize + 16 + 500 * kRingDescriptorSize, kRingDataAreaOffset);
    EXPECT_EQ(kRingDataAreaOffset + 0x2e0000, kRingFileSize);
}

TEST(RING_SUITE(RingLayout), ChannelMap) {
    struct Case {
        int ch;
        int result;
        uint32_t offset, size;
    };
    const Case cases[] = {
        {0, 0, 0x000000, 0x200000}, {1, 0, 0x200000, 0x080000}, {2, 0, 0x280000, 0x010000},
        {3, 0, 0x290000, 0x010000}, {4, 0, 0x2a0000, 0x020000}, {5, 0, 0x2c0000, 0x020000},
        {0x104, 0, 0x2a0000, 0x020000},  // only the low 8 bits count
        {6, -1, 0, 0},  {0x106, -1, 0, 0}, {-1, -1, 0, 0}, {255, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ch);
        uint32_t off = 0xdead, size = 0xbeef;
        EXPECT_EQ(MediaDataGetAddr(c.ch, &off, &size), c.result);
        if (c.result == 0) {
            EXPECT_EQ(off, c.offset);
            EXPECT_EQ(size, c.size);
        }
    }
}

// A missing file is created at the requested size; a file of the right size
// keeps its contents; a shorter or longer one is cleared, a shorter one
// extended, a longer one left at its length.
TEST(RING_SUITE(RingAttach), CreatShareMemSizesAndClears) {
    std::string dir = makeTempDir();
    ASSERT_FALSE(dir.empty());
    struct Case {
        const char* name;
        long existing;  // -1: no file
        bool cleared;
        off_t sizeAfter;
    };
    const long N = long(kRingFileSize);
    const Case cases[] = {
        {"missing", -1, true, N},
        {"right size", N, false, N},
        {"shorter", 100, true, N},
        {"longer", N + 5000, true, N + 5000},
        {"other layout", kRingLayoutVersion == 2 ? 3098752 : 3110752, true,
         kRingLayoutVersion == 2 ? N : 3110752},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/view";
        unlink(path.c_str());
        if (c.existing >= 0) writeFile(path, size_t(c.existing), 0xab);
        uint8_t* p = static_cast<uint8_t*>(MediaDataCreatShareMem(path.c_str(), kRingFileSize, 1));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(fileSize(path), c.sizeAfter);
        if (c.cleared) {
            EXPECT_TRUE(allZero(p, kRingFileSize));
        } else {
            EXPECT_EQ(p[0], 0xab);
            EXPECT_EQ(p[kRingFileSize - 1], 0xab);
        }
        munmap(p, kRingFileSize);
        unlink(path.c_str());
    }
    rmdir(dir.c_str());
}

// Each failed attempt is reported on standard error (the ring's own
// messages are never printed).
TEST(RING_SUITE(RingAttach), UnopenableFileGivesUpAfterTenAttempts) {
    testsupport::OutputCapture err(2);
    EXPECT_EQ(MediaDataCreatShareMem("/nonexistent-dir/view", kRingFileSize, 0), nullptr);
    EXPECT_EQ(testsupport::countOf(err.text(), "\nerror info: No such file or directory\n"), 10u) << err.text();
}

// Threads making their first ring call at once attach the file once, at the
// path of the RTSPD_MEDIA_RING seam, and all see the same empty ring.
TEST(RING_SUITE(RingAttach), RacingFirstCallsAttachOnce) {
    std::string dir = makeTempDir();
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/view";
    setenv("RTSPD_MEDIA_RING", path.c_str(), 1);
    MediaDataAttachForTest(nullptr);

    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> results[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            uint8_t buf[64];
            int pos = 7;
            FrameInfo info{};
            results[t] = MediaDataGetNewFrame(t % 6, buf, sizeof buf, &pos, &info);
        });
    }
    for (auto& th : threads) th.join();
    for (auto& r : results) EXPECT_EQ(r.load(), -1);  // every channel of a fresh file is empty
    EXPECT_EQ(mappingsOf(path), 1);
    EXPECT_NE(gpMediaData.load(), nullptr);
    EXPECT_EQ(fileSize(path), off_t(kRingFileSize));

    // The writer finds the ring attached and does not map it again.
    uint8_t frame[8] = {0, 0, 0, 1, 0x67, 1, 2, 3};
    FrameInfo info{};
    info.frameType = 7;
    EXPECT_EQ(MediaDataPut(0, frame, sizeof frame, &info), 0);
    EXPECT_EQ(mappingsOf(path), 1);

    uint8_t* base = gpMediaData.load();
    MediaDataAttachForTest(nullptr);
    munmap(base, kRingFileSize);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// A file of the right size is attached without being cleared: frames
// another process published stay readable.
TEST_F(RING_SUITE(RingTest), ReattachKeepsFrames) {
    ASSERT_EQ(put(0, 100, 7, 40, 9), 0);
    ASSERT_EQ(put(0, 200, 1, 80, 3), 1);
    uint8_t* again = static_cast<uint8_t*>(MediaDataCreatShareMem(path_.c_str(), kRingFileSize, 0));
    ASSERT_NE(again, nullptr);
    MediaDataAttachForTest(again);
    std::vector<uint8_t> buf(1000);
    int pos = 0;
    FrameInfo info{};
    ASSERT_EQ(MediaDataGetNextFrame(0, buf.data(), int(buf.size()), &pos, &info), 0);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(info.frameSize, 200u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 200), pattern(200, 3));
    MediaDataAttachForTest(base_);
    munmap(again, kRingFileSize);
}
