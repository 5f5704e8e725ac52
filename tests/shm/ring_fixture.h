// A fresh media ring per test: a temporary file, mapped between two
// inaccessible guard regions so that any access before the mapping, or well
// past its end, faults instead of going unnoticed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "shm/media_ring.h"
#include "shm/media_ring_layout.h"

namespace ringtest {

constexpr size_t kGuard = 1 << 20;  // bytes on each side of the mapping

// Region offset and size of a channel, as the channel map gives them.
uint32_t regionSize(int ch);
uint32_t regionOffset(int ch);

// Maps `path` (kRingFileSize bytes) between guard regions; null on failure.
uint8_t* mapGuarded(const std::string& path);
void unmapGuarded(uint8_t* base);

class RingTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Raw views into the ring, for setting up and checking states.
    uint8_t* hdr(int ch) const { return base_ + size_t(ch) * kRingTableSize; }
    uint8_t* desc(int ch, int i) const { return hdr(ch) + 16 + size_t(i) * kRingDescriptorSize; }
    uint8_t* regionStart(int ch) const { return base_ + kRingDataAreaOffset + regionOffset(ch); }
    uint16_t lastBD(int ch) const { return rd16(hdr(ch)); }
    uint16_t curBD(int ch) const { return rd16(hdr(ch) + 2); }
    uint32_t newestIFrameTs(int ch) const { return rd32(hdr(ch) + 4); }
    uint32_t writeOffset(int ch) const { return rd32(hdr(ch) + 8); }
    uint8_t valid(int ch, int i) const { return desc(ch, i)[0]; }
    uint32_t dataOffset(int ch, int i) const { return rd32(desc(ch, i) + 4); }
    uint32_t frameSizeAt(int ch, int i) const { return rd32(desc(ch, i) + 8); }

    static uint16_t rd16(const uint8_t* p) {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    static uint32_t rd32(const uint8_t* p) {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    static void wr16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
    static void wr32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

    // Publishes a frame of `size` bytes (byte k = seed + k) and returns the
    // descriptor it went to, or -1.
    int put(int ch, uint32_t size, uint8_t type, uint32_t ts = 0, uint8_t seed = 0, uint16_t seqNo = 0);
    // The bytes put() writes for (size, seed).
    static std::vector<uint8_t> pattern(uint32_t size, uint8_t seed);

    std::string dir_;
    std::string path_;
    uint8_t* base_ = nullptr;
};

}  // namespace ringtest

// The suites are built once per layout version; the v1 build's suites carry
// a suffix so that every ctest name is unique.
#if defined(RTSPD_TEST_LAYOUT) && RTSPD_TEST_LAYOUT == 1
#define RING_SUITE(name) name##V1
using RingTestV1 = ringtest::RingTest;
#else
#define RING_SUITE(name) name
#endif
