// The video path: one poll of a video stream thread (main video, channel 0;
// sub video, channel 1). Fetches the next access unit from the media ring
// and sends it as H.264 RTP packets to the channel's playing sessions.
#pragma once

// One poll of video channel `channel` (0 or 1): reads at most one frame, or
// one key-frame group (SPS, PPS, IDR), when some session wants the channel.
void LWReadVidFromMmap(int channel);
