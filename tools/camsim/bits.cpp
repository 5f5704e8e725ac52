/*
 * Reads and writes bit fields and Exp-Golomb codes. All reads go through BitReader::bit, which
 * drops escape bytes on the way; BitWriter collects plain bytes and inserts the escapes only in
 * finish. A failed read does not rewind, so parsing should stop there.
 */
#include "tools/camsim/bits.h"

namespace camsim {

bool BitReader::bit(uint32_t* b) {
    if (bitPos_ == 0) {
        // Entering a new byte: 00 00 03 is an escaped 00 00, skip the 03.
        if (byte_ < len_ && zeros_ >= 2 && data_[byte_] == 3) {
            ++byte_;
            zeros_ = 0;
        }
        if (byte_ >= len_) return false;
    }
    *b = (data_[byte_] >> (7 - bitPos_)) & 1;
    if (++bitPos_ == 8) {
        zeros_ = data_[byte_] == 0 ? zeros_ + 1 : 0;
        bitPos_ = 0;
        ++byte_;
    }
    return true;
}

bool BitReader::bits(int n, uint32_t* v) {
    uint32_t out = 0, b;
    for (int i = 0; i < n; ++i) {
        if (!bit(&b)) return false;
        out = (out << 1) | b;
    }
    *v = out;
    return true;
}

bool BitReader::ue(uint32_t* v) {
    int leading = 0;
    uint32_t b;
    for (;;) {
        if (!bit(&b)) return false;
        if (b) break;
        // Limits the prefix to 31 zeros, so the value fits 32 bits.
        if (++leading > 31) return false;
    }
    // For 00101 there are two leading zeros and rest is 1, so the value is 4 - 1 + 1 = 4.
    uint32_t rest = 0;
    if (leading > 0 && !bits(leading, &rest)) return false;
    *v = uint32_t((uint64_t(1) << leading) - 1 + rest);
    return true;
}

bool BitReader::se(int32_t* v) {
    uint32_t k;
    if (!ue(&k)) return false;
    *v = (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    return true;
}

void BitWriter::bits(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) {
        acc_ = (acc_ << 1) | ((v >> i) & 1);
        if (++nacc_ == 8) {
            rbsp_.push_back(uint8_t(acc_));
            acc_ = 0;
            nacc_ = 0;
        }
    }
}

void BitWriter::ue(uint32_t v) {
    // 64 bits keep v + 1 from wrapping. For v = 4, x is 101 in binary, written after two zeros.
    uint64_t x = uint64_t(v) + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(len, 0);
    bits(len + 1, uint32_t(x));
}

void BitWriter::se(int32_t v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t(v))); }

std::vector<uint8_t> BitWriter::finish() {
    // Must be the last call on a writer, as it appends the stop bit and padding to the stored
    // data.
    bits(1, 1);
    while (nacc_ != 0) bits(1, 0);
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : rbsp_) {
        // After two zero bytes, a byte of 0 to 3 would look like a start code or an escape, so 00
        // 00 01 becomes 00 00 03 01.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

}  // namespace camsim
