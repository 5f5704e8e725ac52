#include "rtsp/request.h"

#include <cstdint>
#include <cstring>
#include <poll.h>

#include "common/settings.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "rtp/stream_control.h"
#include "session/connection_writer.h"
#include "rtsp/dispatch.h"
#include "rtsp/header_field.h"
#include "rtsp/play.h"
#include "rtsp/request_buffer.h"
#include "rtsp/request_framer.h"
#include "rtsp/request_parser.h"
#include "rtsp/responses.h"
#include "rtsp/rtcp_over_rtsp.h"
#include "session/session.h"

namespace {

// With this many free bytes or fewer and no complete request, the buffered
// bytes are dropped.
constexpr uint32_t kLowWater = 1024;
// A request (header block and body) must leave one byte of the buffer free:
// a read that fills the buffer empties it.
constexpr uint32_t kLargestRequest = kRequestBufferSize - 1;
// Requests (and interleaved frames) one connection gets handled in one pass
// of the main loop; the rest of a pipeline waits for the next pass, so that
// one client cannot hold the loop from the others, the queues and the
// watchdog.
constexpr int kRequestsPerPass = 16;

bool isBackChannel(int index) { return guser[index].isAudioBack != 0 && audioBackOwner == index; }

// Largest block handed to the back-channel buffer at once: with what can
// still wait there (a kept frame start and less than one chunk) it always
// fits the 8000 bytes, so a long read is forwarded rather than refused.
constexpr uint32_t kBackChannelBlock = 4096;

// Everything buffered goes to the two-way audio path.
void forwardBackChannel(int index) {
    SessionRecord& s = guser[index];
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(s.requestBuffer);
    for (uint32_t off = 0; off < s.fRequestBytesAlreadySeen; off += kBackChannelBlock) {
        uint32_t len = s.fRequestBytesAlreadySeen - off;
        gStreamControl.bufferBackAudio(bytes + off, int(len < kBackChannelBlock ? len : kBackChannelBlock));
        gStreamControl.forwardBackAudio();
    }
    clearRequestBuffer(index);
}

// True when the connection has room for a response now, or has failed (the
// send then fails at once and the session ends).
bool canTakeResponse(int fd) {
    struct pollfd p;
    p.fd = fd;
    p.events = POLLOUT;
    p.revents = 0;
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// Sends the response buffer whole. False when the connection had to be
// closed (the session is gone).
bool sendResponse(int index, const char* cmdName) {
    SessionRecord& s = guser[index];
    if (strcmp(cmdName, "GET_PARAMETER") != 0) logErr("\r\n sending response: %s", s.responseBuffer);
    if (writeResponseWhole(index, s.responseBuffer, int(strlen(s.responseBuffer))) == 0) return true;
    logOut("\n%s %d return error ...", "handleRequestBytes", 2592);
    logPerror("error info");
    DeleteUser(index);
    return false;
}

// Handles the complete units at the head of the buffer, at most
// kRequestsPerPass of them; requestsWaiting tells the main loop when more
// are left for its next pass.
void processBuffer(int index) {
    SessionRecord& s = guser[index];
    s.requestsWaiting = 0;
    int handled = 0;
    for (;;) {
        char* buf = s.requestBuffer;
        uint32_t seen = s.fRequestBytesAlreadySeen;
        if (seen == 0) return;
        if (handled == kRequestsPerPass) {
            s.requestsWaiting = 1;
            return;
        }

        if (buf[0] == '$') {
            // Interleaved frames never enter the parser: RTCP reports are
            // consumed, any other whole frame is skipped by its length.
            handleRTCPoverRTSP(index);
            seen = s.fRequestBytesAlreadySeen;
            if (seen > 0 && buf[0] == '$') {
                size_t frame = interleavedFrameLength(buf, seen);
                if (frame == 0) {
                    if (s.requestSpaceLeft <= kLowWater) clearRequestBuffer(index);
                    return;
                }
                resetOwspRequestBuffer(index, uint32_t(frame));
            }
            handled++;
            continue;
        }

        // A request whose body is awaited was framed already.
        long end = long(s.pendingHeaderLen);
        if (end == 0) {
            RequestUnit unit = frameRequestUnit(buf, seen, s.headerScanned);
            if (unit.kind == UnitKind::kBlankLines) {
                // Empty lines before a request line are ignored.
                resetOwspRequestBuffer(index, uint32_t(unit.length));
                continue;
            }
            end = unit.complete ? long(unit.length) : -1;
        }
        if (end < 0) {
            s.headerScanned = seen;
            if (s.requestSpaceLeft <= kLowWater) {
                if (gPrintDebug != 0) {
                    logRtsp("  index %d: left %d, reset request buffer ok!", index,
                            int(s.requestSpaceLeft));
                }
                clearRequestBuffer(index);
            }
            return;
        }

        if (!canTakeResponse(s.clientSocket)) {
            // A client that does not read its responses is not waited for:
            // the rest of its pipeline stays until its connection drains.
            s.requestsWaiting = 1;
            return;
        }

        uint32_t headerLen = uint32_t(end);
        char cmdName[kParseFieldSize], urlPreSuffix[kParseFieldSize], urlSuffix[kParseFieldSize],
            cseq[kParseFieldSize];
        unsigned contentLength = 0;
        int parsed = parseRTSPRequestString(buf, headerLen, cmdName, sizeof cmdName, urlPreSuffix,
                                            sizeof urlPreSuffix, urlSuffix, sizeof urlSuffix, cseq, sizeof cseq,
                                            &contentLength);
        uint32_t consumed = headerLen;
        s.playAnswered = 0;
        if (parsed) {
            s.requestParsed = 1;
            if (gPrintDebug > 1) {
                logErr("parseRTSPRequestString() succeeded, fRequestBytesAlreadySeen %d, returning cmdName \"%s\", "
                       "urlPreSuffix \"%s\", urlSuffix \"%s\", CSeq \"%s\", Content-Length %u\n",
                       int(seen), cmdName, urlPreSuffix, urlSuffix, cseq, contentLength);
            }
            uint64_t total = uint64_t(headerLen) + contentLength;
            if (contentLength == kBadContentLength || total > kLargestRequest ||
                hasBlankInHeaderName(buf, headerLen)) {
                // A length that is no number, a body that can never fit the
                // buffer, or a header name with blanks (perhaps a length this
                // parser does not see): refuse the request and drop
                // everything buffered, so that no part of it is read as a
                // request.
                respondBadRequest(index);
                if (sendResponse(index, "")) clearRequestBuffer(index);
                return;
            }
            if (total > seen) {
                logErr("parseRTSPRequestString() failed!!!!!!!!!!!!!!!!\n");
                s.pendingHeaderLen = headerLen;  // the body follows in a later read
                return;
            }
            s.pendingHeaderLen = 0;
            consumed = uint32_t(total);
            // The handlers see this request alone, zero-terminated.
            char following = buf[consumed];
            buf[consumed] = '\0';
            dispatchRequest(index, cmdName, urlPreSuffix, urlSuffix, cseq, buf);
            buf[consumed] = following;
        } else {
            logErr("parseRTSPRequestString() failed\n");
            respondBadRequest(index);
            if (hasBlankInHeaderName(buf, headerLen)) {
                // What follows may be a body that another parser would
                // have framed: none of it is read as a request.
                if (sendResponse(index, "")) clearRequestBuffer(index);
                return;
            }
        }
        handled++;

        if (!sendResponse(index, cmdName)) return;
        // The streams start right after their 200 went out; nothing waits.
        if (parsed && s.playAnswered != 0 && s.keepSession != 0 && startSessionStreams(index) == -1) {
            s.keepSession = 0;
        }
        s.playAnswered = 0;
        resetOwspRequestBuffer(index, consumed);
        if (s.keepSession == 0) {
            DeleteUser(index);
            return;
        }
        if (isBackChannel(index)) {
            // Whatever followed the PLAY of the back channel is its audio.
            if (s.fRequestBytesAlreadySeen > 0) forwardBackChannel(index);
            return;
        }
    }
}

}  // namespace

void handleRequestBytes(int index, int n) {
    SessionRecord& s = guser[index];
    ClientLineScope lines(index);
    s.lastActiveTime = uint32_t(livenessNow());
    if (n > 0) s.livenessMark = s.livenessMark + 1;  // data from the client: a silence ends
    if (n <= 0) {
        logErr("\r\n*Index %d: handleRequestBytes() read %d new bytes (of %d); terminating connection!\n", index, n,
               int(s.requestSpaceLeft));
        DeleteUser(index);
        return;
    }
    if (uint32_t(n) >= s.requestSpaceLeft) {
        logErr("\r\n*Index %d: handleRequestBytes() read %d new bytes (of %d); reset buffer \n", index, n,
               int(s.requestSpaceLeft));
        clearRequestBuffer(index);
        return;
    }
    if (isBackChannel(index)) {
        s.fRequestBytesAlreadySeen += uint32_t(n);
        s.requestSpaceLeft -= uint32_t(n);
        forwardBackChannel(index);
        return;
    }

    char* fresh = s.requestBuffer + s.fRequestBytesAlreadySeen;
    fresh[n] = '\0';
    if (gPrintDebug > 1 && strstr(fresh, "GET_PARAMETER") == nullptr) {
        unsigned b[8];
        for (int i = 0; i < 8; i++) b[i] = i < n ? uint8_t(fresh[i]) : 0;
        char ip[16];
        logRtsp("  %s->, index %d rcv %d new bytes: %s 0x%x %x %x %x %x %x %x %x \n", ipText(s.clientAddr(), ip), index,
                n, fresh, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    }
    s.requestSpaceLeft -= uint32_t(n);
    s.fRequestBytesAlreadySeen += uint32_t(n);
    processBuffer(index);
}

void handleWaitingRequests(int index) {
    SessionRecord& s = guser[index];
    if (s.inUse == 0 || s.requestsWaiting == 0) return;
    ClientLineScope lines(index);
    processBuffer(index);
}
