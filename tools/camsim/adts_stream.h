// AAC frames of an ADTS stream, as the camera puts them in the media ring:
// one frame per ring frame, the 7- or 9-byte ADTS header included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace camsim {

struct AdtsFrame {
    size_t offset;  // bytes into the stream
    size_t size;    // bytes, header included
};

struct AdtsStream {
    std::vector<AdtsFrame> frames;
    uint32_t sampleRate = 0;  // Hz, from the first frame
    uint32_t channels = 0;    // channel configuration of the first frame
};

// Sample rate of an ADTS sampling_frequency_index; 0 for the invalid 13-15.
uint32_t adtsSampleRate(unsigned index);

// Scans `data` frame by frame from offset 0. Stops at the first byte run
// that is not an ADTS frame (bad sync word, frame length below the header
// or past the end); false when no frame is found or the first frame's
// sampling frequency index is invalid.
bool scanAdts(const uint8_t* data, size_t len, AdtsStream* out);

// A 7-byte ADTS header (no CRC) for an AAC-LC frame of `frameSize` bytes,
// header included.
void writeAdtsHeader(uint8_t* out, unsigned sampleRateIndex, unsigned channels, size_t frameSize);

}  // namespace camsim
