// Placeholder until the media ring lands.
#include "shm/media_ring.h"

#include "shm/layout.h"

const int kRingLayoutVersion = RTSPD_RING_LAYOUT;
const size_t kRingFileSize = RTSPD_RING_LAYOUT == 2 ? 3110752 : 3098752;
std::atomic<uint8_t*> gpMediaData{nullptr};
