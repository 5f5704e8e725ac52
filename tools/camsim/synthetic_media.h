// Synthetic media for load measurements: H.264 NAL units and AAC frames of
// chosen sizes whose payload begins with the time they were published, so a
// client can measure publish-to-arrival latency. Parameter sets are valid
// (so the session description is sane); slices and audio frames are not
// decodable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace camsim {

// A frame handed to the ring: bytes owned by its source, valid until the
// source's next call.
struct MediaUnit {
    const uint8_t* data;
    size_t size;        // bytes
    uint8_t frameType;  // NAL unit type for video, 0 for audio
};

// SPS (baseline profile, one reference frame, cropping for sizes that are
// not multiples of 16) and PPS NAL units, header included, no start code.
std::vector<uint8_t> makeSps(uint16_t width, uint16_t height);
std::vector<uint8_t> makePps();

// Writes `us` as 8 bytes, big-endian.
void putTimeBE(uint8_t* out, uint64_t us);
uint64_t getTimeBE(const uint8_t* in);

class SyntheticVideo {
public:
    // kbit/s of the stream, pictures per second, picture size in pixels.
    // An IDR (five times a P slice) every 2 s.
    SyntheticVideo(unsigned kbps, unsigned fps, uint16_t width, uint16_t height);
    // The next picture: SPS, PPS and IDR at the start of a group or when
    // `forceKey`, else one P slice. Slices carry `nowUs` (CLOCK_REALTIME
    // microseconds) right after their NAL header.
    void nextPicture(bool forceKey, uint64_t nowUs, std::vector<MediaUnit>* out);
    size_t idrSize() const { return idr_.size(); }  // bytes, start code included
    size_t pSize() const { return p_.size(); }

private:
    std::vector<uint8_t> sps_, pps_, idr_, p_;  // each behind a 4-byte start code
    unsigned gop_;
    unsigned inGop_ = 0;
};

class SyntheticAudio {
public:
    // AAC-LC frames, 8000 Hz, two channels, sized for `kbps` (one frame per
    // 1024 samples, at most 600 bytes so the server sends every one).
    explicit SyntheticAudio(unsigned kbps);
    void nextFrame(uint64_t nowUs, std::vector<MediaUnit>* out);
    size_t frameSize() const { return frame_.size(); }

private:
    std::vector<uint8_t> frame_;
};

}  // namespace camsim
