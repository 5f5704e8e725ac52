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

// Reads the first "Authorization: Digest " header (those 22 characters
// case-insensitive) of text[0, len); no terminator needed, nothing outside
// is read. Its parameters are name="value" pairs separated by commas and
// blanks; parameter names are case-sensitive, unknown ones are skipped, and
// reading stops at the first piece of another form or at the end of the
// line. Returns true when the header exists (fields set as found), false
// otherwise (all fields null). Release with releaseDigestFields.
bool parseDigestAuthorization(const char* text, size_t len, DigestFields* out);
void releaseDigestFields(DigestFields* fields);
