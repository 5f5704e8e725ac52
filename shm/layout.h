// Layout version selected by the build (-DRTSPD_RING_LAYOUT=1 or 2), and the
// byte images of the records shared with the camera application.
//
// The camera application may be built for another ABI than the server (the
// simulated camera runs natively beside an ARM server under emulation), so
// every record is spelled out as a struct whose offsets and sizes are checked
// here at compile time, for both layout versions in every build: a build
// whose compiler lays a field out differently does not compile.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef RTSPD_RING_LAYOUT
#define RTSPD_RING_LAYOUT 2
#endif
#if RTSPD_RING_LAYOUT != 1 && RTSPD_RING_LAYOUT != 2
#error "RTSPD_RING_LAYOUT must be 1 or 2"
#endif

namespace shm_layout {

// Channel header at the start of each channel table.
struct RingChannelHeader {
    uint16_t lastBDIndex;     // oldest live descriptor
    uint16_t curBDIndex;      // descriptor the writer fills next
    uint32_t newestIFrameTs;  // ms
    uint32_t writeOffset;     // bytes into the channel's region, multiple of 4
    uint8_t reserved[4];
};

// Frame information record inside a descriptor.
struct RingFrameInfo {
    uint32_t frameSize;  // bytes
    uint32_t timeStamp;  // ms
    uint8_t frameType;   // H.264 NAL unit type
    uint8_t reserved;
    uint16_t seqNo;
    uint16_t picWidth;   // pixels
    uint16_t picHeight;  // pixels
};

// Frame descriptor; the versions differ only in the reserved tail.
template <size_t Tail>
struct RingFrameDescriptor {
    uint8_t valid;         // 1 = holds a frame
    uint8_t videoMark;     // 1 on channels 0 to 3
    uint8_t reserved[2];
    uint32_t dataOffset;   // bytes into the channel's region
    RingFrameInfo info;
    uint8_t tail[Tail];
};
using RingFrameDescriptorV1 = RingFrameDescriptor<4>;
using RingFrameDescriptorV2 = RingFrameDescriptor<8>;

template <typename Descriptor>
struct RingChannelTable {
    RingChannelHeader header;
    Descriptor descriptors[500];
};

constexpr size_t kRingDataAreaSize = 0x2e0000;  // bytes

// The fields of the device status block the server reads, at their offsets.
struct StatusBlockFields {
    uint8_t pad0[104];
    uint32_t devIpAddr;  // network order
    uint8_t pad1[372 - 108];
    char userName[12];
    char userPassword[720 - 384];
    int32_t devState;
    uint8_t pad2[1092 - 724];
    int32_t rtspPort;
    uint8_t pad3[1108 - 1096];
    int32_t authEnable;
    int32_t haltFlag;
    uint8_t pad4[1148 - 1116];
    int32_t audAlgorithm;
    uint8_t pad5[1180 - 1152];
    int32_t mainBitrate;  // kbit/s
    uint8_t pad6[1212 - 1184];
    int32_t subBitrate;  // kbit/s
};

constexpr size_t kStatusBlockMapLenV1 = 13352;  // bytes
constexpr size_t kStatusBlockMapLenV2 = 13588;  // bytes

static_assert(offsetof(RingChannelHeader, lastBDIndex) == 0, "lastBDIndex");
static_assert(offsetof(RingChannelHeader, curBDIndex) == 2, "curBDIndex");
static_assert(offsetof(RingChannelHeader, newestIFrameTs) == 4, "newestIFrameTs");
static_assert(offsetof(RingChannelHeader, writeOffset) == 8, "writeOffset");
static_assert(sizeof(RingChannelHeader) == 16, "channel header");

static_assert(offsetof(RingFrameInfo, frameSize) == 0, "frameSize");
static_assert(offsetof(RingFrameInfo, timeStamp) == 4, "timeStamp");
static_assert(offsetof(RingFrameInfo, frameType) == 8, "frameType");
static_assert(offsetof(RingFrameInfo, reserved) == 9, "info reserved byte");
static_assert(offsetof(RingFrameInfo, seqNo) == 10, "seqNo");
static_assert(offsetof(RingFrameInfo, picWidth) == 12, "picWidth");
static_assert(offsetof(RingFrameInfo, picHeight) == 14, "picHeight");
static_assert(sizeof(RingFrameInfo) == 16, "frame information record");

static_assert(offsetof(RingFrameDescriptorV1, valid) == 0 && offsetof(RingFrameDescriptorV2, valid) == 0, "valid");
static_assert(offsetof(RingFrameDescriptorV1, videoMark) == 1 && offsetof(RingFrameDescriptorV2, videoMark) == 1,
              "videoMark");
static_assert(offsetof(RingFrameDescriptorV1, dataOffset) == 4 && offsetof(RingFrameDescriptorV2, dataOffset) == 4,
              "dataOffset");
static_assert(offsetof(RingFrameDescriptorV1, info) == 8 && offsetof(RingFrameDescriptorV2, info) == 8,
              "frame information record in the descriptor");
static_assert(sizeof(RingFrameDescriptorV1) == 28, "descriptor, layout 1");
static_assert(sizeof(RingFrameDescriptorV2) == 32, "descriptor, layout 2");

static_assert(sizeof(RingChannelTable<RingFrameDescriptorV1>) == 14016, "channel table, layout 1");
static_assert(sizeof(RingChannelTable<RingFrameDescriptorV2>) == 16016, "channel table, layout 2");
static_assert(offsetof(RingChannelTable<RingFrameDescriptorV1>, descriptors) == 16 &&
                  offsetof(RingChannelTable<RingFrameDescriptorV2>, descriptors) == 16,
              "descriptors follow the header");
static_assert(6 * sizeof(RingChannelTable<RingFrameDescriptorV1>) == 0x14880, "data area offset, layout 1");
static_assert(6 * sizeof(RingChannelTable<RingFrameDescriptorV2>) == 0x17760, "data area offset, layout 2");
static_assert(6 * sizeof(RingChannelTable<RingFrameDescriptorV1>) + kRingDataAreaSize == 0x2f4880,
              "ring file, layout 1");
static_assert(6 * sizeof(RingChannelTable<RingFrameDescriptorV2>) + kRingDataAreaSize == 0x2f7760,
              "ring file, layout 2");

static_assert(offsetof(StatusBlockFields, devIpAddr) == 104, "devIpAddr");
static_assert(offsetof(StatusBlockFields, userName) == 372, "userName");
static_assert(offsetof(StatusBlockFields, userPassword) == 384, "userPassword");
static_assert(offsetof(StatusBlockFields, devState) == 720, "devState");
static_assert(offsetof(StatusBlockFields, rtspPort) == 1092, "rtspPort");
static_assert(offsetof(StatusBlockFields, authEnable) == 1108, "authEnable");
static_assert(offsetof(StatusBlockFields, haltFlag) == 1112, "haltFlag");
static_assert(offsetof(StatusBlockFields, audAlgorithm) == 1148, "audAlgorithm");
static_assert(offsetof(StatusBlockFields, mainBitrate) == 1180, "mainBitrate");
static_assert(offsetof(StatusBlockFields, subBitrate) == 1212, "subBitrate");
static_assert(sizeof(StatusBlockFields) == 1216, "the fields read lie in the first 1216 bytes");
static_assert(sizeof(StatusBlockFields) <= kStatusBlockMapLenV1 && kStatusBlockMapLenV1 <= kStatusBlockMapLenV2,
              "both mappings hold the fields");

// This build's records.
#if RTSPD_RING_LAYOUT == 2
using RingFrameDescriptorThis = RingFrameDescriptorV2;
constexpr size_t kStatusBlockMapLenThis = kStatusBlockMapLenV2;
#else
using RingFrameDescriptorThis = RingFrameDescriptorV1;
constexpr size_t kStatusBlockMapLenThis = kStatusBlockMapLenV1;
#endif

}  // namespace shm_layout
