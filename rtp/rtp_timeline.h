// Each track's RTP timeline. A packet's RTP time is the camera time of its
// frame made continuous (the camera's clock with its steps taken out, per
// stream channel) in the track's clock, plus the track's offset (rtpOffset,
// session/session.h). The offset is fixed at the track's first packet after
// a PLAY, so that this packet carries the RTP time the PLAY answer named;
// sender reports map NTP time to the same timeline.
//
// The stream thread of a channel makes its camera time continuous as it
// reads frames (continuousCameraMs); the sender adds the track's offset.
#pragma once

#include <cstdint>

// A camera timestamp this far (ms) from the frame before it, when the time
// between the two reads does not explain it, is a step of the camera's
// clock: its application restarted with another clock, or its clock was
// set.
constexpr int32_t kCameraClockStepMs = 3000;
// Longest frame interval learnt from the camera (ms); a longer gap without
// a step (a camera that paused) teaches nothing.
constexpr uint32_t kMaxFrameIntervalMs = 1000;
// Frame interval assumed before one was seen (ms): 25 pictures a second.
constexpr uint32_t kDefaultFrameIntervalMs = 40;

// One channel's camera clock made continuous: a step puts the frame one
// frame interval (the last one seen) after the frame before it, and every
// later frame keeps that shift, so that RTP time never jumps. Pure.
class CameraClockSteps {
public:
    // The frame stamped `frameMs` (camera ms, modulo 2^32) read at `readMs`
    // (monotonic ms): its continuous time, ms modulo 2^32. stepped() tells
    // whether its stamp was a step.
    uint32_t take(uint32_t frameMs, int64_t readMs);
    // The reader starts again after standing still: the next frame is no
    // step whatever its stamp. The shift stays.
    void restart() { have_ = false; }
    bool stepped() const { return stepped_; }
    int32_t lastStepMs() const { return lastStepMs_; }  // the last step, ms (negative: back)
    uint32_t shiftMs() const { return shiftMs_; }       // added to camera time, ms modulo 2^32

private:
    bool have_ = false;
    bool stepped_ = false;
    uint32_t lastFrameMs_ = 0;  // camera ms of the frame before
    int64_t lastReadMs_ = 0;    // monotonic ms when it was read
    uint32_t intervalMs_ = kDefaultFrameIntervalMs;
    uint32_t shiftMs_ = 0;
    int32_t lastStepMs_ = 0;
};

// Stream thread of `channel` (0, 1 or 3): the frame stamped `frameMs` was
// read just now; returns its continuous camera time (ms). A step is logged
// once, when it is met.
uint32_t continuousCameraMs(int channel, uint32_t frameMs);
// Stream thread of `channel`: its reader starts again (see restart()).
void restartCameraClock(int channel);
// Any thread: camera time `frameMs` of a frame not read yet, made
// continuous with the channel's current shift.
uint32_t cameraMsNow(int channel, uint32_t frameMs);

// The live audio's RTP clock (Hz), as the audio stream thread last sent it;
// 8000 before any frame. Any thread.
void noteLiveAudioClock(unsigned hz);
unsigned liveAudioClockRate();

// The RTP time a track resumes at when it is played again, `elapsedMs` after
// the packet stamped `lastRtp` was sent, in a `clockHz` clock: the timeline
// goes on as the camera's time did. Pure.
uint32_t resumedRtpTime(uint32_t lastRtp, uint32_t elapsedMs, unsigned clockHz);

// Monotonic milliseconds, modulo 2^32.
uint32_t timelineNowMs();
