// The stream-name grammar of DESCRIBE: the last element of the request URL
// selects a live stream, the live audio, the audio back channel or a
// recorded file.
#pragma once

#include <cstddef>

// Start time of a recorded-file name, as converted.
struct StreamTimestamp {
    int year, month, day, hour, minute, second;
    bool valid;  // year 1970..2106, month 1..12, day 1..31, hour 0..23, minute/second 0..59
};

struct StreamNameResult {
    int matched;   // some form of the grammar matched
    int replay;    // a recorded-file name with a valid timestamp
    int chn;       // first number of the name (after "ch")
    int subChn;    // second number, -1 when the form had none
    int stampCount;              // timestamps converted (0 to 2, in the order tried)
    StreamTimestamp stamps[2];
    bool legal;    // matched, chn and subChn not 2, chn <= 4, effective channel 0..4
    int effective; // subChn when >= 0, else chn (meaningful when legal)
};

// Decodes name[0, len) (no terminator needed; a NUL ends the name). Forms,
// tried in this order: "ch%d_%d_<YYYYMMDD>T<hhmmss>.h264", "ch%d_%d.h264",
// "ch%d.h264" (only when the 4th or 5th character is '.'), then
// "ch%d_%d_<YYYYMMDD>T<hhmmss>.avi", and the exact names "ch3.aud",
// "ch0_3.aud" (channel 3) and "ch4.aud", "ch0_4.aud" (sub-channel 4). As
// with sscanf the conversion counts decide; numbers a form converted stay
// set even when that form failed.
StreamNameResult decodeStreamName(const char* name, size_t len);

// The last element of a request URL split at its last '/' into
// urlPreSuffix and urlSuffix (zero-terminated): urlSuffix, or, when that is
// empty (the URL ends in '/', as some clients write it), the last element of
// urlPreSuffix. Returns a pointer into one of them; never null.
const char* urlLastElement(const char* urlPreSuffix, const char* urlSuffix);
