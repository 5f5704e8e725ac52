#include "rtp/stream_threads.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/log.h"
#include "rtp/audio_path.h"
#include "rtp/frame_wait.h"
#include "rtp/video_path.h"

namespace {

constexpr int kAudioStreamChannel = 3;
constexpr int kAudioRingChannel = 4;
// Looks at the ring around the time a frame is due: every millisecond for
// video, whose pictures should leave at once; audio packets are small and
// their latency matters less than the thread's wake-ups.
constexpr int64_t kVideoStepUs = 1000;
constexpr int64_t kAudioStepUs = 4000;

[[noreturn]] void streamThreadBody(int channel) {
    signal(SIGPIPE, SIG_IGN);
    // Lower this thread, not the process: the id given to renice is the
    // thread's own, so the main thread keeps its higher priority.
    char cmd[128];
    memset(cmd, 0, sizeof cmd);
    snprintf(cmd, sizeof cmd, "renice -n 1 -p %d", int(syscall(SYS_gettid)));
    if (system(cmd) == 0) logRtsp(" chn %d cmd: %s ok!", channel, cmd);
    const bool audio = channel == kAudioStreamChannel;
    FrameWait waiter(channel, audio ? kAudioRingChannel : channel, audio ? kAudioStepUs : kVideoStepUs);
    for (;;) {
        waiter.wait();
        if (channel == kAudioStreamChannel) {
            LWReadAudFromMmap(channel);
        } else {
            LWReadVidFromMmap(channel);
        }
    }
}

}  // namespace

void* vid_rtp_main(void*) { streamThreadBody(0); }
void* subvid_rtp_main(void*) { streamThreadBody(1); }
void* aud_rtp_main(void*) { streamThreadBody(kAudioStreamChannel); }
