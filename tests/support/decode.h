// Decoding a live stream with ffmpeg for end-to-end tests: how many video
// frames and audio samples came out, and whether ffmpeg complained.
#pragma once

#include <string>

namespace testsupport {

struct FfmpegDecoded {
    int exitCode = -1;
    std::string errors;      // ffmpeg's output at level "error": empty when clean
    int videoFrames = 0;
    std::string dimensions;  // "1280x720", empty without video
    long long audioSamples = 0;
};

// Decodes `seconds` of `url` over UDP or interleaved TCP into framecrc
// output at `crcPath` (kept for a look after a failure).
FfmpegDecoded decodeWithFfmpeg(const std::string& url, bool tcp, int seconds, const std::string& crcPath);

}  // namespace testsupport
