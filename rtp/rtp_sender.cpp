#include "rtp/rtp_sender.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <vector>

#include "common/log.h"
#include "rtp/datagram_batch.h"
#include "rtp/h264_packetizer.h"
#include "rtp/packet_batch.h"
#include "rtp/rtp_header.h"
#include "rtp/rtp_timeline.h"
#include "rtp/viewers.h"
#include "session/connection_writer.h"
#include "session/session.h"

namespace {

constexpr int kVideoChannels = 2;  // stream channels 0 and 1

// Number of the current frame of each video channel (never 0). A session
// that received a frame's first packet carries the number in
// videoFrameUnderWay and receives all of the frame: a frame is never cut by
// PAUSE, by a re-armed gate or by a full connection. The record's creation
// and deletion clear the mark. Written only by the channel's stream thread.
uint32_t gFrameNumber[kVideoChannels] = {1, 1};

// Header slots and iovecs of the batch being sent, reused for every session
// of a frame; each stream thread sends one batch at a time.
struct SendScratch {
    std::vector<uint8_t> slots;
    std::vector<struct iovec> iov;
};
thread_local SendScratch tSend;

uint32_t payloadOctets(const BatchPacket* packets, int count) {
    uint32_t octets = 0;
    for (int k = 0; k < count; k++) octets += batchPayloadLen(packets[k]);
    return octets;
}

// Sends the batch as datagrams; returns the packets that left.
int sendUdp(SessionRecord& s, TrackRecord& t, const uint8_t* slots, const BatchPacket* packets, int count) {
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(t.clientRtpPort);
    to.sin_addr.s_addr = s.clientAddr();
    int sock = t.rtpSocket;
    // A full socket buffer loses these datagrams instead of stalling the
    // stream thread, which serves every other session too.
    int err = 0;
    int sent = sendDatagramBatch(sock, to, slots, packets, count, &err);
    if (sent == count) return sent;
    uint32_t before = s.udpSendErrCount;
    s.udpSendErrCount = before + uint32_t(count - sent);
    if (before % 512 <= 2) {
        logRtsp("  UDP send to 0x%x port %d sock %d error!", ntohl(s.clientAddr()),
                int(t.clientRtpPort), sock);
        errno = err;
        logPerror("\r\n[RTSP] error info");
    }
    return sent;
}

// One batch of packets of `channel` and what every session's decision on
// it needs.
struct Batch {
    const BatchPacket* packets;
    int count;
    uint8_t payloadType;
    uint32_t timestamp;  // RTP clock ticks
    uint8_t channel;
    int keyFlag;
    bool video;       // channel 0 or 1
    bool groupStart;  // the first packet starts a key-frame group
    bool endsFrame;   // the last packet carries the marker
    uint32_t frame;   // the channel's current frame number (video), else 0
    uint32_t nowMs;   // monotonic, when the batch is sent
};

AdmissionInput admissionOf(const SessionRecord& s, const Batch& b) {
    return AdmissionInput{b.video,
                          s.isPlaying.loadAcquire() != 0,
                          b.video && s.videoFrameUnderWay == b.frame,
                          s.keyFrameSeen != 0,
                          b.groupStart,
                          s.liveAfterSet != 0,
                          s.liveAfterTs,
                          b.timestamp};
}

// The gate holds the batch back from session i; the caller holds
// userMutex[i].
void holdBack(int i, SessionRecord& s, const Batch& b) {
    for (int k = 0; k < b.count; k++) {
        // Within the session's budget: a viewer that stops reading must not
        // fill the log with a line per packet.
        logRtspWithin(s.gateLines, i, " user %d -- %5d drop! ", i, int(batchPayloadLen(b.packets[k])) + kPacketHeadroom);
        // While the connection is failing, what the gate holds back counts
        // as failed too, so that a client that stopped reading is found by
        // the liveness sweep.
        if (s.sendErrNum != 0) countFailedSend(i);
    }
}

// Sends the batch to session i on its track `t` as the decision `a` (kSend
// or kFinishFrame) says; the caller holds userMutex[i].
void deliver(int i, SessionRecord& s, TrackRecord& t, const Batch& b, Admission a) {
    SendScratch& x = tSend;
    uint8_t* slots = x.slots.data();
    const bool finishing = a == Admission::kFinishFrame;
    const uint16_t seq = t.rtpSeq;
    // The track's first packet after a PLAY carries the RTP time the answer
    // named, and fixes the track's timeline there; a frame under way since
    // before goes on on the old one.
    const bool starts = t.startPending != 0 && !finishing;
    const uint32_t offset = starts ? uint32_t(t.startRtp) - b.timestamp : uint32_t(t.rtpOffset);
    const uint32_t timestamp = b.timestamp + offset;
    // Each track's packets carry the channel id its SETUP answer gave.
    buildBatchHeaders(slots, b.packets, b.count,
                      BatchHeaderFields{uint8_t(t.interleavedChannel), b.payloadType, timestamp, seq, s.ssrc});
    if (b.video && !finishing) {
        s.keyFrameSeen = 1;  // a failed write re-arms it
        // The viewer has started: a re-armed gate opens on the next group,
        // whatever the camera's clock did meanwhile.
        s.liveAfterSet = 0;
    }
    int delivered;
    if (s.mode == RTP_TCP) {
        // The batch is written whole or not at all: once it has started, the
        // rest is kept until the connection takes it.
        size_t bytes = 0;
        int iovcnt = assembleInterleavedIov(x.iov.data(), slots, b.packets, 0, b.count, &bytes);
        delivered = writeInterleavedFrames(i, x.iov.data(), iovcnt, bytes, finishing) == 1 ? b.count : -1;
    } else {
        delivered = sendUdp(s, t, slots, b.packets, b.count);
    }
    if (delivered >= 0) {
        // Datagrams the socket refused keep their sequence numbers, as
        // losses on the way would; dropped interleaved frames use none.
        t.rtpSeq = uint16_t(seq + b.count);
        t.rtpTimestamp = timestamp;
        t.rtpLastSendMs = b.nowMs;
        if (starts) {
            t.rtpOffset = offset;
            t.startPending = 0;
            t.rtcpReports = 0;  // a report on the new timeline follows at once
        }
        t.rtpPacketCount += uint32_t(delivered);
        t.rtpOctetCount +=
            delivered == b.count ? payloadOctets(b.packets, b.count) : payloadOctets(b.packets, delivered);
        if (b.video) s.videoFrameUnderWay = b.endsFrame ? 0 : b.frame;
    } else if (b.video) {
        s.videoFrameUnderWay = 0;
    }
}

// The packets of one frame (or a part of one) of `channel` to every session
// that takes it, as each one's admission decides; each session's lock is
// taken once.
void sendBatch(const BatchPacket* packets, int count, uint8_t payloadType, uint32_t timestamp, uint8_t channel,
               int keyFlag) {
    if (count <= 0) return;
    Batch b;
    b.packets = packets;
    b.count = count;
    b.payloadType = payloadType;
    b.timestamp = timestamp;
    b.channel = channel;
    b.keyFlag = keyFlag;
    b.video = channel < kVideoChannels;
    // Only the first packet of a key-frame group opens a closed gate, so a
    // session never starts in the middle of a group.
    const uint8_t firstByte = packets[0].prefixLen > 0 ? packets[0].prefix[0] : packets[0].data[0];
    b.groupStart = keyFlag == kH264KeyFlag && (firstByte & 0x1F) == kH264NalSps;
    b.endsFrame = packets[count - 1].marker;
    b.frame = b.video ? gFrameNumber[channel] : 0;
    b.nowMs = timelineNowMs();

    SendScratch& x = tSend;
    if (x.slots.size() < size_t(count) * kBatchSlotSize) x.slots.resize(size_t(count) * kBatchSlotSize);
    if (x.iov.size() < size_t(2 * count)) x.iov.resize(size_t(2 * count));

    for (int i = 0; i < kMaxSessions; i++) {
        SessionRecord& s = guser[i];
        // Unlocked look first: a session the decision skips is passed over
        // without its lock; everything is read and decided again under it.
        if (takingTrack(s, channel) == nullptr || decideAdmission(admissionOf(s, b)) == Admission::kSkip) continue;
        pthread_mutex_lock(&userMutex[i]);
        TrackRecord* t = takingTrack(s, channel);
        const Admission a = t != nullptr ? decideAdmission(admissionOf(s, b)) : Admission::kSkip;
        if (a == Admission::kHoldBack) {
            holdBack(i, s, b);
        } else if (a != Admission::kSkip) {
            deliver(i, s, *t, b, a);
        }
        pthread_mutex_unlock(&userMutex[i]);
    }
}

}  // namespace

Admission decideAdmission(const AdmissionInput& in) {
    if (in.video && in.frameUnderWay) return Admission::kFinishFrame;
    if (!in.playing) return Admission::kSkip;
    if (!in.video || in.gateOpen) return Admission::kSend;
    // A key-frame group published before the session's PLAY does not open
    // its gate for the first time: the viewer starts live.
    const bool live = !in.liveAfterSet || publishedAfterPlay(in.timestamp, in.liveAfterTs);
    return in.groupStart && live ? Admission::kSend : Admission::kHoldBack;
}

void RTSP_BeginVideoFrame(uint8_t channel) {
    if (channel >= kVideoChannels) return;
    uint32_t next = gFrameNumber[channel] + 1;
    gFrameNumber[channel] = next != 0 ? next : 1;
}

int RTSP_SendRtpPacket(uint8_t* packet, int payloadLen, uint8_t payloadType, bool marker, uint32_t timestamp,
                       uint8_t channel, int keyFlag) {
    if (packet == nullptr || payloadLen <= 0) return 0;
    BatchPacket one{packet + kPacketHeadroom, uint32_t(payloadLen), {0, 0}, 0, marker};
    sendBatch(&one, 1, payloadType, timestamp, channel, keyFlag);
    return 0;
}

void RTSP_SendRtpBatch(const BatchPacket* packets, int count, uint8_t payloadType, uint32_t timestamp,
                       uint8_t channel, int keyFlag) {
    sendBatch(packets, count, payloadType, timestamp, channel, keyFlag);
}
