/*
 * Keeps a session's unhandled bytes packed at the buffer's head, with the seen count and the free
 * room adding up to kRequestBufferSize.
 */
#include "rtsp/request_buffer.h"

#include <cstring>

#include "common/log.h"
#include "session/session.h"

void clearRequestBuffer(int index) {
    SessionRecord& s = guser[index];
    s.fRequestBytesAlreadySeen = 0;
    s.requestSpaceLeft = kRequestBufferSize;
    s.headerScanned = 0;
    s.pendingHeaderLen = 0;
    s.requestsWaiting = 0;
}

void resetOwspRequestBuffer(int index, uint32_t consumed) {
    SessionRecord& s = guser[index];
    // Tested first because the unsigned subtraction below would wrap.
    if (s.fRequestBytesAlreadySeen < consumed) {
        s.fRequestBytesAlreadySeen = 0;
        s.requestSpaceLeft = kRequestBufferSize;
    } else {
        uint32_t tail = s.fRequestBytesAlreadySeen - consumed;
        if (tail != 0 && consumed != 0) {
            logRtsp("  resetOwspRequestBuffer: index %d move %d to head ok!", index, int(tail));
            // Source and target can overlap: dropping 10 of 100 bytes moves 90 down by 10.
            memmove(s.requestBuffer, s.requestBuffer + consumed, tail);
        }
        s.fRequestBytesAlreadySeen = tail;
        s.requestSpaceLeft = kRequestBufferSize - tail;
    }
    // Parse progress is relative to the old head.
    s.headerScanned = 0;
    s.pendingHeaderLen = 0;
}
