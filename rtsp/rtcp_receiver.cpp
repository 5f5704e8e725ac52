/*
 * Collects the RTCP reports that clients of UDP sessions send, without ever waiting for one. The
 * caller runs readReceiverReports repeatedly; it limits its own rate, polls the RTCP sockets of
 * both tracks of the sessions in use and drains the readable ones through readTrack. An accepted
 * report refreshes the session's lastActiveTime, and a picture loss on track 0 is passed to
 * gStreamControl.
 */
#include "rtsp/rtcp_receiver.h"

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "common/settings.h"
#include "rtp/stream_control.h"
#include "rtsp/rtcp_scan.h"
#include "session/session.h"

namespace {

// Bounds the time one busy socket can take; what is left stays queued for the next look.
constexpr int kReportsPerSocket = 8;   // datagrams read per socket per look
constexpr uint32_t kLookGapMs = 20;    // ms between two looks
constexpr int kTracks = 2 * kMaxSessions;

uint32_t gLastLookMs = 0;  // monotonic; main thread

// Wraps after about 49.7 days, so use it for differences only.
uint32_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

bool isUdpTrack(const SessionRecord& s, const TrackRecord& t) {
    return s.inUse != 0 && s.mode != RTP_TCP && t.rtcpSocket > 0;
}

// The length test comes first because p[1] is read after it. The top two bits must hold RTP
// version 2: 0x81 passes, 0x41 does not.
bool looksLikeRtcp(const uint8_t* p, ssize_t n) { return n >= 8 && (p[0] & 0xC0) == 0x80 && p[1] >= 200 && p[1] <= 206; }

// Reads what waits on track `k` of session `index`.
void readTrack(int index, int k) {
    SessionRecord& s = guser[index];
    const int sock = s.track[k].rtcpSocket;
    bool lostPicture = false;
    for (int n = 0; n < kReportsPerSocket; n++) {
        uint8_t packet[1500];
        struct sockaddr_in from;
        socklen_t fromLen = sizeof from;
        ssize_t len = recvfrom(sock, packet, sizeof packet, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&from),
                               &fromLen);
        // Nothing left to read and a socket error both end the loop; an empty datagram is 0 and
        // falls to the check below.
        if (len < 0) break;
        if (from.sin_family != AF_INET || from.sin_addr.s_addr != s.clientAddr() || !looksLikeRtcp(packet, len)) {
            continue;
        }
        s.lastActiveTime = uint32_t(livenessNow());
        lostPicture = lostPicture || (k == 0 && rtcpAsksForKeyFrame(packet, size_t(len)));
    }
    // However many reports said so, one request.
    if (lostPicture) gStreamControl.pictureLoss(index);
}

}  // namespace

void readReceiverReports() {
    const uint32_t now = monotonicMs();
    // Unsigned subtraction survives the wrap: from 0xFFFFFFF8 to 0x0000000C is 20, so the look
    // goes ahead.
    if (now - gLastLookMs < kLookGapMs) return;
    gLastLookMs = now;
    struct pollfd fds[kTracks];
    // Session 3, track 1 is stored as 7; 7 / 2 and 7 % 2 give them back.
    int owner[kTracks];  // session index * 2 + track
    int count = 0;
    for (int i = 0; i < kMaxSessions; i++) {
        for (int k = 0; k < 2; k++) {
            const SessionRecord& s = guser[i];
            if (!isUdpTrack(s, s.track[k])) continue;
            fds[count].fd = s.track[k].rtcpSocket;
            fds[count].events = POLLIN;
            fds[count].revents = 0;
            owner[count++] = i * 2 + k;
        }
    }
    if (count == 0 || poll(fds, nfds_t(count), 0) <= 0) return;
    for (int n = 0; n < count; n++) {
        if ((fds[n].revents & POLLIN) != 0) readTrack(owner[n] / 2, owner[n] % 2);
    }
}
