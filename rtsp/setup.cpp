#include "rtsp/setup.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.h"
#include "rtsp/responses.h"
#include "rtsp/liveness.h"
#include "rtsp/stream_name.h"
#include "session/session.h"
#include "conn/sockets.h"
#include "rtsp/transport_header.h"

uint32_t nextServerPort = 6970;

namespace {

// Pairs tried for one SETUP before it settles for the counter's next one
// unbound (its PLAY then fails to bind rather than share a port): more than
// the 32 pairs live sessions can hold.
constexpr int kPortPairTries = 64;

void advanceServerPort() {
    nextServerPort = (nextServerPort + 2) & 0xFFFF;
    if (nextServerPort <= 6969) nextServerPort = 6970;
}

bool heldByLiveSession(uint16_t rtpPort) {
    for (const SessionRecord& s : guser) {
        if (s.inUse == 0) continue;
        for (const TrackRecord& t : s.track) {
            if (t.setUp != 0 && t.serverRtpPort == int32_t(rtpPort)) return true;
        }
    }
    return false;
}

// Installs `rtp` and `rtcp` (-1: none) as the track's sockets and closes
// those they replace, unless the connection or the other track uses them.
void installTrackSockets(int index, TrackRecord& t, const TrackRecord& other, int rtp, int rtcp) {
    SessionRecord& s = guser[index];
    pthread_mutex_lock(&userMutex[index]);
    const int oldRtp = t.rtpSocket, oldRtcp = t.rtcpSocket;
    t.rtpSocket = rtp > 0 ? rtp : 0;
    t.rtcpSocket = rtcp > 0 ? rtcp : 0;
    if (s.streamSocket == oldRtp && oldRtp != s.clientSocket) s.streamSocket = t.rtpSocket;
    pthread_mutex_unlock(&userMutex[index]);
    if (oldRtp > 0 && oldRtp != rtp && oldRtp != s.clientSocket && oldRtp != other.rtpSocket) close(oldRtp);
    if (oldRtcp > 0 && oldRtcp != rtcp && oldRtcp != other.rtcpSocket) close(oldRtcp);
}

// A UDP track's server ports, bound here so that no other session or
// program can be announced the same pair: a repeated SETUP of a track keeps
// the pair its sockets hold (one connection holds at most two pairs however
// many SETUPs it sends); otherwise the counter's next pairs are tried, each
// bound without address reuse, until one is free. The RTCP socket takes
// datagrams from the client's RTCP port alone.
void reserveServerPorts(int index, TrackRecord& t, const TrackRecord& other, uint16_t clientRtcpPort,
                        uint16_t* serverRtpPort, uint16_t* serverRtcpPort) {
    SessionRecord& s = guser[index];
    const int heldRtp = t.rtpSocket;
    const uint16_t heldPort = uint16_t(t.serverRtpPort);
    if (heldRtp > 0 && heldRtp != s.clientSocket && heldPort != 0 && isDatagramSocketOnPort(heldRtp, heldPort)) {
        *serverRtpPort = heldPort;
        *serverRtcpPort = clientRtcpPort != 0 ? uint16_t(heldPort + 1) : 0;
        int rtcp = t.rtcpSocket;
        if (clientRtcpPort != 0 && !(rtcp > 0 && isDatagramSocketOnPort(rtcp, uint16_t(heldPort + 1)))) {
            rtcp = tryDatagramSocket(uint16_t(heldPort + 1));
            if (rtcp > 0) setNonBlocking(rtcp);
        }
        if (rtcp > 0 && clientRtcpPort != 0) connectDatagramSocket(rtcp, s.clientAddr(), clientRtcpPort);
        installTrackSockets(index, t, other, heldRtp, clientRtcpPort != 0 ? rtcp : -1);
        return;
    }
    for (int k = 0; k < kPortPairTries; k++) {
        pickServerPorts(clientRtcpPort, serverRtpPort, serverRtcpPort);
        int rtp = tryDatagramSocket(*serverRtpPort);
        if (rtp < 0) continue;
        int rtcp = -1;
        if (*serverRtcpPort != 0) {
            rtcp = tryDatagramSocket(*serverRtcpPort);
            if (rtcp < 0) {
                close(rtp);
                continue;
            }
            setNonBlocking(rtcp);
            connectDatagramSocket(rtcp, s.clientAddr(), clientRtcpPort);
        }
        installTrackSockets(index, t, other, rtp, rtcp);
        return;
    }
}

// The interleaved channel pair of the session's next SETUP: the next free
// pair, whatever the client asked for (logged when it differs).
void takeChannelPair(int index, const TransportSpec& t, uint8_t* rtpChannelId, uint8_t* rtcpChannelId) {
    SessionRecord& s = guser[index];
    if (t.mode == RTP_TCP && t.rtpChannelId != 255 && t.rtpChannelId != s.nextChannelId) {
        logRtsp("  %s(%d): index %d, rtpChannelId=%d->%d, rtcpChannelId=%d->%d \r\n", "handleCmd_SETUP", 3849, index,
                t.rtpChannelId, s.nextChannelId, t.rtcpChannelId, uint8_t(s.nextChannelId + 1));
    }
    *rtpChannelId = s.nextChannelId;
    *rtcpChannelId = uint8_t(s.nextChannelId + 1);
    s.nextChannelId = uint8_t(s.nextChannelId + 2);
}

bool isTrack(const char* name, int n) {
    char id[16], shortForm[16];
    snprintf(id, sizeof id, "trackID=%d", n);
    snprintf(shortForm, sizeof shortForm, "track%d", n);
    return strcmp(name, id) == 0 || strcmp(name, shortForm) == 0;
}

// The track's URL as its SETUP named it, which a PLAY answer's RTP-Info
// names again so that the client finds its track; one too long for the
// record, or that would break the header's list, is named by its last
// element (a client matches that as the end of its URL).
void rememberTrackUrl(char* out, const ParsedRequest& request, const char* lastElement) {
    const TextSpan& url = request.url;
    const bool plain = url.n < size_t(kTrackUrlSize) && memchr(url.p, ',', url.n) == nullptr &&
                       memchr(url.p, ';', url.n) == nullptr;
    if (plain) {
        memcpy(out, url.p, url.n);
        out[url.n] = '\0';
    } else {
        snprintf(out, kTrackUrlSize, "%s", lastElement);
    }
}

// What the SETUP's Transport header asks for: multicast delivery alone,
// interleaved delivery.
struct AskedTransport {
    bool multicast;
    bool interleaved;
};
AskedTransport askedTransport(const ParsedRequest& request) {
    TransportSpec t;
    const TextSpan* transport = requestHeader(request, "Transport");
    scanTransportHeader(transport != nullptr ? transport->p : nullptr, transport != nullptr ? transport->n : 0, &t);
    const AskedTransport asked{t.multicast, t.mode == RTP_TCP};
    releaseTransportSpec(&t);
    return asked;
}

// SETUP of the ONVIF back channel's track: interleaved only, as the audio
// comes back on the RTSP connection; a session that sends its own tracks
// over UDP cannot have it either (one mode serves the session).
RequestOutcome setupBackChannel(int index, const ParsedRequest& request) {
    SessionRecord& s = guser[index];
    TransportSpec t;
    const TextSpan* transport = requestHeader(request, "Transport");
    scanTransportHeader(transport != nullptr ? transport->p : nullptr, transport != nullptr ? transport->n : 0, &t);
    const bool othersSetUp = s.videoTrack().setUp == 1 || s.audioTrack().setUp == 1;
    if (!t.portsValid || t.mode != RTP_TCP || (othersSetUp && s.mode != RTP_TCP)) {
        logRtsp("  user %d, ip 0x%x audioback, not RTP_TCP error!", index, ntohl(s.clientAddr()));
        releaseTransportSpec(&t);
        return respondUnsupportedTransport(index, request.cseq);
    }
    uint8_t rtpChannelId, rtcpChannelId;
    takeChannelPair(index, t, &rtpChannelId, &rtcpChannelId);
    releaseTransportSpec(&t);
    s.backChannelRtpChannel = rtpChannelId;
    s.backChannelSetUp = 1;
    s.mode = RTP_TCP;

    char destination[16], source[16];
    ipText(s.clientAddr(), destination);
    struct sockaddr_in local;
    socklen_t localLen = sizeof local;
    memset(&local, 0, sizeof local);
    getsockname(s.clientSocket, reinterpret_cast<struct sockaddr*>(&local), &localLen);
    ipText(local.sin_addr.s_addr, source);
    snprintf(s.responseBuffer, kResponseBufferSize,
             "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: RTP/AVP/TCP;unicast;destination=%s;source=%s;"
             "interleaved=%d-%d\r\nSession: %08X;timeout=%d\r\n\r\n",
             request.cseq, formatDateHeader(), destination, source, rtpChannelId, rtcpChannelId, s.fOurSessionId,
             int(kSessionTimeout));
    return RequestOutcome::kKeep;
}

}  // namespace

void pickServerPorts(uint16_t clientRtcpPort, uint16_t* serverRtpPort, uint16_t* serverRtcpPort) {
    for (int k = 0; k < kPortPairTries && heldByLiveSession(uint16_t(nextServerPort)); k++) advanceServerPort();
    *serverRtpPort = uint16_t(nextServerPort);
    *serverRtcpPort = clientRtcpPort != 0 ? uint16_t(*serverRtpPort + 1) : 0;
    advanceServerPort();
}

RequestOutcome handleCmd_SETUP(int index, const ParsedRequest& request) {
    SessionRecord& s = guser[index];
    const char* cseq = request.cseq;
    // "trackID=1/" names the same track as "trackID=1".
    const char* urlSuffix = urlLastElement(request.urlPreSuffix, request.urlSuffix);
    TrackRecord* track;
    TrackRecord* other;
    if (s.backChannelOffered != 0 && isTrack(urlSuffix, 3)) return setupBackChannel(index, request);
    if (isTrack(urlSuffix, 1) || isTrack(urlSuffix, 2)) {
        const AskedTransport asked = askedTransport(request);
        // Nothing changes, and the session stays, so that the client may
        // ask for another transport: only unicast is sent, and over TLS the
        // media go interleaved inside it (no media in the clear behind a
        // secure control channel).
        if (asked.multicast || (s.conn->type->encrypted && !asked.interleaved)) {
            if (asked.multicast) {
                logRtsp("  handleCmd_SETUP: index %d multicast is not served! \r\n", index);
            } else {
                logRtsp("  handleCmd_SETUP: index %d UDP is not served over TLS! \r\n", index);
            }
            respondUnsupportedTransport(index, cseq);
            return RequestOutcome::kKeep;
        }
    }
    if (isTrack(urlSuffix, 2)) {
        s.streamChannelId = 2;
        track = &s.audioTrack();
        other = &s.videoTrack();
        // The channel first: a stream thread that sees the track set up
        // must not take it for a track of channel 0.
        track->ringChn = 3;
        track->setUp = 1;
        if (s.videoTrack().setUp == 1) {
            logRtsp("  %s(%d): comp aud, streamChannelId = 2! \r\n", "handleCmd_SETUP", 3723);
        }
    } else if (isTrack(urlSuffix, 1)) {
        s.streamChannelId = 1;
        if (s.subChn == 3) {
            track = &s.audioTrack();
            other = &s.videoTrack();
            track->ringChn = 3;
        } else {
            track = &s.videoTrack();
            other = &s.audioTrack();
        }
        track->setUp = 1;
    } else {
        logRtsp("  handleCmd_SETUP: stream %s is not found! \r\n", urlSuffix);
        return respondNotFound(index, cseq);
    }

    TransportSpec t;
    const TextSpan* transport = requestHeader(request, "Transport");
    scanTransportHeader(transport != nullptr ? transport->p : nullptr, transport != nullptr ? transport->n : 0, &t);
    // The session sends both tracks one way (its mode): a track whose
    // transport differs from the other set-up track's would be sent the
    // other's way. Players never mix them; such a SETUP, and one naming no
    // valid client port, is refused.
    if (!t.portsValid || (other->setUp == 1 && t.mode != s.mode) || (s.backChannelSetUp != 0 && t.mode != RTP_TCP)) {
        releaseTransportSpec(&t);
        return respondUnsupportedTransport(index, cseq);
    }
    if (t.mode == RTP_TCP && t.rtpChannelId == 255) {
        t.rtpChannelId = s.nextChannelId;
        t.rtcpChannelId = uint8_t(s.nextChannelId + 1);
    }
    if (t.rtpChannelId != s.nextChannelId) {
        logRtsp("  %s(%d): index %d, rtpChannelId=%d->%d, rtcpChannelId=%d->%d \r\n", "handleCmd_SETUP", 3849, index,
                t.rtpChannelId, s.nextChannelId, t.rtcpChannelId, uint8_t(s.nextChannelId + 1));
    }
    uint8_t rtpChannelId = s.nextChannelId;
    uint8_t rtcpChannelId = uint8_t(s.nextChannelId + 1);
    s.nextChannelId = uint8_t(s.nextChannelId + 2);
    // The track is sent on the channel the response announces, whichever
    // order the tracks were set up in.
    track->interleavedChannel = rtpChannelId;

    char destination[16];
    ipText(s.clientAddr(), destination);
    struct sockaddr_in local;
    socklen_t localLen = sizeof local;
    memset(&local, 0, sizeof local);
    getsockname(s.clientSocket, reinterpret_cast<struct sockaddr*>(&local), &localLen);
    char source[16];
    ipText(local.sin_addr.s_addr, source);

    uint16_t serverRtpPort, serverRtcpPort;
    if (t.mode == RTP_TCP) {
        // Nothing is bound: the connection carries the track.
        pickServerPorts(t.clientRtcpPort, &serverRtpPort, &serverRtcpPort);
    } else {
        reserveServerPorts(index, *track, *other, t.clientRtcpPort, &serverRtpPort, &serverRtcpPort);
    }
    rememberTrackUrl(s.trackUrl[track == &s.videoTrack() ? 0 : 1], request, urlSuffix);
    track->serverRtpPort = serverRtpPort;
    track->clientRtpPort = t.clientRtpPort;
    track->clientRtcpPort = t.clientRtcpPort;
    s.mode = t.mode;

    if (t.mode == RTP_TCP) {
        snprintf(s.responseBuffer, kResponseBufferSize,
                 "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: RTP/AVP/TCP;unicast;destination=%s;source=%s;"
                 "interleaved=%d-%d;ssrc=%x\r\nSession: %08X;timeout=%d\r\n\r\n",
                 cseq, formatDateHeader(), destination, source, rtpChannelId, rtcpChannelId, s.ssrc,
                 s.fOurSessionId, int(kSessionTimeout));
    } else if (t.mode == RAW_UDP) {
        snprintf(s.responseBuffer, kResponseBufferSize,
                 "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: %s;unicast;destination=%s;source=%s;client_port=%d;"
                 "server_port=%d;ssrc=%x\r\nSession: %08X;timeout=%d\r\n\r\n",
                 cseq, formatDateHeader(), t.token, destination, source, t.clientRtpPort, serverRtpPort, s.ssrc,
                 s.fOurSessionId, int(kSessionTimeout));
    } else {
        snprintf(s.responseBuffer, kResponseBufferSize,
                 "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: RTP/AVP;unicast;destination=%s;source=%s;"
                 "client_port=%d-%d;server_port=%d-%d;ssrc=%x\r\nSession: %08X;timeout=%d\r\n\r\n",
                 cseq, formatDateHeader(), destination, source, t.clientRtpPort, t.clientRtcpPort, serverRtpPort,
                 serverRtcpPort, s.ssrc, s.fOurSessionId, int(kSessionTimeout));
    }
    releaseTransportSpec(&t);
    return RequestOutcome::kKeep;
}
