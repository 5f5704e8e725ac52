// Readers of the media ring. They copy one frame out of a channel into the
// caller's buffer, never write to the ring, and keep no state: the position
// of a stream is the caller's integer.
//
// The writer runs in another process and takes no lock. A reader trusts a
// descriptor only while its `valid` byte is 1 (loaded with acquire), refuses
// frames more than half a region behind the writer, and checks the
// descriptor again after the copy. Every value read from the ring is treated
// as untrusted: indices, offsets and sizes are bounded before any frame byte
// is touched, so a damaged ring costs frames, never a fault.
#include <cstring>

#include "shm/media_ring_internal.h"

using namespace ring;

namespace {

// A channel opened for reading: indices and region, loaded once.
struct Channel {
    uint8_t* base;
    int ch;
    int last;             // lastBDIndex
    int cur;              // curBDIndex
    uint32_t regionOffset;  // bytes into the data area
    uint32_t regionSize;    // bytes
};

enum EmptyWording { kEmptyPlain, kEmptyNext };

// Steps 1 to 4 every reader begins with. False when the reader must return -1.
bool openChannel(const char* fn, int ch, EmptyWording wording, Channel* c) {
    if (ch < 0 || ch >= kRingChannels) return false;
    uint8_t* base = attached(0);
    if (base == nullptr) return false;
    const uint8_t* h = header(base, ch);
    int last = load<uint16_t>(h + kHdrLastBD);
    // Acquire: pairs with the writer's release of curBDIndex, so that the
    // writeOffset loaded later is at least the one of every frame before it.
    int cur = __atomic_load_n(reinterpret_cast<const uint16_t*>(h + kHdrCurBD), __ATOMIC_ACQUIRE);
    // Indices outside the table come from a damaged header: nothing in the
    // channel can be trusted, so it reads as empty.
    if (last == cur || last >= kRingDescriptors || cur >= kRingDescriptors) {
        if (wording == kEmptyNext)
            RING_LOG(7, "%s: ch %d, media data empty!\n", fn, ch);
        else
            RING_LOG(7, "%s: ch %d media data empty!\n", fn, ch);
        return false;
    }
    if (MediaDataGetAddr(ch, &c->regionOffset, &c->regionSize) != 0) return false;
    c->base = base;
    c->ch = ch;
    c->last = last;
    c->cur = cur;
    return true;
}

// What a valid descriptor said when the reader looked at it.
struct Snapshot {
    uint32_t dataOffset;  // bytes into the region
    FrameInfo info;
};

// Loads `valid` with acquire and, when it is 1, the rest of the descriptor.
bool snapshotIfValid(const uint8_t* d, Snapshot* s) {
    if (__atomic_load_n(d + kDescValid, __ATOMIC_ACQUIRE) != 1) return false;
    s->dataOffset = load<uint32_t>(d + kDescDataOffset);
    loadInfo(d, &s->info);
    return true;
}

// Bytes the writer has placed in the region since the frame's data began,
// for the frame of descriptor `i`. The descriptor at curBDIndex is the frame
// the writer is publishing right now: it has set `valid` but not yet moved
// writeOffset past the frame, which would otherwise read as a whole region
// behind.
uint32_t waitReadSize(const Channel& c, int i, uint32_t dataOffset) {
    if (i == c.cur) return 0;
    uint32_t writeOffset = load<uint32_t>(header(c.base, c.ch) + kHdrWriteOffset);
    return (writeOffset + c.regionSize - dataOffset) % c.regionSize;
}

bool tooFarBehind(const Channel& c, uint32_t wait) { return wait > (c.regionSize >> 1); }

bool sameFrame(const Snapshot& a, const Snapshot& b) {
    return a.dataOffset == b.dataOffset && a.info.frameSize == b.info.frameSize &&
           a.info.timeStamp == b.info.timeStamp && a.info.seqNo == b.info.seqNo &&
           a.info.frameType == b.info.frameType;
}

enum TailWording { kTailNewOld, kTailNext, kTailByTs };

// The common tail: checks the taken descriptor (index i, as snapshotted),
// copies its frame and record, and moves the caller's position.
int takeFrame(const char* fn, TailWording w, const Channel& c, int i, const Snapshot& s, uint8_t* buf,
              int bufSize, int* pos, FrameInfo* info) {
    const uint32_t R = c.regionSize;
    const uint32_t size = s.info.frameSize;
    bool copied = false;
    if (s.dataOffset >= R) {
        RING_LOG(2, "%s: ch %d, bdindex %3d, shm_offset 0x%6x >= 0x%6x error \n", fn, c.ch, i, s.dataOffset, R);
    } else if (size > kRingMaxFrameSize || size < kRingMinFrameSize || int64_t(size) > int64_t(bufSize)) {
        if (w == kTailByTs)
            RING_LOG(2, "%s: ch %d, bdindex %3d, framesize 0x%5x > 0x%5x/0x%5x, or < 0x%x error \n", fn, c.ch, i,
                     size, kRingMaxFrameSize, unsigned(bufSize), kRingMinFrameSize);
        else
            RING_LOG(2, "%s: ch %d, bdindex %3d, framesize 0x%6x > 0x%6x/0x%6x, or < 0x%x error \n", fn, c.ch, i,
                     size, kRingMaxFrameSize, unsigned(bufSize), kRingMinFrameSize);
        return -1;
    } else if (uint64_t(s.dataOffset) + size >= R) {
        if (w == kTailNext)
            RING_LOG(2, "%s: ch %d, bdindex %3d, shm_offset 0x%lx + size 0x%lx >= 0x%lx error \n", fn, c.ch, i,
                     static_cast<unsigned long>(s.dataOffset), static_cast<unsigned long>(size),
                     static_cast<unsigned long>(R));
        else if (w == kTailByTs)
            RING_LOG(2, "%s: ch %d, bdindex %3d, shm_offset 0x%6x + size 0x%5x >= 0x%6x error \n", fn, c.ch, i,
                     s.dataOffset, size, R);
        else
            RING_LOG(2, "%s: ch %d, bdindex %3d, shm_offset 0x%6x + size 0x%6x >= 0x%6x error \n", fn, c.ch, i,
                     s.dataOffset, size, R);
    } else {
        memcpy(buf, region(c.base, c.regionOffset) + s.dataOffset, size);
        // The record handed out is the one the copy was made from, so its
        // frameSize always matches the bytes in the buffer.
        *info = s.info;
        copied = true;
    }
    if (copied) {
        // Pairs with the writer's fence between reclaiming a descriptor and
        // writing over its bytes: if the copy saw any byte of a newer frame,
        // the descriptor reads as changed here. A descriptor that was
        // reclaimed and already reused for another frame counts as changed
        // too, not only one that still reads 0.
        acquireFence();
        const uint8_t* d = descriptor(c.base, c.ch, i);
        Snapshot now;
        if (!snapshotIfValid(d, &now) || !sameFrame(now, s))
            RING_LOG(2, "%s: ch %d, bdindex %3d, offset 0x%6x, after read set to invalid error \n", fn, c.ch, i,
                     s.dataOffset);
    }
    *pos = i;
    if (w == kTailByTs)
        RING_LOG(7, "%s: ch %d, read bdindex %3d, offset 0x%6x, size 0x%x \n", fn, c.ch, i, s.dataOffset, size);
    else
        RING_LOG(7, "%s: ch %d, read bdindex %3d, offset 0x%6x, size 0x%6x \n", fn, c.ch, i, s.dataOffset, size);
    return 0;
}

}  // namespace

int _MediaDataGetNewFrame(int ch, uint8_t* buf, int bufSize, int frameType, int* pos, FrameInfo* info) {
    static const char* fn = "_MediaDataGetNewFrame";
    Channel c;
    if (!openChannel(fn, ch, kEmptyPlain, &c)) return -1;
    int searchCnt = 0;
    // Newest first; the oldest descriptor (lastBDIndex) is never taken.
    for (int i = c.cur; i != c.last;) {
        Snapshot s;
        if (snapshotIfValid(descriptor(c.base, ch, i), &s) && (frameType == 0 || s.info.frameType == frameType)) {
            uint32_t wait = waitReadSize(c, i, s.dataOffset);
            if (tooFarBehind(c, wait)) {
                RING_LOG(4, "%s: ch %d waitReadSize 0x%6x > 0x%6x drop!\n", fn, ch, wait, c.regionSize >> 1);
            } else {
                RING_LOG(5, "%s: ch %d, jump to bdIndex %3d, newest frameType %d!\n", fn, ch, i, frameType);
                return takeFrame(fn, kTailNewOld, c, i, s, buf, bufSize, pos, info);
            }
        }
        i = prevIndex(i);
        if (++searchCnt >= kRingDescriptors) {
            RING_LOG(4, "%s: searchCnt too big, ch %d fail\n", fn, ch);
            return -1;
        }
    }
    RING_LOG(3, "%s: ch %d fail\n", fn, ch);
    return -1;
}

int MediaDataGetNewIdrFrame(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info) {
    return _MediaDataGetNewFrame(ch, buf, bufSize, 5, pos, info);
}
int MediaDataGetNewSps(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info) {
    return _MediaDataGetNewFrame(ch, buf, bufSize, 7, pos, info);
}
int MediaDataGetNewPps(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info) {
    return _MediaDataGetNewFrame(ch, buf, bufSize, 8, pos, info);
}
int MediaDataGetNewFrame(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info) {
    return _MediaDataGetNewFrame(ch, buf, bufSize, 0, pos, info);
}

int MediaDataCopyNewestOfType(int ch, int frameType, uint8_t* buf, int bufSize, int* pos, FrameInfo* info) {
    static const char* fn = "MediaDataCopyNewestOfType";
    Channel c;
    if (!openChannel(fn, ch, kEmptyPlain, &c)) return -1;
    int searchCnt = 0;
    for (int i = c.cur; i != c.last && searchCnt < kRingDescriptors; i = prevIndex(i), searchCnt++) {
        Snapshot s;
        if (!snapshotIfValid(descriptor(c.base, ch, i), &s) || s.info.frameType != frameType) continue;
        const uint32_t size = s.info.frameSize;
        if (s.dataOffset >= c.regionSize || size < kRingMinFrameSize || size > kRingMaxFrameSize ||
            int64_t(size) > int64_t(bufSize) || uint64_t(s.dataOffset) + size >= c.regionSize)
            return -1;
        memcpy(buf, region(c.base, c.regionOffset) + s.dataOffset, size);
        // The frame may be any distance behind the writer: what counts is
        // that the writer did not reclaim it while it was copied.
        acquireFence();
        Snapshot now;
        if (!snapshotIfValid(descriptor(c.base, ch, i), &now) || !sameFrame(now, s)) return -1;
        *info = s.info;
        *pos = i;
        return 0;
    }
    return -1;
}

int MediaDataGetNextFrame(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info) {
    static const char* fn = "MediaDataGetNextFrame";
    Channel c;
    if (!openChannel(fn, ch, kEmptyNext, &c)) return -1;
    int i = *pos % kRingDescriptors;
    if (i < 0) {
        // Only a negative position gets here; there is no descriptor to
        // continue after, so the call fails like an empty channel.
        RING_LOG(3, "%s: ch %d, position %d out of range\n", fn, ch, *pos);
        return -1;
    }
    int searchCnt = 0;
    while (i != c.cur) {
        i = nextIndex(i);
        Snapshot s;
        if (snapshotIfValid(descriptor(c.base, ch, i), &s)) {
            uint32_t wait = waitReadSize(c, i, s.dataOffset);
            if (tooFarBehind(c, wait)) {
                RING_LOG(4, "%s: ch %d, read(bdindex %3d) too slow, force to NewFrame, maybe error!\n", fn, ch, i);
                if (ch == 4 || ch == 5) return MediaDataGetNewFrame(ch, buf, bufSize, pos, info);
                return MediaDataGetNewSps(ch, buf, bufSize, pos, info);
            }
            return takeFrame(fn, kTailNext, c, i, s, buf, bufSize, pos, info);
        }
        if (++searchCnt > kRingDescriptors - 1) {
            RING_LOG(4, "%s: searchCnt too big, ch %d fail\n", fn, ch);
            return -1;
        }
    }
    RING_LOG(5, "%s: ch %d no new bd, sope %3d~%3d \n", fn, ch, c.last, c.cur);
    return -1;
}

namespace {

// Oldest-first search shared by _MediaDataGetOldFrame and the timestamp
// readers: `match` decides on a valid descriptor, `drop` and `jump` log.
template <typename Match, typename Drop, typename Jump>
int searchOldest(const char* fn, TailWording w, int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info,
                 Match match, Drop drop, Jump jump) {
    Channel c;
    if (!openChannel(fn, ch, kEmptyPlain, &c)) return -1;
    int searchCnt = 0;
    for (int i = c.last; i != c.cur;) {
        Snapshot s;
        if (snapshotIfValid(descriptor(c.base, ch, i), &s) && match(s.info)) {
            uint32_t wait = waitReadSize(c, i, s.dataOffset);
            if (tooFarBehind(c, wait)) {
                drop(wait, c.regionSize >> 1);
            } else {
                jump(i, s.info);
                return takeFrame(fn, w, c, i, s, buf, bufSize, pos, info);
            }
        }
        i = nextIndex(i);
        if (++searchCnt >= kRingDescriptors) {
            RING_LOG(4, "%s: searchCnt too big, ch %d fail\n", fn, ch);
            return -1;
        }
    }
    RING_LOG(3, "%s: ch %d no new bd, sope %3d~%3d \n", fn, ch, c.last, c.cur);
    return -1;
}

}  // namespace

int _MediaDataGetOldFrame(int ch, uint8_t* buf, int bufSize, int frameType, int* pos, FrameInfo* info) {
    static const char* fn = "_MediaDataGetOldFrame";
    return searchOldest(
        fn, kTailNewOld, ch, buf, bufSize, pos, info,
        [&](const FrameInfo& f) { return frameType == 0 || f.frameType == frameType; },
        [&](uint32_t wait, uint32_t half) {
            RING_LOG(4, "%s: ch %d waitReadSize 0x%6x > 0x%6x drop!\n", fn, ch, wait, half);
        },
        [&](int i, const FrameInfo&) {
            RING_LOG(5, "%s: ch %d, jump to bdIndex %3d, oldest frameType %d!\n", fn, ch, i, frameType);
        });
}

int MediaDataGetOldSlice(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info) {
    return _MediaDataGetOldFrame(ch, buf, bufSize, 1, pos, info);
}
int MediaDataGetOldSps(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info) {
    return _MediaDataGetOldFrame(ch, buf, bufSize, 7, pos, info);
}
int MediaDataGetOldPps(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info) {
    return _MediaDataGetOldFrame(ch, buf, bufSize, 8, pos, info);
}
int MediaDataGetOldFrame(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info) {
    return _MediaDataGetOldFrame(ch, buf, bufSize, 0, pos, info);
}

int MediaDataVideoGetByTs(int ch, uint8_t* buf, int bufSize, uint32_t timeStamp, int frameType, int* pos,
                          FrameInfo* info) {
    static const char* fn = "MediaDataVideoGetByTs";
    return searchOldest(
        fn, kTailByTs, ch, buf, bufSize, pos, info,
        // Type 0 is a type like any other here, not "any".
        [&](const FrameInfo& f) { return f.timeStamp >= timeStamp && f.frameType == frameType; },
        [&](uint32_t wait, uint32_t half) {
            RING_LOG(4, "%s: ch %d, frameType %d, ts 0x%x, waitReadSize 0x%6x > 0x%6x drop!\n", fn, ch, frameType,
                     timeStamp, wait, half);
        },
        [&](int i, const FrameInfo& f) {
            RING_LOG(5, "%s: ch %d, jump to bdIndex %3d, frameType %d, ts %d(need %d)!\n", fn, ch, i, frameType,
                     int(f.timeStamp), int(timeStamp));
        });
}

int MediaDataAudioGetByTs(int ch, uint8_t* buf, int bufSize, uint32_t timeStamp, int* pos, FrameInfo* info) {
    static const char* fn = "MediaDataAudioGetByTs";
    return searchOldest(
        fn, kTailByTs, ch, buf, bufSize, pos, info, [&](const FrameInfo& f) { return f.timeStamp >= timeStamp; },
        [&](uint32_t wait, uint32_t half) {
            RING_LOG(4, "%s: ch %d waitReadSize 0x%6x > 0x%6x drop!\n", fn, ch, wait, half);
        },
        [&](int, const FrameInfo&) {});
}

int MediaDataVideoGetNewestIFrameTs(int ch, uint32_t* timeStamp) {
    static const char* fn = "MediaDataVideoGetNewestIFrameTs";
    uint8_t* base = attached(0);
    if (base == nullptr) return -1;
    if (unsigned(ch) < unsigned(kRingChannels)) {
        *timeStamp = load<uint32_t>(header(base, ch) + kHdrNewestIFrameTs);
        RING_LOG(7, "%s: ch %d, newestIFrameTs 0x%x!\n", fn, ch, *timeStamp);
        return 0;
    }
    *timeStamp = load<uint32_t>(header(base, 0) + kHdrNewestIFrameTs);
    RING_LOG(3, "%s: ch %d error, return main chn newestIFrameTs 0x%x!\n", fn, ch, *timeStamp);
    return -1;
}
