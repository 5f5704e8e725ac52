#include "rtp/audio_path.h"

#include <cstring>

#include "common/log.h"
#include "rtp/aac_packetizer.h"
#include "common/adts_header.h"
#include "rtp/play_control.h"
#include "rtp/rtcp_sender.h"
#include "rtp/rtp_sender.h"
#include "rtp/rtp_timeline.h"
#include "rtp/viewers.h"
#include "session/session.h"
#include "shm/media_ring.h"
#include "shm/status_block.h"

namespace {

constexpr int kReaderChannels = 6;
constexpr int kAudioRingChannel = 4;
constexpr int kRingDescriptorCount = 500;
constexpr unsigned kDefaultAudioClock = 8000;  // Hz, when a frame has no readable ADTS header

// Per-channel reader state, owned by the audio stream thread.
int audReadIndex[kReaderChannels];  // media-ring descriptor index on ring channel 4
bool audHadViewer[kReaderChannels];  // the previous poll found a session
bool audRestart[kReaderChannels];    // the next poll looks for its starting point

// Sends one frame read at buf + kAacReadOffset.
void sendFrame(int c, uint8_t* buf, const FrameInfo& info) {
    const int algorithm = statusAudAlgorithm();
    const int length = aacPayloadLength(info.frameSize, algorithm);
    if (unsigned(length) > unsigned(kAacMaxPayload)) {
        logRtsp("  %s: fFrameSize 0x%x too big error!!! \r\n", "LWReadAudFromMmap",
                unsigned(length));
        return;
    }
    const uint8_t* adts = buf + kAacReadOffset;
    const unsigned clock = audioClockRate(adts, info.frameSize);
    noteLiveAudioClock(clock);
    const uint32_t timestamp = audioRtpTimestampAt(info.timeStamp, clock);
    if (algorithm != kRtpPtAac) {
        logRtsp("  %d aud gpmmapinfo->audAlgorithm %d(not RTP_PT_AAC %d) error! ", c,
                algorithm, kRtpPtAac);
        return;
    }
    // A frame no longer than its ADTS header carries no audio.
    const int rawSize = length - 4;
    if (rawSize <= 0) {
        logRtsp("  %d zero error! ", c);
        return;
    }
    aacWriteAuHeaderSection(buf + kAacPayloadOffset, rawSize);
    RTSP_SendRtpPacket(buf, length, uint8_t(algorithm & 0xFF), true, timestamp, uint8_t(c), 0);
    if (gPrintDebug == 3) logOut(" %dSnd%d ", c, length);
    sendDueSenderReports(c, info.timeStamp, timestamp);
}

}  // namespace

unsigned audioClockRate(const uint8_t* frame, uint32_t frameSize) {
    if (frameSize < uint32_t(kAdtsHeaderLen) || frame[0] != 0xFF || (frame[1] & 0xF6) != 0xF0) {
        return kDefaultAudioClock;
    }
    AdtsConfig config;
    return parseAdtsHeader(frame, &config) == 0 ? config.samplingFrequency : kDefaultAudioClock;
}

uint32_t audioRtpTimestampAt(uint32_t ms, unsigned clock) { return uint32_t(uint64_t(ms) * clock / 1000); }

void LWReadAudFromMmap(int c) {
    if (c < 0 || c >= kReaderChannels) return;
    if (gPrintDebug == 3) logOut(" %d=> ", c);
    acknowledgeChannelStop(c);
    if (!channelFollowed(c)) {
        audHadViewer[c] = false;
        return;
    }
    ChannelPlayState* play = c < 5 ? &gChannelPlay[c] : nullptr;
    if (!audHadViewer[c]) {
        // Nobody listened while the reader stood still: start again from the
        // newest frame rather than from a stale place.
        audHadViewer[c] = true;
        audRestart[c] = true;
    }
    if (gPrintDebug == 3) logOut(" %d=>2 ", c);
    // Frames read in the poll that (re)starts the channel may have waited
    // in the ring for a while: they do not teach the clock mapping.
    const uint32_t syncWanted = play != nullptr ? uint32_t(play->syncRequested) : 0;
    const bool starting = play == nullptr || audRestart[c] || syncWanted != play->syncDone;
    if (starting) {
        // Follow from just before the newest frame: the first frame sent is
        // the one published nearest to now.
        int newest = 0;
        FrameInfo info;
        const int found = MediaDataPeekNewestFrame(kAudioRingChannel, &newest, &info);
        if (found < 0) return;
        // An empty channel: follow from where its first frame will be.
        if (found == 1) newest = (newest + 1) % kRingDescriptorCount;
        audReadIndex[c] = (newest + kRingDescriptorCount - 1) % kRingDescriptorCount;
        audRestart[c] = false;
        restartCameraClock(c);
        if (play != nullptr) play->syncDone = syncWanted;
    }

    uint8_t buf[kAacPacketBufferSize];
    for (int n = 0; n < kAudioFramesPerPoll; n++) {
        memset(buf, 0, sizeof buf);
        FrameInfo info;
        memset(&info, 0, sizeof info);
        uint8_t* dst = buf + kAacReadOffset;
        if (MediaDataGetNextFrame(kAudioRingChannel, dst, kAacReadCapacity, &audReadIndex[c], &info) != 0) {
            int next = 0;
            FrameInfo waiting;
            if (MediaDataPeekNextFrame(kAudioRingChannel, audReadIndex[c], &next, &waiting) != 0) break;
            const uint32_t size = waiting.frameSize;
            if (size >= kRingMinFrameSize && size <= uint32_t(kAacReadCapacity)) continue;  // published just now
            // No packet has room for it: pass it over, the listeners lose
            // this frame only.
            logRtsp("  %s: fFrameSize 0x%x too big error!!! \r\n", "LWReadAudFromMmap",
                    unsigned(aacPayloadLength(size, statusAudAlgorithm())));
            audReadIndex[c] = next;
            continue;
        }
        if (info.frameSize == 0) continue;  // a bad descriptor was passed over, nothing copied
        // The camera's time with its steps taken out.
        info.timeStamp = continuousCameraMs(c, info.timeStamp);
        if (!starting) noteFrameRead(c, info.timeStamp);
        sendFrame(c, buf, info);
    }
}
