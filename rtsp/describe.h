// DESCRIBE: the stream choice and the session description.
#pragma once

#include "rtsp/request_parser.h"
#include "rtsp/responses.h"

// Answers a DESCRIBE that passed the authentication gate (rtsp/dispatch.h):
// decodes the stream name (the URL's last element, a trailing '/' ignored),
// records the choice in the session, refuses names it does not know (404,
// ends the session), a second replay or back channel (461, ends the
// session), names that are too long or a description that would not fit
// (400), and leaves the 200 with the SDP in responseBuffer. A Require of the
// ONVIF back channel on a live stream (main, sub or the live audio) adds
// its track (sendonly; the session's own tracks recvonly), unless another
// session owns the back channel (461, ends the session). A request with a
// User-Agent header and "Client v" in a header's value marks the client
// family.
RequestOutcome handleCmd_DESCRIBE(int index, const ParsedRequest& request);

// "rtsp://<local address of sock>/" or, when rtspPort (low 16 bits) is
// neither 554 nor 0, "rtsp://<address>:<port>/": a new[] string released by
// the caller. The device address stands in when the socket has none.
char* buildRtspUrl(int index, int sock);
