// Sends the packets of one frame to one UDP viewer with one system call:
// sendmmsg(), and where the kernel offers UDP segmentation offload, runs of
// equal-sized datagrams as one segmented message each. Kernels without it
// (older cameras) are detected at run time and get plain datagrams.
#pragma once

#include <netinet/in.h>

#include "rtp/packet_batch.h"

// Sends packets [0, count) of `packets` (headers in `slots`, built by
// buildBatchHeaders) as RTP datagrams from `sock` to `to`, without waiting.
// Stops at the first datagram the socket refuses. Returns the number of
// packets sent (0 to count); when fewer than count, *err receives the
// errno of the refusal.
int sendDatagramBatch(int sock, const struct sockaddr_in& to, const uint8_t* slots, const BatchPacket* packets,
                      int count, int* err);

// Test seam: false makes every later send use plain datagrams, true lets
// the next send probe the kernel again.
void datagramSegmentationForTest(bool allowed);
