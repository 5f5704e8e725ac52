/*
 * Formats complete RTSP responses into the session's responseBuffer, starting at its first byte,
 * so a second call for the same session overwrites the earlier text. The builders send nothing and
 * change no other session field; the returned RequestOutcome tells the caller what must follow.
 * Each response takes its Date line from gDateText, which the whole process shares, so that text
 * has to be used before the next formatDateHeader call. The Date line brings its own CR LF, which
 * is why the formats put the next header or the closing empty line directly after it.
 */
#include "rtsp/responses.h"

#include <cstdio>
#include <cstring>

#include "common/settings.h"
#include "session/session.h"

const char allowedMethods[] = "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER";

namespace {

char gDateText[200];
// 0 stands for "not fixed", so the epoch itself cannot be set as a test time; formatDateHeader(0)
// still formats it.
time_t gFixedClock = 0;

}  // namespace

// In the C locale, 0 gives "Date: Thu, Jan 01 1970 00:00:00 GMT" and CR LF. If the conversion
// fails the text is empty, and the response merely lacks its Date line while its framing stays
// intact.
const char* formatDateHeader(time_t when) {
    struct tm utc;
    if (gmtime_r(&when, &utc) == nullptr || strftime(gDateText, sizeof gDateText, "Date: %a, %b %d %Y %H:%M:%S GMT\r\n", &utc) == 0) {
        gDateText[0] = '\0';
    }
    return gDateText;
}

const char* formatDateHeader() { return formatDateHeader(gFixedClock != 0 ? gFixedClock : wallClockSeconds()); }

void setResponseClockForTest(time_t fixed) { gFixedClock = fixed; }

// Takes no cseq, since a request that did not parse may have none to echo.
RequestOutcome respondBadRequest(int index) {
    snprintf(guser[index].responseBuffer, kResponseBufferSize, "RTSP/1.0 400 Bad Request\r\n%sAllow: %s\r\n\r\n",
             formatDateHeader(), allowedMethods);
    return RequestOutcome::kKeep;
}

RequestOutcome respondNotAllowed(int index, const char* cseq) {
    snprintf(guser[index].responseBuffer, kResponseBufferSize,
             "RTSP/1.0 405 Method Not Allowed\r\nCSeq: %s\r\n%sAllow: %s\r\n\r\n", cseq, formatDateHeader(),
             allowedMethods);
    return RequestOutcome::kKeep;
}

RequestOutcome respondNotFound(int index, const char* cseq) {
    snprintf(guser[index].responseBuffer, kResponseBufferSize, "RTSP/1.0 404 Stream Not Found\r\nCSeq: %s\r\n%s\r\n",
             cseq, formatDateHeader());
    return RequestOutcome::kEndSession;
}

RequestOutcome respondUnsupportedTransport(int index, const char* cseq) {
    snprintf(guser[index].responseBuffer, kResponseBufferSize,
             "RTSP/1.0 461 Unsupported Transport\r\nCSeq: %s\r\n%s\r\n", cseq, formatDateHeader());
    return RequestOutcome::kEndSession;
}

// `tags` is copied as it stands, so the caller supplies the separators.
RequestOutcome respondOptionNotSupported(int index, const char* cseq, const char* tags) {
    snprintf(guser[index].responseBuffer, kResponseBufferSize,
             "RTSP/1.0 551 Option not supported\r\nCSeq: %s\r\n%sUnsupported: %s\r\n\r\n", cseq, formatDateHeader(),
             tags);
    return RequestOutcome::kKeep;
}

RequestOutcome respondNotImplemented(int index, const char* cseq) {
    snprintf(guser[index].responseBuffer, kResponseBufferSize,
             "RTSP/1.0 501 Not Implemented\r\nCSeq: %s\r\n%sPublic: %s\r\n\r\n", cseq, formatDateHeader(),
             allowedMethods);
    return RequestOutcome::kKeep;
}

RequestOutcome respondSessionNotFound(int index, const char* cseq) {
    snprintf(guser[index].responseBuffer, kResponseBufferSize, "RTSP/1.0 454 Session Not Found\r\nCSeq: %s\r\n%s\r\n",
             cseq, formatDateHeader());
    return RequestOutcome::kKeep;
}

RequestOutcome respondServiceUnavailable(int index, const char* cseq) {
    snprintf(guser[index].responseBuffer, kResponseBufferSize,
             "RTSP/1.0 503 Service Unavailable\r\nCSeq: %s\r\n%s\r\n", cseq, formatDateHeader());
    return RequestOutcome::kKeep;
}

RequestOutcome handleCmd_OPTIONS(int index, const char* cseq) {
    snprintf(guser[index].responseBuffer, kResponseBufferSize, "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sPublic: %s\r\n\r\n",
             cseq, formatDateHeader(), allowedMethods);
    return RequestOutcome::kKeep;
}

namespace {

// The id is printed as eight upper-case hex digits, padded with zeros: 0x1A2B becomes "00001A2B".
RequestOutcome respondWithSession(int index, const char* cseq) {
    snprintf(guser[index].responseBuffer, kResponseBufferSize, "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sSession: %08X\r\n\r\n",
             cseq, formatDateHeader(), guser[index].fOurSessionId);
    return RequestOutcome::kKeep;
}

}  // namespace

// Releases nothing here: the session has to outlive this call because the 200 still waits in its
// responseBuffer.
RequestOutcome handleCmd_TEARDOWN(int index, const char* cseq) {
    snprintf(guser[index].responseBuffer, kResponseBufferSize, "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%s\r\n", cseq,
             formatDateHeader());
    return RequestOutcome::kEndSession;
}

RequestOutcome handleCmd_PAUSE(int index, const char* cseq) { return respondWithSession(index, cseq); }

RequestOutcome handleCmd_GET_PARAMETER(int index, const char* cseq) { return respondWithSession(index, cseq); }

RequestOutcome handleCmd_SET_PARAMETER(int index, const char* cseq) { return respondWithSession(index, cseq); }
