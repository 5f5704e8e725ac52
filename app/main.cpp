// rtspd: the RTSP/RTP streaming server of the camera.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

#include "common/settings.h"
#include "common/log.h"
#include "ipc/msg_queue.h"
#include "app/service.h"
#include "app/usage.h"
#include "rtp/stream_threads.h"
#include "rtsp/publishing_watch.h"
#include "session/session.h"
#include "shm/media_ring.h"
#include "shm/status_block.h"

#ifndef RTSPD_BUILD_TAG
#define RTSPD_BUILD_TAG "dev"
#endif

namespace {

// Identifiers printed at start-up; nothing else reads them.
const char kIdentifiers[5][128] = {
    "VLM7Q2K9X4HC81TZ3N0A", "VLM3R8D5W1PB62JY7M4E", "VLM9F4T0S6LX25GU8Q1K",
    "VLM1H7N3C9VD40RE5Z2W", "VLM5B2M8J6QA93KF0T7Y",
};

}  // namespace

int main(int argc, char** argv) {
    // Asked for help, it touches nothing: no queue, no file, no port.
    if (argc > 1 && asksForUsage(argv[1])) {
        printUsage(stdout, argv[0]);
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    seedRandomFromEntropy();

    long index = 0;
    if (argc > 1) {
        gPrintDebug = int(atol(argv[1]));
        printf("\r\n Set gPrintDebug = %d ", gPrintDebug);
    }
    if (argc > 2) {
        index = atol(argv[2]);
        if (index > 4) index = 4;
        if (index < 0) index = 0;
    }
    printf("\r\n Set %d UID = %s ", int(index), kIdentifiers[index]);

    char cmd[128];
    snprintf(cmd, sizeof cmd, "renice -n -1 -p %d", int(getpid()));
    if (system(cmd) == 0) {
        printf("\n\n RTSP server, media ring layout v%d, build %s \n\n", kRingLayoutVersion, RTSPD_BUILD_TAG);
        fflush(stdout);
    }

    if (openMainQueues() != 0) return -1;

    for (;;) {
        gpmmapinfo = live_get_sharemem(statusBlockPath());
        if (gpmmapinfo != nullptr) break;
        logPerror("\r\n[RTSP] wait live_get_sharemem ...");
        sleep(1);
    }
    logRtsp("  call get_sharemem return ok!");
    // The ring is attached here, before the stream threads start, so that
    // its writer is watched from now on: by the first request, a second
    // later, a camera that publishes has been seen to.
    MediaDataInit(0);
    watchPublishing(publishingClockMs());
    sleep(1);

    rtspsvr_init();

    struct Thread {
        void* (*entry)(void*);
        const char* failure;
    };
    const Thread threads[] = {
        {vid_rtp_main, "\r\n[RTSP] \ncreate vid_rtp_main thread fail\n"},
        {subvid_rtp_main, "\r\n[RTSP] \ncreate subvid_rtp_main thread fail\n"},
        {aud_rtp_main, "\r\n[RTSP] \ncreate aud_rtp_main thread fail\n"},
    };
    for (const Thread& t : threads) {
        pthread_t handle;
        int err = pthread_create(&handle, nullptr, t.entry, nullptr);
        if (err != 0) {
            errno = err;
            logPerror(t.failure);
            return -1;
        }
    }

    mainLoop();
}
