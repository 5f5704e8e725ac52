#include "rtp/audio_path.h"

#include <cstring>

#include "core/log.h"
#include "rtp/aac_packetizer.h"
#include "rtp/play_control.h"
#include "rtp/rtp_sender.h"
#include "rtsp/session.h"
#include "shm/media_ring.h"
#include "shm/status_block.h"

namespace {

constexpr int kReaderChannels = 6;
constexpr int kAudioRingChannel = 4;

// Per-channel reader state, owned by the audio stream thread.
int audReadIndex[kReaderChannels];  // media-ring descriptor index on ring channel 4
bool audHadViewer[kReaderChannels];  // the previous poll found a session

bool someoneWants(int c) {
    for (int i = 0; i < kMaxSessions; i++) {
        SessionRecord& s = guser[i];
        if (s.inUse == 1 && (s.chn == c || s.subChn == c || s.audioTrack().ringChn == c)) return true;
    }
    return false;
}

}  // namespace

void LWReadAudFromMmap(int c) {
    if (c < 0 || c >= kReaderChannels) return;
    uint8_t buf[kAacPacketBufferSize];
    memset(buf, 0, sizeof buf);
    if (gPrintDebug == 3) logOut(" %d=> ", c);
    if (!someoneWants(c)) {
        audHadViewer[c] = false;
        return;
    }
    ChannelPlayState* play = c < 5 ? &gChannelPlay[c] : nullptr;
    if (!audHadViewer[c]) {
        // Nobody listened while the reader stood still: start again from the
        // newest frame rather than from a stale place.
        audHadViewer[c] = true;
        if (play != nullptr) play->synced = 0;
    }
    if (gPrintDebug == 3) logOut(" %d=>2 ", c);

    FrameInfo info;
    memset(&info, 0, sizeof info);
    uint8_t* dst = buf + kAacReadOffset;
    if (play != nullptr && play->synced == 0) {
        if (MediaDataGetNewFrame(kAudioRingChannel, dst, kAacReadCapacity, &audReadIndex[c], &info) < 0) return;
        play->synced = 1;
    } else {
        if (MediaDataGetNextFrame(kAudioRingChannel, dst, kAacReadCapacity, &audReadIndex[c], &info) < 0) return;
    }
    if (info.frameSize == 0) return;  // a bad descriptor was passed over, nothing copied

    const int algorithm = statusAudAlgorithm();
    const int length = aacPayloadLength(info.frameSize, algorithm);
    if (unsigned(length) > unsigned(kAacMaxPayload)) {
        logOut("\r\n[%x][RTSP]  %s: fFrameSize 0x%x too big error!!! \r\n", logTime(), "LWReadAudFromMmap",
               unsigned(length));
        return;
    }
    const uint32_t timestamp = audioRtpTimestamp(info.timeStamp);
    if (algorithm != kRtpPtAac) {
        logOut("\r\n[%x][RTSP]  %d aud gpmmapinfo->audAlgorithm %d(not RTP_PT_AAC %d) error! ", logTime(), c,
               algorithm, kRtpPtAac);
        return;
    }
    // A frame no longer than its ADTS header carries no audio.
    const int rawSize = length - 4;
    if (rawSize <= 0) {
        logOut("\r\n[%x][RTSP]  %d zero error! ", logTime(), c);
        return;
    }
    aacWriteAuHeaderSection(buf + kAacPayloadOffset, rawSize);
    RTSP_SendRtpPacket(buf, length, uint8_t(algorithm & 0xFF), true, timestamp, uint8_t(c), 0);
    if (gPrintDebug == 3) logOut(" %dSnd%d ", c, length);
}
