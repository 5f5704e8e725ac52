#include "common/log_limit.h"

#include <algorithm>
#include <ctime>

namespace {

constexpr int64_t kWindowMs = 1000;

thread_local int tlsClient = -1;
thread_local bool tlsPeer = false;   // lines count against tlsPeerAddr
thread_local uint32_t tlsPeerAddr = 0;
LineBudget gBudgets[kLineBudgets];  // main thread only

// A source address's bucket of lines and bytes (main thread only).
struct PeerBucket {
    uint32_t addr = 0;
    bool used = false;
    double lines = 0;    // lines that may still be printed
    double bytes = 0;    // bytes that may still be printed
    int64_t atMs = 0;    // when the bucket was last refilled
    unsigned leftOut = 0;
    int64_t reportedMs = 0;  // when its left-out count was last said
};
PeerBucket gPeers[kPeerBudgets];

PeerBucket& peerBucket(uint32_t addr, int64_t nowMs) {
    PeerBucket* oldest = &gPeers[0];
    for (PeerBucket& b : gPeers) {
        if (b.used && b.addr == addr) return b;
        if (!b.used || b.atMs < oldest->atMs) oldest = &b;
        if (!b.used) break;
    }
    *oldest = PeerBucket{addr, true, double(kPeerLineBurst), double(kPeerByteBurst), nowMs, 0, nowMs};
    return *oldest;
}

bool peerAllows(uint32_t addr, int64_t nowMs, size_t bytes, unsigned* leftOut) {
    PeerBucket& b = peerBucket(addr, nowMs);
    const double elapsed = nowMs > b.atMs ? double(nowMs - b.atMs) / 1000.0 : 0.0;
    b.atMs = nowMs;
    b.lines = std::min(double(kPeerLineBurst), b.lines + elapsed * kPeerLinesPerSecond);
    b.bytes = std::min(double(kPeerByteBurst), b.bytes + elapsed * double(kPeerBytesPerSecond));
    if (b.lines >= 1.0 && b.bytes >= double(bytes)) {
        b.lines -= 1.0;
        b.bytes -= double(bytes);
        *leftOut = b.leftOut;
        if (b.leftOut > 0) b.reportedMs = nowMs;
        b.leftOut = 0;
        return true;
    }
    b.leftOut++;
    return false;
}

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

// A client's scope (or none, -1) ends any address's scope it is nested in.
ClientLineScope::ClientLineScope(int index) : saved_(tlsClient), savedPeer_(tlsPeer) {
    tlsClient = index;
    tlsPeer = false;
}
ClientLineScope::~ClientLineScope() {
    tlsClient = saved_;
    tlsPeer = savedPeer_;
}

PeerLineScope::PeerLineScope(uint32_t addr) : savedClient_(tlsClient), savedPeer_(tlsPeer), savedAddr_(tlsPeerAddr) {
    tlsClient = -1;
    tlsPeer = true;
    tlsPeerAddr = addr;
}
PeerLineScope::~PeerLineScope() {
    tlsClient = savedClient_;
    tlsPeer = savedPeer_;
    tlsPeerAddr = savedAddr_;
}

void resetClientLines(int index) {
    // Also drops a count the slot's previous connection left unreported.
    if (index >= 0 && index < kLineBudgets) gBudgets[index].reset();
}

unsigned takeLeftOutLines(int index) {
    if (index < 0 || index >= kLineBudgets) return 0;
    return gBudgets[index].takeLeftOut(monotonicMs());
}

bool clientLinesLimited(bool tracing) {
    return !tracing && (tlsPeer || (tlsClient >= 0 && tlsClient < kLineBudgets));
}

bool clientLineAllowed(bool tracing, size_t bytes, LineCharge* charge, unsigned* leftOut) {
    *charge = LineCharge{};
    *leftOut = 0;
    // The trace levels above 1 print per packet and per poll by design: who
    // sets them wants every line.
    if (tracing) return true;
    if (tlsPeer) {
        charge->peer = true;
        charge->addr = tlsPeerAddr;
        return peerAllows(tlsPeerAddr, monotonicMs(), bytes, leftOut);
    }
    const int index = tlsClient;
    charge->client = index;
    if (index < 0 || index >= kLineBudgets) return true;
    return gBudgets[index].allow(monotonicMs(), bytes, leftOut);
}

bool takePeerLeftOut(int* cursor, uint32_t* addr, unsigned* leftOut) {
    const int64_t now = monotonicMs();
    for (; *cursor < kPeerBudgets; (*cursor)++) {
        PeerBucket& b = gPeers[*cursor];
        // Said at most once a second, however long the flood lasts.
        if (b.used && b.leftOut > 0 && now - b.reportedMs >= 1000) {
            b.reportedMs = now;
            *addr = b.addr;
            *leftOut = b.leftOut;
            b.leftOut = 0;
            (*cursor)++;
            return true;
        }
    }
    return false;
}

void leaveOutClientLines(unsigned lines) {
    if (tlsPeer) {
        peerBucket(tlsPeerAddr, monotonicMs()).leftOut += lines;
    } else if (tlsClient >= 0 && tlsClient < kLineBudgets) {
        gBudgets[tlsClient].leaveOut(lines);
    }
}
