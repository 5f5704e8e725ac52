/*
 * Decides whether a line printed on a client's behalf may go out. A scope stores the connection's
 * index per thread, and the free functions use it to pick a budget and charge the line at
 * monotonic time. Threads that open no scope keep -1 and so never reach the budgets, which have no
 * lock.
 */
#include "common/log_limit.h"

#include <ctime>

namespace {

constexpr int64_t kWindowMs = 1000;

thread_local int tlsClient = -1;
LineBudget gBudgets[kLineBudgets];  // main thread only

int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool LineBudget::allow(int64_t nowMs, size_t bytes, unsigned* leftOut) {
    *leftOut = 0;
    // A window opened at 5000 still covers 5999; a line at 6000 opens the next one.
    if (!open_ || nowMs - windowStartMs_ >= kWindowMs || nowMs < windowStartMs_) {
        *leftOut = leftOut_;
        leftOut_ = 0;
        printed_ = 0;
        printedBytes_ = 0;
        windowStartMs_ = nowMs;
        open_ = true;
    }
    // The subtraction cannot wrap, as printedBytes_ never passes the limit. With 8000 bytes used,
    // 192 more fit and 193 do not, though a shorter line may still pass later.
    if (printed_ < kLinesPerSecond && bytes <= kBytesPerSecond - printedBytes_) {
        printed_++;
        printedBytes_ += bytes;
        return true;
    }
    leftOut_++;
    return false;
}

unsigned LineBudget::takeLeftOut(int64_t nowMs) {
    if (leftOut_ == 0 || (nowMs - windowStartMs_ < kWindowMs && nowMs >= windowStartMs_)) return 0;
    unsigned n = leftOut_;
    leftOut_ = 0;
    return n;
}

// Saving the outer index lets a nested -1 scope print unlimited and then hand the budget back.
ClientLineScope::ClientLineScope(int index) : saved_(tlsClient) { tlsClient = index; }
ClientLineScope::~ClientLineScope() { tlsClient = saved_; }

void resetClientLines(int index) {
    // Also drops a count the slot's previous connection left unreported.
    if (index >= 0 && index < kLineBudgets) gBudgets[index].reset();
}

unsigned takeLeftOutLines(int index) {
    if (index < 0 || index >= kLineBudgets) return 0;
    return gBudgets[index].takeLeftOut(monotonicMs());
}

bool clientLinesLimited(bool tracing) { return tlsClient >= 0 && tlsClient < kLineBudgets && !tracing; }

bool clientLineAllowed(bool tracing, size_t bytes, int* client, unsigned* leftOut) {
    int index = tlsClient;
    *client = index;
    *leftOut = 0;
    // The trace levels above 1 print per packet and per poll by design: who
    // sets them wants every line.
    if (index < 0 || index >= kLineBudgets || tracing) return true;
    return gBudgets[index].allow(monotonicMs(), bytes, leftOut);
}

void leaveOutClientLines(unsigned lines) {
    if (tlsClient >= 0 && tlsClient < kLineBudgets) gBudgets[tlsClient].leaveOut(lines);
}
