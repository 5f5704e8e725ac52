// The audio lines of the session description follow the ADTS header.
#include <gtest/gtest.h>

#include <cstring>

#include "rtsp/audio_description.h"

namespace {

// A 7-byte ADTS header (no CRC) for AAC `profile` (1 = LC), rate index and
// channel configuration.
std::vector<uint8_t> adts(unsigned profile, unsigned rateIndex, unsigned channels, size_t frame = 100) {
    // Channel configuration is three bits split over two bytes: its top bit ends byte 2 and its
    // low two bits open byte 3. adts(1, 8, 1) therefore gives 0x60, 0x40, and the default frame
    // length of 100 gives 0x0C, 0x9F.
    return {0xFF,
            0xF1,
            uint8_t(profile << 6 | rateIndex << 2 | channels >> 2),
            uint8_t((channels & 3) << 6 | (frame >> 11 & 3)),
            uint8_t(frame >> 3),
            uint8_t((frame & 7) << 5 | 0x1F),
            0xFC};
}

// An empty vector goes in as a null pointer with length 0, so the no-frame case takes the same
// path as real frames.
std::string lines(const std::vector<uint8_t>& frame) {
    char out[kAudioLinesSize];
    EXPECT_GT(formatAudioLines(out, sizeof out, frame.empty() ? nullptr : frame.data(), frame.size()), 0);
    return out;
}

TEST(AudioDescription, FollowsTheStreamAndKeepsTheFixedLinesOtherwise) {
    EXPECT_EQ(lines(adts(1, 11, 2)), kDefaultAudioLines);  // 8000 Hz stereo AAC-LC: unchanged
    // config packs object type (profile + 1) in five bits, then rate index and channels in four
    // each: 2, 8, 1 is 00010 1000 0001 000, or 0x1408.
    EXPECT_EQ(lines(adts(1, 8, 1)),
              "m=audio 0 RTP/AVP 97\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:97 mpeg4-generic/16000/1\r\na=fmtp:97 "
              "streamtype=5;profile-level-id=1;cpresent=0;mode=AAC-hbr;sizelength=13;indexlength=3;"
              "indexdeltalength=3;config=1408\r\na=control:trackID=2\r\n");
    EXPECT_NE(lines(adts(1, 3, 2)).find("mpeg4-generic/48000/2\r\n"), std::string::npos);
    EXPECT_NE(lines(adts(1, 3, 2)).find("config=1190\r\n"), std::string::npos);
    EXPECT_NE(lines(adts(1, 4, 1)).find("mpeg4-generic/44100/1\r\n"), std::string::npos);

    // Nothing readable: the fixed lines.
    std::vector<uint8_t> noSync = adts(1, 8, 1);
    // Clears one of the twelve sync bits.
    noSync[1] = 0xE1;
    std::vector<uint8_t> layer = adts(1, 8, 1);
    // Sync stays whole, but the layer bits become 01 where ADTS needs 00.
    layer[1] = 0xF3;
    std::vector<uint8_t> shortFrame = adts(1, 8, 1);
    shortFrame.resize(6);
    // Index 13 names no sample rate, and configuration 0 gives no channel count to print.
    for (const auto& f : {std::vector<uint8_t>(), noSync, layer, shortFrame, adts(1, 13, 1), adts(1, 8, 0)}) {
        EXPECT_EQ(lines(f), kDefaultAudioLines);
    }
    char tiny[16];
    EXPECT_EQ(formatAudioLines(tiny, sizeof tiny, adts(1, 8, 1).data(), 7), -1);
}

}  // namespace
