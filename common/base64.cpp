#include "common/base64.h"

char* encodeBase64(const unsigned char* data, size_t len) {
    if (data == nullptr) return nullptr;
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char* out = new char[(len + 2) / 3 * 4 + 1];
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        unsigned v = unsigned(data[i]) << 16 | unsigned(data[i + 1]) << 8 | data[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    if (len - i == 1) {
        unsigned v = unsigned(data[i]) << 16;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (len - i == 2) {
        unsigned v = unsigned(data[i]) << 16 | unsigned(data[i + 1]) << 8;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = '=';
    }
    out[o] = '\0';
    return out;
}

namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

long decodeBase64Stream(Base64Stream* st, const char* text, size_t len, unsigned char* out) {
    long o = 0;
    for (size_t i = 0; i < len; i++) {
        const char c = text[i];
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        if (st->padOwed != 0) {
            if (c != '=') return kBase64Invalid;
            st->padOwed = 0;
            continue;
        }
        if (c == '=') {
            // "xx==" carries one byte, "xxx=" two.
            if (st->count == 2) {
                out[o++] = uint8_t(st->bits >> 4);
                st->padOwed = 1;
            } else if (st->count == 3) {
                out[o++] = uint8_t(st->bits >> 10);
                out[o++] = uint8_t(st->bits >> 2);
            } else {
                return kBase64Invalid;
            }
            st->bits = 0;
            st->count = 0;
            continue;
        }
        int v = sextet(c);
        if (v < 0) return kBase64Invalid;
        st->bits = st->bits << 6 | uint32_t(v);
        if (++st->count == 4) {
            out[o++] = uint8_t(st->bits >> 16);
            out[o++] = uint8_t(st->bits >> 8);
            out[o++] = uint8_t(st->bits);
            st->bits = 0;
            st->count = 0;
        }
    }
    return o;
}

size_t base64TextFor(const Base64Stream& st, size_t outRoom) {
    // The longest run of characters, the waiting sextets counted, that
    // writes no more than outRoom bytes: 4 per 3 bytes, then "xx" or "xx=".
    const size_t chars = outRoom / 3 * 4 + (outRoom % 3 == 0 ? 2 : 3);
    return chars > st.count ? chars - st.count : 0;
}
