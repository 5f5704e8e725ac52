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
    int audioFrames = 0;
    double videoSpan = 0;    // s from the first picture's presentation time to the last one's
    long wallMs = 0;         // how long the decoding took, when the caller measures it

    // Pictures a camera publishing at `fps` made over the decoded span.
    int publishedOverSpan(int fps) const { return int(videoSpan * fps + 0.5) + 1; }
};

// ffmpeg's input options for an RTSP stream over interleaved TCP or UDP. Over
// UDP the receive buffer is raised to 4 MiB: with its default, a key frame of
// a few hundred KB that arrives in one burst on loopback overflows the
// socket whenever ffmpeg is slow to read (a busy machine), and the loss is
// the client's own, counted by the kernel as a receive-buffer error.
std::string ffmpegTransport(bool tcp);

// What ffmpeg's framecrc output at `path` holds: pictures, dimensions, audio
// frames and samples, and the span of the pictures' presentation times.
FfmpegDecoded parseFramecrc(const std::string& path);

// Extra ffmpeg options: in front of the input (e.g. "-allowed_media_types
// video") and in front of the output (e.g. "-fps_mode passthrough").
struct FfmpegOptions {
    std::string input;
    std::string output;
};

// Decodes `seconds` of `url` over UDP or interleaved TCP into framecrc
// output at `crcPath` (kept for a look after a failure); wallMs is how long
// that took.
FfmpegDecoded decodeWithFfmpeg(const std::string& url, bool tcp, int seconds, const std::string& crcPath,
                               const FfmpegOptions& options = FfmpegOptions());

}  // namespace testsupport
