// Two-way audio: the back-channel client's interleaved RTP audio is
// collected in one server-wide 8000-byte buffer and forwarded in fixed-size
// chunks (160 bytes, 80 with G.726-16) to the camera's audio receiver.
#pragma once

// Scans `len` received bytes for '$' frames and appends their audio
// payloads to the back-channel buffer. 0 when scanned, -1 when refused
// (null data, len outside 1..8000, or the buffer would overflow: then
// everything waiting is dropped).
int RTSP_BufferDoubleAudioData(const unsigned char* data, int len);

// Forwards every whole chunk waiting in the buffer with RCFGSendMsg. Always 0.
int RTSP_SendDoubleAudioDataToDev();
