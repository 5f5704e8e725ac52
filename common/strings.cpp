/*
 * Allocates new[] buffers sized for zero-terminated strings, counting the terminator, so "abc"
 * takes four bytes.
 */
#include "common/strings.h"

#include <cstring>

char* dupString(const char* str) {
    if (str == nullptr) return nullptr;
    size_t len = strlen(str) + 1;
    char* copy = new char[len];
    memcpy(copy, str, len);
    return copy;
}

char* allocStringRoom(const char* str) {
    if (str == nullptr) return nullptr;
    return new char[strlen(str) + 1];
}
