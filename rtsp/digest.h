// Digest access authentication (RFC 2617 without qop, MD5) against the one
// account of the device status block.
#pragma once

#include <cstddef>

#include "rtsp/request_parser.h"
#include "session/session.h"

// With authEnable 1, a session must pass before DESCRIBE, SETUP and PLAY (the
// method table, rtsp/dispatch.h, applies it once for the three):
// returns true when the request may proceed (authentication off, already
// passed, or passed now through authenticationOK); false when the 401
// challenge is in the session's responseBuffer (the connection stays).
// `handlerName` names the refusing handler in the log line.
bool passAuthenticationGate(int index, const char* handlerName, const ParsedRequest& request);

// 1 when the request's Authorization header carries a valid digest response
// for the session's realm and current nonce, whose uri names the request's
// URL (and `authenticated` is set); else 0 with a 401 and a fresh nonce in
// responseBuffer.
int authenticationOK(int index, const ParsedRequest& request);

// Stores user name and password (at most 32 characters each) in the
// session; `isDigest` 1 means the password is already the 32-hex-digit HA1.
void setUserAndPassword(RtspSessionPart& session, const char* username, const char* password, int isDigest);
// Stores `realm` and a fresh nonce: the MD5 of time of day and a counter.
void newRealmAndNonce(RtspSessionPart& session, const char* realm);
// The digest response for `method` and `uri` from the session's user,
// realm, password and nonce: a new[] string of 32 lower-case hex digits.
char* computeDigestResponse(int index, const char* method, const char* uri);

// HA1 = MD5(user ":" realm ":" password[0, passwordLen)) into out (33 bytes).
void digestHa1(const char* user, const char* realm, const char* password, size_t passwordLen, char out[33]);
// True when `theirs` is exactly the 32 characters of `ours`; the time taken
// does not depend on where they differ.
bool digestEqual(const char* ours, const char* theirs);
