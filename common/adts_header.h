// ADTS header parser: the AAC configuration of the first frame of an ADTS
// stream. The server does not use it on its sending path.
#pragma once

#include <cstdint>

struct AdtsConfig {
    int profile;                  // 0 to 3; 3 is reserved
    int audioObjectType;          // profile + 1
    int samplingFrequencyIndex;   // 0 to 15
    unsigned samplingFrequency;   // Hz; 0 for the invalid indices 13 to 15
    int channelConfiguration;     // 0 to 7
    unsigned usecsPerFrame;       // microseconds per 1024-sample frame
    uint8_t config[2];            // AudioSpecificConfig
};

// Parses the fixed header at `p` (at least 4 bytes; the sync word is not
// checked). 0 when the configuration was filled in, -1 when the sampling
// frequency index is invalid (only profile, index and frequency are set).
int parseAdtsHeader(const uint8_t* p, AdtsConfig* out);

// Parses like parseAdtsHeader and prints the configuration line, or the
// complaint about a reserved profile or a bad sampling frequency index.
int reportAdtsHeader(const uint8_t* p, AdtsConfig* out);
