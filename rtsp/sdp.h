// Session description (SDP) of DESCRIBE and the H.264 fmtp line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shm/media_ring.h"

constexpr size_t kSdpSize = 1400;         // bytes, terminator included
constexpr size_t kMediaBlockSize = 1024;  // bytes, terminator included
constexpr size_t kFmtpSize = 2048;        // bytes, terminator included
constexpr size_t kSpsBufferSize = 128;    // bytes, start code included
constexpr size_t kPpsBufferSize = 256;    // bytes, start code included

// The fmtp line of payload type 96 for the NAL units sps[0, spsLen) and
// pps[0, ppsLen) (start codes removed). A missing set (length 0) leaves its
// sprop-parameter-sets entry empty; profile-level-id is bytes 1 to 3 of the
// SPS, or 000000 when the SPS is missing or shorter than 4 bytes (the PPS
// carries no profile). Returns the line's length, or -1 when it does not fit
// outSize bytes.
int formatH264Fmtp(char* out, size_t outSize, const uint8_t* sps, size_t spsLen, const uint8_t* pps, size_t ppsLen);

// Where readNewestParameterSet reads the newest SPS and PPS of a ring
// channel: by default the newest of the ring (MediaDataCopyNewestOfType,
// however far behind the writer its group lies), or the last one read from
// the channel when the ring has none or the writer reclaimed it during the
// copy; a test puts stand-ins here. Main thread.
struct ParameterSetReader {
    int (*sps)(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info);
    int (*pps)(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info);
};
extern ParameterSetReader gParameterSetReader;

// Reads the newest SPS (nalType 7) or PPS (8) of ring channel `ch` into
// buf[0, bufSize), once; a failure is logged. Returns true with `info`
// filled when a frame was copied; false leaves `info` zeroed.
bool readNewestParameterSet(int ch, int nalType, uint8_t* buf, int bufSize, FrameInfo* info);

// Fills `out` (outSize bytes) with the fmtp line of channel `ch`'s newest
// parameter sets read from the ring, and returns it.
char* buildH264Fmtp(char* out, size_t outSize, int ch);

struct SdpParams {
    long openedSec;        // session creation time, s
    long openedUsec;       // us
    uint32_t devIpAddr;    // origin address, network order
    const char* streamName;
    int channel;           // effective channel: 0 or 1 carry the video block
    const char* fmtpLine;  // video only
    int width, height;     // video picture size, pixels
    const char* audioLines = nullptr;  // the audio media lines; null: AAC 8000 Hz stereo
    // The ONVIF back channel's media lines (backChannelLines()); null: none.
    // With them the session's own media are marked a=recvonly.
    const char* backChannelLines = nullptr;
};

// The media lines of the ONVIF back channel, in the codec the camera's
// audio receiver takes: G.711 mu-law (payload type 0), or G.726-16 on
// payload type 98 when the status block's audAlgorithm is 100.
const char* backChannelLines(int audAlgorithm);

// Formats the whole session description into out[0, kSdpSize). Returns its
// length, or -1 when a media block or the description would not fit.
int buildSessionDescription(char* out, const SdpParams& p);
