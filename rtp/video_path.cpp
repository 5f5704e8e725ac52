#include "rtp/video_path.h"

#include <cstring>
#include <new>

#include "common/log.h"
#include "rtp/frame_wait.h"
#include "rtp/h264_packetizer.h"
#include "rtp/key_frame_requests.h"
#include "rtp/play_control.h"
#include "rtp/rtcp_sender.h"
#include "rtp/rtp_sender.h"
#include "rtp/rtp_timeline.h"
#include "rtp/video_frame_sender.h"
#include "rtp/viewers.h"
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
// Whether the channel cuts pictures into several slices, learnt from a
// picture with two slices of one timestamp since the reader (re)started. On
// such a channel a slice does not show that its picture is complete: the
// last unit a poll reads is held back until the next unit shows it, so that
// the marker goes on the picture's last packet only. On a channel of one
// slice a picture each, the slice completes its picture at once.
bool vidMultiSlice[kReaderChannels];
bool vidSliceSeen[kReaderChannels];         // vidSliceTs holds the last slice's timestamp
uint32_t vidSliceTs[kReaderChannels];       // ms
// The unit held back: it lies in the frame buffer at vidHeldOffset.
uint32_t vidHeldSize[kReaderChannels];      // bytes, start code included; 0 = none
uint32_t vidHeldOffset[kReaderChannels];    // bytes from the start of the usable buffer
uint32_t vidHeldTs[kReaderChannels];        // ms
uint8_t vidHeldNal[kReaderChannels];        // its NAL unit type
bool vidHeldContinues[kReaderChannels];     // parts of its picture went out before it
int64_t vidHeldSinceUs[kReaderChannels];    // monotonic, when it was read
int64_t (*vidNowUs)() = frameWaitNowUs;

// Some playing session of the channel still waits for its first key frame.
bool viewerWaiting(int ch) {
    for (int i = 0; i < kMaxSessions; i++) {
        SessionRecord& s = guser[i];
        if (isViewerOf(s, ch) && s.keyFrameSeen == 0) return true;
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
    const uint32_t ts = videoRtpTimestamp(cameraMsNow(ch, info.timeStamp));
    for (int i = 0; i < kMaxSessions; i++) {
        SessionRecord& s = guser[i];
        if (!isViewerOf(s, ch) || s.keyFrameSeen != 0) continue;
        // What the sender will decide on the group's first packet.
        AdmissionInput group{};
        group.video = true;
        group.playing = true;
        group.groupStart = true;
        group.liveAfterSet = s.liveAfterSet != 0;
        group.liveAfterTs = s.liveAfterTs;
        group.timestamp = ts;
        if (decideAdmission(group) == Admission::kSend) return true;
    }
    return false;
}

bool fits(uint32_t frameSize, uint32_t room) {
    return frameSize >= kRingMinFrameSize && frameSize <= kRingMaxFrameSize && frameSize <= room;
}

// The reader fell so far behind the camera that the ring moved it on to a
// newer key-frame group (frames between were reclaimed or about to be):
// what its viewers lose is said, once a second at most per channel.
int64_t vidMovedOnLoggedUs[kReaderChannels];  // monotonic
void noteReaderMovedOn(int ch, int before, int after) {
    if ((before + 1) % kRingDescriptorCount == after) return;
    const int64_t now = vidNowUs();
    if (vidMovedOnLoggedUs[ch] != 0 && now - vidMovedOnLoggedUs[ch] < 1000000) return;
    vidMovedOnLoggedUs[ch] = now;
    logRtsp("  LWReadVidFromMmap: chn %d reader too slow, bdindex %d -> %d!\n", ch, before, after);
}

// A unit held back this long (microseconds) with nothing published after it
// ends its picture: the camera paused or stopped. The slices of one picture
// leave the encoder together, well within a frame interval (40 ms at 25
// fps), so a picture still growing after 100 ms does not occur; a camera
// that stops or slows to a few pictures a second delays its last picture's
// marker by this much at most. On a steady stream the next picture's first
// unit releases the held one first.
constexpr int64_t kHeldUnitLimitUs = 100000;

// NAL units read for one picture: they share a timestamp and lie back to
// back in the frame buffer from `start`.
struct Picture {
    uint8_t* start;
    uint32_t units[kVideoUnitsPerSend];  // bytes each, start code included
    int count;
    uint32_t used;       // bytes
    uint32_t timeStamp;  // ms
    uint8_t lastNal;     // NAL unit type of the last unit
    bool continues;      // earlier parts of this picture went out without the marker
};

// Sends the units read so far; `complete`: they end the picture (marker).
void sendPicture(int ch, Picture* p, bool complete) {
    if (p->count == 0) return;
    vidRtpTs[ch] = videoRtpTimestamp(p->timeStamp);
    sendVideoFrame(ch, p->start, p->units, p->count, vidRtpTs[ch], complete, p->continues);
    sendDueSenderReports(ch, p->timeStamp, vidRtpTs[ch]);
    p->count = 0;
    p->continues = !complete;
}

// Whether a unit stamped `timeStamp` of NAL type `nal` begins another
// picture than the one whose units were stamped `pictureTs`.
bool beginsPicture(uint32_t timeStamp, uint8_t nal, uint32_t pictureTs) {
    return timeStamp != pictureTs || nal == kH264NalSps || nal == kH264NalAud;
}

// Whether the picture's units read so far end it, without a look at the
// next unit: its slice, on a channel of one slice a picture.
bool endsPictureAlone(int ch, const Picture& p) { return !vidMultiSlice[ch] && isH264Slice(p.lastNal); }

// Learns from a unit read whether the channel cuts pictures into slices.
void learnSlices(int ch, uint8_t nal, uint32_t timeStamp) {
    if (!isH264Slice(nal)) return;
    if (vidSliceSeen[ch] && vidSliceTs[ch] == timeStamp) vidMultiSlice[ch] = true;
    vidSliceSeen[ch] = true;
    vidSliceTs[ch] = timeStamp;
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
        if (!isViewerOf(s, ch)) continue;
        pthread_mutex_lock(&userMutex[i]);
        if (isViewerOf(s, ch)) s.keyFrameSeen = 0;
        pthread_mutex_unlock(&userMutex[i]);
    }
}

}  // namespace

void LWReadVidFromMmap(int ch) {
    if (ch < 0 || ch >= kReaderChannels) return;
    if (gPrintDebug == 3) logOut(" %d=> ", ch);
    acknowledgeChannelStop(ch);
    if (!channelFollowed(ch)) {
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
        restartCameraClock(ch);
        // What the reader knew of the channel is stale: the held unit's
        // picture lies behind, and the slicing is learnt anew.
        vidHeldSize[ch] = 0;
        vidMultiSlice[ch] = false;
        vidSliceSeen[ch] = false;
        if (play != nullptr) play->syncDone = syncWanted;
        if (!groupFound) forgetUnansweredKeyFrameRequest(ch);
    }

    // Drain the channel to its newest frame, at most kVideoFramesPerPoll
    // frames, sending each picture once it is known complete, or in parts.
    uint8_t* const dst = vidFrameBuf[ch] + kFrameHeadroom;
    const uint32_t cap = vidFrameBufSize[ch];
    Picture p;
    p.start = dst;
    p.count = 0;
    p.used = 0;
    p.timeStamp = 0;
    p.lastNal = 0;
    p.continues = false;
    if (vidHeldSize[ch] != 0) {
        // The unit held back by the last poll lies where it was read.
        p.start = dst + vidHeldOffset[ch];
        p.units[0] = vidHeldSize[ch];
        p.count = 1;
        p.used = vidHeldSize[ch];
        p.timeStamp = vidHeldTs[ch];
        p.lastNal = vidHeldNal[ch];
        p.continues = vidHeldContinues[ch];
        vidHeldSize[ch] = 0;
    }
    bool readAny = false;
    for (int n = 0; n < kVideoFramesPerPoll; n++) {
        uint8_t* at = p.start + p.used;
        const uint32_t room = cap - uint32_t(at - dst);
        FrameInfo info;
        memset(&info, 0, sizeof info);
        const int before = vidReadIndex[ch];
        if (MediaDataGetNextFrame(ch, at, int(room), &vidReadIndex[ch], &info) != 0) {
            int next = 0;
            FrameInfo waiting;
            if (MediaDataPeekNextFrame(ch, vidReadIndex[ch], &next, &waiting) != 0) break;  // nothing new
            if (fits(waiting.frameSize, room)) continue;  // published just now
            // The buffer is full of what was read: send it and read on from
            // the start of the buffer. The unit waiting shows whether the
            // picture read so far is complete.
            const bool wholeBufferTakesIt = fits(waiting.frameSize, cap);
            sendPicture(ch, &p,
                        endsPictureAlone(ch, p) ||
                            beginsPicture(cameraMsNow(ch, waiting.timeStamp), waiting.frameType, p.timeStamp));
            p.start = dst;
            p.used = 0;
            if (!wholeBufferTakesIt) passOver(ch, next, waiting);
            continue;
        }
        if (info.frameSize == 0) continue;  // a bad descriptor was passed over, nothing copied
        noteReaderMovedOn(ch, before, vidReadIndex[ch]);
        readAny = true;
        // From here on the frame's time is the camera's with its steps
        // taken out.
        info.timeStamp = continuousCameraMs(ch, info.timeStamp);
        if (!starting) noteFrameRead(ch, info.timeStamp);
        const uint8_t nal = at[kH264StartCodeLen] & 0x1F;
        const bool begins = beginsPicture(info.timeStamp, nal, p.timeStamp);
        if (p.count > 0 && begins) {
            // The frame begins another picture: the one before is complete
            // and goes out, and the new one carries on from where it lies.
            sendPicture(ch, &p, true);
            p.start = at;
            p.used = 0;
        } else if (p.count == kVideoUnitsPerSend) {
            // More units than one send takes: the picture goes out in parts.
            sendPicture(ch, &p, false);
            p.start = at;
            p.used = 0;
        }
        // A picture whose end went out unmarked (its last part was sent
        // when the buffer was full, or it was left behind) has ended.
        if (p.count == 0 && p.continues && begins) p.continues = false;
        learnSlices(ch, nal, info.timeStamp);
        if (nal == kH264NalSps) noteKeyFrameGroupRead(ch);
        p.units[p.count++] = info.frameSize;
        p.used += info.frameSize;
        p.timeStamp = info.timeStamp;
        p.lastNal = nal;
    }
    if (p.count == 0) return;
    if (endsPictureAlone(ch, p)) {
        sendPicture(ch, &p, true);
        return;
    }
    // Nothing read shows whether the picture is complete: its units but the
    // last go out now, and the last stays in the buffer until the next unit
    // shows it, or until nothing has followed it for kHeldUnitLimitUs.
    const int64_t now = vidNowUs();
    if (!readAny && p.count == 1 && now - vidHeldSinceUs[ch] >= kHeldUnitLimitUs) {
        sendPicture(ch, &p, true);
        return;
    }
    const uint32_t last = p.units[p.count - 1];
    p.count--;
    p.used -= last;
    sendPicture(ch, &p, false);
    vidHeldSize[ch] = last;
    vidHeldOffset[ch] = uint32_t(p.start + p.used - dst);
    vidHeldTs[ch] = p.timeStamp;
    vidHeldNal[ch] = p.lastNal;
    vidHeldContinues[ch] = p.continues;
    if (readAny) vidHeldSinceUs[ch] = now;
}

void LWVideoPathSetClockForTest(int64_t (*nowUs)()) { vidNowUs = nowUs != nullptr ? nowUs : frameWaitNowUs; }
