// Paces a stream thread by the camera's publishing instead of a fixed
// period. The camera gives no notification, so the thread polls the ring's
// write position; while somebody watches the channel it sleeps until the
// next frame is due (learnt from the intervals between frames) and then
// looks every step (a millisecond for video), so that a picture leaves
// within about a step of being published at a few wake-ups per frame.
// While the camera publishes nothing it looks every 20 ms; while nobody
// watches it sleeps until a play start wakes it (wakeStreamThread), looking
// on its own only every 200 ms.
#pragma once

#include <cstdint>

class FrameWait {
public:
    // `streamChannel` is the stream type the sessions name (0, 1, 3);
    // `ringChannel` the media-ring channel it reads (0, 1, 4); `stepUs` the
    // time between looks around the moment a frame is due.
    FrameWait(int streamChannel, int ringChannel, int64_t stepUs);

    // Returns when the thread should poll its channel: at once when the
    // ring moved since the last return (and a few times more after such a
    // return, for a reader that takes one frame per poll or frames published
    // during the poll; such a poll costs no system call when there is
    // nothing to read), otherwise after sleeping as described above.
    void wait();

private:
    bool watched() const;
    int position() const;  // the writer's next descriptor index, -1 without a ring
    void frameSeen(int64_t nowUs);

    int stream_;
    int ring_;
    int64_t step_;          // microseconds
    int seen_;              // position at the last return
    uint32_t wakes_;        // wake-ups of the channel taken into account
    int pollsAgain_;        // immediate returns left after the ring moved
    bool wasWatched_;
    bool anchored_;         // lastFrameUs_ is when a frame was seen (else when the viewer came)
    int64_t lastFrameUs_;   // when the last frame (or burst of frames) was seen
    int64_t intervalUs_;    // estimated time between frames, 0 = unknown
    int64_t deviationUs_;   // mean deviation of the intervals from the estimate
};

// Main thread, after a session of stream type `streamChannel` (0, 1, 3)
// started playing: wakes that channel's stream thread if it sleeps for want
// of a viewer, so that the viewer's first poll comes at once.
void wakeStreamThread(int streamChannel);

// Microseconds on the monotonic clock.
int64_t frameWaitNowUs();

// Pure part of the pacing: given the estimate and when the last frame was
// seen, the time of the next look at the ring (microseconds, monotonic).
int64_t frameWaitNextLook(int64_t nowUs, int64_t lastFrameUs, int64_t intervalUs, int64_t deviationUs,
                          int64_t stepUs);
