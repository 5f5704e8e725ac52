// Sending RTCP sender reports: the stream threads call these after they
// hand a frame to the RTP sender. Each track of a playing session gets a
// report right after its first RTP packet and then about every 5 s: over
// UDP from the track's RTCP socket to the client's RTCP port, interleaved
// on the track's RTCP channel (its RTP channel + 1), whole or not at all.
#pragma once

#include <cstdint>

constexpr uint32_t kSenderReportIntervalMs = 5000;

// Stream thread of `channel` (0, 1 or 3): a frame stamped `frameMs` (camera
// ms) was read from the ring just now; teaches the channel's camera-to-wall
// clock mapping.
void noteFrameRead(int channel, uint32_t frameMs);

// Stream thread of `channel`: the frame stamped `frameMs` (continuous camera
// ms, rtp/rtp_timeline.h) went out at `rtpTimestamp` (those ms in the
// track's clock); sends the reports that are due on the channel's tracks,
// with the frame's wall-clock time from the channel's mapping and its RTP
// time on each track's timeline (rtpTimestamp + the track's offset).
void sendDueSenderReports(int channel, uint32_t frameMs, uint32_t rtpTimestamp);
