// The packets of one frame for one session, assembled for a single system
// call: a header slot per packet (interleave prefix, RTP header and the FU
// bytes) built once per frame and session, and the payload bytes left where
// they lie. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

#include "rtp/rtp_header.h"

// One packet's payload: `prefixLen` bytes kept beside it (the FU bytes),
// then `len` bytes at `data` in the caller's buffer.
struct BatchPacket {
    const uint8_t* data;
    uint32_t len;        // bytes at data
    uint8_t prefix[2];   // FU indicator and FU header
    uint8_t prefixLen;   // 0 or 2
    bool marker;
};

inline uint32_t batchPayloadLen(const BatchPacket& p) { return p.prefixLen + p.len; }

// Header slot of one packet: the 16-byte packet header of rtp_header.h
// followed by the packet's prefix bytes.
constexpr int kBatchSlotSize = 20;  // bytes (16 + 2, rounded up)

// Fields every packet of a batch shares for one session.
struct BatchHeaderFields {
    uint8_t interleavedChannel;
    uint8_t payloadType;
    uint32_t timestamp;  // RTP clock ticks
    uint16_t firstSeq;   // sequence number of packet 0; the others follow
    uint32_t ssrc;
};

// Writes `count` slots of kBatchSlotSize bytes at `slots`, one per packet.
void buildBatchHeaders(uint8_t* slots, const BatchPacket* packets, int count, const BatchHeaderFields& f);

// Interleaved: fills iov with '$' frames (slot from offset 0, then the
// payload data), two entries per packet, for packets [first, first+count).
// Returns the number of entries; `bytes` receives their total length.
int assembleInterleavedIov(struct iovec* iov, const uint8_t* slots, const BatchPacket* packets, int first, int count,
                           size_t* bytes);

// Datagrams: the RTP packet of packet k (slot from offset 4, then the data)
// in two entries.
void assembleDatagramIov(struct iovec* iov, const uint8_t* slots, const BatchPacket* packets, int k);

// Size of packet k as a datagram: RTP header, prefix and data.
inline uint32_t batchDatagramLen(const BatchPacket& p) { return uint32_t(kRtpHeaderLen) + batchPayloadLen(p); }

// Segmentation offload groups equal-sized datagrams into one send; the last
// of a group may be shorter. A group arrives at a receiver on the same host
// in one go, without the receiver running in between: 16 datagrams (21 KB)
// at a time let a player that shares the CPU (ffmpeg at 1080p60) keep up
// with a key frame, where the kernel's 64 overflowed its socket buffer.
constexpr int kGsoMaxSegments = 16;
constexpr uint32_t kGsoMaxBytes = 65507;  // one UDP datagram's worth of payload

// Number of packets from `first` that go out as one segmented send: a run
// of datagrams of the first one's size, optionally ended by one shorter
// datagram, within kGsoMaxSegments and kGsoMaxBytes. At least 1.
int gsoRunLength(const BatchPacket* packets, int first, int count);
