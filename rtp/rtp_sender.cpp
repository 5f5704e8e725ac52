#include "rtp/rtp_sender.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "core/log.h"
#include "rtp/h264_packetizer.h"
#include "rtp/rtp_header.h"
#include "rtsp/connection_writer.h"
#include "rtsp/session.h"

namespace {

constexpr int kVideoChannels = 2;  // stream channels 0 and 1

// Admission of the current frame per video channel and session, written and
// read only by the channel's stream thread.
enum class Admission : uint8_t { Undecided, Send, Skip };
struct FrameAdmission {
    int wireBytes;                      // bytes of the whole frame on the wire; 0 = none announced
    Admission session[kMaxSessions];
};
FrameAdmission gAdmission[kVideoChannels];

bool wantsChannel(SessionRecord& s, uint8_t channel) {
    return (s.videoTrack().setUp != 0 && s.chn == channel) ||
           (s.audioTrack().setUp != 0 && s.audioTrack().ringChn == channel);
}

// Whether session i (interleaved) gets the announced frame of `channel`.
// Decided at the frame's first packet that reaches the session.
bool admitFrame(int i, uint8_t channel) {
    FrameAdmission& f = gAdmission[channel];
    if (f.wireBytes <= 0) return true;
    if (f.session[i] == Admission::Undecided) {
        // A frame larger than the safe room still goes to an idle
        // connection, which holds more than the safe room.
        bool fits = interleavedRoom(i) >= f.wireBytes || interleavedIdle(i);
        f.session[i] = fits ? Admission::Send : Admission::Skip;
    }
    return f.session[i] == Admission::Send;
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

void RTSP_BeginVideoFrame(uint8_t channel, int wireBytes) {
    if (channel >= kVideoChannels) return;
    FrameAdmission& f = gAdmission[channel];
    f.wireBytes = wireBytes;
    for (Admission& a : f.session) a = Admission::Undecided;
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
        if (s.inUse == 0 || !wantsChannel(s, channel) || s.isPlaying.loadAcquire() == 0) continue;

        pthread_mutex_lock(&userMutex[i]);
        if (s.inUse == 0 || s.streamSocket <= 0 || s.isPlaying.loadAcquire() == 0 || !wantsChannel(s, channel) ||
            s.isReplay != 0 || s.isAudioBack != 0) {
            pthread_mutex_unlock(&userMutex[i]);
            continue;
        }
        const bool interleaved = s.mode == RTP_TCP;
        if (video) {
            if (s.keyFrameSeen == 0 && !groupStart) {
                logOut("\r\n[%x][RTSP] user %d -- %5d drop! ", logTime(), i, payloadLen + kPacketHeadroom);
                // While the connection is failing, what the gate holds back
                // counts as failed too, so that a client that stopped
                // reading is found by the liveness sweep.
                if (s.sendErrNum != 0) countFailedSend(i);
                pthread_mutex_unlock(&userMutex[i]);
                continue;
            }
            if (interleaved && !admitFrame(i, channel)) {
                countFailedSend(i);
                pthread_mutex_unlock(&userMutex[i]);
                continue;
            }
            s.keyFrameSeen = 1;
        }
        if (keyFlag == kH264KeyFlag) {
            s.resendReadOff = 0;
            s.resendWriteOff = 0;
        }

        const bool audio = s.audioTrack().setUp != 0 && s.audioTrack().ringChn == channel;
        TrackRecord& t = audio ? s.audioTrack() : s.videoTrack();
        uint16_t seq = t.rtpSeq;
        t.rtpSeq = uint16_t(seq + 1);
        t.rtpTimestamp = timestamp;
        writePacketHeader(packet, audio ? uint8_t(t.interleavedChannel) : 0, payloadLen, payloadType, marker, seq,
                          timestamp, s.ssrc);
        if (interleaved) {
            writeInterleavedFrame(i, packet, payloadLen + kPacketHeadroom);
        } else {
            sendUdp(s, t, packet, payloadLen);
        }
        pthread_mutex_unlock(&userMutex[i]);
    }
    return 0;
}
