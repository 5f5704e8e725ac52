/*
 * Cuts length-prefixed-by-table NAL units into RTP payloads by two routes that must agree on every
 * cut. The class is a resumable walk: each call emits one payload, and its members remember the
 * unit and fragment reached, so payloads have to be sent in call order. The planning function runs
 * the same walk in one loop over read-only data, so a changed size or limit in one has to be
 * matched in the other.
 */
#include "rtp/h264_packetizer.h"

// Keeps both pointers without copying, so the frame and the size array must outlive the last call
// to next().
H264Packetizer::H264Packetizer(uint8_t* frame, const uint32_t* unitSizes, int unitCount)
    : unitStart_(frame), sizes_(unitSizes), count_(unitCount), unit_(0), nal_(0), readPos_(nullptr),
      remaining_(0), inUnit_(false) {}

int H264Packetizer::next(H264Payload* out, uint32_t* badLen) {
    if (unit_ >= count_) return 0;
    const uint32_t size = sizes_[unit_];
    const bool lastUnit = unit_ + 1 == count_;

    if (size <= kH264SingleUnitMax) {
        if (size <= kH264StartCodeLen) {
            if (badLen != nullptr) *badLen = size;
            // Jumps past the last unit, so any later call returns 0.
            unit_ = count_;
            return -1;
        }
        out->data = unitStart_ + kH264StartCodeLen;
        out->len = int(size - kH264StartCodeLen);
        out->marker = lastUnit;
        unitStart_ += size;
        unit_++;
        return 1;
    }

    // Example: a 3000-byte unit gives payloads of 1297, 1302 and 402 bytes, carrying 1295 + 1300 +
    // 400 = 2995 data bytes, the unit less its start code and NAL header.
    if (!inUnit_) {
        // First fragment: the FU bytes go over the last start-code byte and
        // the NAL header, whose value is kept for the later fragments.
        nal_ = unitStart_[kH264StartCodeLen];
        uint8_t* payload = unitStart_ + kH264StartCodeLen - 1;
        payload[0] = fuIndicator(nal_);
        payload[1] = fuHeaderStart(nal_);
        out->data = payload;
        out->len = int(kH264SingleUnitMax - kH264StartCodeLen + 1);  // 2 FU bytes + 1295 data bytes
        out->marker = false;
        readPos_ = unitStart_ + kH264SingleUnitMax;
        remaining_ = size - kH264SingleUnitMax;
        inUnit_ = true;
        return 1;
    }

    // Later fragments: the FU bytes go over the last two bytes of the
    // fragment before, which has been sent.
    uint8_t* payload = readPos_ - 2;
    payload[0] = fuIndicator(nal_);
    out->data = payload;
    // Strictly greater: with exactly 1300 bytes left this is the end fragment, so an empty one
    // never follows.
    if (remaining_ > kH264SingleUnitMax) {
        payload[1] = fuHeaderMiddle(nal_);
        out->len = int(kH264SingleUnitMax + 2);
        out->marker = false;
        readPos_ += kH264SingleUnitMax;
        remaining_ -= kH264SingleUnitMax;
        return 1;
    }
    payload[1] = fuHeaderEnd(nal_);
    out->len = int(remaining_ + 2);
    out->marker = lastUnit;
    // unitStart_ stays put while fragments go out, since size counts from the unit's start code.
    unitStart_ += size;
    unit_++;
    inUnit_ = false;
    return 1;
}


int planH264Frame(const uint8_t* frame, const uint32_t* unitSizes, int unitCount, H264PlannedPacket* out, int cap,
                  uint32_t* badLen) {
    int n = 0;
    const uint8_t* unit = frame;
    for (int u = 0; u < unitCount; u++) {
        const uint32_t size = unitSizes[u];
        if (size <= kH264StartCodeLen) {
            if (badLen != nullptr) *badLen = size;
            return -1;
        }
        if (size <= kH264SingleUnitMax) {
            // A full array also returns -1 but leaves *badLen untouched.
            if (n >= cap) return -1;
            out[n++] = H264PlannedPacket{unit + kH264StartCodeLen, size - kH264StartCodeLen, {0, 0}, 0, false};
            unit += size;
            continue;
        }
        const uint8_t nal = unit[kH264StartCodeLen];
        // The first fragment leaves out the start code and the NAL header;
        // every fragment but the last carries kH264SingleUnitMax unit bytes.
        const uint8_t* p = unit + kH264StartCodeLen + 1;
        uint32_t remaining = size - kH264SingleUnitMax;
        if (n >= cap) return -1;
        out[n++] = H264PlannedPacket{p, kH264SingleUnitMax - kH264StartCodeLen - 1,
                                     {fuIndicator(nal), fuHeaderStart(nal)}, 2, false};
        p = unit + kH264SingleUnitMax;
        while (remaining > kH264SingleUnitMax) {
            if (n >= cap) return -1;
            out[n++] = H264PlannedPacket{p, kH264SingleUnitMax, {fuIndicator(nal), fuHeaderMiddle(nal)}, 2, false};
            p += kH264SingleUnitMax;
            remaining -= kH264SingleUnitMax;
        }
        if (n >= cap) return -1;
        out[n++] = H264PlannedPacket{p, remaining, {fuIndicator(nal), fuHeaderEnd(nal)}, 2, false};
        unit += size;
    }
    // Set once the loop is over, when the last packet is known; zero units leave nothing to mark.
    if (n > 0) out[n - 1].marker = true;
    return n;
}
