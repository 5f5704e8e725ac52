#include "common/settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

const char* envOr(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return (v != nullptr && v[0] != '\0') ? v : fallback;
}

std::atomic<long> gClockOffset{0};

}  // namespace

const char* statusBlockPath() {
    static const std::string path = envOr("RTSPD_STATUS_BLOCK", "/home/mmap_tmpfs/mmap.info");
    return path.c_str();
}

const char* mediaRingPath() {
    static const std::string path = envOr("RTSPD_MEDIA_RING", "/home/vurdal/view");
    return path.c_str();
}

const char* mqName(const char* base) {
    // Names are few and fixed; keep each one for the life of the process.
    static std::mutex lock;
    static std::map<std::string, std::string> names;
    std::lock_guard<std::mutex> guard(lock);
    std::string& name = names[base];
    if (name.empty()) name = std::string("/") + envOr("RTSPD_MQ_PREFIX", "") + base;
    return name.c_str();
}

uint16_t defaultListenPort(int i) {
    static const uint16_t* ports = [] {
        static uint16_t p[3] = {554, 8554, 18554};
        const char* v = getenv("RTSPD_PORTS");
        if (v != nullptr) {
            unsigned a, b, c;
            if (sscanf(v, "%u,%u,%u", &a, &b, &c) == 3 && a > 0 && a < 65536 && b > 0 &&
                b < 65536 && c > 0 && c < 65536) {
                p[0] = uint16_t(a);
                p[1] = uint16_t(b);
                p[2] = uint16_t(c);
            }
        }
        return p;
    }();
    return (i >= 0 && i < 3) ? ports[i] : 0;
}

time_t livenessNow() {
    static const long rate = [] {
        long r = atol(envOr("RTSPD_CLOCK_RATE", "1"));
        return r < 1 ? 1L : r;
    }();
    static const time_t start = time(nullptr);
    time_t now = time(nullptr);
    if (rate > 1) {
        // Scale real time by reading a finer clock, so each sped-up second
        // lasts 1/rate of a real one.
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        double elapsed = double(ts.tv_sec - start) + ts.tv_nsec / 1e9;
        now = start + time_t(elapsed * double(rate));
    }
    return now + gClockOffset.load(std::memory_order_relaxed);
}

void setClockOffsetForTest(long seconds) { gClockOffset.store(seconds, std::memory_order_relaxed); }
