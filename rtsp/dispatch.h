// Method dispatch: the one table from a request's method to its handler.
#pragma once

#include "rtsp/request_parser.h"
#include "rtsp/responses.h"

// Answers one parsed request (`parsed` set) into session `index`'s
// responseBuffer and returns what follows the response. A Require header
// naming a tag other than the ONVIF back channel's is answered 551 with the
// Unsupported header before anything else, and nothing changes. With authEnable 1,
// DESCRIBE, SETUP and PLAY pass the authentication gate first (the 401 is
// the answer when they do not); a PLAY with nothing set up gets its 454
// before the gate. On the aggregate URL "*" (empty urlPreSuffix) only
// OPTIONS, DESCRIBE, SETUP, GET_PARAMETER and SET_PARAMETER are answered;
// TEARDOWN, PLAY and PAUSE get 405. An unknown method is logged and answered
// 501 with the Public list.
RequestOutcome dispatchRequest(int index, const ParsedRequest& request);
