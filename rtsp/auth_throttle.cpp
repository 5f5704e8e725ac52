#include "rtsp/auth_throttle.h"

namespace {

struct Address {
    uint32_t addr;          // network order; 0 with failures 0 = free
    int failures;           // wrong answers in a row
    int64_t lastFailureMs;  // when the last one came
    int64_t lastAnswerMs;   // when its last slowed answer goes
};
Address gAddresses[kThrottledAddresses];  // main thread alone

Address* find(uint32_t addr) {
    for (Address& a : gAddresses) {
        if (a.failures > 0 && a.addr == addr) return &a;
    }
    return nullptr;
}

// A free entry, else the one that failed least recently.
Address& place() {
    Address* oldest = &gAddresses[0];
    for (Address& a : gAddresses) {
        if (a.failures == 0) return a;
        if (a.lastFailureMs < oldest->lastFailureMs) oldest = &a;
    }
    return *oldest;
}

}  // namespace

int64_t authFailureAnswerAt(uint32_t addr, int64_t nowMs, bool* startsSlowing) {
    *startsSlowing = false;
    Address* a = find(addr);
    if (a != nullptr && nowMs - a->lastFailureMs >= kQuietResetMs) {
        *a = Address{};
        a = nullptr;
    }
    if (a == nullptr) {
        a = &place();
        *a = Address{addr, 0, nowMs, nowMs};
    }
    a->failures++;
    a->lastFailureMs = nowMs;
    if (a->failures <= kFreeFailures) return nowMs;
    const int slowed = a->failures - kFreeFailures;  // 1 for the first slowed answer
    *startsSlowing = slowed == 1;
    int64_t wait = kFirstWaitMs;
    for (int k = 1; k < slowed && wait < kLongestWaitMs; k++) wait *= 2;
    if (wait > kLongestWaitMs) wait = kLongestWaitMs;
    const int64_t from = a->lastAnswerMs > nowMs ? a->lastAnswerMs : nowMs;
    a->lastAnswerMs = from + wait;
    return a->lastAnswerMs;
}

void authSuccess(uint32_t addr) {
    Address* a = find(addr);
    if (a != nullptr) *a = Address{};
}

void resetAuthThrottle() {
    for (Address& a : gAddresses) a = Address{};
}
