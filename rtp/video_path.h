// The video path: one poll of a video stream thread (main video, channel 0;
// sub video, channel 1). Reads every frame the camera has published since
// the last poll from the media ring and sends them as H.264 RTP packets to
// the channel's playing sessions.
#pragma once

#include <cstdint>

// Usable bytes of a video channel's frame buffer: the largest key frame the
// ring holds (0x60000 bytes) with its parameter sets in front of it.
constexpr uint32_t kVideoFrameBufferSize = 0x60000 + 0x1000;
// Ring frames one poll reads at most, so that a burst cannot hold the
// channel's thread.
constexpr int kVideoFramesPerPoll = 64;
// NAL units of one picture handed to the sender at once; a picture of more
// units goes out in several parts.
constexpr int kVideoUnitsPerSend = 16;

// One poll of video channel `channel` (0 or 1), when some session wants it:
// a channel that starts (its first viewer, or a viewer after nobody
// watched) begins at the ring's newest frame; then each poll reads the
// frames published since, up to kVideoFramesPerPoll, groups the NAL units of
// one picture (one timestamp; a sequence parameter set starts a new
// picture) and sends each picture as one frame. A frame that cannot be
// taken (over the ring's limit, over the buffer, a hostile size) is passed
// over with a diagnostic, and the channel's viewers wait for the next key
// frame. Also sends a key-frame request that the limit held back, and the
// channel's sender reports. The RTP marker goes on a picture's last packet
// only: on a channel whose pictures have one slice each, a slice completes
// its picture at once; on a channel seen to cut pictures into several
// slices, the last unit a poll reads is held back until the next unit
// (another timestamp, a sequence parameter set or a delimiter) shows the
// picture complete, or until nothing has followed it for 100 ms, and a
// picture's units may leave in several sends.
void LWReadVidFromMmap(int channel);

// Test seam: the monotonic clock (microseconds) the video path times a
// held-back unit with; nullptr restores the real one.
void LWVideoPathSetClockForTest(int64_t (*nowUs)());
