/*
 * Holds back diagnostic lines once a client has used up its budget for the current one-second
 * window. A ClientLineScope names the client for the calling thread, and clientLineAllowed()
 * charges that client's budget. Lines left out are counted and reported later, by the client's
 * next allowed line or by reportLeftOutLines().
 */
#include "core/log_limit.h"

#include <cstdio>
#include <ctime>

#include "core/log.h"

namespace {

constexpr int64_t kWindowMs = 1000;

thread_local int tlsClient = -1;
LineBudget gBudgets[kLineBudgets];  // main thread only

int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Runs under index -1, which clientLineAllowed() lets through, so the report is not charged to the
// client it is about.
void printLeftOut(int index, unsigned count) {
    ClientLineScope unlimited(-1);
    logOut("\r\n[%x][RTSP]  index %d: %u diagnostic lines left out\n", logTime(), index, count);
}

}  // namespace

bool LineBudget::allow(int64_t nowMs, unsigned* leftOut) {
    *leftOut = 0;
    // A window starts with a line, not on a fixed grid: one opened at 5300 ms ends at 6300. A
    // reading before its start also opens a new one.
    if (!open_ || nowMs - windowStartMs_ >= kWindowMs || nowMs < windowStartMs_) {
        *leftOut = leftOut_;
        leftOut_ = 0;
        printed_ = 0;
        windowStartMs_ = nowMs;
        open_ = true;
    }
    if (printed_ < kLinesPerSecond) {
        printed_++;
        return true;
    }
    leftOut_++;
    return false;
}

// Gives the count only after the window has ended, and clears it so that it is reported once.
unsigned LineBudget::takeLeftOut(int64_t nowMs) {
    if (leftOut_ == 0 || (nowMs - windowStartMs_ < kWindowMs && nowMs >= windowStartMs_)) return 0;
    unsigned n = leftOut_;
    leftOut_ = 0;
    return n;
}

// Scopes nest: the destructor brings back the outer client.
ClientLineScope::ClientLineScope(int index) : saved_(tlsClient) { tlsClient = index; }
ClientLineScope::~ClientLineScope() { tlsClient = saved_; }

void resetClientLines(int index) {
    if (index >= 0 && index < kLineBudgets) gBudgets[index].reset();
}

void reportLeftOutLines() {
    int64_t now = monotonicMs();
    for (int i = 0; i < kLineBudgets; i++) {
        unsigned n = gBudgets[i].takeLeftOut(now);
        if (n > 0) printLeftOut(i, n);
    }
}

bool clientLineAllowed() {
    int index = tlsClient;
    // The trace levels above 1 print per packet and per poll by design: who
    // sets them wants every line.
    if (index < 0 || index >= kLineBudgets || gPrintDebug > 1) return true;
    unsigned leftOut = 0;
    bool allowed = gBudgets[index].allow(monotonicMs(), &leftOut);
    if (leftOut > 0) printLeftOut(index, leftOut);
    return allowed;
}
