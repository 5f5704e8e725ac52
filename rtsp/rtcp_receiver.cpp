/*
 * Polls the RTCP sockets of UDP sessions and turns a plausible report from the client into a fresh
 * lastActiveTime.
 */
#include "rtsp/rtcp_receiver.h"

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/settings.h"
#include "session/session.h"

namespace {

constexpr int kReportsPerSocket = 8;  // datagrams read per socket per second

bool isUdpTrack(const SessionRecord& s, const TrackRecord& t) {
    return s.inUse != 0 && s.mode != RTP_TCP && t.rtcpSocket > 0;
}

// The length test comes first, so a short datagram's unset bytes are not read. The mask keeps the
// two version bits: 0x81 passes, 0x41 does not.
bool looksLikeRtcp(const uint8_t* p, ssize_t n) { return n >= 8 && (p[0] & 0xC0) == 0x80 && p[1] >= 200 && p[1] <= 204; }

}  // namespace

void readReceiverReports() {
    for (SessionRecord& s : guser) {
        for (const TrackRecord& t : s.track) {
            if (!isUdpTrack(s, t)) continue;
            for (int k = 0; k < kReportsPerSocket; k++) {
                uint8_t packet[1500];
                struct sockaddr_in from;
                socklen_t fromLen = sizeof from;
                ssize_t n = recvfrom(t.rtcpSocket, packet, sizeof packet, MSG_DONTWAIT,
                                     reinterpret_cast<struct sockaddr*>(&from), &fromLen);
                // Nothing waiting or a socket error ends this track's turn; an empty datagram
                // returns 0 and merely uses up one try.
                if (n < 0) break;
                if (from.sin_family == AF_INET && from.sin_addr.s_addr == s.clientAddr() && looksLikeRtcp(packet, n)) {
                    s.lastActiveTime = uint32_t(livenessNow());
                }
            }
        }
    }
}
