// A connection's input: bytes read (or decoded) and not yet taken, always
// at the head of a fixed block the connection owns. Every read into it asks
// for at most room() bytes, so nothing is ever written past its end.
#pragma once

#include <cstdint>
#include <cstring>

struct InputBuffer {
    uint8_t* bytes = nullptr;  // cap bytes, owned by the connection; nullptr until allocated
    uint32_t cap = 0;          // bytes
    uint32_t len = 0;          // bytes held at the head

    uint32_t room() const { return cap - len; }  // free bytes after the held ones
    uint8_t* tail() { return bytes + len; }       // where the next bytes go
    char* text() { return reinterpret_cast<char*>(bytes); }

    // Removes the first n bytes (all of them when n >= len); the rest moves
    // to the head.
    void drop(uint32_t n) {
        if (n >= len) {
            len = 0;
            return;
        }
        memmove(bytes, bytes + n, len - n);
        len -= n;
    }
};
