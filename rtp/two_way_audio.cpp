#include "rtp/two_way_audio.h"

#include <cstdint>
#include <cstring>

#include "common/log.h"
#include "ipc/msg_queue.h"
#include "rtp/rtp_depacketize.h"
#include "session/session.h"
#include "shm/status_block.h"

int g_aud_write = 0;
int g_aud_read = 0;
int g_aud_len = 0;
int g_aud_rcv_count = 0;

namespace {

constexpr int kFrameHead = 16;  // '$', channel, length, 12-byte RTP header
constexpr int kRtpHeader = 12;

unsigned char gAudBuf[kBackAudioBufferSize];

// Start of a frame that the last block did not complete, and the session it
// came from: a tail never completes with another connection's bytes.
unsigned char gTail[kBackAudioMaxFrame];
int gTailLen = 0;
int gTailOwner = -1;
uint32_t gTailSessionId = 0;

bool isRtcp(const unsigned char* frame) {
    // RTCP packet types 192..223 sit where RTP keeps marker and payload type
    // (RTP payload types 64..95 are kept free for this, RFC 5761).
    return frame[5] >= 192 && frame[5] <= 223;
}

void appendPayload(void*, const unsigned char* payload, int len) {
    // The caller checked the room for the whole block; this only guards it.
    if (len <= 0 || g_aud_write + len > kBackAudioBufferSize) return;
    memcpy(gAudBuf + g_aud_write, payload, size_t(len));
    g_aud_write += len;
    g_aud_len += len;
}

void dropTail() {
    gTailLen = 0;
}

// Completes the kept frame start with the first bytes of the block. Returns
// how many block bytes it used; the frame is appended once it is whole.
int completeTail(const unsigned char* data, int len) {
    int used = 0;
    while (gTailLen < 4 && used < len) gTail[gTailLen++] = data[used++];
    if (gTailLen < 4) return used;
    int frameLen = 4 + ((gTail[2] << 8) | gTail[3]);
    if (frameLen < kFrameHead || frameLen > kBackAudioMaxFrame) {
        // Not a frame after all: forget it and scan the block from its start.
        dropTail();
        return 0;
    }
    int take = frameLen - gTailLen;
    if (take > len - used) take = len - used;
    memcpy(gTail + gTailLen, data + used, size_t(take));
    gTailLen += take;
    used += take;
    if (gTailLen == frameLen) {
        scanBackAudioFrames(gTail, gTailLen, appendPayload, nullptr);
        dropTail();
    }
    return used;
}

// Counts a received block and traces its first bytes.
void traceBlock(const unsigned char* data, int len) {
    g_aud_rcv_count++;
    if (gPrintDebug > 1) {
        unsigned char b[8] = {0};
        memcpy(b, data, size_t(len < 8 ? len : 8));
        logRtsp("  r%8d [%5d]: 0x%02x %02x %02x %02x  %02x %02x %02x %02x", g_aud_rcv_count, len, b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7]);
    }
}

// True when `dataLen` more bytes fit behind those waiting; otherwise
// everything waiting is dropped with them.
bool roomFor(int dataLen) {
    if (g_aud_write + dataLen <= kBackAudioBufferSize) return true;
    logRtsp("  RTSP_BufferDoubleAudioData: g_aud_write %d + date len %d = %d too big error!", g_aud_write, dataLen,
            g_aud_write + dataLen);
    g_aud_write = 0;
    g_aud_read = 0;
    g_aud_len = 0;
    dropTail();
    return false;
}

}  // namespace

BackAudioScan scanBackAudioFrames(const unsigned char* data, int len, BackAudioSink sink, void* ctx) {
    int p = 0;
    int r = len;
    while (r > kFrameHead) {
        if (data[p] != '$') {
            p++;
            r--;
            continue;
        }
        int m = ((data[p + 2] << 8) | data[p + 3]) - kRtpHeader;
        if (m < 0) return {p, false};
        if (kFrameHead + m > r) return {p, kFrameHead + m <= kBackAudioMaxFrame};
        if (!isRtcp(data + p)) sink(ctx, data + p + kFrameHead, m);
        p += kFrameHead + m;
        r -= kFrameHead + m;
    }
    for (int q = p; q < len; q++) {
        if (data[q] == '$') return {q, true};
    }
    return {len, false};
}

int RTSP_BufferDoubleAudioData(const unsigned char* data, int len) {
    if (data == nullptr) {
        logRtsp("  RTSP_BufferDoubleAudioData: data NULL error!");
        return -1;
    }
    if (len > kBackAudioBufferSize || len <= 0) {
        logRtsp("  RTSP_BufferDoubleAudioData: date len %d too big error!", len);
        // Bytes were lost between the kept frame start and the next block.
        if (len > 0) dropTail();
        return -1;
    }
    traceBlock(data, len);

    // A kept frame start belongs to the owner that sent it.
    uint32_t ownerId = audioBackOwner >= 0 && audioBackOwner < kMaxSessions ? guser[audioBackOwner].fOurSessionId : 0;
    if (gTailLen > 0 && (gTailOwner != audioBackOwner || gTailSessionId != ownerId)) dropTail();

    // The kept frame start is scanned with this block, so it counts here.
    if (!roomFor(gTailLen + len)) return -1;

    int used = gTailLen > 0 ? completeTail(data, len) : 0;
    if (gTailLen > 0) return 0;  // the block went into the kept frame, which is still short

    BackAudioScan scan = scanBackAudioFrames(data + used, len - used, appendPayload, nullptr);
    if (scan.keepTail) {
        gTailLen = len - used - scan.stop;
        memcpy(gTail, data + used + scan.stop, size_t(gTailLen));
        gTailOwner = audioBackOwner;
        gTailSessionId = ownerId;
    }
    return 0;
}

int RTSP_BufferBackAudioRtp(const unsigned char* packet, int len) {
    if (packet == nullptr || len <= 0) return -1;
    // RTCP sent on the audio channel is no audio.
    if (len >= 2 && packet[1] >= 192 && packet[1] <= 223) return 0;
    RtpPayload p = rtpPayload(packet, size_t(len));
    if (p.fault != RtpFault::kNone) return -1;
    // Only the payload type the description announced is the camera's
    // audio: the bytes of another would play as noise.
    const uint8_t announced = statusAudAlgorithm() == 100 ? 98 : 0;
    if (p.payloadType != announced) return 0;
    if (p.len == 0) return 0;
    const int payloadLen = int(p.len);
    if (payloadLen > kBackAudioBufferSize) {
        logRtsp("  RTSP_BufferDoubleAudioData: date len %d too big error!", payloadLen);
        return -1;
    }
    traceBlock(p.data, payloadLen);
    if (!roomFor(payloadLen)) return -1;
    appendPayload(nullptr, p.data, payloadLen);
    return 0;
}

int RTSP_SendDoubleAudioDataToDev() {
    const int chunk = statusAudAlgorithm() == 100 ? 80 : 160;
    while (g_aud_len >= chunk) {
        const unsigned char* sent = gAudBuf + g_aud_read;
        if (RCFGSendMsg(MID_AUDIO_RCV, RMM_AUDIO_FROM_LWLIB, 0, sent, chunk) != 0) {
            logRtsp(" RTSP_SendDoubleAudioDataToDev: mq_send to RMM err, w %d, r %d, size %d!",
                    g_aud_write, g_aud_read, g_aud_len);
            g_aud_read += chunk;
            g_aud_len -= chunk;
            continue;
        }
        g_aud_read += chunk;
        g_aud_len -= chunk;
        if (gPrintDebug > 1) {
            logRtsp("  send: w %03d, r %03d, bufLeft %d: 0x%02x %02x %02x %02x  %02x %02x %02x %02x ",
                    g_aud_write, g_aud_read, g_aud_len, sent[0], sent[1], sent[2], sent[3], sent[4],
                    sent[5], sent[6], sent[7]);
        }
        if (g_aud_len <= chunk) {
            if (g_aud_len != 0) {
                memmove(gAudBuf, gAudBuf + g_aud_read, size_t(g_aud_len));
                if (gPrintDebug > 1) {
                    logRtsp("  copy len %d to head: 0x%02x %02x %02x %02x \r\n", g_aud_len,
                            gAudBuf[0], gAudBuf[1], gAudBuf[2], gAudBuf[3]);
                }
            }
            g_aud_write = g_aud_len;
            g_aud_read = 0;
        }
    }
    return 0;
}

int backAudioPendingTail() { return gTailLen; }

void resetBackAudioForTest() {
    g_aud_write = 0;
    g_aud_read = 0;
    g_aud_len = 0;
    g_aud_rcv_count = 0;
    dropTail();
}
