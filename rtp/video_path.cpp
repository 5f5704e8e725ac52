#include "rtp/video_path.h"

#include <cstring>
#include <new>
#include <unistd.h>

#include "core/log.h"
#include "rtp/h264_packetizer.h"
#include "rtp/play_control.h"
#include "rtp/video_frame_sender.h"
#include "rtsp/session.h"
#include "shm/media_ring.h"

namespace {

constexpr int kReaderChannels = 6;
constexpr int kFrameHeadroom = 64;     // bytes in front of the frame, for the first packet header
constexpr int kReadAttempts = 10;      // reads of a group member before the poll gives up
constexpr useconds_t kReadRetryUs = 10000;
constexpr int kGroupUnits = 3;         // SPS, PPS, IDR

// Per-channel reader state, owned by the channel's stream thread.
uint8_t* vidFrameBuf[kReaderChannels];      // kFrameHeadroom + vidFrameBufSize bytes, kept for the process's life
uint32_t vidFrameBufSize[kReaderChannels];  // usable bytes
int vidReadIndex[kReaderChannels];          // media-ring descriptor index
uint32_t vidRtpTs[kReaderChannels];         // 90 kHz ticks of the frame being sent
bool vidHadViewer[kReaderChannels];         // the previous poll found a session

uint32_t usableSize(int ch) {
    if (ch == 0) return 0x25800;
    if (ch == 1) return 0xC800;
    return 0x7800;
}

bool someoneWants(int ch) {
    for (int i = 0; i < kMaxSessions; i++) {
        SessionRecord& s = guser[i];
        if (s.chn == ch && s.inUse == 1 && s.requestParsed == 1) return true;
    }
    return false;
}

typedef int (*Reader)(int, uint8_t*, int, int*, FrameInfo*);

// One reader call; true when it returned 0. `info` is cleared first, so a
// frame size of 0 afterwards means the reader passed a bad descriptor over
// without copying anything.
bool readOnce(Reader reader, int ch, uint8_t* dst, uint32_t cap, FrameInfo* info) {
    memset(info, 0, sizeof *info);
    return reader(ch, dst, int(cap), &vidReadIndex[ch], info) == 0;
}

bool readWithRetries(Reader reader, int ch, uint8_t* dst, uint32_t cap, FrameInfo* info) {
    for (int attempt = 1; attempt <= kReadAttempts; attempt++) {
        if (readOnce(reader, ch, dst, cap, info)) return true;
        if (attempt < kReadAttempts) usleep(kReadRetryUs);
    }
    return false;
}

}  // namespace

void LWReadVidFromMmap(int ch) {
    if (ch < 0 || ch >= kReaderChannels) return;
    if (gPrintDebug == 3) logOut(" %d=> ", ch);
    if (!someoneWants(ch)) {
        vidHadViewer[ch] = false;
        return;
    }
    if (!vidHadViewer[ch]) {
        // The reader stood still while nobody watched: its place in the ring
        // is stale, so it starts again from the newest key frame.
        vidHadViewer[ch] = true;
        if (ch < 5) gChannelPlay[ch].synced = 0;
    }
    if (vidFrameBuf[ch] == nullptr) {
        uint32_t size = usableSize(ch);
        vidFrameBuf[ch] = new (std::nothrow) uint8_t[kFrameHeadroom + size];
        if (vidFrameBuf[ch] == nullptr) return;
        vidFrameBufSize[ch] = size;
        logOut("\r\n[%x][RTSP]  chn %d malloc 0x%x ok! ", logTime(), ch, size);
    }

    uint8_t* dst = vidFrameBuf[ch] + kFrameHeadroom;
    const uint32_t cap = vidFrameBufSize[ch];
    uint32_t units[kGroupUnits];
    int unitCount = 0;
    uint32_t used = 0;
    uint32_t timeStamp = 0;
    FrameInfo info;
    auto take = [&](const FrameInfo& fi) {
        if (fi.frameSize == 0) return;  // nothing was copied
        units[unitCount++] = fi.frameSize;
        used += fi.frameSize;
        timeStamp = fi.timeStamp;
    };
    // Appends the two frames that follow a sequence parameter set.
    auto appendGroup = [&]() {
        for (int k = 0; k < kGroupUnits - 1; k++) {
            if (!readWithRetries(MediaDataGetNextFrame, ch, dst + used, cap - used, &info)) return false;
            take(info);
        }
        return true;
    };

    ChannelPlayState* play = ch < 5 ? &gChannelPlay[ch] : nullptr;
    if (play != nullptr && play->synced == 0) {
        if (!readWithRetries(MediaDataGetNewSps, ch, dst, cap, &info)) return;
        take(info);
        if (!appendGroup()) return;
        play->synced = 1;
    } else {
        if (!readOnce(MediaDataGetNextFrame, ch, dst, cap, &info)) return;
        take(info);
        if (info.frameType == kH264NalSps && !appendGroup()) return;
    }

    vidRtpTs[ch] = videoRtpTimestamp(timeStamp);
    if (used == 0) {
        logOut("\r\n[%x][RTSP]  %d zero error! ", logTime(), ch);
        return;
    }
    sendVideoFrame(ch, dst, units, unitCount, vidRtpTs[ch]);
}
