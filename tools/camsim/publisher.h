// Publishing media into the ring in real time, one thread per ring channel
// (the ring has one writer per channel).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/camsim/adts_stream.h"
#include "tools/camsim/h264_stream.h"
#include "tools/camsim/synthetic_media.h"

namespace camsim {

// A stream of pictures or audio frames. Step n is due `n * stepNum /
// stepDen` seconds after the start, and its frames carry that time.
class Source {
public:
    virtual ~Source() = default;
    // The frames of the next step; `forceKey` asks video sources to start a
    // key-frame group now.
    virtual void next(bool forceKey, std::vector<MediaUnit>* out) = 0;
    uint64_t stepNum = 1;   // seconds per step, numerator
    uint64_t stepDen = 25;  // ... denominator
    uint16_t width = 0;     // pixels (video)
    uint16_t height = 0;
};

// An H.264 file, picture by picture, looping. A key-frame request skips
// forward to the next SPS, PPS, IDR group, as an encoder forcing an IDR.
class H264FileSource : public Source {
public:
    H264FileSource(H264Stream stream, unsigned fps);
    void next(bool forceKey, std::vector<MediaUnit>* out) override;

private:
    H264Stream s_;
    size_t pos_ = 0;  // next NAL unit
};

// An ADTS file, frame by frame, looping; 1024 samples per frame.
class AdtsFileSource : public Source {
public:
    AdtsFileSource(std::vector<uint8_t> bytes, AdtsStream stream);
    void next(bool forceKey, std::vector<MediaUnit>* out) override;

private:
    std::vector<uint8_t> bytes_;
    AdtsStream s_;
    size_t pos_ = 0;
};

class SyntheticVideoSource : public Source {
public:
    SyntheticVideoSource(unsigned kbps, unsigned fps, uint16_t width, uint16_t height);
    void next(bool forceKey, std::vector<MediaUnit>* out) override;
    SyntheticVideo video;
};

class SyntheticAudioSource : public Source {
public:
    explicit SyntheticAudioSource(unsigned kbps);
    void next(bool forceKey, std::vector<MediaUnit>* out) override;
    SyntheticAudio audio;
};

// How a channel is published, beyond its source.
struct PublishPattern {
    // The NAL units of a picture go out one at a time, spread over the first
    // 80 % of the picture's interval, as an encoder that hands each unit to
    // the ring when it is done; otherwise back to back.
    bool spreadUnits = false;
    // Milliseconds added to every timestamp from now on (the command loop's
    // "clock" command): a camera application restarted with another clock.
    const std::atomic<int32_t>* clockShiftMs = nullptr;
    // Nothing is published before this CLOCK_MONOTONIC time (ns; the command
    // loop's "stall" command); the steps it skips are never published, so the
    // timestamps after it jump by the stall as a real camera's do.
    const std::atomic<int64_t>* stallUntilNs = nullptr;
};

struct ChannelStats {
    std::atomic<uint64_t> frames{0};       // ring frames published
    std::atomic<uint64_t> putFailures{0};  // MediaDataPut refusals
    // Set by the command loop: publish one extra frame of this many bytes
    // before the next step (a frame no reader should have to take).
    std::atomic<uint32_t> injectSize{0};
    std::atomic<uint64_t> injected{0};  // such frames published
};

// Publishes `src` on ring channel `ch` until `stop`. Step n is due at
// `startNs` + its offset (CLOCK_MONOTONIC) and stamped `baseMs` + its offset
// in milliseconds, so timestamps never go backwards, across loops and skips.
// After a stall of more than a second the schedule moves instead of bursting.
// `pattern` may spread a picture's units, shift the clock and stall the channel.
void publishChannel(int ch, Source* src, const std::atomic<bool>& stop, std::atomic<bool>* keyRequest,
                    int64_t startNs, uint32_t baseMs, ChannelStats* stats, const PublishPattern& pattern);

// Loads a source from a file; null with `err` when it cannot be read or
// holds no media.
std::unique_ptr<Source> loadH264File(const std::string& path, unsigned fps, std::string* err);
std::unique_ptr<Source> loadAdtsFile(const std::string& path, std::string* err);

int64_t monotonicNs();
uint64_t realtimeUs();

}  // namespace camsim
