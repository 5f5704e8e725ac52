// Stand-in for the two media ring readers DESCRIBE uses, until the ring
// lands: the ring is always empty.
#include "shm/media_ring.h"

int MediaDataGetNewSps(int, uint8_t*, int, int*, FrameInfo*) { return -1; }
int MediaDataGetNewPps(int, uint8_t*, int, int*, FrameInfo*) { return -1; }
