/*
 * Answers an RTSP server's digest challenge: one function takes realm and nonce out of the
 * challenge text, the other hashes them with the credentials, method and URI into the header value
 * to send back, so another method or URI needs a new value.
 */
#include "tools/backchannel/talk_auth.h"

#include <strings.h>

#include "common/md5.h"

namespace {

std::string md5Of(const std::string& text) {
    // 32 hex digits and the terminating NUL.
    char hex[33];
    return md5Hex(text.data(), text.size(), hex);
}

// The quoted value of parameter `name` in a challenge, or "" when absent.
bool quotedParam(const std::string& value, const std::string& name, std::string& out) {
    size_t at = 0;
    while ((at = value.find(name + "=\"", at)) != std::string::npos) {
        // A whole parameter name: at the start or after a blank or comma.
        if (at == 0 || value[at - 1] == ' ' || value[at - 1] == ',' || value[at - 1] == '\t') {
            size_t start = at + name.size() + 2;
            size_t end = value.find('"', start);
            if (end == std::string::npos) return false;
            out = value.substr(start, end - start);
            return true;
        }
        // A match inside a longer name, as realm=" within xrealm=", is passed over and the search
        // goes on one character later.
        at++;
    }
    return false;
}

}  // namespace

bool parseDigestChallenge(const std::string& value, std::string& realm, std::string& nonce) {
    if (value.size() < 7 || strncasecmp(value.c_str(), "Digest ", 7) != 0) return false;
    // The short circuit leaves nonce untouched when realm is missing.
    return quotedParam(value, "realm", realm) && quotedParam(value, "nonce", nonce);
}

std::string digestAuthorization(const std::string& user, const std::string& password, const std::string& realm,
                                const std::string& nonce, const std::string& method, const std::string& uri) {
    std::string ha1 = md5Of(user + ":" + realm + ":" + password);
    std::string ha2 = md5Of(method + ":" + uri);
    std::string response = md5Of(ha1 + ":" + nonce + ":" + ha2);
    return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", response=\"" + response + "\"";
}
