// Looking at the ring without copying a frame: the frame a follower would
// read next (what a stream path needs to pass over a frame the readers
// refuse to copy), the newest frames, and the writer's position.
#include "shm/media_ring_internal.h"

using namespace ring;

namespace {

// The attached ring and channel `ch`'s oldest and next-to-fill descriptor
// indices; false when the channel or the ring is refused or an index lies
// outside the table.
bool channelIndices(int ch, uint8_t** base, int* last, int* cur) {
    if (ch < 0 || ch >= kRingChannels) return false;
    *base = attached(0);
    if (*base == nullptr) return false;
    const uint8_t* h = header(*base, ch);
    *last = load<uint16_t>(h + kHdrLastBD);
    *cur = load<uint16_t>(h + kHdrCurBD);
    return *last < kRingDescriptors && *cur < kRingDescriptors;
}

}  // namespace

int MediaDataPeekNextFrame(int ch, int pos, int* next, FrameInfo* info) {
    uint8_t* base;
    int last, cur;
    if (pos < 0 || !channelIndices(ch, &base, &last, &cur) || last == cur) return -1;
    int i = pos % kRingDescriptors;
    for (int searched = 0; i != cur && searched < kRingDescriptors; searched++) {
        i = nextIndex(i);
        const uint8_t* d = descriptor(base, ch, i);
        if (__atomic_load_n(d + kDescValid, __ATOMIC_ACQUIRE) != 1) continue;
        loadInfo(d, info);
        *next = i;
        return 0;
    }
    return -1;
}

int MediaDataPeekNewestFrame(int ch, int* pos, FrameInfo* info) {
    uint8_t* base;
    int last, cur;
    if (!channelIndices(ch, &base, &last, &cur)) return -1;
    // curBDIndex is the descriptor the writer fills next; the newest
    // published frame lies just before it.
    if (last == cur) {
        *pos = prevIndex(cur);
        return 1;
    }
    for (int i = prevIndex(cur), searched = 0; searched < kRingDescriptors; i = prevIndex(i), searched++) {
        const uint8_t* d = descriptor(base, ch, i);
        if (__atomic_load_n(d + kDescValid, __ATOMIC_ACQUIRE) == 1) {
            loadInfo(d, info);
            *pos = i;
            return 0;
        }
        if (i == last) break;
    }
    return -1;
}

int MediaDataPeekNewestSps(int ch, int within, int* pos, FrameInfo* info) {
    uint8_t* base;
    int last, cur;
    if (within <= 0 || !channelIndices(ch, &base, &last, &cur) || last == cur) return -1;
    int looked = 0;
    for (int i = prevIndex(cur), searched = 0; searched < kRingDescriptors && looked < within;
         i = prevIndex(i), searched++) {
        const uint8_t* d = descriptor(base, ch, i);
        if (__atomic_load_n(d + kDescValid, __ATOMIC_ACQUIRE) == 1) {
            looked++;
            FrameInfo seen;
            loadInfo(d, &seen);
            if (seen.frameType == 7) {
                *info = seen;
                *pos = i;
                return 0;
            }
        }
        if (i == last) break;
    }
    return -1;
}

int MediaDataNextWriteIndex(int ch) {
    // Never attaches: a stream thread looks here every millisecond or so.
    uint8_t* base = gpMediaData.load(std::memory_order_acquire);
    if (base == nullptr || ch < 0 || ch >= kRingChannels) return -1;
    return __atomic_load_n(reinterpret_cast<const uint16_t*>(header(base, ch) + kHdrCurBD), __ATOMIC_ACQUIRE);
}
