// The ring against another process: a writer publishing flat out while
// reader threads follow it, and a ring full of hostile bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "ring_fixture.h"

using namespace ringtest;

namespace {

double monotonicSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

uint32_t fnv1a(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// A self-checking frame: sequence number, length, pseudo-random bytes seeded
// by the sequence number, and an FNV-1a checksum of everything before it.
constexpr uint32_t kMinCheckedFrame = 12;

void buildFrame(uint8_t* p, uint32_t size, uint32_t seq) {
    memcpy(p, &seq, 4);
    memcpy(p + 4, &size, 4);
    uint32_t x = seq * 2654435761u + 1;
    for (uint32_t i = 8; i < size - 4; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = uint8_t(x);
    }
    uint32_t sum = fnv1a(p, size - 4);
    memcpy(p + size - 4, &sum, 4);
}

bool frameIntact(const uint8_t* p, uint32_t size) {
    if (size < kMinCheckedFrame) return false;
    uint32_t len, sum;
    memcpy(&len, p + 4, 4);
    memcpy(&sum, p + size - 4, 4);
    return len == size && sum == fnv1a(p, size - 4);
}

thread_local bool tSawInvalid = false;

void flagInvalid(unsigned, const char* text) {
    if (strstr(text, "after read set to invalid") != nullptr) tSawInvalid = true;
}

struct ReaderCounts {
    long intact = 0;
    long corrupt = 0;
    long flaggedInvalid = 0;
    long passedOver = 0;
    long empty = 0;
};

}  // namespace

class RING_SUITE(RingStress) : public RingTest, public ::testing::WithParamInterface<std::tuple<int, uint32_t, uint32_t>> {};

// Every frame a reader accepts without noticing a reclaim has intact
// contents, and no reader faults, while a writer process publishes as fast
// as it can on the same channel.
TEST_P(RING_SUITE(RingStress), ReadersFollowFlatOutWriter) {
    const int ch = std::get<0>(GetParam());
    const uint32_t minSize = std::get<1>(GetParam());
    const uint32_t maxSize = std::get<2>(GetParam());
    MediaRingSetLogHookForTest(&flagInvalid);

    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // The child writes through the inherited mapping, cycling through
        // prebuilt frames so that it runs at memcpy speed.
        std::mt19937 rng(1234u + unsigned(ch));
        std::uniform_int_distribution<uint32_t> sizes(minSize, maxSize);
        std::vector<std::vector<uint8_t>> pool(61);
        for (uint32_t k = 0; k < pool.size(); ++k) {
            pool[k].resize(sizes(rng));
            buildFrame(pool[k].data(), uint32_t(pool[k].size()), k);
        }
        const double end = monotonicSeconds() + 1.5;
        uint32_t seq = 0;
        while (monotonicSeconds() < end) {
            for (int burst = 0; burst < 64; ++burst, ++seq) {
                const std::vector<uint8_t>& frame = pool[seq % pool.size()];
                FrameInfo info{};
                info.frameType = seq % 8 == 0 ? 7 : 1;  // an SPS to resynchronise on now and then
                info.timeStamp = seq;
                if (MediaDataPut(ch, frame.data(), int(frame.size()), &info) != 0) _exit(2);
            }
        }
        _exit(0);
    }

    constexpr int kReaders = 3;
    std::atomic<bool> stop{false};
    std::vector<ReaderCounts> counts(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            ReaderCounts& c = counts[r];
            std::vector<uint8_t> buf(maxSize);
            bool synced = false;
            int pos = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                FrameInfo info{};
                tSawInvalid = false;
                int res = synced ? MediaDataGetNextFrame(ch, buf.data(), int(buf.size()), &pos, &info)
                                 : MediaDataGetNewSps(ch, buf.data(), int(buf.size()), &pos, &info);
                if (res != 0) {
                    ++c.empty;
                    std::this_thread::yield();
                    continue;
                }
                synced = true;
                if (tSawInvalid) {
                    ++c.flaggedInvalid;
                } else if (info.frameSize == 0) {
                    ++c.passedOver;
                } else if (frameIntact(buf.data(), info.frameSize)) {
                    ++c.intact;
                } else {
                    ++c.corrupt;
                }
            }
        });
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    stop = true;
    for (auto& t : readers) t.join();
    MediaRingSetLogHookForTest(nullptr);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ReaderCounts total;
    for (const ReaderCounts& c : counts) {
        total.intact += c.intact;
        total.corrupt += c.corrupt;
        total.flaggedInvalid += c.flaggedInvalid;
        total.passedOver += c.passedOver;
        total.empty += c.empty;
    }
    printf("ch %d: %ld intact, %ld flagged invalid, %ld passed over, %ld corrupt, %ld without frame\n", ch,
           total.intact, total.flaggedInvalid, total.passedOver, total.corrupt, total.empty);
    EXPECT_EQ(total.corrupt, 0);
    EXPECT_EQ(total.passedOver, 0);
    // How many frames get through depends on how busy the machine is; some must.
    EXPECT_GT(total.intact, 0);
}

#if defined(RTSPD_TEST_LAYOUT) && RTSPD_TEST_LAYOUT == 1
INSTANTIATE_TEST_SUITE_P(Channels, RingStressV1,
#else
INSTANTIATE_TEST_SUITE_P(Channels, RingStress,
#endif
                         ::testing::Values(std::make_tuple(0, 1024u, 100 * 1024u),   // main video, large frames
                                           std::make_tuple(2, 12u, 30000u),          // 64 KiB region: constant wraps
                                           std::make_tuple(4, 12u, 700u)));          // audio-sized frames

namespace {

// Values that sit on or just past the limits the readers and the writer must
// respect, mixed with plain random ones.
uint32_t hostileWord(std::mt19937& rng, uint32_t regionSize) {
    const uint32_t edges[] = {0,          1,           4,           5,           499,         500,
                              0xffff,     0x60000,     0x60001,     regionSize - 1, regionSize, regionSize + 1,
                              regionSize / 2, 0x7fffffff, 0x80000000u, 0xfffffff0u, 0xfffffffcu, 0xffffffffu};
    switch (rng() % 3) {
        case 0: return edges[rng() % (sizeof edges / sizeof edges[0])];
        case 1: return rng() % (regionSize + 16);
        default: return uint32_t(rng());
    }
}

void scribble(uint8_t* base, std::mt19937& rng) {
    for (size_t off = 0; off < kRingDataAreaOffset; off += 4) {
        uint32_t w = uint32_t(rng());
        memcpy(base + off, &w, 4);
    }
    for (int ch = 0; ch < 6; ++ch) {
        uint8_t* h = base + size_t(ch) * kRingTableSize;
        const uint32_t R = regionSize(ch);
        uint16_t last = uint16_t(rng() % 2 ? hostileWord(rng, 500) : rng() % 500);
        uint16_t cur = uint16_t(rng() % 2 ? hostileWord(rng, 500) : rng() % 500);
        uint32_t w = hostileWord(rng, R);
        memcpy(h, &last, 2);
        memcpy(h + 2, &cur, 2);
        memcpy(h + 8, &w, 4);
        for (int i = 0; i < 500; ++i) {
            uint8_t* d = h + 16 + size_t(i) * kRingDescriptorSize;
            if (rng() % 4 == 0) continue;  // leave plain random bytes
            d[0] = rng() % 4 == 0 ? uint8_t(rng()) : 1;
            uint32_t off = hostileWord(rng, R);
            uint32_t size = rng() % 3 == 0 ? R - off : hostileWord(rng, R);
            memcpy(d + 4, &off, 4);
            memcpy(d + 8, &size, 4);
        }
    }
}

void callEveryReader(std::mt19937& rng, std::vector<uint8_t>& buf) {
    const int positions[] = {0, 1, 499, 500, 501, -1, -499, -500, INT_MIN, INT_MAX};
    for (int ch = -1; ch <= 7; ++ch) {
        for (int call = 0; call < 12; ++call) {
            int pos = rng() % 2 ? positions[rng() % 10] : int(rng());
            int bufSize = rng() % 8 == 0 ? -int(rng() % 100) : int(rng() % (buf.size() + 1));
            int type = int(rng() % 10);
            uint32_t ts = hostileWord(rng, 1000);
            FrameInfo info{};
            int res = 0;
            switch (call) {
                case 0: res = MediaDataGetNewFrame(ch, buf.data(), bufSize, &pos, &info); break;
                case 1: res = MediaDataGetNewSps(ch, buf.data(), bufSize, &pos, &info); break;
                case 2: res = _MediaDataGetNewFrame(ch, buf.data(), bufSize, type, &pos, &info); break;
                case 3:
                case 4:
                case 5: res = MediaDataGetNextFrame(ch, buf.data(), bufSize, &pos, &info); break;
                case 6: res = _MediaDataGetOldFrame(ch, buf.data(), bufSize, type, &pos, &info); break;
                case 7: res = MediaDataGetOldFrame(ch, buf.data(), bufSize, &pos, &info); break;
                case 8: res = MediaDataVideoGetByTs(ch, buf.data(), bufSize, ts, type, &pos, &info); break;
                case 9: res = MediaDataAudioGetByTs(ch, buf.data(), bufSize, ts, &pos, &info); break;
                case 10: {
                    uint32_t t;
                    res = MediaDataVideoGetNewestIFrameTs(ch, &t) == 0 ? 0 : -1;
                    pos = 0;
                    break;
                }
                default: res = MediaDataGetNewPps(ch, buf.data(), bufSize, &pos, &info); break;
            }
            if (res == 0) {
                // A position handed back always names a descriptor, and a
                // copied frame always fitted the buffer (nothing is copied
                // for a descriptor passed over).
                EXPECT_GE(pos, 0);
                EXPECT_LT(pos, 500);
                if (info.frameSize != 0) {
                    EXPECT_LE(int64_t(info.frameSize), int64_t(bufSize));
                }
            }
        }
    }
}

}  // namespace

// Random bytes in the headers and descriptor tables never make a reader or
// the writer touch memory outside the mapping (the guard regions would fault).
TEST_F(RING_SUITE(RingTest), HostileTablesNeverFault) {
    std::mt19937 rng(20240601);
    std::vector<uint8_t> buf(0x60000);
    std::vector<uint8_t> frame(4000, 0x55);
    for (int round = 0; round < 150; ++round) {
        scribble(base_, rng);
        callEveryReader(rng, buf);
        for (int k = 0; k < 6; ++k) {
            FrameInfo info{};
            info.frameType = uint8_t(rng());
            int ch = int(rng() % 6);
            ASSERT_EQ(MediaDataPut(ch, frame.data(), int(rng() % frame.size()), &info), 0);
        }
        callEveryReader(rng, buf);
    }
}

// The same while another process keeps rewriting the tables under the
// readers' feet.
TEST_F(RING_SUITE(RingTest), HostileWriterProcessNeverFaultsReaders) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::mt19937 rng(99);
        const double end = monotonicSeconds() + 1.0;
        while (monotonicSeconds() < end) {
            for (int k = 0; k < 1000; ++k) {
                int ch = int(rng() % 6);
                size_t off = size_t(ch) * kRingTableSize + (rng() % (kRingTableSize / 4)) * 4;
                uint32_t w = hostileWord(rng, regionSize(ch));
                __atomic_store_n(reinterpret_cast<uint32_t*>(base_ + off), w, __ATOMIC_RELAXED);
            }
        }
        _exit(0);
    }
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(0x60000);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) callEveryReader(rng, buf);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
