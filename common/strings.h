// String helpers shared by the request handlers: strings handed from one
// routine to another are allocated by the producer with new[] and released
// by the receiver with delete[].
#pragma once

// A new[] copy of a zero-terminated string; nullptr for nullptr.
char* dupString(const char* str);

// New[] room for a string as long as `str` plus its terminator; contents
// uninitialised. nullptr for nullptr.
char* allocStringRoom(const char* str);
