// The audio lines of the session description, following the camera's AAC
// stream: its ADTS header gives the sampling rate, the channel count and the
// AudioSpecificConfig.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kAudioLinesSize = 512;  // bytes, terminator included

// The lines of an 8000 Hz two-channel AAC-LC stream (config 1590), also used
// when no header can be read.
extern const char kDefaultAudioLines[];

// Formats the audio lines for the ADTS frame at frame[0, len) into
// out[0, outSize): rtpmap with its sampling rate and channel count, fmtp with
// its AudioSpecificConfig. A missing or unreadable header (no sync word,
// layer not 0, shorter than 7 bytes, an invalid sampling rate index, channel
// configuration 0) gives kDefaultAudioLines. Returns the length, or -1 when
// the lines do not fit.
int formatAudioLines(char* out, size_t outSize, const uint8_t* frame, size_t len);

// The audio lines for the newest frame of the camera's audio channel (ring
// channel 4), read once, without waiting: the fixed lines while the ring is
// not attached yet. `out` holds kAudioLinesSize bytes.
void buildAudioLines(char* out);
