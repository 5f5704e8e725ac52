// The readers: where they look, what they refuse, and what they leave alone.
#include <gtest/gtest.h>

#include <functional>

#include "ring_fixture.h"

using namespace ringtest;

namespace {

using Reader = std::function<int(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info)>;

struct NamedReader {
    const char* name;
    Reader read;
};

std::vector<NamedReader> allReaders() {
    return {
        {"NewFrame", [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataGetNewFrame(c, b, n, p, i); }},
        {"NewSps", [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataGetNewSps(c, b, n, p, i); }},
        {"NewPps", [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataGetNewPps(c, b, n, p, i); }},
        {"NewIdr", [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataGetNewIdrFrame(c, b, n, p, i); }},
        {"Next", [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataGetNextFrame(c, b, n, p, i); }},
        {"OldFrame", [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataGetOldFrame(c, b, n, p, i); }},
        {"OldSlice", [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataGetOldSlice(c, b, n, p, i); }},
        {"OldSps", [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataGetOldSps(c, b, n, p, i); }},
        {"OldPps", [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataGetOldPps(c, b, n, p, i); }},
        {"VideoByTs",
         [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataVideoGetByTs(c, b, n, 0, 1, p, i); }},
        {"AudioByTs",
         [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataAudioGetByTs(c, b, n, 0, p, i); }},
    };
}

// What a caller holds before a call, to see that a failed call wrote nothing.
struct CallerState {
    std::vector<uint8_t> buf = std::vector<uint8_t>(0x1000, 0xee);
    int pos = 123;
    FrameInfo info;
    CallerState() { memset(&info, 0x5a, sizeof info); }
    bool untouched() const {
        FrameInfo fresh;
        memset(&fresh, 0x5a, sizeof fresh);
        for (uint8_t b : buf)
            if (b != 0xee) return false;
        return pos == 123 && memcmp(&info, &fresh, sizeof info) == 0;
    }
};

}  // namespace

TEST_F(RING_SUITE(RingTest), EmptyChannelRefusedByEveryReader) {
    for (int ch : {0, 1, 4}) {
        for (const NamedReader& r : allReaders()) {
            SCOPED_TRACE(std::string(r.name) + " ch " + std::to_string(ch));
            CallerState s;
            EXPECT_EQ(r.read(ch, s.buf.data(), int(s.buf.size()), &s.pos, &s.info), -1);
            EXPECT_TRUE(s.untouched());
        }
    }
}

// A header whose indices lie outside the table reads as an empty channel.
TEST_F(RING_SUITE(RingTest), HeaderIndicesOutOfRangeReadAsEmpty) {
    for (int i = 0; i < 3; ++i) put(0, 100, 7);
    const uint16_t bad[][2] = {{0, 500}, {500, 2}, {0xffff, 0xfffe}, {600, 0}};
    for (const auto& b : bad) {
        wr16(hdr(0), b[0]);
        wr16(hdr(0) + 2, b[1]);
        for (const NamedReader& r : allReaders()) {
            SCOPED_TRACE(std::string(r.name) + " " + std::to_string(b[0]) + "/" + std::to_string(b[1]));
            CallerState s;
            s.pos = 0;
            EXPECT_EQ(r.read(0, s.buf.data(), int(s.buf.size()), &s.pos, &s.info), -1);
            EXPECT_EQ(s.pos, 0);
        }
    }
}

TEST_F(RING_SUITE(RingTest), ChannelOutsideTableRefused) {
    for (int ch : {-1, 6, 0x104, 1000}) {
        for (const NamedReader& r : allReaders()) {
            SCOPED_TRACE(std::string(r.name) + " ch " + std::to_string(ch));
            CallerState s;
            EXPECT_EQ(r.read(ch, s.buf.data(), int(s.buf.size()), &s.pos, &s.info), -1);
            EXPECT_TRUE(s.untouched());
        }
    }
}

// One frame: the newest-frame search never examines lastBDIndex, so it finds
// nothing; the follower from the position before it and the oldest-frame
// search both return it.
TEST_F(RING_SUITE(RingTest), OneFrame) {
    ASSERT_EQ(put(0, 50, 7, 1000, 1), 0);
    CallerState s;
    EXPECT_EQ(MediaDataGetNewFrame(0, s.buf.data(), 0x1000, &s.pos, &s.info), -1);
    EXPECT_TRUE(s.untouched());

    int pos = 499;
    FrameInfo info{};
    std::vector<uint8_t> buf(100);
    ASSERT_EQ(MediaDataGetNextFrame(0, buf.data(), 100, &pos, &info), 0);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(info.frameSize, 50u);
    EXPECT_EQ(info.timeStamp, 1000u);
    EXPECT_EQ(info.frameType, 7);
    EXPECT_EQ(info.picWidth, 1280);
    EXPECT_EQ(info.picHeight, 720);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 50), pattern(50, 1));

    pos = 77;
    ASSERT_EQ(MediaDataGetOldFrame(0, buf.data(), 100, &pos, &info), 0);
    EXPECT_EQ(pos, 0);
}

// Right after the newest frame the follower finds nothing and keeps its
// position.
TEST_F(RING_SUITE(RingTest), NoNewBd) {
    for (int i = 0; i < 3; ++i) put(1, 100, uint8_t(i == 0 ? 7 : 1));
    std::vector<uint8_t> buf(200);
    FrameInfo info{};
    int pos = 0;
    ASSERT_EQ(MediaDataGetNextFrame(1, buf.data(), 200, &pos, &info), 0);
    ASSERT_EQ(MediaDataGetNextFrame(1, buf.data(), 200, &pos, &info), 0);
    EXPECT_EQ(pos, 2);
    CallerState s;
    s.pos = 2;
    EXPECT_EQ(MediaDataGetNextFrame(1, s.buf.data(), 0x1000, &s.pos, &s.info), -1);
    EXPECT_EQ(s.pos, 2);
    // A new frame arrives: the follower takes it.
    put(1, 100, 1, 0, 4);
    EXPECT_EQ(MediaDataGetNextFrame(1, buf.data(), 200, &pos, &info), 0);
    EXPECT_EQ(pos, 3);
    // A negative position has no descriptor to follow.
    pos = -3;
    EXPECT_EQ(MediaDataGetNextFrame(1, buf.data(), 200, &pos, &info), -1);
    EXPECT_EQ(pos, -3);
    // A huge position is taken modulo 500.
    pos = 1000 + 1;
    EXPECT_EQ(MediaDataGetNextFrame(1, buf.data(), 200, &pos, &info), 0);
    EXPECT_EQ(pos, 2);
}

// Frame sizes 5 and 0x60000 are accepted, 4 and 0x60001 refused, and so is a
// frame one byte larger than the buffer; a refusal leaves the position.
TEST_F(RING_SUITE(RingTest), FrameSizeLimits) {
    struct Case {
        uint32_t size;
        int bufSize;
        int result;
    };
    const Case cases[] = {
        {5, 0x70000, 0},       {4, 0x70000, -1},   {0x60000, 0x70000, 0}, {0x60001, 0x70000, -1},
        {1000, 999, -1},       {1000, 1000, 0},    {0, 0x70000, -1},      {100, -1, -1},
    };
    std::vector<uint8_t> buf(0x70000);
    // The newest-frame search never looks at the oldest frame: give it one.
    ASSERT_EQ(put(0, 16, 1), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " in " + std::to_string(c.bufSize));
        int k = put(0, c.size, 1, 0, uint8_t(c.size));
        ASSERT_GE(k, 0);
        int pos = k == 0 ? 499 : k - 1;
        const int before = pos;
        FrameInfo info{};
        EXPECT_EQ(MediaDataGetNextFrame(0, buf.data(), c.bufSize, &pos, &info), c.result);
        if (c.result == 0) {
            EXPECT_EQ(pos, k);
            EXPECT_EQ(info.frameSize, c.size);
            EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + c.size), pattern(c.size, uint8_t(c.size)));
        } else {
            EXPECT_EQ(pos, before);
        }
        // The same limits hold for the newest-frame search.
        pos = before;
        EXPECT_EQ(MediaDataGetNewFrame(0, buf.data(), c.bufSize, &pos, &info), c.result);
        EXPECT_EQ(pos, c.result == 0 ? k : before);
    }
}

// A descriptor pointing outside its region is passed over with result 0:
// nothing copied, the position moved to it so that the follower goes on
// after it.
TEST_F(RING_SUITE(RingTest), DescriptorOutsideRegionPassedOver) {
    const uint32_t R = regionSize(0);
    struct Case {
        const char* name;
        uint32_t dataOffset, frameSize;
    };
    const Case cases[] = {
        {"ends exactly at region end", R - 100, 100},
        {"starts at region end", R, 100},
        {"huge offset", 0xfffffff0u, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(put(0, 50, 7), 0);
        ASSERT_EQ(put(0, 100, 1), 1);
        ASSERT_EQ(put(0, 60, 1, 0, 7), 2);
        wr32(desc(0, 1) + 4, c.dataOffset);
        wr32(desc(0, 1) + 8, c.frameSize);
        CallerState s;
        s.pos = 0;
        EXPECT_EQ(MediaDataGetNextFrame(0, s.buf.data(), 0x1000, &s.pos, &s.info), 0);
        EXPECT_EQ(s.pos, 1);
        s.pos = 123;
        EXPECT_TRUE(s.untouched());
        // The follower continues after the bad descriptor.
        int pos = 1;
        FrameInfo info{};
        std::vector<uint8_t> buf(100);
        EXPECT_EQ(MediaDataGetNextFrame(0, buf.data(), 100, &pos, &info), 0);
        EXPECT_EQ(pos, 2);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 60), pattern(60, 7));
        // The oldest-frame search passes it over the same way.
        pos = 9;
        s.pos = 9;
        EXPECT_EQ(MediaDataGetOldSlice(0, s.buf.data(), 0x1000, &s.pos, &s.info), 0);
        EXPECT_EQ(s.pos, 1);
        memset(hdr(0), 0, kRingTableSize);  // empty the channel for the next case
    }
}

// A follower whose next frame lies more than half a region behind the writer
// is moved to the newest SPS (newest frame on the audio channels).
TEST_F(RING_SUITE(RingTest), SlowFollowerMovedToNewest) {
    struct Case {
        int ch;
        uint32_t size;
        int frames;
        uint8_t newestType;
    };
    const Case cases[] = {
        {0, 100000, 15, 7},
        {1, 30000, 15, 7},
        {4, 1000, 100, 1},
        {5, 1000, 100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ch);
        // SPS every fifth frame, slices between.
        for (int i = 0; i < c.frames; ++i) ASSERT_EQ(put(c.ch, c.size, uint8_t(i % 5 == 0 ? 7 : 1), 0, uint8_t(i)), i);
        std::vector<uint8_t> buf(c.size);
        FrameInfo info{};
        int pos = 0;
        ASSERT_EQ(MediaDataGetNextFrame(c.ch, buf.data(), int(c.size), &pos, &info), 0);
        int expect = c.ch >= 4 ? c.frames - 1 : 10;
        EXPECT_EQ(pos, expect);
        EXPECT_EQ(info.frameType, c.ch >= 4 ? 1 : 7);
        EXPECT_EQ(buf, pattern(c.size, uint8_t(expect)));
    }
}

// The frame the writer is publishing right now (its `valid` byte set, the
// write position and curBDIndex not yet moved past it) is the newest frame,
// not one a whole region behind: a follower reads it and stays in place.
TEST_F(RING_SUITE(RingTest), FrameBeingPublishedIsReadInTurn) {
    for (int ch : {0, 4}) {
        SCOPED_TRACE(ch);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(put(ch, 5000, uint8_t(i == 0 ? 7 : 1), 0, uint8_t(i)), i);
        const uint32_t before = writeOffset(ch);
        ASSERT_EQ(put(ch, 5000, 1, 0, 3), 3);
        // Back to the moment between `valid` and the header's update.
        wr32(hdr(ch) + 8, before);
        wr16(hdr(ch) + 2, 3);
        std::vector<uint8_t> buf(5000);
        FrameInfo info{};
        int pos = 2;
        ASSERT_EQ(MediaDataGetNextFrame(ch, buf.data(), 5000, &pos, &info), 0);
        EXPECT_EQ(pos, 3);
        EXPECT_EQ(buf, pattern(5000, 3));
        memset(hdr(ch), 0, kRingTableSize);  // empty the channel for the next case
    }
}

// The newest-frame search takes the newest frame of the requested type,
// passing over newer frames of other types; 0 means any type.
TEST_F(RING_SUITE(RingTest), NewestByType) {
    const uint8_t types[] = {7, 8, 5, 1, 7, 8, 1, 1};
    for (int i = 0; i < 8; ++i) put(0, 40, types[i], uint32_t(i * 40), uint8_t(i));
    struct Case {
        int type;
        int index;
    };
    const Case cases[] = {{0, 7}, {7, 4}, {8, 5}, {5, 2}, {1, 7}, {6, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<uint8_t> buf(40);
        FrameInfo info{};
        int pos = 321;
        EXPECT_EQ(_MediaDataGetNewFrame(0, buf.data(), 40, c.type, &pos, &info), c.index < 0 ? -1 : 0);
        EXPECT_EQ(pos, c.index < 0 ? 321 : c.index);
        if (c.index >= 0) {
            EXPECT_EQ(buf, pattern(40, uint8_t(c.index)));
        }
    }
    // The wrappers pass their types.
    std::vector<uint8_t> buf(40);
    FrameInfo info{};
    int pos = 0;
    EXPECT_EQ(MediaDataGetNewSps(0, buf.data(), 40, &pos, &info), 0);
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(MediaDataGetNewPps(0, buf.data(), 40, &pos, &info), 0);
    EXPECT_EQ(pos, 5);
    EXPECT_EQ(MediaDataGetNewIdrFrame(0, buf.data(), 40, &pos, &info), 0);
    EXPECT_EQ(pos, 2);
    // The oldest-first wrappers.
    EXPECT_EQ(MediaDataGetOldSps(0, buf.data(), 40, &pos, &info), 0);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(MediaDataGetOldPps(0, buf.data(), 40, &pos, &info), 0);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(MediaDataGetOldSlice(0, buf.data(), 40, &pos, &info), 0);
    EXPECT_EQ(pos, 3);
    pos = 55;
    EXPECT_EQ(_MediaDataGetOldFrame(0, buf.data(), 40, 6, &pos, &info), -1);
    EXPECT_EQ(pos, 55);
}

// Frames too far behind the writer are passed over by the searches.
TEST_F(RING_SUITE(RingTest), SearchesDropFramesTooFarBehind) {
    put(2, 20000, 7, 10, 1);  // index 0, data 0x40..
    put(2, 20000, 7, 20, 2);  // index 1
    put(2, 20000, 1, 30, 3);  // index 2
    // writeOffset is now past half the 64 KiB region from index 0 and 1.
    std::vector<uint8_t> buf(20000);
    FrameInfo info{};
    int pos = 0;
    EXPECT_EQ(_MediaDataGetOldFrame(2, buf.data(), 20000, 7, &pos, &info), -1);
    EXPECT_EQ(MediaDataGetOldFrame(2, buf.data(), 20000, &pos, &info), 0);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(MediaDataGetNewSps(2, buf.data(), 20000, &pos, &info), -1);
    EXPECT_EQ(MediaDataVideoGetByTs(2, buf.data(), 20000, 0, 7, &pos, &info), -1);
}

TEST_F(RING_SUITE(RingTest), ByTimestamp) {
    const struct {
        uint32_t ts;
        uint8_t type;
    } frames[] = {{100, 1}, {200, 1}, {300, 0}, {400, 5}, {500, 1}};
    for (int i = 0; i < 5; ++i) put(0, 30, frames[i].type, frames[i].ts, uint8_t(i));
    struct Case {
        bool video;
        uint32_t ts;
        int type;
        int index;
    };
    const Case cases[] = {
        {true, 150, 1, 1},  {true, 200, 1, 1}, {true, 0, 0, 2},   // type 0 is a type, not "any"
        {true, 0, 5, 3},    {true, 501, 1, -1}, {true, 0, 7, -1},
        {false, 0, 0, 0},   {false, 250, 0, 2}, {false, 500, 0, 4}, {false, 501, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ts) + (c.video ? " video " : " audio ") + std::to_string(c.type));
        std::vector<uint8_t> buf(30);
        FrameInfo info{};
        int pos = 222;
        int r = c.video ? MediaDataVideoGetByTs(0, buf.data(), 30, c.ts, c.type, &pos, &info)
                        : MediaDataAudioGetByTs(0, buf.data(), 30, c.ts, &pos, &info);
        EXPECT_EQ(r, c.index < 0 ? -1 : 0);
        EXPECT_EQ(pos, c.index < 0 ? 222 : c.index);
        if (c.index >= 0) {
            EXPECT_EQ(buf, pattern(30, uint8_t(c.index)));
            EXPECT_EQ(info.timeStamp, frames[c.index].ts);
        } else {
        }
    }
    std::vector<uint8_t> buf(30);
    FrameInfo info{};
    int pos = 0;
    ASSERT_EQ(MediaDataVideoGetByTs(0, buf.data(), 30, 150, 1, &pos, &info), 0);
}

TEST_F(RING_SUITE(RingTest), NewestIFrameTimestamp) {
    put(0, 30, 5, 0x1234);
    put(1, 30, 5, 0x99);
    uint32_t ts = 0;
    EXPECT_EQ(MediaDataVideoGetNewestIFrameTs(1, &ts), 0);
    EXPECT_EQ(ts, 0x99u);
    for (int ch : {6, -1, 0x100}) {
        ts = 0;
        EXPECT_EQ(MediaDataVideoGetNewestIFrameTs(ch, &ts), -1);
        EXPECT_EQ(ts, 0x1234u);
    }
}
