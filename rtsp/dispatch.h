// Method dispatch: the one table from a request's method to its handler.
#pragma once

// Answers one parsed request into session `index`'s responseBuffer. With
// authEnable 1, DESCRIBE, SETUP and PLAY pass the authentication gate first
// (the 401 is the answer when they do not); a PLAY with nothing set up gets
// its 454 before the gate. On the aggregate URL "*" (empty urlPreSuffix) only
// OPTIONS, DESCRIBE, SETUP, GET_PARAMETER and SET_PARAMETER are answered;
// TEARDOWN, PLAY and PAUSE get 405. An unknown method is logged and answered
// as OPTIONS. `request` is the whole request, zero-terminated.
void dispatchRequest(int index, const char* cmdName, const char* urlPreSuffix, const char* urlSuffix,
                     const char* cseq, const char* request);
