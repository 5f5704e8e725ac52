#include "rtp/rtp_timeline.h"

#include <ctime>

#include "common/log.h"
#include "common/relaxed.h"

namespace {

constexpr int kStreamChannels = 4;  // stream channels 0, 1 and 3

// One per channel, the channel's stream thread's alone; the shift is also
// published for the main thread (where a viewer's first key frame starts).
CameraClockSteps gSteps[kStreamChannels];
Relaxed<uint32_t> gShiftMs[kStreamChannels];
Relaxed<uint32_t> gAudioClockHz{8000};  // written by the audio stream thread

int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool known(int channel) { return channel >= 0 && channel < kStreamChannels; }

}  // namespace

uint32_t CameraClockSteps::take(uint32_t frameMs, int64_t readMs) {
    stepped_ = false;
    if (have_) {
        const int32_t cameraDelta = int32_t(frameMs - lastFrameMs_);
        const int64_t readDelta = readMs - lastReadMs_;
        const int64_t unexplained = int64_t(cameraDelta) - readDelta;
        if ((cameraDelta > kCameraClockStepMs || cameraDelta < -kCameraClockStepMs) &&
            (unexplained > kCameraClockStepMs || unexplained < -kCameraClockStepMs)) {
            // The frame goes one interval after the one before it, on the
            // continuous time.
            shiftMs_ = lastFrameMs_ + shiftMs_ + intervalMs_ - frameMs;
            stepped_ = true;
            lastStepMs_ = cameraDelta;
        } else if (cameraDelta > 0 && uint32_t(cameraDelta) <= kMaxFrameIntervalMs) {
            intervalMs_ = uint32_t(cameraDelta);
        }
    }
    have_ = true;
    lastFrameMs_ = frameMs;
    lastReadMs_ = readMs;
    return frameMs + shiftMs_;
}

uint32_t continuousCameraMs(int channel, uint32_t frameMs) {
    if (!known(channel)) return frameMs;
    CameraClockSteps& c = gSteps[channel];
    const uint32_t ms = c.take(frameMs, monotonicMs());
    if (c.stepped()) {
        gShiftMs[channel] = c.shiftMs();
        logRtsp("  chn %d camera clock stepped %d ms, RTP time goes on! \r\n", channel, int(c.lastStepMs()));
    }
    return ms;
}

void restartCameraClock(int channel) {
    if (known(channel)) gSteps[channel].restart();
}

uint32_t cameraMsNow(int channel, uint32_t frameMs) {
    return known(channel) ? frameMs + gShiftMs[channel].load() : frameMs;
}

void noteLiveAudioClock(unsigned hz) { gAudioClockHz = hz; }
unsigned liveAudioClockRate() { return gAudioClockHz; }

uint32_t resumedRtpTime(uint32_t lastRtp, uint32_t elapsedMs, unsigned clockHz) {
    return lastRtp + uint32_t(uint64_t(elapsedMs) * clockHz / 1000);
}

uint32_t timelineNowMs() { return uint32_t(monotonicMs()); }
