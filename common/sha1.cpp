/*
 * Computes SHA-1 over input that may arrive in pieces. sha1Init() must come first; sha1Update()
 * gathers bytes into the context's block and compresses it whenever it fills; sha1Final() pads
 * through the same path and writes the digest. Finishing alters the context, so it needs
 * sha1Init() before another message.
 */
#include "common/sha1.h"

#include <cstring>

namespace {

// n must be 1 to 31: a shift by 32 would be undefined.
uint32_t rol(uint32_t v, int n) { return v << n | v >> (32 - n); }

void compress(uint32_t state[5], const uint8_t block[64]) {
    uint32_t w[80];
    // Words are built byte by byte, most significant first, so the host's byte order does not
    // matter.
    for (int i = 0; i < 16; i++) {
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
               block[4 * i + 3];
    }
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

}  // namespace

void sha1Init(Sha1Context* ctx) {
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xEFCDAB89u;
    ctx->state[2] = 0x98BADCFEu;
    ctx->state[3] = 0x10325476u;
    ctx->state[4] = 0xC3D2E1F0u;
    ctx->length = 0;
}

void sha1Update(Sha1Context* ctx, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        // With 60 bytes pending and 10 given, the first pass takes 4 and compresses, and the
        // second stores 6 at the front.
        size_t have = size_t(ctx->length % 64);
        size_t take = 64 - have < len ? 64 - have : len;
        memcpy(ctx->block + have, p, take);
        ctx->length += take;
        p += take;
        len -= take;
        if (have + take == 64) compress(ctx->state, ctx->block);
    }
}

void sha1Final(Sha1Context* ctx, uint8_t digest[20]) {
    // Taken before padding, because sha1Update() counts the padding in length too.
    const uint64_t bits = ctx->length * 8;
    static const uint8_t kPad[64] = {0x80};
    size_t have = size_t(ctx->length % 64);
    // Pads to 56 bytes modulo 64, leaving 8 for the bit count: 3 pending bytes take 53, while 60
    // take 60 and spill into another block.
    sha1Update(ctx, kPad, have < 56 ? 56 - have : 120 - have);
    uint8_t tail[8];
    for (int i = 0; i < 8; i++) tail[i] = uint8_t(bits >> (56 - 8 * i));
    sha1Update(ctx, tail, 8);
    for (int i = 0; i < 5; i++) {
        digest[4 * i] = uint8_t(ctx->state[i] >> 24);
        digest[4 * i + 1] = uint8_t(ctx->state[i] >> 16);
        digest[4 * i + 2] = uint8_t(ctx->state[i] >> 8);
        digest[4 * i + 3] = uint8_t(ctx->state[i]);
    }
}

void sha1(const void* data, size_t len, uint8_t digest[20]) {
    Sha1Context ctx;
    sha1Init(&ctx);
    sha1Update(&ctx, data, len);
    sha1Final(&ctx, digest);
}
