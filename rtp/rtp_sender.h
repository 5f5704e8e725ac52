// The RTP sender: delivers the payloads of one channel, one at a time or a
// frame's worth at once, to every session playing that channel, over UDP or
// interleaved on the RTSP connection.
#pragma once

#include <cstdint>

// Bytes in front of every payload that the sender overwrites with the
// interleave prefix and the 12-byte RTP header.
constexpr int kPacketHeadroom = 16;

// `packet` points kPacketHeadroom writable bytes in front of `payloadLen`
// payload bytes. `timestamp` is the frame's continuous camera time
// (rtp/rtp_timeline.h) in RTP clock ticks (90 kHz video, the audio's
// sampling rate); `channel` is the stream channel (0, 1 or 3); keyFlag 3
// marks the packets of a key-frame group. Always returns 0.
//
// Each playing session of the channel gets its own sequence number and
// SSRC, and its RTP time is `timestamp` plus its track's offset; a track's
// first packet after a PLAY fixes that offset so that it carries the RTP
// time the PLAY answer named (LWHandle_track_start).
//
// A session of a video channel (0, 1) receives nothing until the first
// packet of a key-frame group (key flag 3, NAL type 7); its gate is re-armed
// by PAUSE and by an interleaved write that failed, and takes effect at the
// next frame (a PLAY re-arms it at once, dropping the rest of a frame under
// way): a video frame whose first packet reached a session is sent to
// it whole (over TCP the connection keeps what it cannot take at once), and
// one whose first packet could not be written is dropped whole.
int RTSP_SendRtpPacket(uint8_t* packet, int payloadLen, uint8_t payloadType, bool marker, uint32_t timestamp,
                       uint8_t channel, int keyFlag);

// Announces the next frame of video channel `channel` (0 or 1). A session
// that receives a frame's first packet receives all of it (see above);
// this marks where one frame ends and the next begins. Called by the
// channel's stream thread before the frame's first packet.
void RTSP_BeginVideoFrame(uint8_t channel);

struct BatchPacket;

// Sends `count` consecutive packets of one frame of `channel` (payloads
// where BatchPacket says, left unchanged) to every session playing the
// channel, with the same rules as RTSP_SendRtpPacket applied to the batch
// as a whole: per session one lock, one header build and one system call
// (sendmmsg for UDP, one gathered write for interleaved sessions, whose
// batch goes out whole or not at all). The gate looks at the first packet;
// packet and octet counts of the track grow by what was delivered.
void RTSP_SendRtpBatch(const BatchPacket* packets, int count, uint8_t payloadType, uint32_t timestamp,
                       uint8_t channel, int keyFlag);

// A camera clock that moved back by more than this (90 kHz ticks, 60 s) has
// restarted: no frame the ring held at the PLAY is that much older than the
// newest one, so a group stamped that far back is a new clock's.
constexpr uint32_t kClockRestartTicks = 60u * 90000u;

// Where a viewer's video starts: whether a key-frame group stamped `groupTs`
// was published after the frame stamped `liveAfterTs` (the channel's newest
// at the viewer's PLAY), both in 90 kHz ticks modulo 2^32: later by the
// modular difference, or earlier by more than kClockRestartTicks (a camera
// application restarted with another clock). Only the viewer's first key
// frame is held to this; a gate re-armed later opens on the next group
// whatever its timestamp.
inline bool publishedAfterPlay(uint32_t groupTs, uint32_t liveAfterTs) {
    const int32_t ahead = int32_t(groupTs - liveAfterTs);
    return ahead > 0 || ahead < -int32_t(kClockRestartTicks);
}

// What the sender does with a batch of packets for one session that takes
// the channel (takingTrack, rtp/viewers.h).
enum class Admission : uint8_t {
    kSkip,         // the session does not play: nothing, silently
    kHoldBack,     // its key-frame gate is closed: the packets are dropped for it, each with a "drop!" line
    kFinishFrame,  // the rest of a video frame whose first packet it got: sent whatever happened since
    kSend,         // sent; on a video channel the session's gate is open from here on
};

// One session's state and one batch, as plain values read from the record
// (under the session's lock for the decision that counts).
struct AdmissionInput {
    bool video;             // a video channel (0 or 1): the gate and frames under way apply
    bool playing;           // isPlaying
    bool frameUnderWay;     // the session got the first packet of the frame this batch belongs to
    bool gateOpen;          // keyFrameSeen
    bool groupStart;        // the batch's first packet starts a key-frame group (key flag 3, an SPS)
    bool liveAfterSet;      // the session's first key frame must be published after liveAfterTs
    uint32_t liveAfterTs;   // 90 kHz ticks
    uint32_t timestamp;     // the batch's, RTP clock ticks (90 kHz on a video channel)
};

// Pure. A video frame under way for the session is finished (kFinishFrame),
// even after PAUSE or with the gate re-armed since its first packet; else a
// session that does not play is skipped; audio, and video through an open
// gate, is sent; a closed gate opens (kSend) only on the first packet of a
// key-frame group, and for the session's first key frame only on a group
// published after its PLAY (publishedAfterPlay); anything else is held
// back.
Admission decideAdmission(const AdmissionInput& in);
