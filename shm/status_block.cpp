#include "shm/status_block.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "shm/layout.h"

const size_t kStatusBlockMapLen = shm_layout::kStatusBlockMapLenThis;

static_assert(kOffDevIpAddr == offsetof(shm_layout::StatusBlockFields, devIpAddr) &&
                  kOffUserName == offsetof(shm_layout::StatusBlockFields, userName) &&
                  kOffUserPassword == offsetof(shm_layout::StatusBlockFields, userPassword) &&
                  kOffDevState == offsetof(shm_layout::StatusBlockFields, devState) &&
                  kOffRtspPort == offsetof(shm_layout::StatusBlockFields, rtspPort) &&
                  kOffAuthEnable == offsetof(shm_layout::StatusBlockFields, authEnable) &&
                  kOffHaltFlag == offsetof(shm_layout::StatusBlockFields, haltFlag) &&
                  kOffAudAlgorithm == offsetof(shm_layout::StatusBlockFields, audAlgorithm) &&
                  kOffMainBitrate == offsetof(shm_layout::StatusBlockFields, mainBitrate) &&
                  kOffSubBitrate == offsetof(shm_layout::StatusBlockFields, subBitrate) &&
                  kUserNameField == sizeof(shm_layout::StatusBlockFields::userName) &&
                  kStatusBlockMinFile == sizeof(shm_layout::StatusBlockFields),
              "status block offsets are those of the record image");

const uint8_t* gpmmapinfo = nullptr;

namespace {

// Bytes of the block that are really backed by the file (never more than the
// mapping): text fields are read no further than this.
std::atomic<size_t> gReadableLen{0};
// Identity of the mapped file; only a block mapped from a file by
// live_get_sharemem is ever replaced.
bool gMappedFromFile = false;
dev_t gMappedDev = 0;
ino_t gMappedIno = 0;

// Held shared around every load from the block, and exclusively while a
// replacement file is mapped over it: the kernel swaps the pages atomically,
// but to the memory model (and ThreadSanitizer) the new mapping is a write
// of the whole block.
std::shared_mutex gRemapLock;

int32_t load32(size_t off) {
    std::shared_lock<std::shared_mutex> hold(gRemapLock);
    return __atomic_load_n(reinterpret_cast<const int32_t*>(gpmmapinfo + off), __ATOMIC_RELAXED);
}

}  // namespace

const uint8_t* live_get_sharemem(const char* path) {
    int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || size_t(st.st_size) < kStatusBlockMinFile)) {
        // A block the camera has not finished writing yet: touching the
        // fields would fault past the end of the file, so wait as for a
        // missing one.
        close(fd);
        fd = -1;
        errno = ENODATA;
    }
    if (fd < 0) {
        logRtsp(" \nERROR: %s GetShareMem write open file error\n", "live_get_sharemem");
        return nullptr;
    }
    void* p = mmap(nullptr, kStatusBlockMapLen, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        perror("\r\n[RTSP] \nERROR:  map share memory fail\n");
        close(fd);
        fflush(stdout);
        return nullptr;
    }
    close(fd);
    size_t fileLen = size_t(st.st_size);
    gReadableLen = fileLen < kStatusBlockMapLen ? fileLen : kStatusBlockMapLen;
    gMappedFromFile = true;
    gMappedDev = st.st_dev;
    gMappedIno = st.st_ino;
    return static_cast<const uint8_t*>(p);
}

bool statusBlockFollowReplacement(const char* path) {
    if (gpmmapinfo == nullptr || !gMappedFromFile) return false;
    struct stat st;
    if (stat(path, &st) != 0 || (st.st_dev == gMappedDev && st.st_ino == gMappedIno)) return false;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    // The identity is taken again from the descriptor: the name may have
    // moved on between stat() and open().
    if (fstat(fd, &st) != 0 || size_t(st.st_size) < kStatusBlockMinFile) {
        close(fd);
        return false;
    }
    void* p;
    {
        std::unique_lock<std::shared_mutex> hold(gRemapLock);
        p = mmap(const_cast<uint8_t*>(gpmmapinfo), kStatusBlockMapLen, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
    }
    close(fd);
    if (p == MAP_FAILED) {
        // The old mapping is gone only when the new one took its place.
        perror("\r\n[RTSP] \nERROR:  map share memory fail\n");
        return false;
    }
    size_t fileLen = size_t(st.st_size);
    gReadableLen = fileLen < kStatusBlockMapLen ? fileLen : kStatusBlockMapLen;
    gMappedDev = st.st_dev;
    gMappedIno = st.st_ino;
    logRtsp(" status block file was replaced, mapped again");
    return true;
}

void* lwlib_get_sharemem(const char* path) {
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        perror("\r\n[RTSP] lwlib_get_sharemem: GetShareMem open file error");
        fflush(stdout);
        return nullptr;
    }
    void* p = mmap(nullptr, 13352, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        perror("\r\n[RTSP] lwlib_get_sharemem: map share memory error");
        close(fd);
        fflush(stdout);
        return nullptr;
    }
    close(fd);
    return p;
}

uint32_t statusDevIpAddr() {
    uint32_t v;
    std::shared_lock<std::shared_mutex> hold(gRemapLock);
    memcpy(&v, gpmmapinfo + kOffDevIpAddr, sizeof v);
    return v;
}
int32_t statusDevState() { return load32(kOffDevState); }
int32_t statusRtspPort() { return load32(kOffRtspPort); }
int32_t statusAuthEnable() { return load32(kOffAuthEnable); }
int32_t statusHaltFlag() { return load32(kOffHaltFlag); }
int32_t statusAudAlgorithm() { return load32(kOffAudAlgorithm); }
int32_t statusMainBitrate() { return load32(kOffMainBitrate); }
int32_t statusSubBitrate() { return load32(kOffSubBitrate); }

const char* lookupPassword(const char* name) {
    if (name == nullptr || gpmmapinfo == nullptr) return nullptr;
    const char* user = reinterpret_cast<const char*>(gpmmapinfo + kOffUserName);
    size_t userLen = strnlen(user, kUserNameField);
    if (strlen(name) != userLen || memcmp(name, user, userLen) != 0) return nullptr;
    return reinterpret_cast<const char*>(gpmmapinfo + kOffUserPassword);
}

size_t statusPasswordBound() {
    size_t readable = gReadableLen.load(std::memory_order_relaxed);
    return readable > kOffUserPassword ? readable - kOffUserPassword : 0;
}

void statusBlockAttachForTest(const uint8_t* block, size_t len) {
    gMappedFromFile = false;
    gpmmapinfo = block;
    gReadableLen = len < kStatusBlockMapLen ? len : kStatusBlockMapLen;
}
