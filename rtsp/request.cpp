#include "rtsp/request.h"

#include <cstdint>
#include <cstring>

#include "common/log.h"
#include "common/log_limit.h"
#include "common/settings.h"
#include "rtp/stream_control.h"
#include "rtsp/back_channel_frames.h"
#include "rtsp/dispatch.h"
#include "rtsp/play.h"
#include "rtsp/request_framer.h"
#include "rtsp/request_parser.h"
#include "rtsp/responses.h"
#include "rtsp/rtcp_over_rtsp.h"
#include "rtsp/text_scan.h"
#include "session/connection_writer.h"
#include "session/session.h"

namespace {

// With this many free bytes or fewer and no complete unit at the head, the
// buffered bytes are dropped.
constexpr uint32_t kLowWater = 1024;
// A read that fills the buffer empties it, so a request must leave one byte
// of it free.
static_assert(kLargestRequest == kRequestBufferSize - 1, "the parser's longest request fills the buffer but one byte");
// Units (requests and interleaved frames) one connection gets handled in one
// pass of the main loop; the rest of a pipeline waits for the next pass, so
// that one client cannot hold the loop from the others, the queues and the
// watchdog.
constexpr int kRequestsPerPass = 16;
// Largest block handed to the back-channel buffer at once: with what can
// still wait there (a kept frame start and less than one chunk) it always
// fits the 8000 bytes, so a long read is forwarded rather than refused.
constexpr uint32_t kBackChannelBlock = 4096;

// The request buffer is the connection's RTSP input (conn/connection.h):
// the bytes it brought and the request layer has not handled, always at its
// head; its len counts them (fRequestBytesAlreadySeen, in the lines), and
// the free room is what is left of it (requestSpaceLeft()). A pass handles
// the units at the head through one offset and drops them once, at its end.

// Empties session `index`'s request buffer and forgets everything known about
// its head (the parse progress, requests left for a later pass).
void clearRequestBuffer(int index) {
    SessionRecord& s = guser[index];
    s.requestInput().len = 0;
    s.headerScanned = 0;
    s.pendingHeaderLen = 0;
    s.requestsWaiting = 0;
}

// Drops the first `consumed` bytes of session `index`'s request buffer, the
// units one pass handled, and moves the rest to its head. The parse progress
// belongs to the unit now at the head and stays.
void resetOwspRequestBuffer(int index, uint32_t consumed) {
    SessionRecord& s = guser[index];
    if (consumed == 0) return;
    InputBuffer& in = s.requestInput();
    if (consumed >= in.len) {
        in.len = 0;
        s.headerScanned = 0;
        s.pendingHeaderLen = 0;
        return;
    }
    in.drop(consumed);
}

bool isBackChannel(int index) { return guser[index].isAudioBack != 0 && audioBackOwner == index; }

// The buffered bytes from `from` on go to the two-way audio path; the buffer
// is then empty.
void forwardBackChannel(int index, uint32_t from) {
    InputBuffer& in = guser[index].requestInput();
    const unsigned char* bytes = in.bytes;
    for (uint32_t off = from; off < in.len; off += kBackChannelBlock) {
        uint32_t len = in.len - off;
        gStreamControl.bufferBackAudio(bytes + off, int(len < kBackChannelBlock ? len : kBackChannelBlock));
        gStreamControl.forwardBackAudio();
    }
    clearRequestBuffer(index);
}

// True when no earlier response waits in the connection's output: one
// response at most waits there (behind a frame under way), so a client that
// does not read its answers costs a bounded output.
bool canTakeResponse(SessionRecord& s) { return !connectionResponseWaiting(*s.conn); }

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

// How a unit at the head of the unhandled bytes left the pass.
enum class Next {
    kGoOn,     // handled: on to the next unit
    kWait,     // waits for more bytes, or for room for its response: the pass ends
    kDropAll,  // the buffer is emptied: nothing in it can be trusted, or it went to the back channel
    kGone,     // the session was deleted: nothing of it may be touched
};

struct Step {
    Next next;
    uint32_t used;  // bytes of the unit the pass is done with
    bool counted;   // counts against kRequestsPerPass
};

// A unit of `used` bytes is done with and `rest` bytes follow it: the parse
// progress was the unit's own, and the line tells how many bytes now head
// the buffer, as it always has, though they move only once, at the end of
// the pass.
void unitDone(int index, uint32_t used, uint32_t rest) {
    SessionRecord& s = guser[index];
    s.headerScanned = 0;
    s.pendingHeaderLen = 0;
    if (rest != 0 && used != 0) logRtsp("  resetOwspRequestBuffer: index %d move %d to head ok!", index, int(rest));
}

// An incomplete unit of `avail` bytes waits for the next read, unless the
// buffer could not take much more of it: then everything buffered goes.
// On a WebSocket or a tunnel such a unit is larger than the server takes:
// the connection is closed (WebSocket with 1009) rather than have its
// message cut.
Step waitForMore(int index, uint32_t avail, bool logDrop) {
    uint32_t left = kRequestBufferSize - avail;
    if (left > kLowWater) return {Next::kWait, 0, false};
    SessionRecord& s = guser[index];
    const Framing framing = framingOf(*s.conn);
    if (framing == Framing::kWebSocket || framing == Framing::kTunnelGet) {
        logRtsp("  index %d: a request larger than the server takes, closed", index);
        if (framing == Framing::kWebSocket) s.conn->closeCode = kWsCloseTooBig;
        DeleteUser(index);
        return {Next::kGone, 0, false};
    }
    if (logDrop && gPrintDebug != 0) logRtsp("  index %d: left %d, reset request buffer ok!", index, int(left));
    return {Next::kDropAll, 0, false};
}

// '$' frames never enter the parser: a frame of the ONVIF back channel goes
// to the camera, RTCP reports are consumed, and the first other frame after
// them is skipped whole.
Step takeInterleaved(int index, uint32_t off) {
    SessionRecord& s = guser[index];
    InputBuffer& in = s.requestInput();
    const uint32_t avail = in.len - off;
    const char* head = in.text() + off;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(head);
    long back = backChannelFrameLength(index, bytes, avail);
    if (back < 0) return waitForMore(index, avail, false);
    if (back > 0) {
        // Audio arrives fifty times a second: no line per frame.
        takeBackChannelFrame(bytes, size_t(back));
        s.headerScanned = 0;
        s.pendingHeaderLen = 0;
        return {Next::kGoOn, uint32_t(back), true};
    }
    // The reports before a back-channel frame are consumed; the frame is the
    // next unit.
    const size_t reports = bytesBeforeBackChannelFrame(index, bytes, avail);
    uint32_t used = uint32_t(handleRTCPoverRTSP(index, bytes, reports));
    if (used > 0 && used < avail && backChannelFrameLength(index, bytes + used, avail - used) != 0) {
        return {Next::kGoOn, used, true};
    }
    if (used < avail && head[used] == '$') {
        uint32_t frame = uint32_t(interleavedFrameLength(head + used, avail - used));
        if (frame == 0) {
            Step wait = waitForMore(index, avail - used, false);
            wait.used = used;
            return wait;
        }
        used += frame;
        unitDone(index, frame, avail - used);
    }
    return {Next::kGoOn, used, true};
}

// Empty lines before a request line are ignored.
Step skipBlankLines(int index, uint32_t off) {
    InputBuffer& in = guser[index].requestInput();
    const uint32_t avail = in.len - off;
    uint32_t run = uint32_t(blankRunLength(in.text() + off, avail));
    unitDone(index, run, avail - run);
    return {Next::kGoOn, run, false};
}

// One request: parsed, answered, its streams started or its session ended.
Step takeRequest(int index, uint32_t off) {
    SessionRecord& s = guser[index];
    InputBuffer& in = s.requestInput();
    const uint32_t avail = in.len - off;
    ParseProgress progress{s.headerScanned, s.pendingHeaderLen};
    ParsedRequest req;
    long n = parseRequest(in.text() + off, avail, &progress, &req);
    if (n == kRequestIncomplete && req.headerLength == 0) {
        s.headerScanned = uint32_t(progress.scanned);
        return waitForMore(index, avail, true);
    }
    if (!canTakeResponse(s)) {
        // A client that does not read its responses is not waited for: the
        // rest of its pipeline stays until its connection drains.
        s.requestsWaiting = 1;
        return {Next::kWait, 0, false};
    }
    if (req.parsed) {
        s.requestParsed = 1;
        if (gPrintDebug > 1) {
            logErr("parseRTSPRequestString() succeeded, fRequestBytesAlreadySeen %d, returning cmdName \"%s\", "
                   "urlPreSuffix \"%s\", urlSuffix \"%s\", CSeq \"%s\", Content-Length %u\n",
                   int(avail), req.cmdName, req.urlPreSuffix, req.urlSuffix, req.cseq, req.contentLength);
        }
    }
    if (n == kRequestFault) {
        // Where the request ends is unknown (a length that is no number, a
        // header name with blanks that another reader may take for a
        // length, more header lines than are read) or beyond the buffer:
        // it is refused, and everything buffered is dropped so that no part
        // of it is read as a request.
        if (!req.parsed) logErr("parseRTSPRequestString() failed\n");
        respondBadRequest(index);
        return {sendResponse(index, "") ? Next::kDropAll : Next::kGone, 0, true};
    }
    if (n == kRequestIncomplete) {
        if (req.parsed) logErr("parseRTSPRequestString() failed!!!!!!!!!!!!!!!!\n");
        s.pendingHeaderLen = uint32_t(progress.headerEnd);  // the body follows in a later read
        return {Next::kWait, 0, false};
    }

    RequestOutcome outcome = RequestOutcome::kKeep;
    if (req.parsed) {
        outcome = dispatchRequest(index, req);
    } else {
        // One 400 for the whole request, its body included: no part of it
        // is read as a request.
        logErr("parseRTSPRequestString() failed\n");
        respondBadRequest(index);
    }
    const uint32_t used = uint32_t(n);
    if (s.answerAfterMs != 0 && outcome == RequestOutcome::kKeep) {
        // A slowed 401: it goes when its time comes (processBuffer), and the
        // rest of the pipeline waits behind it; nothing here waits.
        unitDone(index, used, avail - used);
        s.requestsWaiting = 1;
        return {Next::kWait, used, true};
    }
    s.answerAfterMs = 0;
    if (!sendResponse(index, req.cmdName)) return {Next::kGone, 0, true};
    bool keep = outcome != RequestOutcome::kEndSession;
    // The streams start right after their 200 went out; nothing waits.
    if (outcome == RequestOutcome::kStartStreams && startSessionStreams(index) == -1) keep = false;
    unitDone(index, used, avail - used);
    if (!keep) {
        DeleteUser(index);
        return {Next::kGone, used, true};
    }
    if (isBackChannel(index)) {
        // Whatever followed the PLAY of the back channel is its audio.
        forwardBackChannel(index, off + used);
        return {Next::kDropAll, used, true};
    }
    return {Next::kGoOn, used, true};
}

// Handles the complete units at the head of the buffer, at most
// kRequestsPerPass of them, and drops them from it at the end;
// requestsWaiting tells the main loop when more are left for its next pass.
void processBuffer(int index) {
    SessionRecord& s = guser[index];
    if (s.answerAfterMs != 0) {
        // A slowed answer goes first, once its time has come.
        if (livenessNowMs() < s.answerAfterMs) {
            s.requestsWaiting = 1;
            return;
        }
        s.answerAfterMs = 0;
        if (!sendResponse(index, "")) return;
    }
    s.requestsWaiting = 0;
    uint32_t off = 0;
    Next next = Next::kGoOn;
    for (int handled = 0; next == Next::kGoOn && off < s.requestInput().len;) {
        if (handled == kRequestsPerPass) {
            s.requestsWaiting = 1;
            break;
        }
        Step step{};
        switch (unitKind(s.requestInput().text()[off])) {
        case UnitKind::kInterleaved: step = takeInterleaved(index, off); break;
        case UnitKind::kBlankLines: step = skipBlankLines(index, off); break;
        case UnitKind::kRequest: step = takeRequest(index, off); break;
        }
        if (step.next == Next::kGone) return;
        off += step.used;
        handled += step.counted ? 1 : 0;
        next = step.next;
    }
    // A unit done starts the count of how long the next one takes afresh.
    if (off > 0 || next == Next::kDropAll) s.partialSinceMs = 0;
    if (next == Next::kDropAll) {
        clearRequestBuffer(index);
    } else {
        resetOwspRequestBuffer(index, off);
    }
}

}  // namespace

namespace {

// Handles the `n` new bytes (n > 0, fewer than the free room had been) at
// the end of session `index`'s request buffer.
void takeNewBytes(int index, uint32_t n) {
    SessionRecord& s = guser[index];
    const char* fresh = s.requestInput().text() + s.requestInput().len - n;
    if (isBackChannel(index)) {
        forwardBackChannel(index, 0);
        return;
    }

    // The trace shows the new bytes as text, up to a NUL byte among them.
    int shown = int(strnlen(fresh, size_t(n)));
    if (gPrintDebug > 1 && findText(fresh, size_t(shown), "GET_PARAMETER") < 0) {
        unsigned b[8];
        for (uint32_t i = 0; i < 8; i++) b[i] = i < n ? uint8_t(fresh[i]) : 0;
        char ip[16];
        logRtsp("  %s->, index %d rcv %d new bytes: %.*s 0x%x %x %x %x %x %x %x %x \n", ipText(s.clientAddr(), ip),
                index, int(n), shown, fresh, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    }
    processBuffer(index);
}

}  // namespace

void handleRequestBytes(int index, int n) {
    SessionRecord& s = guser[index];
    ClientLineScope lines(index);
    // What the read was offered: the room before its bytes came.
    const uint32_t room = s.requestSpaceLeft() + uint32_t(n > 0 ? n : 0);
    s.lastActiveTime = uint32_t(livenessNow());
    if (n > 0) s.livenessMark = s.livenessMark + 1;  // data from the client: a silence ends
    if (n <= 0) {
        {
            PeerLineScope churn(s.clientAddr());  // a connection's end counts against its address
            logErr("\r\n*Index %d: handleRequestBytes() read %d new bytes (of %d); terminating connection!\n", index, n,
                   int(room));
        }
        DeleteUser(index);
        return;
    }
    if (uint32_t(n) >= room) {
        logErr("\r\n*Index %d: handleRequestBytes() read %d new bytes (of %d); reset buffer \n", index, n, int(room));
        clearRequestBuffer(index);
        return;
    }
    takeNewBytes(index, uint32_t(n));
}

void handleDecodedBytes(int index, uint32_t n) {
    // Bytes that bring nothing to the RTSP input (a ping, a frame's header)
    // are no activity: they cannot keep a slot.
    if (n == 0) return;
    SessionRecord& s = guser[index];
    ClientLineScope lines(index);
    s.lastActiveTime = uint32_t(livenessNow());
    s.livenessMark = s.livenessMark + 1;  // data from the client: a silence ends
    takeNewBytes(index, n);
}

void dropBufferedRequests(int index) { clearRequestBuffer(index); }

void handleWaitingRequests(int index) {
    SessionRecord& s = guser[index];
    if (s.inUse == 0 || s.requestsWaiting == 0) return;
    ClientLineScope lines(index);
    processBuffer(index);
}
