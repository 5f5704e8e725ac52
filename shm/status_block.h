// The device status block: the camera application's configuration and state,
// a memory-mapped file read in place every time a field is needed. The byte
// offsets are a contract with the camera application.
#pragma once

#include <cstddef>
#include <cstdint>

// Mapping length of this build's layout: 13588 (v2) or 13352 (v1).
extern const size_t kStatusBlockMapLen;
// The fields the server reads lie within the block's first 1216 bytes; a
// shorter file is treated like a missing one.
constexpr size_t kStatusBlockMinFile = 1216;

// Offsets of the fields the server reads.
enum StatusOffset : size_t {
    kOffDevIpAddr = 104,      // IPv4 address, network order
    kOffUserName = 372,       // 12 bytes, NUL-terminated
    kOffUserPassword = 384,   // NUL-terminated text
    kOffDevState = 720,       // 2 = stop streaming
    kOffRtspPort = 1092,      // low 16 bits; 0 = not set
    kOffAuthEnable = 1108,    // 1 = clients must authenticate
    kOffHaltFlag = 1112,      // non-zero = stop streaming
    kOffAudAlgorithm = 1148,  // RTP payload type: 97 AAC, 100 G.726-16
    kOffMainBitrate = 1180,   // kbit/s
    kOffSubBitrate = 1212,    // kbit/s
};
constexpr size_t kUserNameField = 12;  // bytes

// The read-only mapping; set once at start-up before any thread exists.
extern const uint8_t* gpmmapinfo;

// Maps `path` read-only for this layout's length; null when the file is
// missing, shorter than the fields the server reads, or cannot be mapped.
const uint8_t* live_get_sharemem(const char* path);
// The camera application may be restarted and publish a new file under the
// same name. When `path` now names another file (st_dev/st_ino) than the one
// mapped at gpmmapinfo, and that file holds the fields the server reads, the
// new file is mapped over the old mapping at the same address, so pointers
// into the block stay valid and every reader sees the new block at its next
// load. A missing or too short file keeps the old mapping. Main thread only
// (the text fields and lookupPassword's pointer are read on the main thread
// alone); true when the block was replaced.
bool statusBlockFollowReplacement(const char* path);
// The second, read-write attachment of 13352 bytes made by rtspsvr_init.
void* lwlib_get_sharemem(const char* path);

// Field accessors, each an aligned 32-bit load from the mapping.
uint32_t statusDevIpAddr();  // network order, copied byte for byte
int32_t statusDevState();
int32_t statusRtspPort();
int32_t statusAuthEnable();
int32_t statusHaltFlag();
int32_t statusAudAlgorithm();
int32_t statusMainBitrate();
int32_t statusSubBitrate();

// The device password of `name`: a pointer into the block when `name` equals
// userName byte for byte (case-sensitive), else null. The text is not
// necessarily terminated inside the block: read at most
// statusPasswordBound() bytes of it.
const char* lookupPassword(const char* name);
size_t statusPasswordBound();

// Attach a block for tests and tools (also sets the readable length).
void statusBlockAttachForTest(const uint8_t* block, size_t len);
