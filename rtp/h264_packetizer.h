// H264 packetization for RTP (single NAL unit packets and FU-A fragments,
// non-interleaved mode). Two forms with the same payloads: H264Packetizer
// works in place over the frame buffer, one payload at a time (every payload
// is a contiguous span of it, the two FU bytes of a fragment are written over
// the two bytes in front of the fragment's data, and the caller may
// overwrite the kPacketHeadroom bytes in front of each payload once the
// payload before it has been sent); planH264Frame cuts a whole frame at once
// without writing to it, for senders that hand all its packets to the
// kernel in one call.
#pragma once

#include <cstdint>

// Longest NAL unit (start code included) sent as a single NAL unit packet;
// also the step of the fragment reader.
constexpr uint32_t kH264SingleUnitMax = 1300;  // bytes
constexpr uint32_t kH264StartCodeLen = 4;      // bytes
constexpr uint8_t kH264NalSps = 7;
constexpr uint8_t kH264NalAud = 9;  // access unit delimiter: begins a picture
constexpr uint8_t kH264NalFuA = 28;
constexpr int kH264KeyFlag = 3;  // key flag of the packets of a key-frame group

// Whether NAL unit type `type` (0-31) is a slice of a picture (coded slice,
// IDR slice): the units that make up a picture's content.
inline bool isH264Slice(uint8_t type) { return type == 1 || type == 5; }

// FU indicator and headers for a NAL unit whose header byte is `nal`.
inline uint8_t fuIndicator(uint8_t nal) { return uint8_t((nal & 0xE0) | kH264NalFuA); }
inline uint8_t fuHeaderStart(uint8_t nal) { return uint8_t((nal & 0x1F) | 0x80); }
inline uint8_t fuHeaderMiddle(uint8_t nal) { return uint8_t(nal & 0x1F); }
inline uint8_t fuHeaderEnd(uint8_t nal) { return uint8_t((nal & 0x1F) | 0x40); }

// Milliseconds to the 90 kHz RTP clock, modulo 2^32.
inline uint32_t videoRtpTimestamp(uint32_t ms) { return ms * 90u; }

// Key flag of a frame whose first NAL header byte is `nal`: 3 for a sequence
// parameter set (the start of a key-frame group), else 0.
inline int videoKeyFlag(uint8_t nal) { return (nal & 0x1F) == kH264NalSps ? kH264KeyFlag : 0; }

struct H264Payload {
    uint8_t* data;  // first payload byte; kPacketHeadroom writable bytes lie in front
    int len;        // bytes
    bool marker;    // last packet of the frame
};

// Cuts a frame into RTP payloads. The frame is `unitCount` NAL units lying
// back to back from `frame`, each behind a 4-byte start code; unitSizes[i]
// is unit i's size with its start code. A plain frame is one unit; a
// key-frame group is three (SPS, PPS, IDR), each sent as a NAL unit of its
// own. A unit of at most 1300 bytes becomes one single NAL unit packet (the
// NAL unit without its start code); a larger one becomes FU-A fragments of
// 1297 (first), 1302 (middle) and remaining + 2 (last) bytes. The marker is
// set on the last packet of the last unit only.
class H264Packetizer {
public:
    H264Packetizer(uint8_t* frame, const uint32_t* unitSizes, int unitCount);

    // 1: *out is the next payload; its FU bytes are written and the bytes in
    // front of the previous payloads may be overwritten from now on.
    // 0: the frame is done. -1: the current unit is 4 bytes or less (start
    // code only); *badLen, when given, receives its size and the frame ends.
    int next(H264Payload* out, uint32_t* badLen = nullptr);

private:
    uint8_t* unitStart_;        // start code of the current unit
    const uint32_t* sizes_;
    int count_;
    int unit_;                  // index of the current unit
    uint8_t nal_;               // NAL header of the current unit
    uint8_t* readPos_;          // next fragment data byte of the current unit
    uint32_t remaining_;        // bytes of the current unit not yet sent (fragment reader)
    bool inUnit_;               // the current unit has started fragmenting
};

// One RTP payload of a planned frame, without touching the frame: the FU
// bytes (if any) travel beside the data, which stays where it lies.
struct H264PlannedPacket {
    const uint8_t* data;  // payload bytes after the FU bytes, inside the frame
    uint32_t len;         // bytes at data
    uint8_t fu[2];        // FU indicator and FU header, when fuLen is 2
    uint8_t fuLen;        // 0 (single NAL unit packet) or 2 (FU-A fragment)
    bool marker;          // last packet of the frame
};

// Most packets a frame of `frameBytes` bytes in `unitCount` units can make.
inline int h264PlanCapacity(uint32_t frameBytes, int unitCount) {
    return int(frameBytes / (kH264SingleUnitMax - kH264StartCodeLen - 1)) + 2 * unitCount + 1;
}

// Cuts a frame laid out as for H264Packetizer into the same payloads
// (fuLen + len bytes each, identical content and markers), leaving the
// frame's bytes unchanged. Writes at most `cap` packets to `out`.
// Returns the number of packets; -1 when a unit is 4 bytes or less (its
// size goes to *badLen when given; the whole frame is refused, where
// H264Packetizer hands out the units before it) or `cap` is too small.
int planH264Frame(const uint8_t* frame, const uint32_t* unitSizes, int unitCount, H264PlannedPacket* out, int cap,
                  uint32_t* badLen = nullptr);
