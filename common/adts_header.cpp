/*
 * Unpacks the third and fourth bytes of an ADTS header into AAC settings and packs them again as
 * the two config bytes. The reporting function runs the parser first and prints from the struct it
 * filled, so both give the same result; no state is kept between calls.
 */
#include "common/adts_header.h"

#include <cstdio>

namespace {

// MPEG-4 Audio sampling frequencies by index; 13 to 15 are invalid.
const unsigned kSamplingFrequency[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                         16000, 12000, 11025, 8000,  7350,  0,     0,     0};

}  // namespace

int parseAdtsHeader(const uint8_t* p, AdtsConfig* out) {
    *out = AdtsConfig{};
    out->profile = p[2] >> 6;
    out->samplingFrequencyIndex = (p[2] & 0x3C) >> 2;
    out->samplingFrequency = kSamplingFrequency[out->samplingFrequencyIndex];
    // Leaves before the division below, which would otherwise divide by zero.
    if (out->samplingFrequency == 0) return -1;
    // The field straddles two bytes: 0x50 0x80 gives profile 1, index 4 (44100 Hz) and channels 2.
    out->channelConfiguration = ((p[2] & 0x01) << 2) | (p[3] >> 6);
    out->usecsPerFrame = 1024000000u / out->samplingFrequency;
    out->audioObjectType = out->profile + 1;
    // Five bits of object type, four of index, four of channels; the index is split across the
    // bytes. Type 2, index 4, channels 2 give 0x12 0x10.
    out->config[0] = uint8_t((out->audioObjectType << 3) | (out->samplingFrequencyIndex >> 1));
    out->config[1] = uint8_t(((out->samplingFrequencyIndex << 7) | (out->channelConfiguration << 3)) & 0xFF);
    return 0;
}

int reportAdtsHeader(const uint8_t* p, AdtsConfig* out) {
    int result = parseAdtsHeader(p, out);
    if (out->profile == 3) puts("Bad (reserved) 'profile': 3 in first frame of ADTS file");
    if (result != 0) {
        puts("Bad 'sampling_frequency_index' in first frame of ADTS file");
        fflush(stdout);
        return result;
    }
    printf("audioObjectType(%d);sampling_frequency_index(%d) fSamplingFrequency(%d);fuSecsPerFrame(%d);conf=%02X%02x\n",
           out->audioObjectType, out->samplingFrequencyIndex, int(out->samplingFrequency), int(out->usecsPerFrame),
           out->config[0], out->config[1]);
    fflush(stdout);
    return 0;
}
