/*
 * Sorts a session's incoming bytes by the channel id after '$', so that back-channel audio is kept
 * apart from other interleaved frames. One function measures a frame at the head, one finds how
 * far the frames before it reach, and one strips the head and passes the RTP packet on.
 */
#include "rtsp/back_channel_frames.h"

#include "rtp/stream_control.h"
#include "session/session.h"

namespace {

constexpr size_t kFrameHead = 4;  // '$', channel id, 16-bit length

}  // namespace

long backChannelFrameLength(int index, const uint8_t* bytes, size_t len) {
    if (len < 2 || bytes[0] != '$') return 0;
    const SessionRecord& s = guser[index];
    if (audioBackOwner != index || s.backChannelSetUp == 0 || bytes[1] != s.backChannelRtpChannel) return 0;
    if (len < kFrameHead) return -1;
    const size_t frame = kFrameHead + (size_t(bytes[2]) << 8 | bytes[3]);
    return frame <= len ? long(frame) : -1;
}

size_t bytesBeforeBackChannelFrame(int index, const uint8_t* bytes, size_t len) {
    if (audioBackOwner != index || guser[index].backChannelSetUp == 0) return len;
    size_t at = 0;
    while (len - at >= kFrameHead && bytes[at] == '$') {
        // Nonzero includes -1, so the count also stops before a back-channel frame that is still
        // arriving.
        if (backChannelFrameLength(index, bytes + at, len - at) != 0) return at;
        const size_t frame = kFrameHead + (size_t(bytes[at + 2]) << 8 | bytes[at + 3]);
        if (frame > len - at) break;
        at += frame;
    }
    return len;
}

void takeBackChannelFrame(const uint8_t* frame, size_t len) {
    if (len <= kFrameHead) return;
    if (gStreamControl.bufferBackRtp(frame + kFrameHead, int(len - kFrameHead)) == 0) gStreamControl.forwardBackAudio();
}
