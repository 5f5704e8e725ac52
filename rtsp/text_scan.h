// Bounded text scanning shared by the request parsers. Every routine reads
// only text[0, len) and needs no terminator; a NUL byte ends the text, as it
// would for the C library's scanners these routines stand in for.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads an unsigned number the way "%u" of the C library does: leading
// white space, an optional sign ('-' negates modulo 2^64), at least one
// digit; an overflow saturates at 2^64 - 1. Returns the number of bytes used
// (0 when no number was read; *value is then untouched).
size_t scanUnsigned(const char* text, size_t len, uint64_t* value);

// Reads a signed decimal number like "%d" / "%Nd": leading white space (not
// counted in the width), an optional sign and at least one digit, at most
// `width` characters after the white space (0 = no limit). Out-of-range
// values saturate to the int range. Returns the bytes used, 0 on failure.
size_t scanSigned(const char* text, size_t len, unsigned width, int* value);

// Matches `text` against a format made of literal characters and "%d" /
// "%Nd" conversions, like sscanf with int pointers: conversions store into
// values[0], values[1], ... in order and stop at the first mismatch. Returns
// the number of conversions stored (at most `maxValues`).
int scanInts(const char* text, size_t len, const char* format, int* const values[], int maxValues);

// Position of the first occurrence of `needle` (case-sensitive, or ASCII
// case-insensitive) in text[0, len), or -1.
long findText(const char* text, size_t len, const char* needle);
long findTextNoCase(const char* text, size_t len, const char* needle);
