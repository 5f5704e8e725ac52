#include "rtsp/request.h"

#include "core/log.h"
#include "rtsp/session.h"

// First version: the connection's bytes are not parsed yet.
void handleRequestBytes(int index, int n) {
    SessionRecord& s = guser[index];
    if (n <= 0) {
        logErr("\r\n*Index %d: handleRequestBytes() read %d new bytes (of %d); terminating connection!\n", index, n,
               int(s.requestSpaceLeft));
        DeleteUser(index);
        return;
    }
    clearRequestBuffer(index);
}

void clearRequestBuffer(int index) {
    SessionRecord& s = guser[index];
    s.fRequestBytesAlreadySeen = 0;
    s.requestSpaceLeft = kRequestBufferSize;
    s.lastCrlfPos = s.requestBuffer - 3;
}

void resetOwspRequestBuffer(int index, uint32_t consumed) {
    (void)consumed;
    clearRequestBuffer(index);
}
