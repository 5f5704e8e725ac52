// The RTP sender: delivers the payloads of one channel, one at a time or a
// frame's worth at once, to every session playing that channel, over UDP or
// interleaved on the RTSP connection.
#pragma once

#include <cstdint>

// Bytes in front of every payload that the sender overwrites with the
// interleave prefix and the 12-byte RTP header.
constexpr int kPacketHeadroom = 16;

// `packet` points kPacketHeadroom writable bytes in front of `payloadLen`
// payload bytes. `timestamp` is in RTP clock ticks (90 kHz video, 8 kHz
// audio); `channel` is the stream channel (0, 1 or 3); keyFlag 3 marks the
// packets of a key-frame group. Always returns 0.
//
// Each playing session of the channel gets its own sequence number and
// SSRC. A session of a video channel (0, 1) receives nothing until the first
// packet of a key-frame group (key flag 3, NAL type 7); its gate is re-armed
// by PAUSE and by an interleaved write that failed, and takes effect at the
// next frame: a video frame whose first packet reached a session is sent to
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
