// Digest authentication for rtsp-talk (RFC 2617 without qop, MD5).
#pragma once

#include <string>

// Reads realm and nonce from a WWW-Authenticate value such as
// Digest realm="/", nonce="0123...". False when it is not a digest
// challenge or either value is missing.
bool parseDigestChallenge(const std::string& value, std::string& realm, std::string& nonce);

// The Authorization value answering that challenge for one request:
// Digest username="...", realm="...", nonce="...", uri="...", response="..."
// with response = MD5(MD5(user:realm:password):nonce:MD5(method:uri)).
std::string digestAuthorization(const std::string& user, const std::string& password, const std::string& realm,
                                const std::string& nonce, const std::string& method, const std::string& uri);
