#include "rtsp/dispatch.h"

#include <cstring>

#include "common/log.h"
#include "rtp/stream_control.h"
#include "rtsp/describe.h"
#include "rtsp/digest.h"
#include "rtsp/play.h"
#include "rtsp/responses.h"
#include "rtsp/setup.h"
#include "session/session.h"

namespace {

struct Call {
    int index;
    const char* cmdName;
    const char* urlPreSuffix;
    const char* urlSuffix;
    const char* cseq;
    const char* request;
};

void options(const Call& c) { handleCmd_OPTIONS(c.index, c.cseq); }
void describe(const Call& c) { handleCmd_DESCRIBE(c.index, c.cseq, c.urlPreSuffix, c.urlSuffix, c.request); }
void setup(const Call& c) { handleCmd_SETUP(c.index, c.cseq, c.urlPreSuffix, c.urlSuffix, c.request); }
bool playWithoutSetup(const Call& c) { return refusePlayWithoutSetup(c.index, c.cseq); }
void play(const Call& c) { handleCmd_PLAY(c.index, c.cseq); }
void teardown(const Call& c) { handleCmd_TEARDOWN(c.index, c.cseq); }
void pause(const Call& c) {
    handleCmd_PAUSE(c.index, c.cseq);
    gStreamControl.sessionPause(c.index);
}
void getParameter(const Call& c) { handleCmd_GET_PARAMETER(c.index, c.cseq, c.request); }
void setParameter(const Call& c) { handleCmd_SET_PARAMETER(c.index, c.cseq, c.request); }

struct Method {
    const char* name;
    const char* gatedAs;             // handler named by the gate's log line; nullptr: no gate
    bool refusedOnAggregate;         // 405 on the aggregate URL "*"
    bool (*refuseFirst)(const Call&);  // answers before the gate; true when it did
    void (*handle)(const Call&);
};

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

void dispatchRequest(int index, const char* cmdName, const char* urlPreSuffix, const char* urlSuffix,
                     const char* cseq, const char* request) {
    const Call call{index, cmdName, urlPreSuffix, urlSuffix, cseq, request};
    for (const Method& m : kMethods) {
        if (strcmp(cmdName, m.name) != 0) continue;
        if (m.refusedOnAggregate && urlPreSuffix[0] == '\0' && strcmp(urlSuffix, "*") == 0) {
            respondNotAllowed(index, cseq);
            return;
        }
        if (m.refuseFirst != nullptr && m.refuseFirst(call)) return;
        if (m.gatedAs != nullptr &&
            !passAuthenticationGate(index, m.gatedAs, cmdName, cseq, urlSuffix, request)) {
            return;
        }
        m.handle(call);
        return;
    }
    logErr("fRequestBytesAlreadySeen %d, returning cmdName \"%s\" unknown error, same to OPTIONS!\n",
           int(guser[index].fRequestBytesAlreadySeen), cmdName);
    handleCmd_OPTIONS(index, cseq);
}
