// The writer of the media ring (the camera's side): appends a frame to a
// channel, reclaiming the oldest frames it would overwrite.
//
// Readers in other processes run concurrently and take no lock; the order of
// the stores below is the protocol. A descriptor is reclaimed (lastBDIndex
// moved past it, the descriptor zeroed) before any byte of its frame is
// overwritten, and a new descriptor is complete before its `valid` byte is
// set with a release store.
#include <cstring>
#include <time.h>

#include "shm/media_ring_internal.h"

using namespace ring;

namespace {

// Pause (microseconds) between publishing a frame and moving the write
// position past it; 0 outside camsim's slow-writer mode.
std::atomic<uint32_t> gPublishPauseUs{0};

// Per-channel sequence numbers of this writing process (channels 0 to 3).
// One writer per channel, so each counter has a single thread touching it.
uint16_t gFrameSeqNo[kRingChannels];

void zeroDescriptor(uint8_t* d) {
    // `valid` first: a reader never sees a live descriptor half cleared.
    store<uint8_t>(d + kDescValid, 0);
    store<uint8_t>(d + kDescVideoMark, 0);
    store<uint16_t>(d + 2, 0);
    for (uint32_t off = 4; off < kDescSize; off += 4) store<uint32_t>(d + off, 0);
}

// Reclaims, oldest first, the live descriptors whose frames overlap
// [start, end) of the region; stops at the first one that does not.
void reclaim(const char* fn, uint8_t* base, int ch, int cur, uint64_t start, uint64_t end) {
    uint8_t* h = header(base, ch);
    int i = load<uint16_t>(h + kHdrLastBD);
    while (i != cur) {
        uint8_t* d = descriptor(base, ch, i);
        if (load<uint8_t>(d + kDescValid) != 1) break;
        uint32_t off = load<uint32_t>(d + kDescDataOffset);
        uint32_t size = load<uint32_t>(d + kDescInfo + kInfoFrameSize);
        if (uint64_t(off) + size <= start || off >= end) break;
        int last = nextIndex(i);
        store<uint16_t>(h + kHdrLastBD, uint16_t(last));
        RING_LOG(7,
                 "%s: ch %d, new 0x%6x~0x%6x, old 0x%6x~0x%6x(size 0x%6x), clean bdIndex %3d , lastBDIndex %3d \n",
                 fn, ch, unsigned(start), unsigned(end), off, off + size, size, i, last);
        zeroDescriptor(d);
        i = last;
    }
}

}  // namespace

int MediaDataPut(int ch, const uint8_t* data, int len, const FrameInfo* info) {
    static const char* fn = "MediaDataPut";
    if (ch < 0 || ch >= kRingChannels) return -1;
    uint8_t* base = attached(1);
    if (base == nullptr) return -1;
    uint32_t regionOffset, R;
    if (MediaDataGetAddr(ch, &regionOffset, &R) != 0) return -1;
    if (len < 0 || info == nullptr || (len > 0 && data == nullptr)) return -1;
    const uint64_t N = uint64_t(len);
    if (N + kSlotOverhead > R) return -1;

    uint8_t* h = header(base, ch);
    int last = load<uint16_t>(h + kHdrLastBD);
    int K = load<uint16_t>(h + kHdrCurBD);
    if (last >= kRingDescriptors || K >= kRingDescriptors) {
        // A damaged header: nothing in the channel can be trusted, so it
        // starts again empty.
        RING_LOG(3, "%s: ch %d, bdIndex %d~%d out of range, channel reset \n", fn, ch, last, K);
        for (int i = 0; i < kRingDescriptors; ++i) zeroDescriptor(descriptor(base, ch, i));
        store<uint32_t>(h + kHdrWriteOffset, 0);
        store<uint16_t>(h + kHdrCurBD, 0);
        store<uint16_t>(h + kHdrLastBD, 0);
        K = 0;
    }

    // 64-bit so that no writeOffset found in the header can wrap the sum.
    uint64_t W = load<uint32_t>(h + kHdrWriteOffset);
    uint64_t E = W + N + kSlotOverhead;
    if (E > R) {
        RING_LOG(6, "%s: ch %d, 0x%6x > 0x%6x, need 0x%6x > left 0x%6x, change to begin...\n", fn, ch, unsigned(E),
                 R, unsigned(N + kSlotOverhead), unsigned(R - W));
        reclaim(fn, base, ch, K, W, E);
        W = 0;
        E = N + kSlotOverhead;
        RING_LOG(6, "%s: ch %d, lastBDIndex %3d \n", fn, ch, load<uint16_t>(h + kHdrLastBD));
    }
    reclaim(fn, base, ch, K, W, E);

    // Readers still copying a reclaimed frame must see its descriptor
    // cleared before they can see any byte of the new frame.
    releaseFence();
    if (N > 0) memcpy(region(base, regionOffset) + W + kSlotReserve, data, size_t(N));

    uint8_t* d = descriptor(base, ch, K);
    uint8_t* r = d + kDescInfo;
    store<uint32_t>(r + kInfoFrameSize, info->frameSize);
    store<uint32_t>(r + kInfoTimeStamp, info->timeStamp);
    store<uint8_t>(r + kInfoFrameType, info->frameType);
    store<uint8_t>(r + kInfoReserved, info->reserved);
    store<uint16_t>(r + kInfoSeqNo, info->seqNo);
    store<uint16_t>(r + kInfoPicWidth, info->picWidth);
    store<uint16_t>(r + kInfoPicHeight, info->picHeight);
    store<uint32_t>(d + kDescDataOffset, uint32_t(W + kSlotReserve));
    store<uint32_t>(r + kInfoFrameSize, uint32_t(N));
    if (ch == 4 || ch == 5) {
        store<uint8_t>(d + kDescVideoMark, 0);
    } else {
        store<uint8_t>(d + kDescVideoMark, 1);
        store<uint16_t>(r + kInfoSeqNo, gFrameSeqNo[ch]++);
        if (info->frameType == 5) {
            store<uint32_t>(h + kHdrNewestIFrameTs, info->timeStamp);
            RING_LOG(7, "%s: ch %d, newestIFrameTs 0x%x \n", fn, ch, info->timeStamp);
        }
    }
    // Publishes the frame: everything above is visible to a reader that
    // loads `valid` = 1 with acquire.
    __atomic_store_n(d + kDescValid, uint8_t(1), __ATOMIC_RELEASE);

    if (uint32_t pause = gPublishPauseUs.load(std::memory_order_relaxed)) {
        struct timespec t = {time_t(pause / 1000000), long(pause % 1000000) * 1000};
        nanosleep(&t, nullptr);
    }
    W = (W + kSlotReserve + N + 3) & ~uint64_t(3);
    store<uint32_t>(h + kHdrWriteOffset, uint32_t(W));
    int newCur = nextIndex(K);
    // Release: a reader that sees the new curBDIndex sees the new writeOffset.
    __atomic_store_n(reinterpret_cast<uint16_t*>(h + kHdrCurBD), uint16_t(newCur), __ATOMIC_RELEASE);
    if (load<uint16_t>(h + kHdrLastBD) == newCur) {
        // All 500 descriptors in use: drop the oldest so at most 499 stay live.
        zeroDescriptor(descriptor(base, ch, newCur));
        store<uint16_t>(h + kHdrLastBD, uint16_t(nextIndex(newCur)));
    }
    RING_LOG(7, "%s: ch %d, size 0x%6x, Offset 0x%6x, lastBDIndex %3d, curBDIndex %3d \n", fn, ch, unsigned(N),
             unsigned(W), load<uint16_t>(h + kHdrLastBD), newCur);
    return 0;
}

void MediaDataSetPublishPauseForTest(uint32_t us) { gPublishPauseUs.store(us, std::memory_order_relaxed); }
