// Packetizers without I/O: H.264 single NAL unit and FU-A payloads cut in
// place, the AAC AU header section, the ADTS header parser and the packet
// header in front of every payload.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "rtp/aac_packetizer.h"
#include "common/adts_header.h"
#include "rtp/h264_packetizer.h"
#include "rtp/rtp_header.h"
#include "rtp/rtp_sender.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Sent {
    Bytes payload;
    bool marker;
};

// A frame buffer with headroom, filled with NAL units behind start codes.
struct FrameBuffer {
    static constexpr int kHeadroom = 64;
    Bytes storage;
    std::vector<uint32_t> sizes;
    std::vector<Bytes> nals;  // the NAL units without start codes, as built

    // Appends a unit of `size` bytes (start code included) whose NAL header
    // is `nal`; its body is a pattern that depends on the unit and offset.
    void add(uint8_t nal, uint32_t size) {
        Bytes unit(size, 0);
        if (size >= 4) unit[3] = 1;
        if (size > 4) unit[4] = nal;
        for (uint32_t i = 5; i < size; i++) unit[i] = uint8_t(i * 7 + sizes.size() * 31 + (i >> 8));
        sizes.push_back(size);
        nals.push_back(size > 4 ? Bytes(unit.begin() + 4, unit.end()) : Bytes());
        if (storage.empty()) storage.assign(kHeadroom, 0xEE);
        storage.insert(storage.end(), unit.begin(), unit.end());
    }
    uint8_t* frame() { return storage.data() + kHeadroom; }

    // Runs the packetizer like the sender does: after each payload has been
    // taken, the 16 bytes in front of it are overwritten (the packet header).
    // The frame planner, which leaves the frame alone, must cut the same
    // payloads out of an untouched copy.
    std::vector<Sent> cut(int* result = nullptr) {
        const Bytes untouched = storage;
        std::vector<H264PlannedPacket> plan(size_t(h264PlanCapacity(total(), int(sizes.size()))));
        uint32_t badLen = 0;
        const int planned = planH264Frame(untouched.data() + kHeadroom, sizes.data(), int(sizes.size()), plan.data(),
                                          int(plan.size()), &badLen);
        std::vector<Sent> out;
        H264Packetizer p(frame(), sizes.data(), int(sizes.size()));
        H264Payload pl;
        int r;
        while ((r = p.next(&pl)) == 1) {
            EXPECT_GE(pl.data - kPacketHeadroom, storage.data());
            EXPECT_LE(pl.data + pl.len, storage.data() + storage.size());
            out.push_back({Bytes(pl.data, pl.data + pl.len), pl.marker});
            memset(pl.data - kPacketHeadroom, 0xA5, kPacketHeadroom);
        }
        if (result != nullptr) *result = r;
        if (r < 0) {
            EXPECT_EQ(planned, -1);
        } else {
            EXPECT_EQ(planned, int(out.size()));
            for (int k = 0; k < planned && k < int(out.size()); k++) {
                const H264PlannedPacket& q = plan[size_t(k)];
                Bytes payload(q.fu, q.fu + q.fuLen);
                payload.insert(payload.end(), q.data, q.data + q.len);
                EXPECT_EQ(payload, out[size_t(k)].payload) << "packet " << k;
                EXPECT_EQ(q.marker, out[size_t(k)].marker) << "packet " << k;
                EXPECT_GE(q.data, untouched.data() + kHeadroom);
                EXPECT_LE(q.data + q.len, untouched.data() + untouched.size());
            }
        }
        return out;
    }
    uint32_t total() const {
        uint32_t t = 0;
        for (uint32_t size : sizes) t += size;
        return t;
    }
};

// Rebuilds the NAL units a receiver gets from the payloads (RFC 6184).
std::vector<Bytes> depacketize(const std::vector<Sent>& sent) {
    std::vector<Bytes> nals;
    Bytes current;
    for (const Sent& s : sent) {
        uint8_t type = s.payload[0] & 0x1F;
        if (type != kH264NalFuA) {
            nals.push_back(s.payload);
            continue;
        }
        uint8_t fuHeader = s.payload[1];
        if (fuHeader & 0x80) current.assign(1, uint8_t((s.payload[0] & 0xE0) | (fuHeader & 0x1F)));
        current.insert(current.end(), s.payload.begin() + 2, s.payload.end());
        if (fuHeader & 0x40) nals.push_back(current);
    }
    return nals;
}

TEST(H264Packetizer, SizesAroundTheFragmentBoundary) {
    struct Case {
        uint32_t L;
        std::vector<int> lengths;
    };
    const Case cases[] = {
        {5, {1}},
        {1300, {1296}},
        {1301, {1297, 3}},
        {2600, {1297, 1302}},
        {2601, {1297, 1302, 3}},
        {153600, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.L);
        FrameBuffer fb;
        fb.add(0x41, c.L);
        std::vector<Sent> sent = fb.cut();
        if (!c.lengths.empty()) {
            ASSERT_EQ(sent.size(), c.lengths.size());
            for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(int(sent[i].payload.size()), c.lengths[i]);
        }
        for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(sent[i].marker, i + 1 == sent.size());
        for (const Sent& s : sent) EXPECT_LE(s.payload.size(), 1302u);
        std::vector<Bytes> nals = depacketize(sent);
        ASSERT_EQ(nals.size(), 1u);
        EXPECT_EQ(nals[0], fb.nals[0]);
    }
}

TEST(H264Packetizer, FuBytesForSliceAndIdr) {
    struct Case {
        uint8_t nal, indicator, first, middle, last;
    };
    const Case cases[] = {{0x41, 0x5C, 0x81, 0x01, 0x41}, {0x65, 0x7C, 0x85, 0x05, 0x45}, {0x67, 0x7C, 0x87, 0x07, 0x47}};
    for (const Case& c : cases) {
        FrameBuffer fb;
        fb.add(c.nal, 2601);
        std::vector<Sent> sent = fb.cut();
        ASSERT_EQ(sent.size(), 3u);
        for (const Sent& s : sent) EXPECT_EQ(s.payload[0], c.indicator);
        EXPECT_EQ(sent[0].payload[1], c.first);
        EXPECT_EQ(sent[1].payload[1], c.middle);
        EXPECT_EQ(sent[2].payload[1], c.last);
        EXPECT_EQ(videoKeyFlag(c.nal), c.nal == 0x67 ? 3 : 0);
    }
}

TEST(H264Packetizer, KeyFrameGroupGoesOutAsThreeNalUnits) {
    struct Case {
        uint32_t sps, pps, idr;
        std::vector<int> lengths;
    };
    const Case cases[] = {
        {14, 8, 900, {10, 4, 896}},            // small IDR: three single NAL unit packets
        {14, 8, 2601, {10, 4, 1297, 1302, 3}}, // IDR in FU-A fragments
        {5, 5, 1301, {1, 1, 1297, 3}},         // parameter sets shorter than a packet header
    };
    for (const Case& c : cases) {
        FrameBuffer fb;
        fb.add(0x67, c.sps);
        fb.add(0x68, c.pps);
        fb.add(0x65, c.idr);
        std::vector<Sent> sent = fb.cut();
        ASSERT_EQ(sent.size(), c.lengths.size());
        for (size_t i = 0; i < sent.size(); i++) {
            EXPECT_EQ(int(sent[i].payload.size()), c.lengths[i]);
            EXPECT_EQ(sent[i].marker, i + 1 == sent.size()) << i;
        }
        EXPECT_EQ(sent[0].payload[0], 0x67);
        EXPECT_EQ(sent[1].payload[0], 0x68);
        std::vector<Bytes> nals = depacketize(sent);
        ASSERT_EQ(nals.size(), 3u);
        for (int k = 0; k < 3; k++) EXPECT_EQ(nals[k], fb.nals[k]) << k;
    }
}

TEST(H264Packetizer, StartCodeOnlyUnitEndsTheFrame) {
    FrameBuffer fb;
    fb.add(0x41, 4);
    int r = 0;
    EXPECT_TRUE(fb.cut(&r).empty());
    EXPECT_EQ(r, -1);

    // Inside a key-frame group the planner gives up the whole group (the
    // in-place packetizer has sent the SPS by then).
    FrameBuffer group;
    group.add(0x67, 14);
    group.add(0x68, 4);
    group.add(0x65, 900);
    std::vector<H264PlannedPacket> plan(8);
    uint32_t badLen = 0;
    EXPECT_EQ(planH264Frame(group.frame(), group.sizes.data(), 3, plan.data(), 8, &badLen), -1);
    EXPECT_EQ(badLen, 4u);
    // Too little room for the packets is refused, never overrun.
    FrameBuffer big;
    big.add(0x41, 2601);
    EXPECT_EQ(planH264Frame(big.frame(), big.sizes.data(), 1, plan.data(), 2), -1);
    EXPECT_EQ(planH264Frame(big.frame(), big.sizes.data(), 1, plan.data(), 3), 3);
}

TEST(RtpClock, MillisecondsToTicks) {
    EXPECT_EQ(videoRtpTimestamp(1000), 90000u);
    EXPECT_EQ(audioRtpTimestamp(1000), 8000u);
    EXPECT_EQ(videoRtpTimestamp(47721859), uint32_t(47721859ull * 90));  // wraps modulo 2^32
}

TEST(PacketHeader, InterleavedVideoFrameOf1302PayloadBytes) {
    uint8_t area[16];
    writePacketHeader(area, 0, 1302, 96, true, 0x1234, 90000, 0xCAFEBABE);
    const uint8_t expected[16] = {0x24, 0x00, 0x05, 0x22, 0x80, 0xE0, 0x12, 0x34,
                                  0x00, 0x01, 0x5F, 0x90, 0xCA, 0xFE, 0xBA, 0xBE};
    EXPECT_EQ(0, memcmp(area, expected, 16));
    EXPECT_EQ(1302 + 16, 1318);  // the whole interleaved frame
    writePacketHeader(area, 2, 197, 97, false, 0xFFFF, 8000, 1);
    EXPECT_EQ(area[1], 2);
    EXPECT_EQ(area[5], 97);
    EXPECT_EQ(area[3], 197 + 12);
}

TEST(AacPacketizer, AuHeaderSectionAndLengths) {
    // frameSize 200: 7-byte ADTS header + 193 raw bytes.
    uint8_t buf[kAacPacketBufferSize] = {};
    const int length = aacPayloadLength(200, kRtpPtAac);
    EXPECT_EQ(length, 197);
    aacWriteAuHeaderSection(buf + kAacPayloadOffset, length - 4);
    const uint8_t expected[4] = {0x00, 0x10, 0x06, 0x08};
    EXPECT_EQ(0, memcmp(buf + kAacPayloadOffset, expected, 4));
    // The raw frame read at offset 13 begins right behind the section.
    EXPECT_EQ(kAacReadOffset + kAdtsHeaderLen, kAacPayloadOffset + 4);
    EXPECT_EQ(aacPayloadLength(674, kRtpPtAac), 671);  // the largest sent
    EXPECT_EQ(aacPayloadLength(676, kRtpPtAac), 673);  // too big
    EXPECT_EQ(aacPayloadLength(200, 8), 196);
}

std::string captureStdout(const std::function<void()>& f) {
    char path[] = "/tmp/stream_adts_XXXXXX";
    int fd = mkstemp(path);
    fflush(stdout);
    int saved = dup(1);
    dup2(fd, 1);
    f();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    char chunk[512];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, size_t(n));
    close(fd);
    unlink(path);
    return text;
}

TEST(AdtsHeader, ParsesTheConfiguration) {
    const uint8_t header[] = {0xFF, 0xF1, 0x58, 0x80};
    AdtsConfig c;
    std::string out = captureStdout([&] { EXPECT_EQ(reportAdtsHeader(header, &c), 0); });
    EXPECT_EQ(c.profile, 1);
    EXPECT_EQ(c.audioObjectType, 2);
    EXPECT_EQ(c.samplingFrequencyIndex, 6);
    EXPECT_EQ(c.samplingFrequency, 24000u);
    EXPECT_EQ(c.channelConfiguration, 2);
    EXPECT_EQ(c.usecsPerFrame, 42666u);
    EXPECT_EQ(c.config[0], 0x13);
    EXPECT_EQ(c.config[1], 0x10);
    EXPECT_EQ(out,
              "audioObjectType(2);sampling_frequency_index(6) fSamplingFrequency(24000);fuSecsPerFrame(42666);"
              "conf=1310\n");

    // 8 kHz mono AAC-LC, as the camera sends it.
    const uint8_t camera[] = {0xFF, 0xF1, 0x6C, 0x40};
    EXPECT_EQ(parseAdtsHeader(camera, &c), 0);
    EXPECT_EQ(c.samplingFrequency, 8000u);
    EXPECT_EQ(c.channelConfiguration, 1);

    const uint8_t reserved[] = {0xFF, 0xF1, 0xF4, 0x80};  // profile 3, index 13
    out = captureStdout([&] { EXPECT_EQ(reportAdtsHeader(reserved, &c), -1); });
    EXPECT_EQ(out,
              "Bad (reserved) 'profile': 3 in first frame of ADTS file\n"
              "Bad 'sampling_frequency_index' in first frame of ADTS file\n");
}

}  // namespace
