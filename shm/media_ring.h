// shm/ layer: the camera's shared memory, the media ring and the device
// status block; it stands on common/ alone and is compiled once per ring
// layout version.
//
// The media ring: a shared-memory frame ring written by the camera
// application and read by the server. Six channels, each with a 16-byte
// header, 500 frame descriptors and a byte region of its own. The byte
// offsets are a contract with the camera application.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Layout version of this build: 2 for rtspd, 1 for rtspd-v1. The sizes that
// differ between the versions are the ring's own (shm/media_ring_layout.h).
extern const int kRingLayoutVersion;

constexpr int kRingChannels = 6;
constexpr int kRingDescriptors = 500;
constexpr uint32_t kRingMaxFrameSize = 0x60000;  // bytes
constexpr uint32_t kRingMinFrameSize = 5;        // bytes

// Frame information record, 16 bytes, host byte order, as it lies in a
// descriptor at offset 8.
struct FrameInfo {
    uint32_t frameSize;  // bytes, start code included on video channels
    uint32_t timeStamp;  // ms
    uint8_t frameType;   // H.264 NAL unit type: 1 slice, 5 IDR, 7 SPS, 8 PPS
    uint8_t reserved;    // carried through unchanged
    uint16_t seqNo;      // per-channel, stamped by the writer on channels 0 to 3
    uint16_t picWidth;   // pixels
    uint16_t picHeight;  // pixels
};
static_assert(sizeof(FrameInfo) == 16, "frame information record is 16 bytes");

// Start of the attached ring; null until the first successful attachment,
// never detached afterwards.
extern std::atomic<uint8_t*> gpMediaData;

// Region offset (relative to the data area) and size of channel `ch`, taken
// from its low 8 bits. 0 for channels 0 to 5, -1 otherwise.
int MediaDataGetAddr(int ch, uint32_t* regionOffset, uint32_t* regionSize);

// Opens `path` (created when missing; 10 attempts 100 ms apart) and maps
// `size` bytes of it read-write shared. A file of another size is grown to at
// least `size` (a longer one keeps its length) and the whole mapping cleared,
// which empties every channel for every attached process. Null on failure.
// `mode` is only reported in the log.
void* MediaDataCreatShareMem(const char* path, size_t size, int mode);

// Attaches the ring file of this build's layout at most once per process.
// Readers pass 0, the writer 1. 0 on success, -1 on failure.
int MediaDataInit(int mode);

// Readers. Each copies one frame into `buf` (capacity `bufSize` bytes) and its
// information record into `info`, and stores the frame's descriptor index in
// `pos`. They return 0 when a descriptor was passed to the caller (a
// descriptor pointing outside its region is passed over with 0 and nothing
// copied) and -1 otherwise (bad channel, ring not attachable, empty channel,
// nothing found, frame size outside 5..0x60000 or above bufSize). The position
// is written only with 0. A frame whose descriptor was reclaimed (or
// reclaimed and reused) by the writer during the copy still returns 0, with
// the "after read set to invalid" message: its bytes may be partly
// overwritten. No value found in the ring (indices, offsets, sizes) makes a
// reader touch memory outside the mapping; header indices outside 0..499
// read as an empty channel, and a negative position fails.
int _MediaDataGetNewFrame(int ch, uint8_t* buf, int bufSize, int frameType, int* pos, FrameInfo* info);
int MediaDataGetNewIdrFrame(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info);
int MediaDataGetNewSps(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info);
int MediaDataGetNewPps(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info);
int MediaDataGetNewFrame(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info);
// The newest live frame of type `frameType` (an SPS or PPS for a session
// description), however far behind the writer it lies, copied like the
// readers above; unlike them it also returns -1 when the writer reclaimed the
// frame during the copy (nothing usable is then in `buf`). The oldest
// descriptor is never taken.
int MediaDataCopyNewestOfType(int ch, int frameType, uint8_t* buf, int bufSize, int* pos, FrameInfo* info);
// The first live frame after `*pos`; moves a reader that fell more than half
// a region behind to the newest SPS (newest frame on channels 4 and 5).
int MediaDataGetNextFrame(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info);
// Looks at the first valid frame after `pos` without copying it: stores its
// descriptor index in `next` and its record in `info` and returns 0, or -1
// when there is none (or the channel, the ring or `pos` is refused). Lets a
// stream pass over a frame the readers will not copy (a size outside
// 5..0x60000 or above the caller's buffer), which they leave in its place.
int MediaDataPeekNextFrame(int ch, int pos, int* next, FrameInfo* info);
// Looks at the newest valid frame of channel `ch` without copying it:
// stores its descriptor index in `pos` and its record in `info` and returns
// 0. For an empty channel it returns 1 and stores in `pos` the index just
// before the descriptor the writer fills next (a follower there reads the
// first frame published). -1 when there is no frame to look at or the
// channel or the ring is refused.
int MediaDataPeekNewestFrame(int ch, int* pos, FrameInfo* info);
// The descriptor index the writer of channel `ch` fills next (the channel
// header's curBDIndex): it moves with every frame published, so a follower
// compares it with an earlier look to learn that something was published.
// Read with acquire, pairing with the writer's release of it. -1 while no
// ring is attached (this does not attach one) or for a channel outside 0..5.
// Any thread; no system call.
int MediaDataNextWriteIndex(int ch);
// Looks for the newest SPS (frame type 7) among the `within` newest valid
// frames of channel `ch`, without copying it: stores its descriptor index in
// `pos` and its record in `info` and returns 0; -1 when there is none among
// them (or the channel or the ring is refused).
int MediaDataPeekNewestSps(int ch, int within, int* pos, FrameInfo* info);
int _MediaDataGetOldFrame(int ch, uint8_t* buf, int bufSize, int frameType, int* pos, FrameInfo* info);
int MediaDataGetOldSlice(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info);
int MediaDataGetOldSps(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info);
int MediaDataGetOldPps(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info);
int MediaDataGetOldFrame(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info);
int MediaDataVideoGetByTs(int ch, uint8_t* buf, int bufSize, uint32_t timeStamp, int frameType, int* pos,
                          FrameInfo* info);
int MediaDataAudioGetByTs(int ch, uint8_t* buf, int bufSize, uint32_t timeStamp, int* pos, FrameInfo* info);
int MediaDataVideoGetNewestIFrameTs(int ch, uint32_t* timeStamp);

// The writer (the camera's side): appends `len` bytes to channel `ch`,
// reclaiming the oldest frames it would overwrite. 0 when published; -1 when
// the ring cannot be attached, the channel is refused or len + 68 exceeds the
// channel's region.
int MediaDataPut(int ch, const uint8_t* data, int len, const FrameInfo* info);

// Test seam of the simulated camera: the writer pauses `us` microseconds
// between publishing a frame (its `valid` byte) and moving `writeOffset` and
// `curBDIndex` past it, as a slower writer does. 0 (the default) for none.
void MediaDataSetPublishPauseForTest(uint32_t us);

// Test seams. The ring's messages go through ringPrint, which shows none of
// them; a test may also receive each formatted message with its level. The
// hook is called on the reporting thread.
using MediaRingLogHook = void (*)(unsigned level, const char* text);
void MediaRingSetLogHookForTest(MediaRingLogHook hook);
// Makes `base` (a mapping of kRingFileSize bytes, or null to detach) the
// process's ring, bypassing MediaDataInit. The old mapping is not unmapped.
void MediaDataAttachForTest(uint8_t* base);
