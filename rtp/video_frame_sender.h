// Sends one video frame: cuts it into H.264 RTP payloads in place and hands
// each to the RTP sender.
#pragma once

#include <cstdint>

// Packetizes one frame lying at `frame` (kPacketHeadroom writable bytes in
// front of it) as `unitCount` NAL units of unitSizes[i] bytes, each behind a
// 4-byte start code, and hands every payload to the sender for video channel
// `channel` with `rtpTimestamp` (90 kHz ticks). The key flag is 3 when the
// first unit is a sequence parameter set. The frame's bytes are altered
// while it is sent.
void sendVideoFrame(int channel, uint8_t* frame, const uint32_t* unitSizes, int unitCount, uint32_t rtpTimestamp);
