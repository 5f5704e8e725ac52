// The RTP sender: delivers one payload of one channel to every session
// playing that channel, over UDP or interleaved on the RTSP connection.
#pragma once

#include <cstdint>

// Bytes in front of every payload that the sender overwrites with the
// interleave prefix and the 12-byte RTP header.
constexpr int kPacketHeadroom = 16;

// `packet` points kPacketHeadroom writable bytes in front of `payloadLen`
// payload bytes. `timestamp` is in RTP clock ticks (90 kHz video, 8 kHz
// audio); `channel` is the stream channel (0, 1 or 3); keyFlag 3 marks the
// packets of a key-frame group. Always returns 0.
int RTSP_SendRtpPacket(uint8_t* packet, int payloadLen, uint8_t payloadType, bool marker, uint32_t timestamp,
                       uint8_t channel, int keyFlag);
