// The per-frame batch builders without I/O: header slots, the gathered
// interleaved stream and the grouping of datagrams for segmentation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rtp/packet_batch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packets over one payload buffer: sizes[k] data bytes each, FU bytes on
// every packet but single ones (size < 100 here), the marker on the last.
struct Batch {
    Bytes data;
    std::vector<BatchPacket> packets;
    explicit Batch(const std::vector<uint32_t>& sizes) {
        uint32_t total = 0;
        for (uint32_t s : sizes) total += s;
        data.resize(total);
        for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13 + 5);
        uint32_t at = 0;
        for (size_t k = 0; k < sizes.size(); k++) {
            const bool fu = sizes[k] >= 100;
            packets.push_back(BatchPacket{data.data() + at, sizes[k], {uint8_t(fu ? 0x7C : 0), uint8_t(fu ? 0x05 : 0)},
                                          uint8_t(fu ? 2 : 0), k + 1 == sizes.size()});
            at += sizes[k];
        }
    }
};

Bytes concat(const struct iovec* iov, int n) {
    Bytes out;
    for (int i = 0; i < n; i++) {
        const uint8_t* p = static_cast<const uint8_t*>(iov[i].iov_base);
        out.insert(out.end(), p, p + iov[i].iov_len);
    }
    return out;
}

TEST(PacketBatch, InterleavedStreamOfAFrameParsesBackToItsPackets) {
    Batch b({1295, 1300, 1300, 7, 40});
    const int n = int(b.packets.size());
    std::vector<uint8_t> slots(size_t(n) * kBatchSlotSize, 0xEE);
    // Sequence numbers wrap inside the batch.
    buildBatchHeaders(slots.data(), b.packets.data(), n, BatchHeaderFields{2, 96, 0x01020304, 0xFFFE, 0xCAFEBABE});
    std::vector<struct iovec> iov(size_t(2 * n));
    size_t bytes = 0;
    const int entries = assembleInterleavedIov(iov.data(), slots.data(), b.packets.data(), 0, n, &bytes);
    const Bytes stream = concat(iov.data(), entries);
    ASSERT_EQ(stream.size(), bytes);

    size_t at = 0;
    const uint16_t seqs[] = {0xFFFE, 0xFFFF, 0x0000, 0x0001, 0x0002};
    for (int k = 0; k < n; k++) {
        SCOPED_TRACE(k);
        const BatchPacket& p = b.packets[size_t(k)];
        ASSERT_LE(at + 16, stream.size());
        EXPECT_EQ(stream[at], '$');
        EXPECT_EQ(stream[at + 1], 2);
        const size_t len = size_t(stream[at + 2]) << 8 | stream[at + 3];
        EXPECT_EQ(len, 12u + p.prefixLen + p.len);
        EXPECT_EQ(stream[at + 4], 0x80);
        EXPECT_EQ(stream[at + 5], p.marker ? 0xE0 : 0x60);
        EXPECT_EQ(uint16_t(stream[at + 6] << 8 | stream[at + 7]), seqs[k]);
        EXPECT_EQ(Bytes(stream.begin() + long(at) + 8, stream.begin() + long(at) + 16),
                  (Bytes{0x01, 0x02, 0x03, 0x04, 0xCA, 0xFE, 0xBA, 0xBE}));
        Bytes payload(p.prefix, p.prefix + p.prefixLen);
        payload.insert(payload.end(), p.data, p.data + p.len);
        EXPECT_EQ(Bytes(stream.begin() + long(at) + 16, stream.begin() + long(at + 4 + len)), payload);
        at += 4 + len;
    }
    EXPECT_EQ(at, stream.size());

    // A datagram is the same packet without the 4-byte prefix.
    struct iovec d[2];
    assembleDatagramIov(d, slots.data(), b.packets.data(), 1);
    const Bytes datagram = concat(d, 2);
    EXPECT_EQ(datagram.size(), batchDatagramLen(b.packets[1]));
    const size_t second = 4 + 12 + 2 + 1295;
    EXPECT_EQ(datagram, Bytes(stream.begin() + long(second) + 4, stream.begin() + long(second + 4 + datagram.size())));
}

TEST(PacketBatch, SegmentationRunsOfEqualDatagrams) {
    struct Case {
        const char* what;
        std::vector<uint32_t> sizes;  // data bytes per packet (FU bytes added at 100 and more)
        std::vector<int> runs;
    };
    // A FU-A frame: first fragment 1295 data bytes (1309 on the wire), middle
    // ones 1300 (1314), the last shorter.
    std::vector<uint32_t> longFrame(1, 1295);
    longFrame.insert(longFrame.end(), 60, 1300);
    longFrame.push_back(200);
    std::vector<uint32_t> smallOnes(40, 50);
    std::vector<uint32_t> huge(20, 5000);  // larger than any packet of ours: the byte limit
    const Case cases[] = {
        {"one packet", {40}, {1}},
        {"first fragment alone, then middles and the last", {1295, 1300, 1300, 200}, {1, 3}},
        {"a longer datagram after shorter ones starts a new run", {1295, 1300}, {1, 1}},
        {"a shorter datagram ends its run", {1300, 1300, 500, 1300, 1300}, {3, 2}},
        {"at most 16 segments a send", longFrame, {1, 16, 16, 16, 13}},
        {"small datagrams too", smallOnes, {16, 16, 8}},
        {"at most one datagram's worth of bytes", huge, {13, 7}},
        {"parameter sets, then the picture", {10, 4, 1295, 1300, 90}, {2, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Batch b(c.sizes);
        std::vector<int> runs;
        const int n = int(b.packets.size());
        for (int k = 0; k < n;) {
            int run = gsoRunLength(b.packets.data(), k, n);
            ASSERT_GE(run, 1);
            uint32_t bytes = 0;
            for (int j = k; j < k + run; j++) {
                bytes += batchDatagramLen(b.packets[size_t(j)]);
                // Segments of the first one's size; only the last may be shorter.
                const uint32_t len = batchDatagramLen(b.packets[size_t(j)]);
                const uint32_t segment = batchDatagramLen(b.packets[size_t(k)]);
                if (j + 1 < k + run) {
                    EXPECT_EQ(len, segment);
                } else {
                    EXPECT_LE(len, segment);
                }
            }
            EXPECT_LE(bytes, kGsoMaxBytes);
            runs.push_back(run);
            k += run;
        }
        EXPECT_EQ(runs, c.runs);
    }
}

}  // namespace
