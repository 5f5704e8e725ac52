// The audio path: one poll of the audio stream thread (stream channel 3,
// media ring channel 4). Sends each AAC frame as one RTP packet.
#pragma once

#include <cstdint>

// Ring frames one poll reads at most.
constexpr int kAudioFramesPerPoll = 32;

// One poll of audio channel `channel` (3), when some session wants it: a
// channel that starts begins at the ring's newest frame; then every frame
// published since the last poll is sent, up to kAudioFramesPerPoll. A frame
// no packet has room for (or of a hostile size) is passed over with its
// diagnostic. Also sends the channel's sender reports.
void LWReadAudFromMmap(int channel);

// RTP clock of an audio frame: the sampling rate of its ADTS header, or
// 8000 Hz when `frame` (frameSize bytes) has no readable header.
unsigned audioClockRate(const uint8_t* frame, uint32_t frameSize);
// Camera milliseconds to ticks of a `clock` Hz RTP clock, modulo 2^32.
uint32_t audioRtpTimestampAt(uint32_t ms, unsigned clock);
