#include "rtp/play_control.h"

#include <arpa/inet.h>
#include <cstdint>
#include <fcntl.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.h"
#include "ipc/msg_queue.h"
#include "rtp/frame_wait.h"
#include "rtp/h264_packetizer.h"
#include "rtp/key_frame_requests.h"
#include "rtp/rtp_timeline.h"
#include "rtp/viewers.h"
#include "session/session.h"
#include "shm/media_ring.h"
#include "conn/sockets.h"
#include "shm/status_block.h"

ChannelPlayState gChannelPlay[5];

namespace {

constexpr int kMinRtpBufSize = 51200;              // bytes

// A key-frame group at the ring's frame limit with its parameter sets, and
// the 16 bytes of interleave prefix and RTP header of each of its packets.
constexpr int64_t kKeyGroupSendBuffer = int64_t(kRingMaxFrameSize + 0x1000) * 17 / 16;  // bytes

// 1.5 seconds of the stream at its bitrate (kbit/s) in bytes, at least 51200;
// for video at least a whole key-frame group, whatever the status block
// says: a key frame that does not fit leaves part of itself waiting, and the
// pictures after it would be dropped until the next key frame.
int rtpBufSizeFor(int type) {
    int64_t streamBitrate = 32;
    if (type == kStreamMainVideo) streamBitrate = statusMainBitrate();
    if (type == kStreamSubVideo) streamBitrate = int64_t(statusSubBitrate()) * 4;
    int64_t size = streamBitrate * 375 / 2;
    if (size > INT32_MAX) size = INT32_MAX;
    logRtsp("  streamBitrate %d, rtpBufSize %d ", int(streamBitrate), int(size));
    const bool video = type == kStreamMainVideo || type == kStreamSubVideo;
    if (video && size < kKeyGroupSendBuffer) size = kKeyGroupSendBuffer;
    return size < kMinRtpBufSize ? kMinRtpBufSize : int(size);
}

// The track's RTCP socket on the server RTCP port (the RTP port + 1),
// non-blocking and connected to the client's RTCP port, so that the kernel
// drops datagrams from anywhere else (a flood cannot crowd out the viewer's
// reports; a client reporting from another port, behind NAT, lives on its
// keep-alive requests): kept across repeated PLAYs while the port stays the
// one SETUP announced, replaced (and the old one closed) when it moved. None
// when the client named no RTCP port. Without it the track plays on with no
// sender reports.
void prepareRtcpSocket(int user, TrackRecord& t, int rtpPort) {
    const int previous = t.rtcpSocket;
    if (t.clientRtcpPort == 0) return;
    const uint32_t clientAddr = guser[user].clientAddr();
    const int port = (rtpPort + 1) & 0xFFFF;
    if (previous > 0 && isDatagramSocketOnPort(previous, uint16_t(port))) {
        // A stream thread may be sending this track's report on it right now.
        pthread_mutex_lock(&userMutex[user]);
        connectDatagramSocket(previous, clientAddr, t.clientRtcpPort);
        pthread_mutex_unlock(&userMutex[user]);
        return;
    }
    int sock = openDatagramSocket(uint16_t(port));
    if (sock >= 0 && connectDatagramSocket(sock, clientAddr, t.clientRtcpPort) == 0) {
        close(sock);
        sock = -1;
    }
    if (sock < 0) {
        logPerror("\r\n[RTSP]  create_rtcp_sock fail");
        return;
    }
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags >= 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    pthread_mutex_lock(&userMutex[user]);
    t.rtcpSocket = sock;
    pthread_mutex_unlock(&userMutex[user]);
    if (previous > 0) close(previous);
}

// Where a viewer's video starts: only a key-frame group published after the
// channel's newest frame of this moment opens its gate. A repeated PLAY of a
// session whose video runs changes nothing.
void markLiveStart(SessionRecord& s, int ringChannel) {
    if (s.keyFrameSeen != 0 && s.isPlaying != 0) return;
    int pos = 0;
    FrameInfo newest;
    // Only a ring the stream threads have attached: attaching may wait.
    if (gpMediaData.load() != nullptr && MediaDataPeekNewestFrame(ringChannel, &pos, &newest) == 0) {
        s.liveAfterTs = videoRtpTimestamp(cameraMsNow(ringChannel, newest.timeStamp));
        s.liveAfterSet = 1;
    } else {
        s.liveAfterSet = 0;
    }
}

// Back channel (type 4): the session owns the server's audio input if it is
// interleaved and nobody else owns it.
int startAudioBack(int user) {
    SessionRecord& s = guser[user];
    if (s.mode != RTP_TCP) {
        logRtsp("  user %d, ip 0x%x audioback, not RTP_TCP error!", user,
                ntohl(s.clientAddr()));
        return -1;
    }
    // A repeated PLAY of the owner is not a second client.
    if (audioBackOwner >= 0 && audioBackOwner != user) {
        logRtsp("  user %d, ip 0x%x already audioback!", audioBackOwner,
                ntohl(guser[audioBackOwner].clientAddr()));
        return -1;
    }
    audioBackOwner = user;
    logRtsp("  user %d, ip 0x%x audioback ... ", user, ntohl(s.clientAddr()));
    pthread_mutex_lock(&userMutex[user]);
    s.audioTrack().rtpSocket = s.clientSocket;
    pthread_mutex_unlock(&userMutex[user]);
    return 0;
}

}  // namespace

void resetChannelPlayState() {
    for (ChannelPlayState& c : gChannelPlay) {
        c.ifplay = 0;
        c.syncRequested = c.syncDone + 1;  // every channel restarts
        c.stopRequested = 0;
        c.stopAcknowledged = 0;
    }
    resetKeyFrameRequests();
}

int LWHandle_play_start(int user, int type) {
    if (unsigned(type) > kStreamReplay) {
        logRtsp(" LWHandle_play_start: stream type %d unknown error!", type);
        return -1;
    }
    if (user < 0 || user >= kMaxSessions || guser[user].inUse == 0) return -1;
    if (type == kStreamMainVideo || type == kStreamSubVideo) {
        // Before the key-frame request goes out, so that its answer counts.
        pthread_mutex_lock(&userMutex[user]);
        markLiveStart(guser[user], type);
        pthread_mutex_unlock(&userMutex[user]);
    }

    SessionRecord& s = guser[user];
    const bool audioTrack = type == kStreamLiveAudio || type == kStreamAudioBack;
    TrackRecord& t = audioTrack ? s.audioTrack() : s.videoTrack();
    TrackRecord& other = audioTrack ? s.videoTrack() : s.audioTrack();
    const int port = t.serverRtpPort;
    uint16_t cport = t.clientRtpPort;

    if (type == kStreamAudioBack) return startAudioBack(user);

    // Sending socket: the connection itself when interleaved; otherwise the
    // track's datagram socket, kept across repeated PLAYs while its port
    // stays the one SETUP announced.
    const int clientSocket = s.clientSocket;
    const int previous = t.rtpSocket;
    int sock;
    if (s.mode == RTP_TCP) {
        sock = clientSocket;
    } else if (previous > 0 && previous != clientSocket && isDatagramSocketOnPort(previous, uint16_t(port))) {
        sock = previous;
    } else {
        sock = openDatagramSocket(uint16_t(port));
        if (sock < 0) {
            logPerror("\r\n[RTSP]  create_rtp_sock fail");
            return -1;
        }
        logRtsp("  create_rtp_sock done port %d, sock %d ", port, sock);
    }

    if (type != kStreamLiveAudio) increaseSendBuffer(sock, unsigned(rtpBufSizeFor(type)));
    if (s.mode != RTP_TCP && type <= kStreamLiveAudio) prepareRtcpSocket(user, t, port);

    pthread_mutex_lock(&userMutex[user]);
    t.rtpSocket = sock;
    if (previous > 0 && previous != sock && previous != clientSocket && previous != other.rtpSocket) {
        // The socket of an earlier PLAY is replaced: nothing may keep its
        // number once it is closed.
        if (s.streamSocket == previous) s.streamSocket = sock;
        close(previous);
    }
    s.streamSocket = sock;
    if (cport != 0) {
        s.clientPort = cport;
    } else {
        cport = s.clientPort;
    }
    pthread_mutex_unlock(&userMutex[user]);
    logRtsp("  LWHandle_play_start: index %d, port %d, sock %d ", user, int(cport), sock);

    if (type == kStreamReplay) {
        s.replayDestAddr.sin_family = AF_INET;
        s.replayDestAddr.sin_port = htons(cport);
        s.replayDestAddr.sin_addr.s_addr = s.clientAddr();
        if (replayOwner >= 0 && replayOwner != user) {
            logRtsp("  user %d, ip 0x%x already replay, auto force end !", replayOwner,
                    ntohl(guser[replayOwner].clientAddr()));
            return -1;
        }
        replayOwner = user;
        logRtsp("  user %d, ip 0x%x replay ... ", user, ntohl(s.clientAddr()));
    }

    s.isPlaying.storeRelease(1);
    if (type <= kStreamLiveAudio) wakeStreamThread(type);
    // The channel starts (or asks for a key frame) once the session plays,
    // so that the key frame the camera makes for it cannot go out before.
    if (type <= kStreamLiveAudio) _LWHandle_play_start(type);
    return 0;
}

int _LWHandle_play_start(int type) {
    if (unsigned(type) > kStreamLiveAudio) {
        logRtsp("  _LWHandle_play_start: stream type %d unknown error!", type);
        return -1;
    }
    ChannelPlayState& c = gChannelPlay[type];
    const bool video = type == kStreamMainVideo || type == kStreamSubVideo;
    if (c.ifplay == 0) {
        c.ifplay = 1;
        logRtsp("  _LWHandle_play_start: chn %d ifplay set to 1 !\n", type);
        // A video reader already follows the live end (it restarts there
        // whenever a viewer comes to an unwatched channel); sending it back
        // to the newest frame now could skip the key frame asked for below.
        if (!video) c.syncRequested = c.syncRequested + 1;
        // The viewer starts live, on a key frame made for it.
        if (video) requestKeyFrameForViewer(type);
        return 0;
    }
    if (video) {
        // Limited per channel: a viewer joining while a request is out
        // waits for its key frame.
        if (requestKeyFrameForViewer(type)) {
            logRtsp("  _LWHandle_play_start: chn %d already start, request I frame!\n", type);
        }
    } else {
        logRtsp("  _LWHandle_play_start: chn %d ifplay already start!\n", type);
    }
    return 0;
}

int LWHandle_play_stop(int type) {
    type &= 0xFF;
    if (type > kStreamLiveAudio) {
        logRtsp(" LWHandle_play_stop: stream type %d unknown error!", type);
        return -1;
    }
    ChannelPlayState& c = gChannelPlay[type];
    if (c.ifplay == 1) {
        c.ifplay = 0;
        // No waiting here: the channel's thread acknowledges the stop at its
        // next poll (LWHandle_play_stopped).
        c.stopRequested.storeRelease(c.stopRequested.load() + 1);
    }
    return 0;
}

bool LWHandle_play_stopped(int type) {
    if (unsigned(type) > kStreamLiveAudio) return true;
    const ChannelPlayState& c = gChannelPlay[type];
    return c.stopAcknowledged.loadAcquire() == c.stopRequested.load();
}

void acknowledgeChannelStop(int type) {
    if (unsigned(type) > kStreamLiveAudio) return;
    ChannelPlayState& c = gChannelPlay[type];
    const uint32_t requested = c.stopRequested.loadAcquire();
    if (c.stopAcknowledged.load() != requested) c.stopAcknowledged.storeRelease(requested);
}

bool LWHandle_track_start(int user, int type, TrackStartPoint* out) {
    if (user < 0 || user >= kMaxSessions || guser[user].inUse == 0) return false;
    const bool video = type == kStreamMainVideo || type == kStreamSubVideo;
    if (!video && type != kStreamLiveAudio) return false;
    SessionRecord& s = guser[user];
    TrackRecord& t = video ? s.videoTrack() : s.audioTrack();
    pthread_mutex_lock(&userMutex[user]);
    if (t.startPending == 0) {
        uint32_t rtptime;
        if (t.rtpPacketCount == 0) {
            // RFC 3550 5.1: a random start; 0 would read as none to some
            // clients.
            rtptime = random32();
            if (rtptime == 0) rtptime = 1;
        } else {
            const unsigned clock = video ? 90000u : liveAudioClockRate();
            rtptime = resumedRtpTime(t.rtpTimestamp, timelineNowMs() - t.rtpLastSendMs, clock);
        }
        t.startRtp = rtptime;
        t.startPending = 1;
    }
    if (video) {
        // The answer names the track's next packet: nothing more of a
        // picture under way goes out, and the viewer starts again at a key
        // frame (its play start asks for one).
        s.videoFrameUnderWay = 0;
        s.keyFrameSeen = 0;
    }
    out->seq = t.rtpSeq;
    out->rtptime = t.startRtp;
    pthread_mutex_unlock(&userMutex[user]);
    return true;
}

int LWHandle_picture_loss(int user) {
    if (user < 0 || user >= kMaxSessions) return 0;
    const SessionRecord& s = guser[user];
    const int ch = s.chn;
    if (ch != kStreamMainVideo && ch != kStreamSubVideo) return 0;
    if (viewerTrack(s, ch) != &s.videoTrack()) return 0;
    // One line per request the camera gets: a flood of reports is held to
    // the channel's limit, and so are its lines.
    if (requestKeyFrameForPictureLoss(ch)) logRtsp("  index %d: picture loss, chn %d request I frame!\n", user, ch);
    return 0;
}

int LWHandle_session_pause(int user) {
    if (user < 0 || user >= kMaxSessions) return 0;
    SessionRecord& s = guser[user];
    pthread_mutex_lock(&userMutex[user]);
    if (s.inUse != 0) {
        // Nothing more goes to the session; the next PLAY resumes it live at
        // a key frame, which its play start asks the media manager for.
        s.isPlaying = 0;
        s.keyFrameSeen = 0;
    }
    pthread_mutex_unlock(&userMutex[user]);
    return 0;
}
