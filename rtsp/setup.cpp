#include "rtsp/setup.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "common/log.h"
#include "rtsp/responses.h"
#include "session/session.h"
#include "rtsp/transport_header.h"

uint32_t nextServerPort = 6970;

void pickServerPorts(uint16_t clientRtcpPort, uint16_t* serverRtpPort, uint16_t* serverRtcpPort) {
    *serverRtpPort = uint16_t(nextServerPort);
    *serverRtcpPort = clientRtcpPort != 0 ? uint16_t(*serverRtpPort + 1) : 0;
    nextServerPort = (nextServerPort + 2) & 0xFFFF;
    if (nextServerPort <= 6969) nextServerPort = 6970;
}

void handleCmd_SETUP(int index, const char* cseq, const char*, const char* urlSuffix, const char* fullRequestStr) {
    SessionRecord& s = guser[index];
    TrackRecord* track;
    if (strcmp(urlSuffix, "trackID=2") == 0 || strcmp(urlSuffix, "track2") == 0) {
        s.streamChannelId = 2;
        track = &s.audioTrack();
        track->setUp = 1;
        track->ringChn = 3;
        if (s.videoTrack().setUp == 1) {
            logRtsp("  %s(%d): comp aud, streamChannelId = 2! \r\n", "handleCmd_SETUP", 3723);
        }
    } else if (strcmp(urlSuffix, "trackID=1") == 0 || strcmp(urlSuffix, "track1") == 0) {
        s.streamChannelId = 1;
        if (s.subChn == 3) {
            track = &s.audioTrack();
            track->ringChn = 3;
        } else {
            track = &s.videoTrack();
        }
        track->setUp = 1;
    } else {
        logRtsp("  handleCmd_SETUP: stream %s is not found! \r\n", urlSuffix);
        respondNotFound(index, cseq);
        return;
    }

    TransportSpec t;
    scanTransportHeader(fullRequestStr, strlen(fullRequestStr), &t);
    // The session sends both tracks one way (its mode): a track whose
    // transport differs from the other set-up track's would be sent the
    // other's way. Players never mix them; such a SETUP, and one naming no
    // valid client port, is refused.
    const TrackRecord& other = track == &s.videoTrack() ? s.audioTrack() : s.videoTrack();
    if (!t.portsValid || (other.setUp == 1 && t.mode != s.mode)) {
        releaseTransportSpec(&t);
        respondUnsupportedTransport(index, cseq);
        return;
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
    pickServerPorts(t.clientRtcpPort, &serverRtpPort, &serverRtcpPort);
    track->serverRtpPort = serverRtpPort;
    track->clientRtpPort = t.clientRtpPort;
    track->clientRtcpPort = t.clientRtcpPort;
    s.mode = t.mode;

    if (t.mode == RTP_TCP) {
        snprintf(s.responseBuffer, kResponseBufferSize,
                 "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: RTP/AVP/TCP;unicast;destination=%s;source=%s;"
                 "interleaved=%d-%d;ssrc=%x\r\nSession: %08X\r\n\r\n",
                 cseq, formatDateHeader(), destination, source, rtpChannelId, rtcpChannelId, s.ssrc,
                 s.fOurSessionId);
    } else if (t.mode == RAW_UDP) {
        snprintf(s.responseBuffer, kResponseBufferSize,
                 "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: %s;unicast;destination=%s;source=%s;client_port=%d;"
                 "server_port=%d;ssrc=%x\r\nSession: %08X\r\n\r\n",
                 cseq, formatDateHeader(), t.token, destination, source, t.clientRtpPort, serverRtpPort, s.ssrc,
                 s.fOurSessionId);
    } else {
        snprintf(s.responseBuffer, kResponseBufferSize,
                 "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: RTP/AVP;unicast;destination=%s;source=%s;"
                 "client_port=%d-%d;server_port=%d-%d;ssrc=%x\r\nSession: %08X\r\n\r\n",
                 cseq, formatDateHeader(), destination, source, t.clientRtpPort, t.clientRtcpPort, serverRtpPort,
                 serverRtcpPort, s.ssrc, s.fOurSessionId);
    }
    releaseTransportSpec(&t);
}
