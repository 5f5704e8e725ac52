// The audio path: one poll of the audio stream thread (stream channel 3,
// media ring channel 4). Sends each AAC frame as one RTP packet.
#pragma once

// One poll of audio channel `channel` (3): reads at most one frame when some
// session wants the channel.
void LWReadAudFromMmap(int channel);
