/*
 * Turns an H.264 Annex-B byte stream into a tidied copy with an index of its NAL units, so that a
 * player can hand them out picture by picture and jump to key frames. splitAnnexB walks once from
 * start code to start code, using firstMbInSlice to find where a picture begins and parseSpsSize
 * for the dimensions, taken from the first SPS that parses. Unit offsets refer to the copied
 * bytes, not to the input. No state is kept between calls.
 */
#include "tools/camsim/h264_stream.h"

#include "tools/camsim/bits.h"

namespace camsim {

namespace {

// Start of the next start code (00 00 01) at or after `from`, or len.
size_t findStartCode(const uint8_t* d, size_t len, size_t from) {
    // Adding to i instead of subtracting from len keeps inputs shorter than three bytes from
    // wrapping below zero.
    for (size_t i = from; i + 3 <= len; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
    }
    return len;
}

bool isSlice(uint8_t type) { return type == 1 || type == 5; }

}  // namespace

long firstMbInSlice(const uint8_t* nal, size_t len) {
    if (len < 2) return -1;
    // Skips the NAL header byte; the slice header begins with first_mb_in_slice. The -1 for
    // unreadable data is not 0, so splitAnnexB does not start a new picture on it.
    BitReader r(nal + 1, len - 1);
    uint32_t v;
    return r.ue(&v) ? long(v) : -1;
}

bool parseSpsSize(const uint8_t* nal, size_t len, uint16_t* width, uint16_t* height) {
    if (len < 4 || (nal[0] & 0x1f) != 7) return false;
    BitReader r(nal + 1, len - 1);
    uint32_t profile, level, v;
    if (!r.bits(8, &profile) || !r.bits(8, &v) || !r.bits(8, &level) || !r.ue(&v)) return false;
    // Only the profiles listed below carry a chroma format in the SPS; for the others it is 1,
    // meaning 4:2:0.
    uint32_t chromaFormat = 1;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
        profile == 135) {
        if (!r.ue(&chromaFormat) || chromaFormat > 3) return false;
        if (chromaFormat == 3 && !r.bits(1, &v)) return false;  // separate_colour_plane_flag
        uint32_t scaling;
        if (!r.ue(&v) || !r.ue(&v) || !r.bits(1, &v) || !r.bits(1, &scaling)) return false;
        if (scaling) {
            int lists = chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                uint32_t present;
                if (!r.bits(1, &present)) return false;
                if (!present) continue;
                int size = i < 6 ? 16 : 64;
                int32_t last = 8, next = 8;
                // The scaling values are not kept, but they must be read to reach the fields
                // behind them. Once next becomes 0, the rest of the list has no deltas in the
                // stream, and reading on would lose the bit position.
                for (int j = 0; j < size; ++j) {
                    if (next != 0) {
                        int32_t delta;
                        if (!r.se(&delta)) return false;
                        next = (last + delta + 256) % 256;
                    }
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    uint32_t pocType;
    if (!r.ue(&v) || !r.ue(&pocType)) return false;  // log2_max_frame_num_minus4, pic_order_cnt_type
    if (pocType == 0) {
        if (!r.ue(&v)) return false;
    } else if (pocType == 1) {
        int32_t s;
        uint32_t cycle;
        if (!r.bits(1, &v) || !r.se(&s) || !r.se(&s) || !r.ue(&cycle) || cycle > 255) return false;
        for (uint32_t i = 0; i < cycle; ++i)
            if (!r.se(&s)) return false;
    } else if (pocType != 2) {
        return false;
    }
    uint32_t widthMbs, heightMaps, frameMbsOnly, cropping;
    if (!r.ue(&v) || !r.bits(1, &v) || !r.ue(&widthMbs) || !r.ue(&heightMaps) || !r.bits(1, &frameMbsOnly))
        return false;
    if (!frameMbsOnly && !r.bits(1, &v)) return false;
    if (!r.bits(1, &v) || !r.bits(1, &cropping)) return false;
    uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
    if (cropping && (!r.ue(&cl) || !r.ue(&cr) || !r.ue(&ct) || !r.ue(&cb))) return false;
    const uint32_t subW = chromaFormat == 1 || chromaFormat == 2 ? 2 : 1;
    const uint32_t subH = chromaFormat == 1 ? 2 : 1;
    const uint64_t cropX = chromaFormat == 0 ? 1 : subW;
    const uint64_t cropY = (chromaFormat == 0 ? 1 : subH) * (2 - frameMbsOnly);
    const uint64_t w = (uint64_t(widthMbs) + 1) * 16;
    // Field coding (frameMbsOnly 0) doubles the height. Example: progressive 4:2:0 with heightMaps
    // 67 gives 68 * 16 = 1088; a bottom crop of 4 in units of 2 lines removes 8 and leaves 1080.
    const uint64_t h = (uint64_t(heightMaps) + 1) * 16 * (2 - frameMbsOnly);
    const uint64_t cropW = cropX * (uint64_t(cl) + cr), cropH = cropY * (uint64_t(ct) + cb);
    if (cropW >= w || cropH >= h || w - cropW > 0xffff || h - cropH > 0xffff) return false;
    *width = uint16_t(w - cropW);
    *height = uint16_t(h - cropH);
    return true;
}

bool splitAnnexB(const uint8_t* data, size_t len, H264Stream* out) {
    *out = H264Stream();
    size_t sc = findStartCode(data, len, 0);
    uint32_t picture = 0;
    bool sliceSeen = false;  // the current picture already has a slice
    while (sc < len) {
        size_t begin = sc + 3;
        size_t next = findStartCode(data, len, begin);
        size_t end = next;
        // Zeros before the next start code (its 4-byte form, trailing
        // zeros) are not part of this unit.
        while (end > begin && data[end - 1] == 0) --end;
        if (end > begin) {
            const uint8_t* nal = data + begin;
            size_t nalLen = end - begin;
            uint8_t type = nal[0] & 0x1f;
            if (isSlice(type)) {
                // A further slice opens a new picture only if it starts at macroblock 0; otherwise
                // it continues the current one. Types 7, 8, 5, 1, 1 with one slice per picture get
                // the picture numbers 0, 0, 0, 1, 2.
                if (sliceSeen && firstMbInSlice(nal, nalLen) == 0) ++picture;
                sliceSeen = true;
            } else if (sliceSeen) {
                // A parameter set or other non-slice unit after a slice belongs to the next
                // picture. Clearing sliceSeen keeps that picture's first slice from counting
                // again.
                ++picture;
                sliceSeen = false;
            }
            NalUnit unit;
            unit.offset = out->bytes.size();
            // Counts the 4-byte start code written below, whichever form the input used.
            unit.size = nalLen + 4;
            unit.type = type;
            unit.picture = picture;
            static const uint8_t kStartCode[4] = {0, 0, 0, 1};
            out->bytes.insert(out->bytes.end(), kStartCode, kStartCode + 4);
            out->bytes.insert(out->bytes.end(), nal, nal + nalLen);
            out->nals.push_back(unit);
            if (type == 7 && out->width == 0) parseSpsSize(nal, nalLen, &out->width, &out->height);
        }
        sc = next;
    }
    if (out->nals.empty()) return false;
    out->pictures = out->nals.back().picture + 1;
    // Records the index of an SPS only when a PPS and an IDR slice follow directly. Writing i + 2
    // on the left avoids unsigned wrap-around with fewer than two units.
    for (size_t i = 0; i + 2 < out->nals.size(); ++i) {
        if (out->nals[i].type == 7 && out->nals[i + 1].type == 8 && out->nals[i + 2].type == 5)
            out->keyGroups.push_back(i);
    }
    return true;
}

}  // namespace camsim
