// An H.264 Annex-B elementary stream cut into the frames the camera puts in
// the media ring: one NAL unit per frame, each behind a 4-byte start code,
// grouped into pictures that share a timestamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace camsim {

struct NalUnit {
    size_t offset;     // of the 4-byte start code in H264Stream::bytes
    size_t size;       // bytes, start code included
    uint8_t type;      // nal_unit_type
    uint32_t picture;  // index of the picture (access unit) it belongs to
};

struct H264Stream {
    std::vector<uint8_t> bytes;     // every NAL unit behind 00 00 00 01
    std::vector<NalUnit> nals;      // in stream order
    std::vector<size_t> keyGroups;  // indices of SPS units followed by PPS and IDR
    uint32_t pictures = 0;          // number of pictures
    uint16_t width = 0;             // pixels, from the first SPS (0 if none parsed)
    uint16_t height = 0;            // pixels
};

// Cuts `data` (an Annex-B stream: NAL units behind 3- or 4-byte start codes)
// into NAL units. A picture starts at a slice whose first_mb_in_slice is 0,
// or at the first non-slice unit after a slice (parameter sets, SEI and
// delimiters belong to the picture that follows them). Bytes before the
// first start code are ignored. Returns false when no NAL unit is found.
bool splitAnnexB(const uint8_t* data, size_t len, H264Stream* out);

// Picture size coded in an SPS NAL unit (`nal` starts at the NAL header,
// without start code; emulation prevention bytes are handled). False when
// the unit is not an SPS or is malformed/truncated.
bool parseSpsSize(const uint8_t* nal, size_t len, uint16_t* width, uint16_t* height);

// first_mb_in_slice of a slice NAL unit (header included); -1 if unreadable.
long firstMbInSlice(const uint8_t* nal, size_t len);

}  // namespace camsim
