// MD5 message digest (RFC 1321), our own implementation, for digest
// authentication.
#pragma once

#include <cstddef>
#include <cstdint>

struct Md5Context {
    uint32_t state[4];
    uint64_t length;     // bytes hashed so far
    uint8_t block[64];   // pending input, length % 64 bytes of it valid
};

void md5Init(Md5Context* ctx);
// Hashes data[0, len); data may be null when len is 0.
void md5Update(Md5Context* ctx, const void* data, size_t len);
void md5Final(Md5Context* ctx, uint8_t digest[16]);

// The MD5 of data[0, len) as 32 lower-case hex digits and a terminator,
// written to `out` (33 bytes) or, when `out` is null, to a new[] string the
// caller releases with delete[]. Returns the text.
char* md5Hex(const void* data, size_t len, char* out);
// The same for a finished context.
char* md5HexFinal(Md5Context* ctx, char* out);
