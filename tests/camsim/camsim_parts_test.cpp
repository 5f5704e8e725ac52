// The simulated camera's stream parsers and synthetic media.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tools/camsim/adts_stream.h"
#include "tools/camsim/bits.h"
#include "tools/camsim/camera_queues.h"
#include "tools/camsim/h264_stream.h"
#include "tools/camsim/synthetic_media.h"
#include "ipc/msg_queue.h"

using namespace camsim;

namespace {

std::vector<uint8_t> sample(const char* name) {
    const char* src = getenv("RTSPD_SOURCE_DIR");
    std::string path = std::string(src ? src : CAMSIM_SOURCE_DIR) + "/tools/camsim/media/" + name;
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// The committed samples are camera-like: every key frame is SPS, PPS, IDR in
// three consecutive units, the groups stay small, and pictures are found.
TEST(CamsimSamples, VideoFilesAreCameraLike) {
    struct Case {
        const char* file;
        uint16_t width, height;
    };
    for (const Case& c : {Case{"main_1280x720.h264", 1280, 720}, Case{"sub_640x360.h264", 640, 360}}) {
        SCOPED_TRACE(c.file);
        std::vector<uint8_t> bytes = sample(c.file);
        ASSERT_FALSE(bytes.empty());
        H264Stream s;
        ASSERT_TRUE(splitAnnexB(bytes.data(), bytes.size(), &s));
        EXPECT_EQ(s.width, c.width);
        EXPECT_EQ(s.height, c.height);
        EXPECT_EQ(s.pictures, 250u);  // 10 s at 25 fps
        ASSERT_EQ(s.keyGroups.size(), 5u);
        EXPECT_EQ(s.keyGroups[0], 0u);
        size_t sps = 0;
        for (size_t i = 0; i < s.nals.size(); ++i) {
            const NalUnit& n = s.nals[i];
            ASSERT_TRUE(n.type == 1 || n.type == 5 || n.type == 7 || n.type == 8) << int(n.type);
            EXPECT_EQ(0, memcmp(s.bytes.data() + n.offset, "\0\0\0\1", 4));
            if (n.type == 7) {
                ++sps;
                size_t group = n.size + s.nals[i + 1].size + s.nals[i + 2].size;
                EXPECT_LT(group, 140000u);
                EXPECT_EQ(s.nals[i + 1].picture, n.picture);  // one timestamp for the group
                EXPECT_EQ(s.nals[i + 2].picture, n.picture);
            }
        }
        EXPECT_EQ(sps, 5u);
    }
}

TEST(CamsimSamples, AudioFileIsAdts8000Stereo) {
    std::vector<uint8_t> bytes = sample("audio_8000_2ch.aac");
    AdtsStream s;
    ASSERT_TRUE(scanAdts(bytes.data(), bytes.size(), &s));
    EXPECT_EQ(s.sampleRate, 8000u);
    EXPECT_EQ(s.channels, 2u);
    EXPECT_GE(s.frames.size(), 78u);  // 10 s of 128 ms frames
    size_t total = 0;
    for (const AdtsFrame& f : s.frames) {
        EXPECT_LE(f.size, 671u + 7 - 4);  // the server sends every frame
        EXPECT_EQ(bytes[f.offset + 1] & 1, 1);  // no CRC: a 7-byte header
        total += f.size;
    }
    EXPECT_EQ(total, bytes.size());
}

// Start codes of 3 and 4 bytes, junk before the first, trailing zeros, and a
// picture of two slices (the second with first_mb_in_slice > 0).
TEST(CamsimH264, SplitsUnitsAndPictures) {
    const uint8_t stream[] = {
        0xaa, 0xbb,                                  // junk before the first start code
        0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f,          // SPS (not parsable: too short)
        0, 0, 1, 0x68, 0xce,                         // PPS
        0, 0, 0, 1, 0x65, 0x88, 0x10,                // IDR, first_mb 0
        0, 0, 1, 0x65, 0x40, 0x20,                   // IDR, first_mb 1: same picture
        0, 0, 0, 1, 0x41, 0x9a, 0x00,                // P slice, first_mb 0; trailing zero dropped
        0, 0, 0, 1, 0x06, 0x05, 0x01,                // SEI: starts the next picture
        0, 0, 1, 0x41, 0x80,                         // P slice of that picture
        0, 0, 1, 0x41, 0x80, 0, 0,                   // next picture, trailing zeros
    };
    H264Stream s;
    ASSERT_TRUE(splitAnnexB(stream, sizeof stream, &s));
    const struct {
        uint8_t type;
        uint32_t picture;
        size_t size;
    } expect[] = {{7, 0, 8}, {8, 0, 6}, {5, 0, 7}, {5, 0, 7}, {1, 1, 6}, {6, 2, 7}, {1, 2, 6}, {1, 3, 6}};
    ASSERT_EQ(s.nals.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.nals[i].type, expect[i].type);
        EXPECT_EQ(s.nals[i].picture, expect[i].picture);
        EXPECT_EQ(s.nals[i].size, expect[i].size);
    }
    EXPECT_EQ(s.pictures, 4u);
    EXPECT_EQ(s.keyGroups, std::vector<size_t>({0}));
    EXPECT_EQ(s.width, 0);  // the SPS was too short to parse
    EXPECT_FALSE(splitAnnexB(stream, 2, &s));
}

// SPS written for a size parse back to that size (cropping included), and
// the PPS is a PPS.
TEST(CamsimH264, SpsRoundTrip) {
    const uint16_t sizes[][2] = {{1280, 720}, {640, 360}, {1920, 1080}, {352, 288}, {100, 50}, {16, 16}, {4096, 2160}};
    for (const auto& sz : sizes) {
        SCOPED_TRACE(std::to_string(sz[0]) + "x" + std::to_string(sz[1]));
        std::vector<uint8_t> sps = makeSps(sz[0], sz[1]);
        uint16_t w = 0, h = 0;
        ASSERT_TRUE(parseSpsSize(sps.data(), sps.size(), &w, &h));
        EXPECT_EQ(w, sz[0]);
        EXPECT_EQ(h, sz[1]);
        // A truncated SPS is never read past its end (each cut is a buffer
        // of its own, so the sanitizers see an over-read); whatever parses
        // must still be right.
        for (size_t cut = 1; cut < sps.size(); ++cut) {
            std::vector<uint8_t> part(sps.begin(), sps.begin() + cut);
            if (parseSpsSize(part.data(), part.size(), &w, &h)) {
                EXPECT_EQ(w, sz[0]);
                EXPECT_EQ(h, sz[1]);
            }
        }
    }
    std::vector<uint8_t> pps = makePps();
    EXPECT_EQ(pps[0], 0x68);
    uint16_t w, h;
    EXPECT_FALSE(parseSpsSize(pps.data(), pps.size(), &w, &h));
}

// Exp-Golomb values written and read back, across emulation prevention.
TEST(CamsimH264, BitsRoundTripWithEmulationPrevention) {
    BitWriter w;
    const uint32_t values[] = {0, 1, 2, 3, 255, 256, 65535, 1u << 20, 0xfffffffeu};
    for (uint32_t v : values) w.ue(v);
    w.bits(24, 0);  // zero bytes that force an escape
    w.bits(8, 1);
    w.se(-7);
    w.se(7);
    std::vector<uint8_t> bytes = w.finish();
    bool escaped = false;
    for (size_t i = 2; i < bytes.size(); ++i) escaped |= bytes[i - 2] == 0 && bytes[i - 1] == 0 && bytes[i] == 3;
    EXPECT_TRUE(escaped);
    BitReader r(bytes.data(), bytes.size());
    for (uint32_t v : values) {
        uint32_t got;
        ASSERT_TRUE(r.ue(&got));
        EXPECT_EQ(got, v);
    }
    uint32_t z, one;
    ASSERT_TRUE(r.bits(24, &z));
    ASSERT_TRUE(r.bits(8, &one));
    EXPECT_EQ(z, 0u);
    EXPECT_EQ(one, 1u);
    int32_t s1, s2;
    ASSERT_TRUE(r.se(&s1));
    ASSERT_TRUE(r.se(&s2));
    EXPECT_EQ(s1, -7);
    EXPECT_EQ(s2, 7);
}

TEST(CamsimAdts, HeaderRoundTripAndTruncation) {
    std::vector<uint8_t> stream;
    for (size_t size : {20u, 300u, 671u}) {
        std::vector<uint8_t> f(size, 0x11);
        writeAdtsHeader(f.data(), 11, 2, size);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    AdtsStream s;
    ASSERT_TRUE(scanAdts(stream.data(), stream.size(), &s));
    ASSERT_EQ(s.frames.size(), 3u);
    EXPECT_EQ(s.frames[1].offset, 20u);
    EXPECT_EQ(s.frames[2].size, 671u);
    EXPECT_EQ(s.sampleRate, 8000u);
    EXPECT_EQ(s.channels, 2u);
    // A frame cut short ends the scan before it.
    ASSERT_TRUE(scanAdts(stream.data(), stream.size() - 1, &s));
    EXPECT_EQ(s.frames.size(), 2u);
    // An invalid sampling frequency index in the first frame.
    std::vector<uint8_t> bad(stream.begin(), stream.begin() + 20);
    bad[2] = uint8_t((bad[2] & ~0x3c) | (13 << 2));
    EXPECT_FALSE(scanAdts(bad.data(), bad.size(), &s));
    EXPECT_FALSE(scanAdts(stream.data(), 6, &s));
}

TEST(CamsimSynthetic, VideoGroupsSizesAndTime) {
    SyntheticVideo v(2000, 25, 1280, 720);
    std::vector<MediaUnit> units;
    // 2 s groups at 25 fps: IDR at pictures 0, 50, 100.
    uint64_t bytes = 0;
    for (unsigned pic = 0; pic < 150; ++pic) {
        v.nextPicture(false, 1000000ull + pic, &units);
        for (const MediaUnit& u : units) bytes += u.size;
        if (pic % 50 == 0) {
            ASSERT_EQ(units.size(), 3u) << pic;
            EXPECT_EQ(units[0].frameType, 7);
            EXPECT_EQ(units[1].frameType, 8);
            EXPECT_EQ(units[2].frameType, 5);
            uint16_t w, h;
            ASSERT_TRUE(parseSpsSize(units[0].data + 4, units[0].size - 4, &w, &h));
            EXPECT_EQ(w, 1280);
            EXPECT_EQ(h, 720);
            EXPECT_EQ(units[2].data[4], 0x65);
        } else {
            ASSERT_EQ(units.size(), 1u) << pic;
            EXPECT_EQ(units[0].frameType, 1);
            EXPECT_EQ(units[0].data[4], 0x41);
        }
        const MediaUnit& slice = units.back();
        EXPECT_EQ(0, memcmp(slice.data, "\0\0\0\1", 4));
        EXPECT_EQ(getTimeBE(slice.data + 5), 1000000ull + pic);
    }
    // 6 s at 2000 kbit/s, within a few percent.
    EXPECT_NEAR(double(bytes), 2000.0 * 1000 / 8 * 6, 2000.0 * 1000 / 8 * 6 * 0.03);
    EXPECT_EQ(v.idrSize(), 5 * v.pSize());
    // A forced key frame starts a group at once.
    v.nextPicture(true, 7, &units);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(getTimeBE(units[2].data + 5), 7u);
}

TEST(CamsimSynthetic, AudioFramesAreAdtsWithTime) {
    for (unsigned kbps : {1u, 16u, 32u, 200u}) {
        SyntheticAudio a(kbps);
        std::vector<MediaUnit> units;
        a.nextFrame(0x0102030405060708ull, &units);
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0].size, std::min<size_t>(std::max<size_t>(kbps * 16, 15), 600));
        AdtsStream s;
        ASSERT_TRUE(scanAdts(units[0].data, units[0].size, &s));
        EXPECT_EQ(s.sampleRate, 8000u);
        EXPECT_EQ(getTimeBE(units[0].data + 7), 0x0102030405060708ull);
    }
}

TEST(CamsimQueues, AudioMessageDecoding) {
    uint8_t msg[16 + 4 + 160] = {};
    MsgHeader h{MID_AUDIO_RCV, MID_RSV, RMM_AUDIO_FROM_LWLIB, 0, 164};
    memcpy(msg, &h, 16);
    const uint8_t prefix[4] = {0x00, 0x01, 0x50, 0x00};
    memcpy(msg + 16, prefix, 4);
    for (int i = 0; i < 160; ++i) msg[20 + i] = uint8_t(i);
    AudioMessage m;
    ASSERT_TRUE(decodeAudioMessage(msg, sizeof msg, &m));
    EXPECT_EQ(m.audioLen, 160u);
    EXPECT_EQ(m.audio[159], 159);
    EXPECT_EQ(audioLogLine(m), "164 00015000");
    // dataLen beyond the message, below the prefix, or another operation.
    EXPECT_FALSE(decodeAudioMessage(msg, sizeof msg - 1, &m));
    h.dataLen = 3;
    memcpy(msg, &h, 16);
    EXPECT_FALSE(decodeAudioMessage(msg, sizeof msg, &m));
    h.dataLen = 164;
    h.mainOperation = WDG_FEED_TICK;
    memcpy(msg, &h, 16);
    EXPECT_FALSE(decodeAudioMessage(msg, sizeof msg, &m));
    EXPECT_FALSE(decodeAudioMessage(msg, 10, &m));
}
