/*
 * Reads numbers and finds substrings in text that need not be terminated. The scanners return the
 * bytes they used, which lets scanInts step through a format by calling scanSigned at a moving
 * position; 0 bytes means no number, and the target is left alone.
 */
#include "rtsp/text_scan.h"

#include <climits>
#include <cstring>

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Bytes of text[0, len) before the first NUL.
size_t textLen(const char* text, size_t len) {
    const void* nul = len > 0 ? memchr(text, '\0', len) : nullptr;
    return nul == nullptr ? len : size_t(static_cast<const char*>(nul) - text);
}

}  // namespace

size_t scanUnsigned(const char* text, size_t len, uint64_t* value) {
    len = textLen(text, len);
    size_t i = 0;
    while (i < len && isSpace(text[i])) i++;
    bool negative = false;
    if (i < len && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        i++;
    }
    if (i >= len || !isDigit(text[i])) return 0;
    uint64_t v = 0;
    bool overflow = false;
    while (i < len && isDigit(text[i])) {
        uint64_t digit = uint64_t(text[i] - '0');
        // Tests before multiplying, since v * 10 + digit could wrap unnoticed: at v =
        // 1844674407370955161 a digit 5 still fits and 6 does not. Digits are still consumed after
        // an overflow, so the returned length covers the whole number.
        if (v > (UINT64_MAX - digit) / 10) overflow = true;
        v = v * 10 + digit;
        i++;
    }
    // Overflow wins over the sign: "-1" gives 2^64 - 1 by negation, and a negative number too
    // large gives the same by saturation.
    if (overflow) v = UINT64_MAX;
    else if (negative) v = uint64_t(0) - v;
    *value = v;
    return i;
}

size_t scanSigned(const char* text, size_t len, unsigned width, int* value) {
    len = textLen(text, len);
    size_t i = 0;
    while (i < len && isSpace(text[i])) i++;
    size_t end = len;
    // The width counts from after the white space and includes the sign: width 4 on "20240131"
    // reads 2024 and leaves "0131".
    if (width != 0 && i + width < end) end = i + width;
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        i++;
    }
    if (i >= end || !isDigit(text[i])) return 0;
    int64_t v = 0;
    while (i < end && isDigit(text[i])) {
        // Stops growing once v exceeds 2^31, so v stays far inside int64_t however many digits
        // follow. 2^31 itself must remain representable, because its negation is INT_MIN.
        if (v <= int64_t(INT_MAX) + 1) v = v * 10 + (text[i] - '0');
        i++;
    }
    if (negative) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    *value = int(v);
    return i;
}

int scanInts(const char* text, size_t len, const char* format, int* const values[], int maxValues) {
    len = textLen(text, len);
    size_t pos = 0;
    int stored = 0;
    for (const char* f = format; *f != '\0'; f++) {
        if (*f != '%') {
            // Literals match byte for byte, a space included. A mismatch after the last conversion
            // returns the same count as a full match, so a caller that needs the tail must check
            // it separately.
            if (pos >= len || text[pos] != *f) return stored;
            pos++;
            continue;
        }
        unsigned width = 0;
        f++;
        while (isDigit(*f)) width = width * 10 + unsigned(*f++ - '0');
        // Also stops at a conversion other than 'd' and at a '%' that ends the format, before f
        // can step past its terminator.
        if (*f != 'd' || stored >= maxValues) return stored;
        size_t used = scanSigned(text + pos, len - pos, width, values[stored]);
        if (used == 0) return stored;
        pos += used;
        stored++;
    }
    return stored;
}

long findText(const char* text, size_t len, const char* needle) {
    size_t n = strlen(needle);
    if (n == 0) return 0;
    // Written as i + n <= len because len - n would wrap when the needle is longer than the text.
    for (size_t i = 0; i + n <= len; i++) {
        if (text[i] == needle[0] && memcmp(text + i, needle, n) == 0) return long(i);
    }
    return -1;
}

long findTextNoCase(const char* text, size_t len, const char* needle) {
    size_t n = strlen(needle);
    if (n == 0) return 0;
    // The bound keeps text[i + k] inside the text for each k below n.
    for (size_t i = 0; i + n <= len; i++) {
        size_t k = 0;
        while (k < n && lower(text[i + k]) == lower(needle[k])) k++;
        if (k == n) return long(i);
    }
    return -1;
}
