/*
 * Classifies a unit by its first byte alone and measures it within the bytes at hand.
 */
#include "rtsp/request_framer.h"

#include <cstdint>

UnitKind unitKind(char first) {
    if (first == '$') return UnitKind::kInterleaved;
    if (first == '\r' || first == '\n') return UnitKind::kBlankLines;
    return UnitKind::kRequest;
}

size_t interleavedFrameLength(const char* buf, size_t len) {
    if (len < 4) return 0;
    // Length bytes 01 02 give L = 258, a frame of 262 bytes.
    size_t frame = 4 + (size_t(uint8_t(buf[2])) << 8 | uint8_t(buf[3]));
    return frame <= len ? frame : 0;
}

size_t blankRunLength(const char* buf, size_t len) {
    size_t k = 0;
    while (k < len && (buf[k] == '\r' || buf[k] == '\n')) k++;
    return k;
}
