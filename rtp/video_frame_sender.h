// Sends one video frame: plans its H.264 RTP payloads over the frame buffer
// and hands them to the RTP sender as one batch.
#pragma once

#include <cstdint>

// Packetizes one frame lying at `frame` as `unitCount` NAL units of
// unitSizes[i] bytes, each behind a 4-byte start code, and hands all its
// payloads at once to the sender for video channel `channel` with
// `rtpTimestamp` (90 kHz ticks). The key flag is 3 when the first unit is a
// sequence parameter set. The frame's bytes are left unchanged; a unit of 4
// bytes or less loses the whole frame with the "get error condition" line.
void sendVideoFrame(int channel, uint8_t* frame, const uint32_t* unitSizes, int unitCount, uint32_t rtpTimestamp);
