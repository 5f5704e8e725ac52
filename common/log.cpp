#include "common/log.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include "common/log_limit.h"
#include "common/settings.h"

int gPrintDebug = 0;

unsigned logTime() { return unsigned(wallClockSeconds()); }

namespace {

// One line to standard output, after the "[RTSP]" prefix when asked, then a
// flush. Prefix and text go out as one unit: another thread's line cannot
// land between them.
void printLine(bool rtspPrefix, const char* fmt, va_list ap) {
    flockfile(stdout);
    if (rtspPrefix) printf("\r\n[%x][RTSP]", logTime());
    vprintf(fmt, ap);
    funlockfile(stdout);
    fflush(stdout);
}

void printLeftOut(int index, unsigned count) {
    ClientLineScope unlimited(-1);
    logRtsp("  index %d: %u diagnostic lines left out\n", index, count);
}

void printPeerLeftOut(uint32_t addr, unsigned count) {
    ClientLineScope unlimited(-1);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr);
    logRtsp("  %u.%u.%u.%u: %u diagnostic lines left out\n", b[0], b[1], b[2], b[3], count);
}

void printLeftOut(const LineCharge& charge, unsigned count) {
    if (charge.peer) {
        printPeerLeftOut(charge.addr, count);
    } else {
        printLeftOut(charge.client, count);
    }
}

// Upper bound of the "\r\n[%x][RTSP]" prefix: eight hex digits at most.
constexpr size_t kRtspPrefixBytes = 18;

// Whether the current line may be printed, printing a pending left-out line
// of its connection first. `size` works out the line's bytes; it is called
// only when the line counts against a connection's budget.
template <typename Size>
bool lineAllowed(Size size) {
    const bool tracing = gPrintDebug > 1;
    if (!clientLinesLimited(tracing)) return true;
    LineCharge charge;
    unsigned leftOut = 0;
    bool allowed = clientLineAllowed(tracing, size(), &charge, &leftOut);
    if (leftOut > 0) printLeftOut(charge, leftOut);
    return allowed;
}

// Bytes the format makes with these arguments.
size_t formattedSize(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    return n > 0 ? size_t(n) : 0;
}

// What perror(text) prints for error `err`.
size_t perrorSize(const char* text, int err) {
    size_t n = strlen(strerror(err)) + 1;
    return text != nullptr && text[0] != '\0' ? n + strlen(text) + 2 : n;
}

}  // namespace

void reportLeftOutLines() {
    for (int i = 0; i < kLineBudgets; i++) {
        unsigned n = takeLeftOutLines(i);
        if (n > 0) printLeftOut(i, n);
    }
    int cursor = 0;
    uint32_t addr = 0;
    unsigned n = 0;
    while (takePeerLeftOut(&cursor, &addr, &n)) printPeerLeftOut(addr, n);
}

namespace {

int64_t realMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void logRtspWithin(LineBudget& budget, int index, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    unsigned leftOut = 0;
    const bool allowed = budget.allow(realMs(), kRtspPrefixBytes + formattedSize(fmt, ap), &leftOut);
    if (leftOut > 0) printLeftOut(index, leftOut);
    if (allowed) printLine(true, fmt, ap);
    va_end(ap);
}

void reportLeftOut(LineBudget& budget, int index) {
    const unsigned n = budget.takeLeftOut(realMs());
    if (n > 0) printLeftOut(index, n);
}

void logOut(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (lineAllowed([&] { return formattedSize(fmt, ap); })) printLine(false, fmt, ap);
    va_end(ap);
}

void logRtsp(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (lineAllowed([&] { return kRtspPrefixBytes + formattedSize(fmt, ap); })) printLine(true, fmt, ap);
    va_end(ap);
}

void logErr(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (lineAllowed([&] { return formattedSize(fmt, ap); })) vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void logPerror(const char* text) {
    // A left-out count printed first must not change the error reported.
    int err = errno;
    if (!lineAllowed([&] { return perrorSize(text, err); })) return;
    errno = err;
    perror(text);
    fflush(stdout);
}

int dumpmem(const void* p, int len) {
    if (p == nullptr) {
        logRtsp(" DispatchPrintMsg: Print msg fail,empty point");
        return -1;
    }
    if (len <= 0) {
        logRtsp(" DispatchPrintMsg: Print msg length is %d=<0\n", len);
        return -1;
    }
    // The title and each row of 32 bytes are lines of their own in the
    // connection's budget: the dump ends at the first row the budget
    // refuses, and the rows after it are counted as left out without being
    // formatted. The rows are written without a flush each; one flush ends
    // the dump.
    const int rows = (len + 31) / 32;
    char line[160];
    int n = snprintf(line, sizeof line, "\r\n[%x][RTSP] dumpmem 0x%x (%d bytes): ", logTime(), unsigned(uintptr_t(p)),
                     len);
    size_t titleLen = n > 0 ? size_t(n) : 0;  // at most 60 bytes
    if (!lineAllowed([&] { return titleLen; })) {
        leaveOutClientLines(unsigned(rows));
        return 0;
    }
    flockfile(stdout);
    fwrite(line, 1, titleLen, stdout);
    const unsigned char* bytes = static_cast<const unsigned char*>(p);
    for (int row = 0; row < rows; row++) {
        size_t at = 0;
        const int first = row * 32;
        const int end = len - first < 32 ? len : first + 32;
        for (int i = first; i < end; i++) {
            if (i % 32 == 0) {
                at += size_t(snprintf(line + at, sizeof line - at, "\r\n%08x   ", unsigned(i)));
            } else if (i % 4 == 0) {
                line[at++] = ' ';
                if (i % 16 == 0) at += size_t(snprintf(line + at, sizeof line - at, "   "));
            }
            at += size_t(snprintf(line + at, sizeof line - at, "%02x ", bytes[i]));
        }
        if (!lineAllowed([&] { return at; })) {
            leaveOutClientLines(unsigned(rows - row - 1));
            break;
        }
        fwrite(line, 1, at, stdout);
    }
    fputs("\r\n", stdout);
    funlockfile(stdout);
    fflush(stdout);
    return 0;
}

void ringPrint(unsigned level, const char* fmt, ...) {
    if (level != 0) return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

void socketError(const char* msg) {
    int err = errno;
    if (!lineAllowed([&] { return perrorSize(msg, err); })) return;
    errno = err;
    perror(msg);
    fflush(stdout);
}

char* timeOfDayText() {
    static char text[9];
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    char buf[32];
    const char* c = ctime_r(&secs, buf);
    if (c != nullptr && strlen(c) >= 19) {
        memcpy(text, c + 11, 8);
    } else {
        memcpy(text, "??:??:??", 8);
    }
    text[8] = '\0';
    return text;
}

namespace {

// Local time of day, with the microseconds in *usec.
struct tm localNow(int* usec) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm tmv;
    localtime_r(&secs, &tmv);
    *usec = int(tv.tv_usec);
    return tmv;
}

}  // namespace

void printStamped(const char* text) {
    if (text == nullptr) return;
    int usec;
    struct tm tmv = localNow(&usec);
    printf("\n[%02d:%02d:%02d.%06d]:", tmv.tm_hour, tmv.tm_min, tmv.tm_sec, usec);
    puts(text);
}

void alarmLog(const char* fmt, ...) {
    if (fmt == nullptr) return;
    int usec;
    struct tm tmv = localNow(&usec);
    printf("ALARMMNG MOD [%d:%d:%d.%06d]", tmv.tm_hour, tmv.tm_min, tmv.tm_sec, usec);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}
