#include "rtsp/dispatch.h"

#include <cstring>

#include "common/log.h"
#include "rtp/stream_control.h"
#include "rtsp/describe.h"
#include "rtsp/digest.h"
#include "rtsp/play.h"
#include "rtsp/require.h"
#include "rtsp/setup.h"

namespace {

using Request = const ParsedRequest&;

// These wrappers give handlers with different parameters one signature, so the table can hold them
// as plain function pointers.
RequestOutcome options(int index, Request r) { return handleCmd_OPTIONS(index, r.cseq); }
RequestOutcome describe(int index, Request r) { return handleCmd_DESCRIBE(index, r); }
RequestOutcome setup(int index, Request r) { return handleCmd_SETUP(index, r); }
bool playWithoutSetup(int index, Request r) { return refusePlayWithoutSetup(index, r.cseq); }
RequestOutcome play(int index, Request r) { return handleCmd_PLAY(index, r.cseq); }
RequestOutcome teardown(int index, Request r) { return handleCmd_TEARDOWN(index, r.cseq); }
RequestOutcome pause(int index, Request r) {
    RequestOutcome outcome = handleCmd_PAUSE(index, r.cseq);
    // Runs after the PAUSE response has been prepared and whatever its outcome; the outcome is
    // kept aside so that it can still be returned.
    gStreamControl.sessionPause(index);
    return outcome;
}
RequestOutcome getParameter(int index, Request r) { return handleCmd_GET_PARAMETER(index, r.cseq); }
RequestOutcome setParameter(int index, Request r) { return handleCmd_SET_PARAMETER(index, r.cseq); }

struct Method {
    const char* name;
    const char* gatedAs;                 // handler named by the gate's log line; nullptr: no gate
    bool refusedOnAggregate;             // 405 on the aggregate URL "*"
    bool (*refuseFirst)(int, Request);   // answers before the gate (the session stays); true when it did
    RequestOutcome (*handle)(int, Request);
};

// A new method needs only a row here; a non-null gatedAs is what puts it behind authentication.
const Method kMethods[] = {
    {"OPTIONS", nullptr, false, nullptr, options},
    {"DESCRIBE", "handleCmd_DESCRIBE", false, nullptr, describe},
    {"SETUP", "handleCmd_SETUP", false, nullptr, setup},
    {"TEARDOWN", nullptr, true, nullptr, teardown},
    {"PLAY", "handleCmd_PLAY", true, playWithoutSetup, play},
    {"PAUSE", nullptr, true, nullptr, pause},
    {"GET_PARAMETER", nullptr, false, nullptr, getParameter},
    {"SET_PARAMETER", nullptr, false, nullptr, setParameter},
};

}  // namespace

RequestOutcome dispatchRequest(int index, const ParsedRequest& request) {
    // A client that requires an option the server lacks learns so before
    // anything happens, and may ask again without it.
    RequiredOptions required = readRequiredOptions(request);
    if (required.unsupportedCount > 0) return respondOptionNotSupported(index, request.cseq, required.unsupported);
    for (const Method& m : kMethods) {
        if (strcmp(request.cmdName, m.name) != 0) continue;
        if (m.refusedOnAggregate && request.urlPreSuffix[0] == '\0' && strcmp(request.urlSuffix, "*") == 0) {
            return respondNotAllowed(index, request.cseq);
        }
        if (m.refuseFirst != nullptr && m.refuseFirst(index, request)) return RequestOutcome::kKeep;
        if (m.gatedAs != nullptr && !passAuthenticationGate(index, m.gatedAs, request)) return RequestOutcome::kKeep;
        return m.handle(index, request);
    }
    logErr("fRequestBytesAlreadySeen %d, returning cmdName \"%s\" unknown error, same to OPTIONS!\n",
           int(request.buffered), request.cmdName);
    // A client checking for a method learns that it is missing.
    return respondNotImplemented(index, request.cseq);
}
