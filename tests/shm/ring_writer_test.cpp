// The writer: slot placement, reclaiming, the wrap, the 499-frame limit and
// the fields it stamps.
#include <gtest/gtest.h>

#include "ring_fixture.h"

using namespace ringtest;

namespace {

bool descriptorZero(const uint8_t* d) {
    for (size_t i = 0; i < kRingDescriptorSize; ++i)
        if (d[i] != 0) return false;
    return true;
}

}  // namespace

TEST_F(RING_SUITE(RingTest), SmallFramesAdvanceWriteOffsetBy68) {
    uint32_t expect = 0;
    for (uint32_t n = 1; n <= 4; ++n) {
        ASSERT_EQ(put(3, n, 1), int(n - 1));
        EXPECT_EQ(dataOffset(3, int(n - 1)), expect + 64);
        expect += 68;
        EXPECT_EQ(writeOffset(3), expect);
    }
    EXPECT_EQ(put(3, 5, 1), 4);
    EXPECT_EQ(writeOffset(3), expect + 72);
}

// A frame with W + N + 68 = R still fits, its bytes ending 4 bytes before the
// region's end; one byte more makes the writer start again at offset 0.
TEST_F(RING_SUITE(RingTest), ExactWrapCondition) {
    const uint32_t R = regionSize(2);
    for (int extra : {0, 1}) {
        SCOPED_TRACE(extra);
        memset(hdr(2), 0, kRingTableSize);
        ASSERT_EQ(put(2, 1000, 7), 0);
        const uint32_t W = writeOffset(2);
        const uint32_t N = R - W - 68 + uint32_t(extra);
        ASSERT_EQ(put(2, N, 1, 0, 9), 1);
        if (extra == 0) {
            EXPECT_EQ(dataOffset(2, 1), W + 64);
            EXPECT_EQ(dataOffset(2, 1) + N, R - 4);
            EXPECT_EQ(writeOffset(2), R - 4);
            EXPECT_EQ(lastBD(2), 0);
        } else {
            EXPECT_EQ(dataOffset(2, 1), 64u);
            EXPECT_EQ(lastBD(2), 1);  // the first frame was in the way
            EXPECT_TRUE(descriptorZero(desc(2, 0)));
        }
        EXPECT_EQ(0, memcmp(regionStart(2) + dataOffset(2, 1), pattern(N, 9).data(), N));
    }
}

// A wrap with frames still live at the tail: those whose data ends after W
// are reclaimed, and those at the region's start that the new frame
// overlaps.
TEST_F(RING_SUITE(RingTest), WrapReclaimsTailThenStart) {
    const uint32_t sizes[] = {20000, 20000, 25000, 10000, 15000};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(put(2, sizes[i], 1, 0, uint8_t(i)), i);
    // Frames 0 and 1 were reclaimed by frames 3 and 4 at the region's start;
    // frame 2 is still live at the tail.
    EXPECT_EQ(lastBD(2), 2);
    EXPECT_EQ(dataOffset(2, 2), 40192u);
    EXPECT_EQ(writeOffset(2), 25128u);
    ASSERT_EQ(put(2, 45000, 1, 0, 5), 5);
    EXPECT_EQ(lastBD(2), 5);
    EXPECT_EQ(curBD(2), 6);
    EXPECT_EQ(dataOffset(2, 5), 64u);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(descriptorZero(desc(2, i))) << i;
}

// The 500th frame into an empty channel goes to descriptor 499; the oldest
// frame is dropped so that 499 stay live.
TEST_F(RING_SUITE(RingTest), FiveHundredthFrame) {
    for (int i = 0; i < 499; ++i) ASSERT_EQ(put(0, 10, 1, uint32_t(i), uint8_t(i)), i);
    EXPECT_EQ(lastBD(0), 0);
    EXPECT_EQ(curBD(0), 499);
    ASSERT_EQ(put(0, 10, 1, 499, 0xf3), 499);
    EXPECT_EQ(curBD(0), 0);
    EXPECT_EQ(lastBD(0), 1);
    EXPECT_TRUE(descriptorZero(desc(0, 0)));
    EXPECT_EQ(valid(0, 499), 1);
    int live = 0;
    for (int i = 0; i < 500; ++i) live += valid(0, i);
    EXPECT_EQ(live, 499);

    std::vector<uint8_t> buf(10);
    FrameInfo info{};
    int pos = 0;
    EXPECT_EQ(MediaDataGetOldFrame(0, buf.data(), 10, &pos, &info), 0);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(MediaDataGetNewFrame(0, buf.data(), 10, &pos, &info), 0);
    EXPECT_EQ(pos, 499);
    EXPECT_EQ(buf, pattern(10, 0xf3));
    // The next frame reuses descriptor 0 and drops descriptor 1.
    ASSERT_EQ(put(0, 10, 1, 500), 0);
    EXPECT_EQ(curBD(0), 1);
    EXPECT_EQ(lastBD(0), 2);
    // The follower goes from 499 to 0 across the end of the table.
    EXPECT_EQ(MediaDataGetNextFrame(0, buf.data(), 10, &pos, &info), 0);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(info.timeStamp, 500u);
}

// Video channels get the writer's sequence numbers, videoMark 1, and IDR
// timestamps in the header; audio channels keep the caller's seqNo.
TEST_F(RING_SUITE(RingTest), StampedFields) {
    struct Case {
        int ch;
        uint8_t type;
        uint32_t ts;
        uint16_t callerSeq;
        uint16_t seqNo;  // on video channels: counted from the channel's first frame here
        uint8_t videoMark;
        uint32_t newestIFrameTs;
    };
    const Case cases[] = {
        {0, 7, 100, 77, 0, 1, 0},    {0, 8, 100, 77, 1, 1, 0},    {0, 5, 100, 77, 2, 1, 100},
        {0, 1, 140, 77, 3, 1, 100},  {0, 7, 180, 77, 4, 1, 100},  {0, 5, 180, 77, 5, 1, 180},
        {1, 5, 60, 9, 0, 1, 60},     {4, 5, 300, 4242, 4242, 0, 0}, {4, 1, 320, 17, 17, 0, 0},
        {5, 5, 1, 3, 3, 0, 0},       {2, 1, 1, 3, 0, 1, 0},
    };
    // The writer's counters live as long as the process, which may have
    // written in earlier tests.
    int firstSeq[6] = {-1, -1, -1, -1, -1, -1};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ch) + "/" + std::to_string(c.type) + "/" + std::to_string(c.ts));
        int k = put(c.ch, 20, c.type, c.ts, 0, c.callerSeq);
        ASSERT_GE(k, 0);
        const uint8_t* d = desc(c.ch, k);
        EXPECT_EQ(d[0], 1);
        EXPECT_EQ(d[1], c.videoMark);
        uint16_t seq = rd16(d + 18);
        if (c.ch < 4) {
            if (firstSeq[c.ch] < 0) firstSeq[c.ch] = seq;
            seq = uint16_t(seq - firstSeq[c.ch]);
        }
        EXPECT_EQ(seq, c.seqNo);
        EXPECT_EQ(d[16], c.type);
        EXPECT_EQ(rd32(d + 12), c.ts);
        EXPECT_EQ(rd16(d + 20), 1280);
        EXPECT_EQ(rd16(d + 22), 720);
        EXPECT_EQ(newestIFrameTs(c.ch), c.newestIFrameTs);
    }
}

// The frame size in the descriptor is the length written, whatever the
// caller's record says; the reserved byte is carried through.
TEST_F(RING_SUITE(RingTest), RecordTakenFromCaller) {
    uint8_t bytes[12] = {0, 0, 0, 1, 0x65};
    FrameInfo info{};
    info.frameSize = 999999;
    info.timeStamp = 0xabcdef;
    info.frameType = 5;
    info.reserved = 0x42;
    info.picWidth = 640;
    info.picHeight = 360;
    ASSERT_EQ(MediaDataPut(1, bytes, 12, &info), 0);
    std::vector<uint8_t> buf(12);
    FrameInfo got{};
    int pos = 499;
    ASSERT_EQ(MediaDataGetNextFrame(1, buf.data(), 12, &pos, &got), 0);
    EXPECT_EQ(got.frameSize, 12u);
    EXPECT_EQ(got.timeStamp, 0xabcdefu);
    EXPECT_EQ(got.frameType, 5);
    EXPECT_EQ(got.reserved, 0x42);
    EXPECT_EQ(got.picWidth, 640);
    EXPECT_EQ(got.picHeight, 360);
}

TEST_F(RING_SUITE(RingTest), WriterRefusals) {
    const uint32_t R = regionSize(2);
    std::vector<uint8_t> big(R);
    FrameInfo info{};
    EXPECT_EQ(MediaDataPut(6, big.data(), 10, &info), -1);
    EXPECT_EQ(MediaDataPut(-1, big.data(), 10, &info), -1);
    EXPECT_EQ(MediaDataPut(0x102, big.data(), 10, &info), -1);
    EXPECT_EQ(MediaDataPut(2, big.data(), int(R - 67), &info), -1);
    EXPECT_EQ(MediaDataPut(2, big.data(), -5, &info), -1);
    EXPECT_EQ(MediaDataPut(2, nullptr, 10, &info), -1);
    EXPECT_EQ(MediaDataPut(2, big.data(), 10, nullptr), -1);
    for (int ch = 0; ch < 6; ++ch) EXPECT_EQ(curBD(ch), 0);
    // The largest frame that fits fills the region.
    EXPECT_EQ(MediaDataPut(2, big.data(), int(R - 68), &info), 0);
    EXPECT_EQ(writeOffset(2), R - 4);
}

// A damaged header (indices outside the table) makes the writer start the
// channel again empty; a damaged writeOffset makes it start at 0.
TEST_F(RING_SUITE(RingTest), WriterRecoversFromDamagedHeader) {
    for (int i = 0; i < 5; ++i) put(0, 100, 1);
    wr16(hdr(0), 700);
    wr16(hdr(0) + 2, 0xffff);
    std::vector<uint8_t> bytes = pattern(50, 3);
    FrameInfo info{};
    ASSERT_EQ(MediaDataPut(0, bytes.data(), 50, &info), 0);
    EXPECT_EQ(lastBD(0), 0);
    EXPECT_EQ(curBD(0), 1);
    for (int i = 1; i < 500; ++i) EXPECT_TRUE(descriptorZero(desc(0, i)));
    EXPECT_EQ(dataOffset(0, 0), 64u);

    for (uint32_t w : {0xffffffffu, 0xfffffff0u, 0x80000000u, regionSize(0) + 1}) {
        SCOPED_TRACE(w);
        wr32(hdr(0) + 8, w);
        int k = put(0, 100, 1, 0, 8);
        ASSERT_GE(k, 0);
        EXPECT_EQ(dataOffset(0, k), 64u);
        EXPECT_EQ(0, memcmp(regionStart(0) + 64, pattern(100, 8).data(), 100));
    }
}

// What a stream thread polls to learn that its channel moved: the writer's
// next descriptor of that channel, wherever the layout puts the header.
TEST_F(RING_SUITE(RingTest), NextWriteIndexIsTheWritersPosition) {
    for (int ch = 0; ch < 6; ++ch) {
        for (int i = 0; i <= ch; ++i) put(ch, 100, 1);
        EXPECT_EQ(MediaDataNextWriteIndex(ch), ch + 1) << "ch " << ch;
        EXPECT_EQ(MediaDataNextWriteIndex(ch), curBD(ch)) << "ch " << ch;
    }
    for (int ch : {-1, 6, 0x104}) EXPECT_EQ(MediaDataNextWriteIndex(ch), -1) << "ch " << ch;
    MediaDataAttachForTest(nullptr);
    EXPECT_EQ(MediaDataNextWriteIndex(0), -1);
    MediaDataAttachForTest(base_);
}
