// Base64 (standard alphabet, '=' padding, no line breaks).
#pragma once

#include <cstddef>

// Encodes data[0, len) into a new[] zero-terminated string the caller
// releases with delete[]; null for a null input.
char* encodeBase64(const unsigned char* data, size_t len);
