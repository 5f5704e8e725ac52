#include "rtsp/digest.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/time.h>

#include "common/log.h"
#include "common/log_limit.h"
#include "common/settings.h"
#include "rtsp/auth_throttle.h"
#include "rtsp/digest_header.h"
#include "rtsp/digest_uri.h"
#include "common/md5.h"
#include "rtsp/responses.h"
#include "session/session.h"
#include "shm/status_block.h"

namespace {

// Shared by all sessions, so two nonces made within the same microsecond still hash different
// input.
uint32_t nonceCounter = 0;

// A rejected header may lack any field, and a null must not reach a %s in the log call.
const char* orNull(const char* s) { return s != nullptr ? s : "(null)"; }

void copyField(char dst[kDigestFieldSize], const char* src) {
    // A null source becomes an empty string, and a longer one is cut to leave room for the
    // terminator.
    size_t n = src != nullptr ? strnlen(src, kDigestFieldSize - 1) : 0;
    if (n > 0) memcpy(dst, src, n);
    dst[n] = '\0';
}

void md5Text(Md5Context* ctx, const char* s) { md5Update(ctx, s, strlen(s)); }

// A response computed for another URL must not open this one. A URL that
// does not fit here names nothing.
bool uriNamesRequest(const char* uri, const ParsedRequest& request) {
    char url[512] = "";
    if (request.url.n < sizeof url) {
        memcpy(url, request.url.p, request.url.n);
        url[request.url.n] = '\0';
    }
    return digestUriMatches(uri, url);
}

}  // namespace

// The length is passed separately because the caller's password is bounded by a size and need not
// end in a terminator.
void digestHa1(const char* user, const char* realm, const char* password, size_t passwordLen, char out[33]) {
    Md5Context ctx;
    md5Init(&ctx);
    md5Text(&ctx, user);
    md5Update(&ctx, ":", 1);
    md5Text(&ctx, realm);
    md5Update(&ctx, ":", 1);
    md5Update(&ctx, password, passwordLen);
    md5HexFinal(&ctx, out);
}

bool digestEqual(const char* ours, const char* theirs) {
    // Looking at up to 33 characters tells a longer string from one of exactly 32, and keeps the
    // loop below inside `theirs`.
    if (ours == nullptr || theirs == nullptr || strnlen(theirs, 33) != 32) return false;
    unsigned diff = 0;
    for (int i = 0; i < 32; i++) diff |= unsigned(uint8_t(ours[i]) ^ uint8_t(theirs[i]));
    return diff == 0;
}

void setUserAndPassword(RtspSessionPart& s, const char* username, const char* password, int isDigest) {
    copyField(s.username, username);
    copyField(s.password, password);
    s.passwordIsDigest = isDigest;
}

void newRealmAndNonce(RtspSessionPart& s, const char* realm) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint32_t words[3] = {uint32_t(tv.tv_sec), uint32_t(tv.tv_usec), ++nonceCounter};
    copyField(s.realm, realm);
    md5Hex(words, sizeof words, s.nonce);
}

char* computeDigestResponse(int index, const char* method, const char* uri) {
    SessionRecord& s = guser[index];
    if (gPrintDebug > 0) {
        logErr("\r\ncomputeDigestResponse: index %d, username %s, realm %s, cmd %s, url %s, nonce %s\n", index,
               s.username, s.realm, method, uri, s.nonce);
    }
    char ha1[33];
    // With flag 1 the password field already holds HA1, so user and realm are not hashed again.
    if (s.passwordIsDigest == 1) {
        copyField(ha1, s.password);
    } else {
        digestHa1(s.username, s.realm, s.password, strlen(s.password), ha1);
    }
    char ha2[33];
    Md5Context ctx;
    md5Init(&ctx);
    md5Text(&ctx, method);
    md5Update(&ctx, ":", 1);
    md5Text(&ctx, uri);
    md5HexFinal(&ctx, ha2);

    // The response is MD5(HA1 ":" nonce ":" HA2), where HA2 = MD5(method ":" uri).
    md5Init(&ctx);
    md5Text(&ctx, ha1);
    md5Update(&ctx, ":", 1);
    md5Text(&ctx, s.nonce);
    md5Update(&ctx, ":", 1);
    md5Text(&ctx, ha2);
    return md5HexFinal(&ctx, nullptr);
}

int authenticationOK(int index, const ParsedRequest& request) {
    SessionRecord& s = guser[index];
    const char* cmdName = request.cmdName;
    if (gPrintDebug > 0) {
        logErr("\r\n0 authenticationOK: index %d, cmdName %s, cseq %s, urlSuffix %s, fullRequestStr %.*s\n", index,
               cmdName, request.cseq, request.urlSuffix, int(request.text.n), request.text.p);
    }
    bool passed = false;
    if (s.nonce[0] != '\0') {
        DigestFields f;
        const TextSpan* header = requestHeader(request, "Authorization");
        bool present = parseDigestAuthorization(header != nullptr ? header->p : nullptr,
                                                header != nullptr ? header->n : 0, &f);
        bool qualifies = present && f.username != nullptr && f.realm != nullptr && strcmp(f.realm, s.realm) == 0 &&
                         f.nonce != nullptr && strcmp(f.nonce, s.nonce) == 0 && f.uri != nullptr &&
                         f.response != nullptr && uriNamesRequest(f.uri, request);
        if (!qualifies) {
            if (gPrintDebug > 0) {
                logErr("\r\n1 authenticationOK: username %s, realm %s, nonce %s, uri %s, response %s\n",
                       orNull(f.username), orNull(f.realm), orNull(f.nonce), orNull(f.uri), orNull(f.response));
            }
        } else {
            if (gPrintDebug > 0) {
                logErr("\r\n2 authenticationOK: username %s, realm %s, nonce %s, uri %s, response %s\n", f.username,
                       f.realm, f.nonce, f.uri, f.response);
            }
            const char* password = lookupPassword(f.username);
            if (gPrintDebug > 0) {
                logErr("\r\n2 authenticationOK: lookupPassword(%s) %s\n", f.username,
                       password != nullptr ? "found" : "unknown user");
            }
            if (password != nullptr) {
                // The session keeps HA1 rather than the password: it fits the
                // 32-character field whatever the password's length, and the
                // password itself is read from the status block only here.
                char ha1[33];
                digestHa1(f.username, s.realm, password, strnlen(password, statusPasswordBound()), ha1);
                setUserAndPassword(guser[index], f.username, ha1, 1);
                char* ours = computeDigestResponse(index, cmdName, f.uri);
                passed = digestEqual(ours, f.response);
                if (gPrintDebug > 0) logErr("\r\n3 authenticationOK: ourResponse %s \n", ours);
                delete[] ours;
            }
        }
        releaseDigestFields(&f);
    }
    if (passed) {
        authSuccess(s.clientAddr());
        s.authenticated = 1;
        return 1;
    }
    if (requestHeader(request, "Authorization") != nullptr) {
        // A wrong answer (not the first challenge): its address may have to
        // wait for the 401, which the request layer then holds back.
        bool startsSlowing = false;
        const int64_t now = livenessNowMs();
        const int64_t at = authFailureAnswerAt(s.clientAddr(), now, &startsSlowing);
        if (at > now) s.answerAfterMs = at;
        if (startsSlowing) {
            ClientLineScope unlimited(-1);
            char ip[16];
            logRtsp("  %s: %d wrong passwords in a row, answers to it slowed", ipText(s.clientAddr(), ip),
                    kFreeFailures + 1);
        }
    }
    newRealmAndNonce(guser[index], "/");
    snprintf(s.responseBuffer, kResponseBufferSize,
             "RTSP/1.0 401 Unauthorized\r\nCSeq: %s\r\n%sWWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\"\r\n\r\n",
             request.cseq, formatDateHeader(), s.realm, s.nonce);
    return 0;
}

bool passAuthenticationGate(int index, const char* handlerName, const ParsedRequest& request) {
    if (statusAuthEnable() != 1 || guser[index].authenticated != 0) return true;
    if (authenticationOK(index, request) == 1) return true;
    logRtsp("  %s: index %d auth is not ok! \r\n", handlerName, index);
    return false;
}
