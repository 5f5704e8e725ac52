// The media ring's sizes in this build's layout version. The ring's own code
// and the tests and tools that lay out or inspect a ring file byte by byte
// need them; the layers above read the ring through shm/media_ring.h alone
// and never see a byte offset.
#pragma once

#include <cstddef>

// Backing file size of this build's layout: 3110752 (v2) or 3098752 (v1).
extern const size_t kRingFileSize;
// Frame descriptor size of this build's layout: 32 (v2) or 28 (v1) bytes.
extern const size_t kRingDescriptorSize;
// One channel table (16-byte header + 500 descriptors): 16016 or 14016 bytes.
extern const size_t kRingTableSize;
// Start of the data area in the file (six channel tables): 96096 or 84096.
extern const size_t kRingDataAreaOffset;
