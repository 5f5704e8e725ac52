#include "rtsp/digest_header.h"

#include <cstring>

#include "rtsp/text_scan.h"

namespace {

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
        if (strlen(s.name) == n && memcmp(s.name, name, n) == 0) return &(out->*(s.field));
    }
    return nullptr;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool parseDigestAuthorization(const char* text, size_t len, DigestFields* out) {
    *out = DigestFields{};
    long at = findTextNoCase(text, len, "Authorization: Digest ");
    if (at < 0) return false;
    size_t p = size_t(at) + 22;
    while (p < len && isBlank(text[p])) p++;
    while (p < len) {
        // name="value": the name runs to the first '=', the value between
        // the quotes may be empty.
        size_t eq = p;
        while (eq < len && text[eq] != '=' && text[eq] != '\0') eq++;
        if (eq == p || eq >= len || text[eq] != '=') break;
        if (eq + 1 >= len || text[eq + 1] != '"') break;
        size_t close = eq + 2;
        while (close < len && text[close] != '"' && text[close] != '\0') close++;
        if (close >= len || text[close] != '"') break;
        char** slot = slotFor(out, text + p, eq - p);
        if (slot != nullptr) {
            size_t n = close - (eq + 2);
            char* value = new char[n + 1];
            memcpy(value, text + eq + 2, n);
            value[n] = '\0';
            delete[] *slot;
            *slot = value;
        }
        p = close + 1;
        while (p < len && (text[p] == ',' || isBlank(text[p]))) p++;
        if (p >= len || text[p] == '\r' || text[p] == '\n' || text[p] == '\0') break;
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
