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
    const char* emptyText;  // the empty message, function name included
};

std::vector<NamedReader> allReaders() {
    return {
        {"NewFrame", [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataGetNewFrame(c, b, n, p, i); },
         "_MediaDataGetNewFrame: ch %d media data empty!\n"},
        {"NewSps", [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataGetNewSps(c, b, n, p, i); },
         "_MediaDataGetNewFrame: ch %d media data empty!\n"},
        {"NewPps", [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataGetNewPps(c, b, n, p, i); },
         "_MediaDataGetNewFrame: ch %d media data empty!\n"},
        {"NewIdr", [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataGetNewIdrFrame(c, b, n, p, i); },
         "_MediaDataGetNewFrame: ch %d media data empty!\n"},
        {"Next", [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataGetNextFrame(c, b, n, p, i); },
         "MediaDataGetNextFrame: ch %d, media data empty!\n"},
        {"OldFrame", [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataGetOldFrame(c, b, n, p, i); },
         "_MediaDataGetOldFrame: ch %d media data empty!\n"},
        {"OldSlice", [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataGetOldSlice(c, b, n, p, i); },
         "_MediaDataGetOldFrame: ch %d media data empty!\n"},
        {"OldSps", [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataGetOldSps(c, b, n, p, i); },
         "_MediaDataGetOldFrame: ch %d media data empty!\n"},
        {"OldPps", [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataGetOldPps(c, b, n, p, i); },
         "_MediaDataGetOldFrame: ch %d media data empty!\n"},
        {"VideoByTs",
         [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataVideoGetByTs(c, b, n, 0, 1, p, i); },
         "MediaDataVideoGetByTs: ch %d media data empty!\n"},
        {"AudioByTs",
         [](int c, uint8_t* b, int n, int* p, FrameInfo* i) { return MediaDataAudioGetByTs(c, b, n, 0, p, i); },
         "MediaDataAudioGetByTs: ch %d media data empty!\n"},
    };
}

std::string withCh(const char* fmt, int ch) {
    char text[200];
    snprintf(text, sizeof text, fmt, ch);
    return text;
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
            clearLog();
            CallerState s;
            EXPECT_EQ(r.read(ch, s.buf.data(), int(s.buf.size()), &s.pos, &s.info), -1);
            EXPECT_TRUE(s.untouched());
            EXPECT_TRUE(logged(7, withCh(r.emptyText, ch)));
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
            clearLog();
            CallerState s;
            s.pos = 0;
            EXPECT_EQ(r.read(0, s.buf.data(), int(s.buf.size()), &s.pos, &s.info), -1);
            EXPECT_EQ(s.pos, 0);
            EXPECT_TRUE(logged(7, withCh(r.emptyText, 0)));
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
    EXPECT_TRUE(logged(3, "_MediaDataGetNewFrame: ch 0 fail\n"));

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
    EXPECT_TRUE(logged(7, "MediaDataGetNextFrame: ch 0, read bdindex   0, offset 0x    40, size 0x    32 \n"));

    pos = 77;
    ASSERT_EQ(MediaDataGetOldFrame(0, buf.data(), 100, &pos, &info), 0);
    EXPECT_EQ(pos, 0);
    EXPECT_TRUE(logged(5, "_MediaDataGetOldFrame: ch 0, jump to bdIndex   0, oldest frameType 0!\n"));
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
    clearLog();
    CallerState s;
    s.pos = 2;
    EXPECT_EQ(MediaDataGetNextFrame(1, s.buf.data(), 0x1000, &s.pos, &s.info), -1);
    EXPECT_EQ(s.pos, 2);
    EXPECT_TRUE(logged(5, "MediaDataGetNextFrame: ch 1 no new bd, sope   0~  3 \n"));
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
        clearLog();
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
            char text[200];
            snprintf(text, sizeof text,
                     "MediaDataGetNextFrame: ch 0, bdindex %3d, framesize 0x%6x > 0x%6x/0x%6x, or < 0x%x error \n", k,
                     c.size, 0x60000u, unsigned(c.bufSize), 5u);
            EXPECT_TRUE(logged(2, text));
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
        const char* nextText;
    };
    const Case cases[] = {
        {"ends exactly at region end", R - 100, 100,
         "MediaDataGetNextFrame: ch 0, bdindex   1, shm_offset 0x1fff9c + size 0x64 >= 0x200000 error \n"},
        {"starts at region end", R, 100,
         "MediaDataGetNextFrame: ch 0, bdindex   1, shm_offset 0x200000 >= 0x200000 error \n"},
        {"huge offset", 0xfffffff0u, 100,
         "MediaDataGetNextFrame: ch 0, bdindex   1, shm_offset 0xfffffff0 >= 0x200000 error \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(put(0, 50, 7), 0);
        ASSERT_EQ(put(0, 100, 1), 1);
        ASSERT_EQ(put(0, 60, 1, 0, 7), 2);
        wr32(desc(0, 1) + 4, c.dataOffset);
        wr32(desc(0, 1) + 8, c.frameSize);
        clearLog();
        CallerState s;
        s.pos = 0;
        EXPECT_EQ(MediaDataGetNextFrame(0, s.buf.data(), 0x1000, &s.pos, &s.info), 0);
        EXPECT_EQ(s.pos, 1);
        s.pos = 123;
        EXPECT_TRUE(s.untouched());
        EXPECT_TRUE(logged(2, c.nextText)) << takeLog().size();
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
        const char* fn;
    };
    const Case cases[] = {
        {0, 100000, 15, 7, "_MediaDataGetNewFrame: ch 0, jump to bdIndex  10, newest frameType 7!\n"},
        {1, 30000, 15, 7, "_MediaDataGetNewFrame: ch 1, jump to bdIndex  10, newest frameType 7!\n"},
        {4, 1000, 100, 1, "_MediaDataGetNewFrame: ch 4, jump to bdIndex  99, newest frameType 0!\n"},
        {5, 1000, 100, 1, "_MediaDataGetNewFrame: ch 5, jump to bdIndex  99, newest frameType 0!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ch);
        // SPS every fifth frame, slices between.
        for (int i = 0; i < c.frames; ++i) ASSERT_EQ(put(c.ch, c.size, uint8_t(i % 5 == 0 ? 7 : 1), 0, uint8_t(i)), i);
        clearLog();
        std::vector<uint8_t> buf(c.size);
        FrameInfo info{};
        int pos = 0;
        ASSERT_EQ(MediaDataGetNextFrame(c.ch, buf.data(), int(c.size), &pos, &info), 0);
        EXPECT_TRUE(logged(4, "MediaDataGetNextFrame: ch " + std::to_string(c.ch) +
                                  ", read(bdindex   1) too slow, force to NewFrame, maybe error!\n"));
        EXPECT_TRUE(logged(5, c.fn));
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
        clearLog();
        std::vector<uint8_t> buf(5000);
        FrameInfo info{};
        int pos = 2;
        ASSERT_EQ(MediaDataGetNextFrame(ch, buf.data(), 5000, &pos, &info), 0);
        EXPECT_EQ(pos, 3);
        EXPECT_EQ(buf, pattern(5000, 3));
        EXPECT_EQ(countLogged("too slow"), 0);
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
    EXPECT_TRUE(logged(3, "_MediaDataGetOldFrame: ch 0 no new bd, sope   0~  8 \n"));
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
    EXPECT_TRUE(logged(4, "_MediaDataGetOldFrame: ch 2 waitReadSize 0x  eae0 > 0x  8000 drop!\n"));
    EXPECT_EQ(MediaDataGetOldFrame(2, buf.data(), 20000, &pos, &info), 0);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(MediaDataGetNewSps(2, buf.data(), 20000, &pos, &info), -1);
    EXPECT_TRUE(logged(4, "_MediaDataGetNewFrame: ch 2 waitReadSize 0x  9c80 > 0x  8000 drop!\n"));
    EXPECT_EQ(MediaDataVideoGetByTs(2, buf.data(), 20000, 0, 7, &pos, &info), -1);
    EXPECT_TRUE(logged(4, "MediaDataVideoGetByTs: ch 2, frameType 7, ts 0x0, waitReadSize 0x  eae0 > 0x  8000 drop!\n"));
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
        clearLog();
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
            EXPECT_TRUE(logged(7, ", read bdindex   " + std::to_string(c.index) + ", offset 0x"));
        } else {
            EXPECT_TRUE(logged(3, c.video ? "MediaDataVideoGetByTs: ch 0 no new bd, sope   0~  5 \n"
                                          : "MediaDataAudioGetByTs: ch 0 no new bd, sope   0~  5 \n"));
        }
    }
    clearLog();
    std::vector<uint8_t> buf(30);
    FrameInfo info{};
    int pos = 0;
    ASSERT_EQ(MediaDataVideoGetByTs(0, buf.data(), 30, 150, 1, &pos, &info), 0);
    EXPECT_TRUE(logged(5, "MediaDataVideoGetByTs: ch 0, jump to bdIndex   1, frameType 1, ts 200(need 150)!\n"));
    EXPECT_TRUE(logged(7, "MediaDataVideoGetByTs: ch 0, read bdindex   1, offset 0x    a0, size 0x1e \n"));
}

TEST_F(RING_SUITE(RingTest), NewestIFrameTimestamp) {
    put(0, 30, 5, 0x1234);
    put(1, 30, 5, 0x99);
    uint32_t ts = 0;
    EXPECT_EQ(MediaDataVideoGetNewestIFrameTs(1, &ts), 0);
    EXPECT_EQ(ts, 0x99u);
    EXPECT_TRUE(logged(7, "MediaDataVideoGetNewestIFrameTs: ch 1, newestIFrameTs 0x99!\n"));
    for (int ch : {6, -1, 0x100}) {
        ts = 0;
        EXPECT_EQ(MediaDataVideoGetNewestIFrameTs(ch, &ts), -1);
        EXPECT_EQ(ts, 0x1234u);
    }
    EXPECT_TRUE(logged(3, "MediaDataVideoGetNewestIFrameTs: ch 6 error, return main chn newestIFrameTs 0x1234!\n"));
}
