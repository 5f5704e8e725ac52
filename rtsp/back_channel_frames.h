// The ONVIF back channel's audio: interleaved RTP that the owning session's
// client sends on its back-channel track, among its requests and reports.
#pragma once

#include <cstddef>
#include <cstdint>

// Looks at bytes[0, len), the head of session `index`'s unhandled bytes.
// Returns 0 when they do not begin a frame of the session's ONVIF back
// channel (fewer than 2 bytes, no '$', another channel id than its SETUP
// announced, or the session does not own the back channel); -1 when they
// begin one that has not fully arrived (its 4-byte head or its body); else
// the frame's whole length, 4 + its 16-bit big-endian length.
long backChannelFrameLength(int index, const uint8_t* bytes, size_t len);

// How many bytes of bytes[0, len) the whole interleaved frames before the
// first frame of the session's ONVIF back channel take (len when none is
// found), so that the RTCP consumer is shown the frames up to it alone.
size_t bytesBeforeBackChannelFrame(int index, const uint8_t* bytes, size_t len);

// Hands the RTP packet of the whole frame at frame[0, len) (len as
// backChannelFrameLength returned it) to the two-way audio path and
// forwards what it completes to the camera. A packet whose header does not
// fit it is passed over without a word.
void takeBackChannelFrame(const uint8_t* frame, size_t len);
