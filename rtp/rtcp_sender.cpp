#include "rtp/rtcp_sender.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

#include "common/settings.h"
#include "rtp/rtcp_report.h"
#include "rtp/viewers.h"
#include "session/connection_writer.h"
#include "session/session.h"
#include "shm/status_block.h"

namespace {

constexpr int kStreamChannels = 4;  // stream channels 0, 1 and 3
constexpr int kAudioChannel = 3;    // the live-audio stream channel

// One mapping per channel, used only by the channel's own stream thread.
CameraWallClock gClock[kStreamChannels];

uint32_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

// A track armed by a PLAY waits for its first packet: its timeline is not
// fixed yet.
bool due(const TrackRecord& t, uint32_t now) {
    return t.rtpPacketCount != 0 && t.startPending == 0 &&
           (t.rtcpReports == 0 || now - t.rtcpLastMs >= kSenderReportIntervalMs);
}

// Builds and sends one report on track `t` of session `index`; the caller
// holds userMutex[index].
void sendReport(int index, SessionRecord& s, TrackRecord& t, uint32_t ntpSeconds, uint32_t ntpFraction,
                uint32_t rtpTimestamp) {
    char cname[32];
    char ip[16];
    snprintf(cname, sizeof cname, "rtspd@%s", ipText(statusDevIpAddr(), ip));
    SenderReportFields f;
    f.ssrc = s.ssrc;
    f.ntpSeconds = ntpSeconds;
    f.ntpFraction = ntpFraction;
    f.rtpTimestamp = rtpTimestamp + t.rtpOffset;  // on the track's own timeline
    f.packetCount = t.rtpPacketCount;
    f.octetCount = t.rtpOctetCount;
    f.cname = cname;
    uint8_t frame[4 + kRtcpCompoundMax];
    int len = buildSenderReport(frame + 4, kRtcpCompoundMax, f);
    if (len < 0) return;
    if (s.mode == RTP_TCP) {
        frame[0] = '$';
        frame[1] = uint8_t(t.interleavedChannel + 1);
        frame[2] = uint8_t(len >> 8);
        frame[3] = uint8_t(len);
        writeInterleavedFrame(index, frame, len + 4);
        return;
    }
    const int sock = t.rtcpSocket;
    if (sock <= 0 || t.clientRtcpPort == 0) return;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(t.clientRtcpPort);
    to.sin_addr.s_addr = s.clientAddr();
    // A lost report is replaced by the next one; the thread never waits.
    sendto(sock, frame + 4, size_t(len), MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
}

// The track a sender report of `channel` goes out on: the viewer's track, but
// on the live-audio channel the audio track alone (a video track that a later
// DESCRIBE moved onto that channel gets its packets, not reports).
TrackRecord* reportTrack(SessionRecord& s, int channel) {
    TrackRecord* t = viewerTrack(s, channel);
    return channel == kAudioChannel && t != &s.audioTrack() ? nullptr : t;
}

}  // namespace

void noteFrameRead(int channel, uint32_t frameMs) {
    if (channel < 0 || channel >= kStreamChannels) return;
    gClock[channel].sample(frameMs, wallClockMicros());
}

void sendDueSenderReports(int channel, uint32_t frameMs, uint32_t rtpTimestamp) {
    if (channel < 0 || channel >= kStreamChannels || !gClock[channel].mapped()) return;
    const uint32_t now = monotonicMs();
    uint32_t ntpSeconds = 0, ntpFraction = 0;
    bool ntpReady = false;
    for (int i = 0; i < kMaxSessions; i++) {
        SessionRecord& s = guser[i];
        // Unlocked look first; checked again under the lock.
        TrackRecord* t = reportTrack(s, channel);
        if (t == nullptr || !due(*t, now)) continue;
        if (!ntpReady) {
            unixMicrosToNtp(gClock[channel].wallMicrosOf(frameMs), &ntpSeconds, &ntpFraction);
            ntpReady = true;
        }
        pthread_mutex_lock(&userMutex[i]);
        t = reportTrack(s, channel);
        if (t != nullptr && due(*t, now)) {
            sendReport(i, s, *t, ntpSeconds, ntpFraction, rtpTimestamp);
            t->rtcpReports = t->rtcpReports + 1;
            t->rtcpLastMs = now;
        }
        pthread_mutex_unlock(&userMutex[i]);
    }
}
