/*
 * Splits a byte stream into ADTS frames and builds headers of the same layout. scanAdts hops from
 * header to header by the length each one carries and records offsets instead of copying, so the
 * caller must keep the stream to use the list.
 */
#include "tools/camsim/adts_stream.h"

namespace camsim {

uint32_t adtsSampleRate(unsigned index) {
    static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
    return index < 13 ? kRates[index] : 0;
}

bool scanAdts(const uint8_t* d, size_t len, AdtsStream* out) {
    *out = AdtsStream();
    size_t pos = 0;
    while (pos + 7 <= len) {
        const uint8_t* h = d + pos;
        if (h[0] != 0xff || (h[1] & 0xf6) != 0xf0) break;  // sync word, layer 0
        size_t headerLen = (h[1] & 1) ? 7 : 9;
        size_t frameLen = (size_t(h[3] & 3) << 11) | (size_t(h[4]) << 3) | (h[5] >> 5);
        // A length no larger than the header holds no audio; refusing it also guarantees that pos
        // moves forward.
        if (frameLen <= headerLen || pos + frameLen > len) break;
        if (out->frames.empty()) {
            out->sampleRate = adtsSampleRate((h[2] >> 2) & 0x0f);
            out->channels = unsigned((h[2] & 1) << 2) | (h[3] >> 6);
            if (out->sampleRate == 0) return false;
        }
        out->frames.push_back({pos, frameLen});
        pos += frameLen;
    }
    return !out->frames.empty();
}

// The 13-bit size spans three bytes: 371 gives 0 in h[3], 46 in h[4] and 3 in the top bits of
// h[5], which scanAdts reads back as 46 * 8 + 3. Sizes above 8191 do not fit.
void writeAdtsHeader(uint8_t* h, unsigned sampleRateIndex, unsigned channels, size_t frameSize) {
    const unsigned profile = 1;  // AAC-LC (audio object type 2)
    h[0] = 0xff;
    h[1] = 0xf1;  // MPEG-4, layer 0, no CRC
    h[2] = uint8_t((profile << 6) | ((sampleRateIndex & 0x0f) << 2) | ((channels >> 2) & 1));
    h[3] = uint8_t(((channels & 3) << 6) | ((frameSize >> 11) & 3));
    h[4] = uint8_t(frameSize >> 3);
    h[5] = uint8_t(((frameSize & 7) << 5) | 0x1f);  // buffer fullness 0x7ff: variable rate
    h[6] = 0xfc;                                    // ...and one raw data block
}

}  // namespace camsim
