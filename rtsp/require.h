// The Require header (RFC 2326 12.32): option tags a client insists on.
#pragma once

#include <cstddef>

#include "rtsp/request_parser.h"

// The ONVIF back channel: DESCRIBE adds a track the client sends audio on.
extern const char kBackChannelTag[];  // "www.onvif.org/ver20/backchannel"

// Room for the Unsupported header's value, terminator included: tags that
// would not fit are left out of it (the request is refused all the same).
constexpr size_t kUnsupportedSize = 512;

struct RequiredOptions {
    bool backChannel;                      // kBackChannelTag was named
    size_t unsupportedCount;               // tags named that the server does not support
    char unsupported[kUnsupportedSize];    // those tags, ", " between them, as far as they fit
};

// Reads every Require header of `request` (comma-separated tags, blanks
// around them ignored, empty tags skipped; a tag matches exactly, case
// included). Bounded by the request's header lines; reads nothing outside
// them.
RequiredOptions readRequiredOptions(const ParsedRequest& request);
