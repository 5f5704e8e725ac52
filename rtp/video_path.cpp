#include "rtp/video_path.h"

#include <cstring>
#include <new>

#include "common/log.h"
#include "rtp/h264_packetizer.h"
#include "rtp/key_frame_requests.h"
#include "rtp/live_start.h"
#include "rtp/play_control.h"
#include "rtp/rtcp_sender.h"
#include "rtp/video_frame_sender.h"
#include "session/session.h"
#include "shm/media_ring.h"

namespace {

constexpr int kReaderChannels = 6;
constexpr int kFrameHeadroom = 64;  // bytes in front of the frame, for the first packet header
constexpr int kRingDescriptorCount = 500;

// State of one video channel, owned by the channel's stream thread.
uint8_t* vidFrameBuf[kReaderChannels];      // kFrameHeadroom + vidFrameBufSize bytes, kept for the process's life
uint32_t vidFrameBufSize[kReaderChannels];  // usable bytes
int vidReadIndex[kReaderChannels];          // media-ring descriptor index
uint32_t vidRtpTs[kReaderChannels];         // 90 kHz ticks of the frame being sent
bool vidHadViewer[kReaderChannels];         // the previous poll found a session
bool vidRestart[kReaderChannels];           // the next poll looks for its starting point

bool someoneWants(int ch) {
    for (int i = 0; i < kMaxSessions; i++) {
        SessionRecord& s = guser[i];
        if (s.chn == ch && s.inUse == 1 && s.requestParsed == 1) return true;
    }
    return false;
}

bool playsVideoOf(const SessionRecord& s, int ch) {
    return s.inUse != 0 && s.videoTrack().setUp != 0 && s.chn == ch && s.isReplay == 0 && s.isAudioBack == 0;
}

// Some playing session of the channel still waits for its first key frame.
bool viewerWaiting(int ch) {
    for (int i = 0; i < kMaxSessions; i++) {
        SessionRecord& s = guser[i];
        if (playsVideoOf(s, ch) && s.isPlaying != 0 && s.keyFrameSeen == 0) return true;
    }
    return false;
}

// Frames looked back at when a reader starts: the key-frame group that
// answers a viewer's request lies among the few frames published since.
constexpr int kStartLookBackFrames = 64;

// A key-frame group among the newest frames of channel `ch` that opens the
// gate of some viewer waiting for one (published after its PLAY): stores
// its SPS's descriptor index in `sps`.
bool liveGroupWaiting(int ch, int* sps) {
    FrameInfo info;
    if (MediaDataPeekNewestSps(ch, kStartLookBackFrames, sps, &info) != 0) return false;
    const uint32_t ts = videoRtpTimestamp(info.timeStamp);
    for (int i = 0; i < kMaxSessions; i++) {
        SessionRecord& s = guser[i];
        if (!playsVideoOf(s, ch) || s.isPlaying.loadAcquire() == 0 || s.keyFrameSeen != 0) continue;
        if (s.liveAfterSet == 0 || publishedAfterPlay(ts, s.liveAfterTs)) return true;
    }
    return false;
}

bool fits(uint32_t frameSize, uint32_t room) {
    return frameSize >= kRingMinFrameSize && frameSize <= kRingMaxFrameSize && frameSize <= room;
}

// NAL units read for one picture: they share a timestamp and lie back to
// back in the frame buffer from `start`.
struct Picture {
    uint8_t* start;
    uint32_t units[kVideoUnitsPerSend];  // bytes each, start code included
    int count;
    uint32_t used;       // bytes
    uint32_t timeStamp;  // ms
};

void sendPicture(int ch, Picture* p) {
    if (p->count == 0) return;
    vidRtpTs[ch] = videoRtpTimestamp(p->timeStamp);
    sendVideoFrame(ch, p->start, p->units, p->count, vidRtpTs[ch]);
    sendDueSenderReports(ch, p->timeStamp, vidRtpTs[ch]);
    p->count = 0;
}

// A frame that no buffer can take is passed over; the channel's viewers
// miss it, so each waits for the next key frame rather than decode on
// without it.
void passOver(int ch, int next, const FrameInfo& info) {
    logRtsp("  %s: fFrameSize 0x%x too big error!!! \r\n", "LWReadVidFromMmap",
            unsigned(info.frameSize));
    vidReadIndex[ch] = next;
    for (int i = 0; i < kMaxSessions; i++) {
        SessionRecord& s = guser[i];
        if (!playsVideoOf(s, ch)) continue;
        pthread_mutex_lock(&userMutex[i]);
        if (playsVideoOf(s, ch)) s.keyFrameSeen = 0;
        pthread_mutex_unlock(&userMutex[i]);
    }
}

}  // namespace

void LWReadVidFromMmap(int ch) {
    if (ch < 0 || ch >= kReaderChannels) return;
    if (gPrintDebug == 3) logOut(" %d=> ", ch);
    acknowledgeChannelStop(ch);
    if (!someoneWants(ch)) {
        vidHadViewer[ch] = false;
        return;
    }
    ChannelPlayState* play = ch < 5 ? &gChannelPlay[ch] : nullptr;
    if (!vidHadViewer[ch]) {
        // The reader stood still while nobody watched: its place in the ring
        // is stale, so it starts again at the live end.
        vidHadViewer[ch] = true;
        vidRestart[ch] = true;
    }
    if (vidFrameBuf[ch] == nullptr) {
        vidFrameBuf[ch] = new (std::nothrow) uint8_t[kFrameHeadroom + kVideoFrameBufferSize];
        if (vidFrameBuf[ch] == nullptr) return;
        vidFrameBufSize[ch] = kVideoFrameBufferSize;
        logRtsp("  chn %d malloc 0x%x ok! ", ch, kVideoFrameBufferSize);
    }
    serviceKeyFrameRequests(ch, viewerWaiting(ch));

    // Frames read in the poll that (re)starts the channel may have waited
    // in the ring for a while: they do not teach the clock mapping.
    const uint32_t syncWanted = play != nullptr ? uint32_t(play->syncRequested) : 0;
    const bool starting = play == nullptr || vidRestart[ch] || syncWanted != play->syncDone;
    if (starting) {
        // Start live: follow from just before the newest frame, so that
        // nothing older is sent; the viewers' gates wait for a key frame
        // published after their PLAY.
        int newest = 0;
        FrameInfo info;
        const int found = MediaDataPeekNewestFrame(ch, &newest, &info);
        if (found < 0) return;
        // An empty channel: follow from where its first frame will be.
        if (found == 1) newest = (newest + 1) % kRingDescriptorCount;
        // The key frame asked for when the viewer came may already be in
        // the ring: a group published after a waiting viewer's PLAY is
        // live for it, so the reader starts at its SPS.
        int sps = 0;
        const bool groupFound = found == 0 && liveGroupWaiting(ch, &sps);
        if (groupFound) newest = sps;
        vidReadIndex[ch] = (newest + kRingDescriptorCount - 1) % kRingDescriptorCount;
        vidRestart[ch] = false;
        if (play != nullptr) play->syncDone = syncWanted;
        if (!groupFound) forgetUnansweredKeyFrameRequest(ch);
    }

    // Drain the channel to its newest frame, at most kVideoFramesPerPoll
    // frames, sending each picture once its units are read.
    uint8_t* const dst = vidFrameBuf[ch] + kFrameHeadroom;
    const uint32_t cap = vidFrameBufSize[ch];
    Picture p;
    p.start = dst;
    p.count = 0;
    p.used = 0;
    p.timeStamp = 0;
    for (int n = 0; n < kVideoFramesPerPoll; n++) {
        uint8_t* at = p.start + p.used;
        const uint32_t room = cap - uint32_t(at - dst);
        FrameInfo info;
        memset(&info, 0, sizeof info);
        if (MediaDataGetNextFrame(ch, at, int(room), &vidReadIndex[ch], &info) != 0) {
            int next = 0;
            FrameInfo waiting;
            if (MediaDataPeekNextFrame(ch, vidReadIndex[ch], &next, &waiting) != 0) break;  // nothing new
            if (fits(waiting.frameSize, room)) continue;  // published just now
            // The buffer is full of what this poll read: send it and read on
            // from the start of the buffer.
            const bool wholeBufferTakesIt = fits(waiting.frameSize, cap);
            sendPicture(ch, &p);
            p.start = dst;
            p.used = 0;
            if (!wholeBufferTakesIt) passOver(ch, next, waiting);
            continue;
        }
        if (info.frameSize == 0) continue;  // a bad descriptor was passed over, nothing copied
        if (!starting) noteFrameRead(ch, info.timeStamp);
        const uint8_t nal = at[kH264StartCodeLen] & 0x1F;
        if (p.count > 0 && (info.timeStamp != p.timeStamp || nal == kH264NalSps || p.count == kVideoUnitsPerSend)) {
            // The frame begins another picture: the one before goes out, and
            // the new one carries on from where it lies.
            sendPicture(ch, &p);
            p.start = at;
            p.used = 0;
        }
        if (nal == kH264NalSps) noteKeyFrameGroupRead(ch);
        p.units[p.count++] = info.frameSize;
        p.used += info.frameSize;
        p.timeStamp = info.timeStamp;
    }
    sendPicture(ch, &p);
}
