// RTSP response builders and the responses of the methods that need no
// media negotiation. Every builder only formats a complete, zero-terminated
// response into the session's responseBuffer; the method table (dispatch.h)
// picks it and the request layer sends it.
#pragma once

#include <ctime>

// "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER,
// SET_PARAMETER": the Public and the Allow list.
extern const char allowedMethods[];

// "Date: <RFC 1123-like UTC time>\r\n" in a process-wide area, overwritten by
// every call: for `when`, or for the response clock when no time is given.
const char* formatDateHeader();
const char* formatDateHeader(time_t when);
// Fixes the response clock (0 = the real clock again), for tests.
void setResponseClockForTest(time_t fixed);

// 400 (no CSeq header), 405 (with Allow), 404 and 461 (both end the
// session after the response).
void respondBadRequest(int index);
void respondNotAllowed(int index, const char* cseq);
void respondNotFound(int index, const char* cseq);
void respondUnsupportedTransport(int index, const char* cseq);
// 454 Session Not Found (RFC 2326): a request for a session that was never
// set up; the connection stays.
void respondSessionNotFound(int index, const char* cseq);

void handleCmd_OPTIONS(int index, const char* cseq);
void handleCmd_TEARDOWN(int index, const char* cseq);
// The 200 of a PAUSE; the stream side is told by the method table.
void handleCmd_PAUSE(int index, const char* cseq);
void handleCmd_GET_PARAMETER(int index, const char* cseq, const char* fullRequestStr);
void handleCmd_SET_PARAMETER(int index, const char* cseq, const char* fullRequestStr);
