#include "rtsp/request_framer.h"

#include <cstdint>

#include "rtsp/header_block.h"

size_t interleavedFrameLength(const char* buf, size_t len) {
    if (len < 4) return 0;
    size_t frame = 4 + (size_t(uint8_t(buf[2])) << 8 | uint8_t(buf[3]));
    return frame <= len ? frame : 0;
}

RequestUnit frameRequestUnit(const char* buf, size_t len, size_t scanned) {
    if (buf[0] == '$') {
        size_t frame = interleavedFrameLength(buf, len);
        return {UnitKind::kInterleaved, frame != 0, frame};
    }
    if (buf[0] == '\r' || buf[0] == '\n') {
        size_t k = 0;
        while (k < len && (buf[k] == '\r' || buf[k] == '\n')) k++;
        return {UnitKind::kBlankLines, true, k};
    }
    long end = findHeaderBlockEnd(buf, len, scanned);
    if (end < 0) return {UnitKind::kRequest, false, 0};
    return {UnitKind::kRequest, true, size_t(end)};
}
