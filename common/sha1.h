// SHA-1 message digest (RFC 3174), our own implementation, for the
// WebSocket handshake's Sec-WebSocket-Accept.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sha1Context {
    uint32_t state[5];
    uint64_t length;    // bytes hashed so far
    uint8_t block[64];  // pending input, length % 64 bytes of it valid
};

void sha1Init(Sha1Context* ctx);
// Hashes data[0, len); data may be null when len is 0.
void sha1Update(Sha1Context* ctx, const void* data, size_t len);
void sha1Final(Sha1Context* ctx, uint8_t digest[20]);

// The SHA-1 of data[0, len) in one call.
void sha1(const void* data, size_t len, uint8_t digest[20]);
