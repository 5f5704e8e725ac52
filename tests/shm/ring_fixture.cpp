/*
 * Gives each test its own file-backed ring and attaches it for the ring calls to use. SetUp lets
 * the ring code create the file, then maps it again through mapGuarded, and TearDown undoes this
 * in reverse. The attached base is shared by the whole process, so it must be replaced before its
 * mapping goes away.
 */
#include "ring_fixture.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace ringtest {

uint32_t regionSize(int ch) {
    uint32_t off = 0, size = 0;
    MediaDataGetAddr(ch, &off, &size);
    return size;
}

uint32_t regionOffset(int ch) {
    uint32_t off = 0, size = 0;
    MediaDataGetAddr(ch, &off, &size);
    return off;
}

uint8_t* mapGuarded(const std::string& path) {
    void* area = mmap(nullptr, kRingFileSize + 2 * kGuard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return nullptr;
    uint8_t* base = static_cast<uint8_t*>(area) + kGuard;
    // MAP_FIXED replaces the middle of the inaccessible reservation with the file, leaving kGuard
    // bytes on either side that fault when touched.
    void* p = mmap(base, kRingFileSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    return p == MAP_FAILED ? nullptr : base;
}

void unmapGuarded(uint8_t* base) {
    if (base != nullptr) munmap(base - kGuard, kRingFileSize + 2 * kGuard);
}

void RingTest::SetUp() {
    char tmpl[] = "/tmp/ringtest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/view";
    // Creates the file at the layout's size, as the first process to attach would.
    void* created = MediaDataCreatShareMem(path_.c_str(), kRingFileSize, 0);
    ASSERT_NE(created, nullptr);
    munmap(created, kRingFileSize);
    base_ = mapGuarded(path_);
    ASSERT_NE(base_, nullptr);
    MediaDataAttachForTest(base_);
}

void RingTest::TearDown() {
    // Detach first, so that no ring call can reach the unmapped base.
    MediaDataAttachForTest(nullptr);
    unmapGuarded(base_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
}

std::vector<uint8_t> RingTest::pattern(uint32_t size, uint8_t seed) {
    std::vector<uint8_t> v(size);
    // Bytes wrap at 256: with seed 3, byte 253 is 0.
    for (uint32_t k = 0; k < size; ++k) v[k] = uint8_t(seed + k);
    return v;
}

int RingTest::put(int ch, uint32_t size, uint8_t type, uint32_t ts, uint8_t seed, uint16_t seqNo) {
    std::vector<uint8_t> bytes = pattern(size, seed);
    FrameInfo info{};
    info.frameSize = size;
    info.timeStamp = ts;
    info.frameType = type;
    info.seqNo = seqNo;
    info.picWidth = 1280;
    info.picHeight = 720;
    // Read before publishing, because MediaDataPut moves the index on.
    int k = curBD(ch);
    if (MediaDataPut(ch, bytes.data(), int(size), &info) != 0) return -1;
    return k;
}

}  // namespace ringtest
