// Layout of the media ring file and the accessors the ring code shares.
// Private to shm/: every field is read and written with an atomic operation,
// because another process writes the ring while this one reads it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/log.h"
#include "shm/layout.h"
#include "shm/media_ring.h"
#include "shm/media_ring_layout.h"

namespace ring {

constexpr uint32_t kDescSize = RTSPD_RING_LAYOUT == 2 ? 32 : 28;  // bytes
constexpr uint32_t kHeaderSize = 16;                               // bytes
constexpr uint32_t kTableSize = kHeaderSize + kRingDescriptors * kDescSize;
constexpr uint32_t kDataAreaOffset = kRingChannels * kTableSize;
constexpr uint32_t kDataAreaSize = 0x2e0000;
constexpr uint32_t kFileSize = kDataAreaOffset + kDataAreaSize;
// A slot is 64 reserved bytes, the frame, and padding to a multiple of 4, so
// a frame needs at most its length + 68 bytes of region.
constexpr uint32_t kSlotReserve = 64;
constexpr uint32_t kSlotOverhead = kSlotReserve + 4;

static_assert(kRingChannels * kTableSize == kDataAreaOffset, "descriptor 499 of channel 5 ends at the data area");
// The offsets used here are those of the record images in shm/layout.h.
static_assert(kDescSize == sizeof(shm_layout::RingFrameDescriptorThis), "descriptor size");
static_assert(kHeaderSize == sizeof(shm_layout::RingChannelHeader), "channel header size");
static_assert(kDataAreaSize == shm_layout::kRingDataAreaSize, "data area size");
static_assert(kTableSize % 4 == 0 && kDescSize % 4 == 0, "32-bit fields stay aligned");

// Channel header fields (byte offsets).
constexpr uint32_t kHdrLastBD = 0;          // u16, oldest live descriptor
constexpr uint32_t kHdrCurBD = 2;           // u16, next descriptor the writer fills
constexpr uint32_t kHdrNewestIFrameTs = 4;  // u32, ms
constexpr uint32_t kHdrWriteOffset = 8;     // u32, bytes into the region

// Frame descriptor fields (byte offsets).
constexpr uint32_t kDescValid = 0;       // u8
constexpr uint32_t kDescVideoMark = 1;   // u8
constexpr uint32_t kDescDataOffset = 4;  // u32, bytes into the region
constexpr uint32_t kDescInfo = 8;        // 16-byte frame information record
constexpr uint32_t kInfoFrameSize = 0;   // u32, bytes
constexpr uint32_t kInfoTimeStamp = 4;   // u32, ms
constexpr uint32_t kInfoFrameType = 8;   // u8
constexpr uint32_t kInfoReserved = 9;    // u8
constexpr uint32_t kInfoSeqNo = 10;      // u16
constexpr uint32_t kInfoPicWidth = 12;   // u16
constexpr uint32_t kInfoPicHeight = 14;  // u16

static_assert(kHdrLastBD == offsetof(shm_layout::RingChannelHeader, lastBDIndex) &&
                  kHdrCurBD == offsetof(shm_layout::RingChannelHeader, curBDIndex) &&
                  kHdrNewestIFrameTs == offsetof(shm_layout::RingChannelHeader, newestIFrameTs) &&
                  kHdrWriteOffset == offsetof(shm_layout::RingChannelHeader, writeOffset),
              "channel header offsets");
static_assert(kDescValid == offsetof(shm_layout::RingFrameDescriptorThis, valid) &&
                  kDescVideoMark == offsetof(shm_layout::RingFrameDescriptorThis, videoMark) &&
                  kDescDataOffset == offsetof(shm_layout::RingFrameDescriptorThis, dataOffset) &&
                  kDescInfo == offsetof(shm_layout::RingFrameDescriptorThis, info),
              "descriptor offsets");
static_assert(kInfoFrameSize == offsetof(shm_layout::RingFrameInfo, frameSize) &&
                  kInfoTimeStamp == offsetof(shm_layout::RingFrameInfo, timeStamp) &&
                  kInfoFrameType == offsetof(shm_layout::RingFrameInfo, frameType) &&
                  kInfoReserved == offsetof(shm_layout::RingFrameInfo, reserved) &&
                  kInfoSeqNo == offsetof(shm_layout::RingFrameInfo, seqNo) &&
                  kInfoPicWidth == offsetof(shm_layout::RingFrameInfo, picWidth) &&
                  kInfoPicHeight == offsetof(shm_layout::RingFrameInfo, picHeight),
              "frame information record offsets");
// The record handed to readers and taken by the writer has the same shape.
static_assert(offsetof(FrameInfo, timeStamp) == offsetof(shm_layout::RingFrameInfo, timeStamp) &&
                  offsetof(FrameInfo, frameType) == offsetof(shm_layout::RingFrameInfo, frameType) &&
                  offsetof(FrameInfo, seqNo) == offsetof(shm_layout::RingFrameInfo, seqNo) &&
                  offsetof(FrameInfo, picHeight) == offsetof(shm_layout::RingFrameInfo, picHeight) &&
                  sizeof(FrameInfo) == sizeof(shm_layout::RingFrameInfo),
              "FrameInfo");

template <typename T>
inline T load(const uint8_t* p) {
    return __atomic_load_n(reinterpret_cast<const T*>(p), __ATOMIC_RELAXED);
}
template <typename T>
inline void store(uint8_t* p, T v) {
    __atomic_store_n(reinterpret_cast<T*>(p), v, __ATOMIC_RELAXED);
}

inline uint8_t* header(uint8_t* base, int ch) { return base + uint32_t(ch) * kTableSize; }
inline uint8_t* descriptor(uint8_t* base, int ch, int i) {
    return base + uint32_t(ch) * kTableSize + kHeaderSize + uint32_t(i) * kDescSize;
}
inline uint8_t* region(uint8_t* base, uint32_t regionOffset) { return base + kDataAreaOffset + regionOffset; }

inline int nextIndex(int i) { return i + 1 == kRingDescriptors ? 0 : i + 1; }
inline int prevIndex(int i) { return i == 0 ? kRingDescriptors - 1 : i - 1; }

// The frame information record of a descriptor, field by field.
inline void loadInfo(const uint8_t* d, FrameInfo* info) {
    const uint8_t* r = d + kDescInfo;
    info->frameSize = load<uint32_t>(r + kInfoFrameSize);
    info->timeStamp = load<uint32_t>(r + kInfoTimeStamp);
    info->frameType = load<uint8_t>(r + kInfoFrameType);
    info->reserved = load<uint8_t>(r + kInfoReserved);
    info->seqNo = load<uint16_t>(r + kInfoSeqNo);
    info->picWidth = load<uint16_t>(r + kInfoPicWidth);
    info->picHeight = load<uint16_t>(r + kInfoPicHeight);
}

// Fences between the writer's reclaim and its overwrite of a frame's bytes,
// and between a reader's copy and its re-check of the descriptor. The two
// sides live in different processes, where ThreadSanitizer does not look;
// GCC warns that it does not model fences, so the warning is silenced here.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
inline void releaseFence() { __atomic_thread_fence(__ATOMIC_RELEASE); }
inline void acquireFence() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic pop
#endif

// The attached ring, or null; attaches with MediaDataInit(mode) on first use.
uint8_t* attached(int mode);

// Messages: through ringPrint (silent for the ring's levels), and to the
// test hook when one is set.
extern std::atomic<MediaRingLogHook> gLogHook;
void logToHook(unsigned level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace ring

#define RING_LOG(level, ...)                                                    \
    do {                                                                        \
        ringPrint((level), __VA_ARGS__);                                        \
        if (ring::gLogHook.load(std::memory_order_relaxed) != nullptr)          \
            ring::logToHook((level), __VA_ARGS__);                              \
    } while (0)
