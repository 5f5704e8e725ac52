// A session's request buffer: what is dropped from its head once handled.
#pragma once

#include <cstdint>

// Empties session `index`'s request buffer.
void clearRequestBuffer(int index);

// Drops the first `consumed` bytes of session `index`'s request buffer and
// moves the rest to its head (empties it when it holds fewer bytes).
void resetOwspRequestBuffer(int index, uint32_t consumed);
