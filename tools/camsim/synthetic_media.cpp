/*
 * Writes H.264 parameter sets bit by bit and sizes filler slices and audio frames to reach a bit
 * rate. The buffers are built once, in the constructors; each later call overwrites just the 8
 * time bytes and hands out pointers to the same memory. A unit's bytes can therefore change at the
 * next call, and the caller must be done with them by then.
 */
#include "tools/camsim/synthetic_media.h"

#include <algorithm>

#include "tools/camsim/adts_stream.h"
#include "tools/camsim/bits.h"

namespace camsim {

namespace {

constexpr size_t kMaxRingFrame = 0x60000;  // bytes the readers accept
constexpr uint8_t kFiller = 0xa5;          // never forms a start code

std::vector<uint8_t> withStartCode(const std::vector<uint8_t>& nal) {
    std::vector<uint8_t> out(nal.size() + 4, 0);
    out[3] = 1;
    std::copy(nal.begin(), nal.end(), out.begin() + 4);
    return out;
}

std::vector<uint8_t> slice(uint8_t header, size_t size) {
    // The least size is 13 bytes: start code, NAL header and the 8 time bytes later written at
    // offset 5.
    std::vector<uint8_t> out(std::max<size_t>(size, 4 + 1 + 8), kFiller);
    out[0] = 0;
    out[1] = 0;
    out[2] = 0;
    out[3] = 1;
    out[4] = header;
    return out;
}

}  // namespace

std::vector<uint8_t> makeSps(uint16_t width, uint16_t height) {
    // Sizes are rounded up to whole 16-pixel macroblocks, and cropping is counted in units of 2
    // pixels. 1920x1080 gives 120 x 68 macroblocks, or 1088 lines, so cropBottom is 4.
    const uint32_t mbW = (uint32_t(width) + 15) / 16, mbH = (uint32_t(height) + 15) / 16;
    const uint32_t cropRight = (mbW * 16 - width) / 2, cropBottom = (mbH * 16 - height) / 2;
    BitWriter w;
    w.bits(8, 66);    // profile_idc: baseline
    w.bits(8, 0xc0);  // constraint_set0 and set1
    const uint32_t mbs = mbW * mbH;
    w.bits(8, mbs <= 1620 ? 30 : mbs <= 3600 ? 31 : mbs <= 8192 ? 40 : 51);  // level_idc
    w.ue(0);          // seq_parameter_set_id
    w.ue(0);          // log2_max_frame_num_minus4
    w.ue(2);          // pic_order_cnt_type
    w.ue(1);          // max_num_ref_frames
    w.bits(1, 0);     // gaps_in_frame_num_value_allowed_flag
    // Sizes are coded as macroblocks minus one: 640x480 writes 39 and 29.
    w.ue(mbW - 1);
    w.ue(mbH - 1);
    w.bits(1, 1);     // frame_mbs_only_flag
    w.bits(1, 1);     // direct_8x8_inference_flag
    bool crop = cropRight != 0 || cropBottom != 0;
    w.bits(1, crop);
    if (crop) {
        // The order is left, right, top, bottom; the padding lies at the right and bottom, so the
        // other two are 0.
        w.ue(0);
        w.ue(cropRight);
        w.ue(0);
        w.ue(cropBottom);
    }
    w.bits(1, 0);  // vui_parameters_present_flag
    std::vector<uint8_t> out = {0x67};
    std::vector<uint8_t> body = w.finish();
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> makePps() {
    BitWriter w;
    w.ue(0);       // pic_parameter_set_id
    w.ue(0);       // seq_parameter_set_id
    w.bits(1, 0);  // entropy_coding_mode_flag: CAVLC
    w.bits(1, 0);  // bottom_field_pic_order_in_frame_present_flag
    w.ue(0);       // num_slice_groups_minus1
    w.ue(0);       // num_ref_idx_l0_default_active_minus1
    w.ue(0);       // num_ref_idx_l1_default_active_minus1
    w.bits(1, 0);  // weighted_pred_flag
    w.bits(2, 0);  // weighted_bipred_idc
    w.se(0);       // pic_init_qp_minus26
    w.se(0);       // pic_init_qs_minus26
    w.se(0);       // chroma_qp_index_offset
    w.bits(1, 1);  // deblocking_filter_control_present_flag
    w.bits(1, 0);  // constrained_intra_pred_flag
    w.bits(1, 0);  // redundant_pic_cnt_present_flag
    std::vector<uint8_t> out = {0x68};
    std::vector<uint8_t> body = w.finish();
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void putTimeBE(uint8_t* out, uint64_t us) {
    // Goes from the last byte to the first, since the lowest 8 bits are peeled off first.
    for (int i = 7; i >= 0; --i) {
        out[i] = uint8_t(us);
        us >>= 8;
    }
}

uint64_t getTimeBE(const uint8_t* in) {
    uint64_t us = 0;
    for (int i = 0; i < 8; ++i) us = (us << 8) | in[i];
    return us;
}

SyntheticVideo::SyntheticVideo(unsigned kbps, unsigned fps, uint16_t width, uint16_t height)
    : sps_(withStartCode(makeSps(width, height))), pps_(withStartCode(makePps())), gop_(2 * std::max(1u, fps)) {
    // One IDR of five P slices' size per group: (gop - 1) p + 5 p bytes per 2 s.
    const uint64_t groupBytes = uint64_t(kbps) * 1000 / 8 * 2;
    // At 1000 kbit/s and 25 fps a group has 250000 bytes and 50 pictures, so p is 250000 / 54 =
    // 4629 bytes and the IDR 23145.
    size_t p = size_t(groupBytes / (gop_ + 4));
    // The upper bound is a fifth of the ring limit because the IDR is five times p and must fit as
    // well.
    p = std::min(std::max<size_t>(p, 16), kMaxRingFrame / 5);
    p_ = slice(0x41, p);        // nal_ref_idc 2, non-IDR slice
    idr_ = slice(0x65, 5 * p);  // nal_ref_idc 3, IDR slice
}

void SyntheticVideo::nextPicture(bool forceKey, uint64_t nowUs, std::vector<MediaUnit>* out) {
    out->clear();
    if (inGop_ == 0 || forceKey) {
        putTimeBE(idr_.data() + 5, nowUs);
        out->push_back({sps_.data(), sps_.size(), 7});
        out->push_back({pps_.data(), pps_.size(), 8});
        out->push_back({idr_.data(), idr_.size(), 5});
        // A forced key picture also restarts the count, so the next regular IDR comes a full group
        // later.
        inGop_ = 1;
    } else {
        putTimeBE(p_.data() + 5, nowUs);
        out->push_back({p_.data(), p_.size(), 1});
        // With gop_ 50 the count runs from 1 to 49 over the P slices and then returns to 0, which
        // makes the next picture an IDR.
        inGop_ = inGop_ + 1 == gop_ ? 0 : inGop_ + 1;
    }
}

SyntheticAudio::SyntheticAudio(unsigned kbps) {
    // 8000 Hz / 1024 samples = 7.8125 frames a second: 16 bytes per kbit/s.
    size_t size = std::min<size_t>(std::max<size_t>(size_t(kbps) * 16, 7 + 8), 600);
    // 32 kbit/s gives 512 bytes, while 64 kbit/s would give 1024 and is held at 600. The lower
    // bound of 15 leaves room for the header and the time.
    frame_.assign(size, kFiller);
    writeAdtsHeader(frame_.data(), 11, 2, size);  // index 11: 8000 Hz
}

void SyntheticAudio::nextFrame(uint64_t nowUs, std::vector<MediaUnit>* out) {
    out->clear();
    putTimeBE(frame_.data() + 7, nowUs);
    out->push_back({frame_.data(), frame_.size(), 0});
}

}  // namespace camsim
