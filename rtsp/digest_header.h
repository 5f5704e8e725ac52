// The client's "Authorization: Digest" header.
#pragma once

#include <cstddef>

// Each field a new[] string, or null when the header did not carry it.
struct DigestFields {
    char* username;
    char* realm;
    char* nonce;
    char* uri;
    char* response;
};

// Reads the value of a request's Authorization header, value[0, len) (null
// and 0 when the request has none), when it begins with the scheme "Digest"
// (any case) and a blank; nothing outside it is read. Its parameters are
// name=value pairs in any order, separated by commas and blanks, blanks
// allowed around the '='; a value is a token or a quoted string (a
// backslash in it takes the next character as it is). Parameter names
// match in any case, unknown ones (algorithm, qop...) are skipped, and
// reading stops at the first piece of another form, at a quoted string
// without its closing quote or at the value's end. Returns true when the
// value is such a header (fields set as found), false otherwise (all fields
// null). Release with releaseDigestFields.
bool parseDigestAuthorization(const char* value, size_t len, DigestFields* out);
void releaseDigestFields(DigestFields* fields);
