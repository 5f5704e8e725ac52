// Attaching the media ring: the channel map, the backing file and the
// process-wide mapping.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/settings.h"
#include "shm/media_ring_internal.h"

const int kRingLayoutVersion = RTSPD_RING_LAYOUT;
const size_t kRingFileSize = ring::kFileSize;
const size_t kRingDescriptorSize = ring::kDescSize;
const size_t kRingTableSize = ring::kTableSize;
const size_t kRingDataAreaOffset = ring::kDataAreaOffset;

static_assert(RTSPD_RING_LAYOUT != 2 || ring::kFileSize == 3110752, "layout 2 file size");
static_assert(RTSPD_RING_LAYOUT != 1 || ring::kFileSize == 3098752, "layout 1 file size");

std::atomic<uint8_t*> gpMediaData{nullptr};

namespace ring {

std::atomic<MediaRingLogHook> gLogHook{nullptr};

void logToHook(unsigned level, const char* fmt, ...) {
    MediaRingLogHook hook = gLogHook.load(std::memory_order_relaxed);
    if (hook == nullptr) return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    hook(level, text);
}

uint8_t* attached(int mode) {
    uint8_t* base = gpMediaData.load(std::memory_order_acquire);
    if (base == nullptr && MediaDataInit(mode) == 0) base = gpMediaData.load(std::memory_order_acquire);
    return base;
}

}  // namespace ring

namespace {

struct Region {
    uint32_t offset;  // bytes from the start of the data area
    uint32_t size;    // bytes
};
constexpr Region kChannelMap[kRingChannels] = {
    {0x000000, 0x200000},  // 0 main video
    {0x200000, 0x080000},  // 1 sub video
    {0x280000, 0x010000},  // 2
    {0x290000, 0x010000},  // 3
    {0x2a0000, 0x020000},  // 4 audio
    {0x2c0000, 0x020000},  // 5
};
static_assert(kChannelMap[5].offset + kChannelMap[5].size == ring::kDataAreaSize, "regions fill the data area");

std::mutex gAttachLock;

}  // namespace

int MediaDataGetAddr(int ch, uint32_t* regionOffset, uint32_t* regionSize) {
    unsigned c = unsigned(ch) & 0xff;
    if (c >= unsigned(kRingChannels)) {
        RING_LOG(3, "%s: ch %d fail!!!\n", "MediaDataGetAddr", ch);
        return -1;
    }
    *regionOffset = kChannelMap[c].offset;
    *regionSize = kChannelMap[c].size;
    return 0;
}

void* MediaDataCreatShareMem(const char* path, size_t size, int mode) {
    int fd = -1;
    int attempt = 1;
    for (; attempt <= 10; ++attempt) {
        // A data file: nobody needs to execute it, so no execute bits.
        fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) break;
        RING_LOG(3, "%s: creatShareMem open mmap file error %d \n", "MediaDataCreatShareMem", attempt);
        perror("\nerror info");
        usleep(100 * 1000);
    }
    if (fd < 0) {
        RING_LOG(3, " open mmap file error!!! ");
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        RING_LOG(3, " ChgFileSize:invoke < fstat 1 > fail ");
        close(fd);
        return nullptr;
    }
    bool wrongSize = size_t(st.st_size) != size;
    if (wrongSize) {
        // Grows a shorter file to `size`. If it cannot grow, touching the
        // mapping past its end would fault, so give up instead.
        const char zero = 0;
        if (size == 0 || pwrite(fd, &zero, 1, off_t(size - 1)) != 1) {
            RING_LOG(3, "%s: creatShareMem resize %s to %lu error \n", "MediaDataCreatShareMem", path,
                     static_cast<unsigned long>(size));
            perror("\nerror info");
            close(fd);
            return nullptr;
        }
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        RING_LOG(3, "%s: %d creatShareMem mmap error \n", "MediaDataCreatShareMem", 208);
        perror("\nerror info");
        return nullptr;
    }
    if (wrongSize) {
        memset(p, 0, size);
        RING_LOG(4, " %s: memory clear %d ", path, int(size));
    }
    RING_LOG(4, "\nMMAP address=0x%x, size=%ld(0x%x), mode=%d, try %d \n", unsigned(uintptr_t(p)), long(size),
             unsigned(size), mode, attempt);
    return p;
}

int MediaDataInit(int mode) {
    // Threads may race to their first ring call: the test and the attachment
    // happen under one lock, so the file is mapped once per process.
    std::lock_guard<std::mutex> guard(gAttachLock);
    if (gpMediaData.load(std::memory_order_acquire) != nullptr) return 0;
    void* p = MediaDataCreatShareMem(mediaRingPath(), kRingFileSize, mode);
    if (p == nullptr) {
        RING_LOG(3, "%s: create web shared memory fail \n", "MediaDataInit");
        return -1;
    }
    gpMediaData.store(static_cast<uint8_t*>(p), std::memory_order_release);
    return 0;
}

void MediaRingSetLogHookForTest(MediaRingLogHook hook) { ring::gLogHook.store(hook, std::memory_order_relaxed); }

void MediaDataAttachForTest(uint8_t* base) {
    std::lock_guard<std::mutex> guard(gAttachLock);
    gpMediaData.store(base, std::memory_order_release);
}
