// Base64 (standard alphabet, '=' padding, no line breaks).
#pragma once

#include <cstddef>
#include <cstdint>

// Encodes data[0, len) into a new[] zero-terminated string the caller
// releases with delete[]; null for a null input.
char* encodeBase64(const unsigned char* data, size_t len);

// A base64 text that arrives in pieces (an HTTP tunnel's POST bodies): the
// sextets of an unfinished group wait for the next piece. Zero-initialised
// it expects the start of a group.
struct Base64Stream {
    uint32_t bits;   // the waiting sextets
    uint8_t count;   // how many, 0..3
    uint8_t padOwed; // one more '=' closes the group
};

constexpr long kBase64Invalid = -1;

// Decodes text[0, len) onwards from *st into out, which has room for
// len + 2 bytes. Groups may end in '=' padding and a new group may follow
// (each request encoded on its own); CR, LF, blanks and tabs are skipped.
// Returns the bytes written (complete groups and padded ends; a partial
// group waits in *st), or kBase64Invalid at a character outside the
// alphabet or misplaced padding (the state is then undefined).
long decodeBase64Stream(Base64Stream* st, const char* text, size_t len, unsigned char* out);

// The most characters decodeBase64Stream may be given from state `st` so
// that it writes at most `outRoom` bytes whatever they are (full groups of
// four write 3 bytes, a final "xx=" one): 0 when even one might not fit.
size_t base64TextFor(const Base64Stream& st, size_t outRoom);
