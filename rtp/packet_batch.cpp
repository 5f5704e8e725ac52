/*
 * Lays out a frame's packets for vectored sends without copying payload. Headers go first into
 * fixed-size slots; the assemblers then only point iov entries at those slots and at the caller's
 * payload, so both must stay unchanged until the send is done. For datagrams, gsoRunLength tells
 * how many may share one segmented send.
 */
#include "rtp/packet_batch.h"

#include <cstring>

void buildBatchHeaders(uint8_t* slots, const BatchPacket* packets, int count, const BatchHeaderFields& f) {
    uint16_t seq = f.firstSeq;
    for (int k = 0; k < count; k++, seq++) {
        const BatchPacket& p = packets[k];
        uint8_t* slot = slots + size_t(k) * kBatchSlotSize;
        writePacketHeader(slot, f.interleavedChannel, int(batchPayloadLen(p)), f.payloadType, p.marker, seq,
                          f.timestamp, f.ssrc);
        // Written even when prefixLen is 0; the assemblers then leave the two bytes out through
        // the entry's length.
        slot[16] = p.prefix[0];
        slot[17] = p.prefix[1];
    }
}

int assembleInterleavedIov(struct iovec* iov, const uint8_t* slots, const BatchPacket* packets, int first, int count,
                           size_t* bytes) {
    int n = 0;
    size_t total = 0;
    for (int k = first; k < first + count; k++) {
        const BatchPacket& p = packets[k];
        // Slots are indexed by k, not by k - first, so one set of headers serves a batch sent in
        // several parts.
        iov[n].iov_base = const_cast<uint8_t*>(slots + size_t(k) * kBatchSlotSize);
        iov[n].iov_len = size_t(kInterleavePrefixLen + kRtpHeaderLen + p.prefixLen);
        total += iov[n].iov_len;
        n++;
        if (p.len > 0) {
            iov[n].iov_base = const_cast<uint8_t*>(p.data);
            iov[n].iov_len = p.len;
            total += p.len;
            n++;
        }
    }
    *bytes = total;
    return n;
}

void assembleDatagramIov(struct iovec* iov, const uint8_t* slots, const BatchPacket* packets, int k) {
    const BatchPacket& p = packets[k];
    iov[0].iov_base = const_cast<uint8_t*>(slots + size_t(k) * kBatchSlotSize + kInterleavePrefixLen);
    iov[0].iov_len = size_t(kRtpHeaderLen + p.prefixLen);
    iov[1].iov_base = const_cast<uint8_t*>(p.data);
    iov[1].iov_len = p.len;
}

int gsoRunLength(const BatchPacket* packets, int first, int count) {
    const uint32_t segment = batchDatagramLen(packets[first]);
    uint32_t bytes = segment;
    int n = 1;
    while (first + n < count && n < kGsoMaxSegments) {
        const uint32_t next = batchDatagramLen(packets[first + n]);
        // The first datagram sets the segment size, so a larger one has to start its own run:
        // sizes 1400, 1400, 900, 1400 give 3.
        if (next > segment || bytes + next > kGsoMaxBytes) break;
        bytes += next;
        n++;
        if (next < segment) break;  // a shorter datagram ends the run
    }
    return n;
}
