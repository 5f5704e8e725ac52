// Diagnostics, in the bottom layer with the helpers: every line is one
// formatted print followed by a flush. Most lines begin with "\r\n[%x][RTSP]"
// and the current time() in hex: logRtsp writes that prefix, callers the rest.
// Lines printed while the main thread handles a client's bytes count against
// that connection's budget (common/log_limit.h) and may be left out.
#pragma once

#include <cstdarg>

// Diagnostic level from the first command-line argument. Set once at start-up
// before any thread exists, read everywhere.
extern int gPrintDebug;

// time() as the unsigned value the "[%x]" tags print.
unsigned logTime();

// One line to standard output, then a flush.
void logOut(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "\r\n[<time() in hex>][RTSP]" and then the formatted text, as one line
// to standard output, then a flush.
void logRtsp(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// One line to standard error (the request layer's traces).
void logErr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints the left-out line of every connection's line budget whose window
// has ended; the main loop calls it about once a second.
void reportLeftOutLines();
// perror(text) and a flush of standard output.
void logPerror(const char* text);

class LineBudget;
// logRtsp counted against `budget` (common/log_limit.h), on any thread whose
// caller serialises the budget's use: printed while the budget allows it;
// how many lines it left out is said before the next line it allows, or by
// reportLeftOut.
void logRtspWithin(LineBudget& budget, int index, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Says how many lines `budget` of connection `index` left out in a window
// that has ended (nothing when none).
void reportLeftOut(LineBudget& budget, int index);

// Hex dump of `len` bytes at `p`, 32 bytes a line in groups of four.
// Returns 0, or -1 (with its message) for a null pointer or len <= 0.
int dumpmem(const void* p, int len);

// The media ring's levelled printer: prints only level 0; the ring code uses
// levels 2 to 7, so its messages stay silent.
void ringPrint(unsigned level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// `msg` followed by the system error text (perror), then a flush.
void socketError(const char* msg);

// Time of day as "hh:mm:ss" in a process-wide area ("??:??:??" on failure).
char* timeOfDayText();
// "\n[hh:mm:ss.uuuuuu]:" then the text as a line; nothing for null.
void printStamped(const char* text);
// "ALARMMNG MOD [h:m:s.uuuuuu]" then the formatted message; nothing for null.
void alarmLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
