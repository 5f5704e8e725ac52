// RTSP response builders and the responses of the methods that need no
// media negotiation. Every builder only formats a complete, zero-terminated
// response into the session's responseBuffer and returns what follows it;
// the method table (dispatch.h) picks it and the request layer sends it.
#pragma once

#include <ctime>

// What the request layer does once a handler has left its response in the
// session's responseBuffer.
enum class RequestOutcome {
    kKeep,          // send it; the session stays
    kEndSession,    // send it, then end the session
    kStartStreams,  // send it (a PLAY's 200), then start the session's streams
};

// "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER,
// SET_PARAMETER": the Public and the Allow list.
extern const char allowedMethods[];

// "Date: <RFC 1123-like UTC time>\r\n" in a process-wide area, overwritten by
// every call: for `when`, or for the response clock when no time is given.
const char* formatDateHeader();
const char* formatDateHeader(time_t when);
// Fixes the response clock (0 = the real clock again), for tests.
void setResponseClockForTest(time_t fixed);

// 400 (no CSeq header) and 405 (with Allow) keep the session; 404 and 461
// end it after the response (a SETUP that asks for multicast keeps it).
RequestOutcome respondBadRequest(int index);
RequestOutcome respondNotAllowed(int index, const char* cseq);
RequestOutcome respondNotFound(int index, const char* cseq);
RequestOutcome respondUnsupportedTransport(int index, const char* cseq);
// 551 Option not supported (RFC 2326 12.32) with the Unsupported header
// naming `tags`: the request is refused and nothing changes; the session
// stays.
RequestOutcome respondOptionNotSupported(int index, const char* cseq, const char* tags);
// 501 Not Implemented (RFC 2326 11.4.2) with the Public list: a method the
// server does not have; the session stays.
RequestOutcome respondNotImplemented(int index, const char* cseq);
// 454 Session Not Found (RFC 2326): a request for a session that was never
// set up; the connection stays.
RequestOutcome respondSessionNotFound(int index, const char* cseq);
// 503 Service Unavailable: the camera is not publishing the stream asked
// for; the connection stays, so that a player may ask again on it.
RequestOutcome respondServiceUnavailable(int index, const char* cseq);

RequestOutcome handleCmd_OPTIONS(int index, const char* cseq);
// Ends the session after its 200.
RequestOutcome handleCmd_TEARDOWN(int index, const char* cseq);
// The 200 of a PAUSE; the stream side is told by the method table.
RequestOutcome handleCmd_PAUSE(int index, const char* cseq);
// Keep-alive and parameters: the 200 with the Session header; the body is
// not read.
RequestOutcome handleCmd_GET_PARAMETER(int index, const char* cseq);
RequestOutcome handleCmd_SET_PARAMETER(int index, const char* cseq);
