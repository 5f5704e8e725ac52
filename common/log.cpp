#include "common/log.h"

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

// Whether the current line may be printed, printing a pending left-out line
// of its connection first.
bool lineAllowed() {
    int client = -1;
    unsigned leftOut = 0;
    bool allowed = clientLineAllowed(gPrintDebug > 1, &client, &leftOut);
    if (leftOut > 0) printLeftOut(client, leftOut);
    return allowed;
}

}  // namespace

void reportLeftOutLines() {
    for (int i = 0; i < kLineBudgets; i++) {
        unsigned n = takeLeftOutLines(i);
        if (n > 0) printLeftOut(i, n);
    }
}

void logOut(const char* fmt, ...) {
    if (!lineAllowed()) return;
    va_list ap;
    va_start(ap, fmt);
    printLine(false, fmt, ap);
    va_end(ap);
}

void logRtsp(const char* fmt, ...) {
    if (!lineAllowed()) return;
    va_list ap;
    va_start(ap, fmt);
    printLine(true, fmt, ap);
    va_end(ap);
}

void logErr(const char* fmt, ...) {
    if (!lineAllowed()) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void logPerror(const char* text) {
    if (!lineAllowed()) return;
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
    // A dump counts as one line: it is printed whole or not at all.
    if (!lineAllowed()) return 0;
    ClientLineScope whole(-1);
    logRtsp(" dumpmem 0x%x (%d bytes): ", unsigned(uintptr_t(p)), len);
    const unsigned char* bytes = static_cast<const unsigned char*>(p);
    for (int i = 0; i < len; i++) {
        if (i % 32 == 0) {
            logOut("\r\n%08x   ", unsigned(i));
        } else if (i % 4 == 0) {
            logOut(" ");
            if (i % 16 == 0) logOut("   ");
        }
        logOut("%02x ", bytes[i]);
    }
    logOut("\r\n");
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
    if (!lineAllowed()) return;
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
