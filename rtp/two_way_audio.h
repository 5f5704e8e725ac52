// Two-way audio: the back-channel client's interleaved RTP audio is
// collected in one server-wide 8000-byte buffer and forwarded in fixed-size
// chunks (160 bytes, 80 with G.726-16) to the camera's audio receiver.
#pragma once

#include "rtp/stream_control.h"

constexpr int kBackAudioBufferSize = 8000;  // bytes
// Largest frame ('$', channel, length, RTP header, payload) whose start is
// kept when a read ends inside it, to be completed by the next read.
constexpr int kBackAudioMaxFrame = 2048;    // bytes

// Back-channel buffer state (main thread only); exposed for the tests.
extern int g_aud_write;      // offset where the next payload bytes go
extern int g_aud_read;       // offset of the next byte to forward
extern int g_aud_len;        // bytes waiting between g_aud_read and g_aud_write
extern int g_aud_rcv_count;  // blocks received
// Bytes of a frame start kept for the next block.
int backAudioPendingTail();
// Empties the buffer and the kept frame start (tests).
void resetBackAudioForTest();

// One interleaved frame's audio payload found by the scan.
using BackAudioSink = void (*)(void* ctx, const unsigned char* payload, int len);

// Where a scan of one block stopped.
struct BackAudioScan {
    int stop;       // offset where the scan ended; len when every byte was used
    bool keepTail;  // bytes [stop, len) begin a frame that the next block completes
};

// Scans `len` bytes (0 or more) at `data` for interleaved frames: '$', a
// channel byte (any channel), a 16-bit big-endian length L (RTP header and
// payload), then L bytes whose first 12 are the RTP header (no CSRC list or
// extension expected). For each whole frame with L >= 12 it calls `sink`
// with the L - 12 payload bytes (none are skipped, 0 included), except for
// RTCP packets (second header byte 192 to 223), which are passed over. Bytes
// that cannot start a frame are skipped one at a time. A '$' whose L is below
// 12 ends the scan, and so does a frame running past the block: with
// keepTail when it is at most kBackAudioMaxFrame bytes long (or fewer than 17
// bytes remain and one of them is a '$', from which the tail is kept), else
// the rest of the block is dropped. Pure: no state, no I/O.
BackAudioScan scanBackAudioFrames(const unsigned char* data, int len, BackAudioSink sink, void* ctx);
