// Sends one video frame: plans its H.264 RTP payloads over the frame buffer
// and hands them to the RTP sender as one batch.
#pragma once

#include <cstdint>

// Packetizes one frame (a picture, or a part of one) lying at `frame` as
// `unitCount` NAL units of unitSizes[i] bytes, each behind a 4-byte start
// code, and hands all its payloads at once to the sender for video channel
// `channel` with `rtpTimestamp` (90 kHz ticks). The key flag is 3 when the
// first unit is a sequence parameter set. `endsPicture`: the last packet
// carries the marker (the picture is known complete); otherwise more parts
// of the picture follow. `continuesPicture`: the units continue the part
// sent before (the sender's frame does not change, so a session that got its
// first part gets the rest). The frame's bytes are left unchanged; a unit of
// 4 bytes or less loses the whole frame with the "get error condition" line.
void sendVideoFrame(int channel, uint8_t* frame, const uint32_t* unitSizes, int unitCount, uint32_t rtpTimestamp,
                    bool endsPicture = true, bool continuesPicture = false);
