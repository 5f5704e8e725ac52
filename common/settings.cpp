/*
 * Reads the paths, ports and clock rate from the environment on first use and keeps them in
 * function-local statics, so later changes to those variables go unnoticed and returned paths stay
 * valid. Both clocks add an atomic offset at each reading: tests set the liveness one directly,
 * and followWallClockOffset() refreshes the wall one from a file. The two offsets are independent,
 * so stepping the wall clock leaves timeouts alone.
 */
#include "common/settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// A variable set to empty text counts as unset. The result may point into the environment itself,
// so callers that keep it copy it into a std::string.
const char* envOr(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return (v != nullptr && v[0] != '\0') ? v : fallback;
}

std::atomic<long> gClockOffset{0};      // s, moved by unit tests
std::atomic<long> gWallClockOffset{0};  // s, from RTSPD_WALL_CLOCK_OFFSET_FILE

}  // namespace

const char* statusBlockPath() {
    static const std::string path = envOr("RTSPD_STATUS_BLOCK", "/home/mmap_tmpfs/mmap.info");
    return path.c_str();
}

const char* mediaRingPath() {
    static const std::string path = envOr("RTSPD_MEDIA_RING", "/home/vurdal/view");
    return path.c_str();
}

const char* tlsCertPath() {
    static const std::string path = envOr("RTSPD_TLS_CERT", "/etc/rtspd/cert.pem");
    return path.c_str();
}

const char* tlsKeyPath() {
    static const std::string path = envOr("RTSPD_TLS_KEY", "/etc/rtspd/key.pem");
    return path.c_str();
}

uint16_t tlsListenPort() {
    static const uint16_t port = [] {
        // atol() gives 0 for text that is no number, so "abc" falls back to 322 just as 70000
        // does.
        long p = atol(envOr("RTSPD_TLS_PORT", "322"));
        return uint16_t(p > 0 && p < 65536 ? p : 322);
    }();
    return port;
}

const char* mqName(const char* base) {
    // Names are few and fixed; keep each one for the life of the process.
    static std::mutex lock;
    static std::map<std::string, std::string> names;
    std::lock_guard<std::mutex> guard(lock);
    std::string& name = names[base];
    // An empty entry means this base is new. With prefix "t1_", "ipc_rsv" becomes "/t1_ipc_rsv".
    // Map nodes do not move when others are added, so the pointer stays good after the lock is
    // released.
    if (name.empty()) name = std::string("/") + envOr("RTSPD_MQ_PREFIX", "") + base;
    return name.c_str();
}

uint16_t defaultListenPort(int i) {
    static const uint16_t* ports = [] {
        static uint16_t p[3] = {554, 8554, 18554};
        const char* v = getenv("RTSPD_PORTS");
        if (v != nullptr) {
            unsigned a, b, c;
            // All three ports must parse and be in range, or none is taken: "554,0,9000" leaves
            // every default in place.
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

namespace {

long clockRate() {
    static const long rate = [] {
        long r = atol(envOr("RTSPD_CLOCK_RATE", "1"));
        return r < 1 ? 1L : r;
    }();
    return rate;
}

}  // namespace

time_t livenessNow() { return time_t(livenessNowMs() / 1000); }

int64_t livenessNowMs() {
    const long rate = clockRate();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Set by the first call and used as the origin of the sped-up clock. At rate 10 with start
    // 100, a reading of 102.5 s gives 100000 + 25000 = 125000 ms.
    static const time_t start = ts.tv_sec;
    int64_t now = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    if (rate > 1) {
        // Scale by reading the nanoseconds too, so each sped-up second lasts
        // 1/rate of a real one.
        double elapsed = double(ts.tv_sec - start) + ts.tv_nsec / 1e9;
        now = int64_t(start) * 1000 + int64_t(elapsed * double(rate) * 1000.0);
    }
    // Added after the scaling, so a test's offset is in liveness seconds whatever the rate.
    return now + int64_t(gClockOffset.load(std::memory_order_relaxed)) * 1000;
}

void setClockOffsetForTest(long seconds) { gClockOffset.store(seconds, std::memory_order_relaxed); }

time_t wallClockSeconds() { return time(nullptr) + gWallClockOffset.load(std::memory_order_relaxed); }

uint64_t wallClockMicros() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t seconds = int64_t(ts.tv_sec) + gWallClockOffset.load(std::memory_order_relaxed);
    return uint64_t(seconds) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

void followWallClockOffset() {
    static const char* path = getenv("RTSPD_WALL_CLOCK_OFFSET_FILE");
    if (path == nullptr || path[0] == '\0') return;
    FILE* f = fopen(path, "r");
    if (f == nullptr) return;
    long seconds = 0;
    // A missing or unreadable number leaves the previous offset in force.
    if (fscanf(f, "%ld", &seconds) == 1) gWallClockOffset.store(seconds, std::memory_order_relaxed);
    fclose(f);
}
