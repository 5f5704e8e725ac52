#include "rtsp/digest_header.h"

#include <cstring>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool endsLine(char c) { return c == '\r' || c == '\n' || c == '\0'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool sameNoCase(const char* a, size_t n, const char* word) {
    if (strlen(word) != n) return false;
    for (size_t k = 0; k < n; k++) {
        if (lower(a[k]) != lower(word[k])) return false;
    }
    return true;
}

char** slotFor(DigestFields* out, const char* name, size_t n) {
    struct Slot {
        const char* name;
        char* DigestFields::*field;
    };
    static const Slot kSlots[] = {
        {"username", &DigestFields::username}, {"realm", &DigestFields::realm}, {"nonce", &DigestFields::nonce},
        {"uri", &DigestFields::uri},           {"response", &DigestFields::response},
    };
    for (const Slot& s : kSlots) {
        if (sameNoCase(name, n, s.name)) return &(out->*(s.field));
    }
    return nullptr;
}

// A parameter value: a quoted string (its quotes dropped, a backslash
// taking the next character as it is) or a token (up to a comma, a blank or
// the line's end). Returns the bytes used from text[p], 0 when there is no
// value or its closing quote is missing; the value goes to *value as a new[]
// string when `value` is not null.
size_t readValue(const char* text, size_t len, size_t p, char** value) {
    size_t q = p;
    char* out = nullptr;
    size_t n = 0;
    if (q < len && text[q] == '"') {
        q++;
        size_t begin = q;
        while (q < len && !endsLine(text[q]) && text[q] != '"') {
            q += text[q] == '\\' && q + 1 < len && !endsLine(text[q + 1]) ? 2 : 1;
        }
        if (q >= len || text[q] != '"') return 0;
        if (value != nullptr) {
            out = new char[q - begin + 1];
            for (size_t k = begin; k < q; k++) {
                if (text[k] == '\\' && k + 1 < q) k++;
                out[n++] = text[k];
            }
        }
        q++;
    } else {
        while (q < len && !endsLine(text[q]) && !isBlank(text[q]) && text[q] != ',') q++;
        if (q == p) return 0;
        if (value != nullptr) {
            out = new char[q - p + 1];
            memcpy(out, text + p, q - p);
            n = q - p;
        }
    }
    if (value != nullptr) {
        out[n] = '\0';
        *value = out;
    }
    return q - p;
}

}  // namespace

bool parseDigestAuthorization(const char* text, size_t len, DigestFields* out) {
    *out = DigestFields{};
    if (text == nullptr || len <= 6 || !sameNoCase(text, 6, "Digest") || !isBlank(text[6])) return false;
    size_t p = 6;
    for (;;) {
        while (p < len && (text[p] == ',' || isBlank(text[p]))) p++;
        if (p >= len || endsLine(text[p])) break;
        // name=value, blanks allowed around the '='.
        size_t name = p;
        while (p < len && !endsLine(text[p]) && !isBlank(text[p]) && text[p] != '=' && text[p] != ',') p++;
        size_t nameLen = p - name;
        while (p < len && isBlank(text[p])) p++;
        if (nameLen == 0 || p >= len || text[p] != '=') break;
        p++;
        while (p < len && isBlank(text[p])) p++;
        char** slot = slotFor(out, text + name, nameLen);
        char* value = nullptr;
        size_t used = readValue(text, len, p, slot != nullptr ? &value : nullptr);
        if (used == 0) break;
        if (slot != nullptr) {
            delete[] *slot;
            *slot = value;
        }
        p += used;
    }
    return true;
}

void releaseDigestFields(DigestFields* fields) {
    delete[] fields->username;
    delete[] fields->realm;
    delete[] fields->nonce;
    delete[] fields->uri;
    delete[] fields->response;
    *fields = DigestFields{};
}
