#include "shm/status_block.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "shm/layout.h"

const size_t kStatusBlockMapLen = RTSPD_RING_LAYOUT == 2 ? 13588 : 13352;

const uint8_t* gpmmapinfo = nullptr;

namespace {

// Bytes of the block that are really backed by the file (never more than the
// mapping): text fields are read no further than this.
size_t gReadableLen = 0;

int32_t load32(size_t off) {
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
        logOut("\r\n[%x][RTSP] \nERROR: %s GetShareMem write open file error\n", logTime(), "live_get_sharemem");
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
    return static_cast<const uint8_t*>(p);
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
    return gReadableLen > kOffUserPassword ? gReadableLen - kOffUserPassword : 0;
}

void statusBlockAttachForTest(const uint8_t* block, size_t len) {
    gpmmapinfo = block;
    gReadableLen = len < kStatusBlockMapLen ? len : kStatusBlockMapLen;
}
