#include "rtp/rtp_sender.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "common/log.h"
#include "rtp/h264_packetizer.h"
#include "rtp/rtp_header.h"
#include "rtsp/connection_writer.h"
#include "session/session.h"

namespace {

constexpr int kVideoChannels = 2;  // stream channels 0 and 1

// Number of the current frame of each video channel (never 0). A session
// that received a frame's first packet carries the number in
// videoFrameUnderWay and receives all of the frame: a frame is never cut by
// PAUSE, by a re-armed gate or by a full connection. The record's creation
// and deletion clear the mark. Written only by the channel's stream thread.
uint32_t gFrameNumber[kVideoChannels] = {1, 1};

bool wantsChannel(SessionRecord& s, uint8_t channel) {
    return (s.videoTrack().setUp != 0 && s.chn == channel) ||
           (s.audioTrack().setUp != 0 && s.audioTrack().ringChn == channel);
}

void sendUdp(SessionRecord& s, TrackRecord& t, const uint8_t* packet, int payloadLen) {
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(t.clientRtpPort);
    to.sin_addr.s_addr = s.clientAddr();
    int sock = t.rtpSocket;
    // A full socket buffer loses this datagram instead of stalling the
    // stream thread, which serves every other session too.
    ssize_t n = sendto(sock, packet + kInterleavePrefixLen, size_t(payloadLen + kRtpHeaderLen), MSG_DONTWAIT,
                       reinterpret_cast<struct sockaddr*>(&to), sizeof to);
    if (n != -1) return;
    int err = errno;
    uint32_t before = s.udpSendErrCount;
    s.udpSendErrCount = before + 1;
    if (before % 512 <= 2) {
        logOut("\r\n[%x][RTSP]  UDP send to 0x%x port %d sock %d error!", logTime(), ntohl(s.clientAddr()),
               int(t.clientRtpPort), sock);
        errno = err;
        logPerror("\r\n[RTSP] error info");
    }
}

}  // namespace

void RTSP_BeginVideoFrame(uint8_t channel) {
    if (channel >= kVideoChannels) return;
    uint32_t next = gFrameNumber[channel] + 1;
    gFrameNumber[channel] = next != 0 ? next : 1;
}

int RTSP_SendRtpPacket(uint8_t* packet, int payloadLen, uint8_t payloadType, bool marker, uint32_t timestamp,
                       uint8_t channel, int keyFlag) {
    if (packet == nullptr || payloadLen <= 0) return 0;
    const bool video = channel < kVideoChannels;
    // Only the first packet of a key-frame group opens a closed gate, so a
    // session never starts in the middle of a group.
    const bool groupStart = keyFlag == kH264KeyFlag && (packet[kPacketHeadroom] & 0x1F) == kH264NalSps;

    for (int i = 0; i < kMaxSessions; i++) {
        SessionRecord& s = guser[i];
        // Unlocked look first; everything is checked again under the lock.
        if (s.inUse == 0 || !wantsChannel(s, channel)) continue;
        const uint32_t frame = video ? gFrameNumber[channel] : 0;
        if (s.isPlaying.loadAcquire() == 0 && (!video || s.videoFrameUnderWay != frame)) continue;

        pthread_mutex_lock(&userMutex[i]);
        if (s.inUse == 0 || s.streamSocket <= 0 || !wantsChannel(s, channel) || s.isReplay != 0 ||
            s.isAudioBack != 0) {
            pthread_mutex_unlock(&userMutex[i]);
            continue;
        }
        // A frame that has started for this session is completed whatever
        // happened since; anything else needs a playing session and, on a
        // video channel, an open gate.
        const bool continuing = video && s.videoFrameUnderWay == frame;
        if (!continuing) {
            if (s.isPlaying.loadAcquire() == 0) {
                pthread_mutex_unlock(&userMutex[i]);
                continue;
            }
            // A key-frame group published before the session's PLAY does
            // not open its gate: the viewer starts live.
            const bool liveGroup = groupStart && (s.liveAfterSet == 0 || int32_t(timestamp - s.liveAfterTs) > 0);
            if (video && s.keyFrameSeen == 0 && !liveGroup) {
                logOut("\r\n[%x][RTSP] user %d -- %5d drop! ", logTime(), i, payloadLen + kPacketHeadroom);
                // While the connection is failing, what the gate holds back
                // counts as failed too, so that a client that stopped
                // reading is found by the liveness sweep.
                if (s.sendErrNum != 0) countFailedSend(i);
                pthread_mutex_unlock(&userMutex[i]);
                continue;
            }
        }
        if (keyFlag == kH264KeyFlag) {
            s.resendReadOff = 0;
            s.resendWriteOff = 0;
        }

        const bool audio = s.audioTrack().setUp != 0 && s.audioTrack().ringChn == channel;
        TrackRecord& t = audio ? s.audioTrack() : s.videoTrack();
        const uint16_t seq = t.rtpSeq;
        writePacketHeader(packet, audio ? uint8_t(t.interleavedChannel) : 0, payloadLen, payloadType, marker, seq,
                          timestamp, s.ssrc);
        bool delivered = true;
        if (s.mode == RTP_TCP) {
            // A video frame is written whole or not at all: its first packet
            // decides, the rest is kept until the connection takes it.
            delivered = writeInterleavedFrame(i, packet, payloadLen + kPacketHeadroom, continuing) == 1;
        } else {
            sendUdp(s, t, packet, payloadLen);
        }
        if (delivered) {
            // Dropped packets use no sequence number.
            t.rtpSeq = uint16_t(seq + 1);
            t.rtpTimestamp = timestamp;
            t.rtpPacketCount = t.rtpPacketCount + 1;
            t.rtpOctetCount = t.rtpOctetCount + uint32_t(payloadLen);
            if (video) {
                if (!continuing) s.keyFrameSeen = 1;
                s.videoFrameUnderWay = marker ? 0 : frame;
            }
        } else if (video) {
            s.videoFrameUnderWay = 0;
        }
        pthread_mutex_unlock(&userMutex[i]);
    }
    return 0;
}
