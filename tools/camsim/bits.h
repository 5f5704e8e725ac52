// Bit-level reading and writing of H.264 RBSP data (emulation prevention
// bytes removed on reading, inserted on writing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace camsim {

class BitReader {
public:
    // `data` is NAL payload after the header, with emulation prevention bytes.
    BitReader(const uint8_t* data, size_t len) : data_(data), len_(len) {}
    // Reads n (1..32) bits, most significant first. False at the end.
    bool bits(int n, uint32_t* v);
    bool ue(uint32_t* v);  // unsigned Exp-Golomb, up to 2^32 - 2
    bool se(int32_t* v);   // signed Exp-Golomb

private:
    bool bit(uint32_t* b);
    const uint8_t* data_;
    size_t len_;
    size_t byte_ = 0;
    int bitPos_ = 0;   // bits of data_[byte_] already read
    int zeros_ = 0;    // consecutive zero bytes passed, for emulation prevention
};

class BitWriter {
public:
    void bits(int n, uint32_t v);
    void ue(uint32_t v);
    void se(int32_t v);
    // rbsp_trailing_bits, then the bytes with emulation prevention.
    std::vector<uint8_t> finish();

private:
    std::vector<uint8_t> rbsp_;
    uint32_t acc_ = 0;
    int nacc_ = 0;
};

}  // namespace camsim
