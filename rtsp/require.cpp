/*
 * Gathers the option tags of a request's Require headers into one RequiredOptions.
 * readRequiredOptions starts from an empty result and hands each matching header's value to
 * readTags, which splits it at commas. The back channel tag sets a flag and other tags go to
 * addUnsupported, so repeated headers add up.
 */
#include "rtsp/require.h"

#include <cstring>

const char kBackChannelTag[] = "www.onvif.org/ver20/backchannel";

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool nameIs(const TextSpan& name, const char* want) {
    size_t n = strlen(want);
    if (name.n != n) return false;
    for (size_t i = 0; i < n; i++) {
        char c = name.p[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        char w = want[i];
        if (w >= 'A' && w <= 'Z') w = char(w - 'A' + 'a');
        if (c != w) return false;
    }
    return true;
}

void addUnsupported(RequiredOptions* out, const char* tag, size_t len) {
    out->unsupportedCount++;
    size_t used = strlen(out->unsupported);
    size_t sep = used > 0 ? 2 : 0;
    // The count has already risen, so a tag without room is still reported there. With 500
    // characters used, a tag of 9 fits (500 + 2 + 9 = 511, leaving one byte for the terminator)
    // and one of 10 does not.
    if (used + sep + len >= kUnsupportedSize) return;
    if (sep != 0) memcpy(out->unsupported + used, ", ", 2);
    memcpy(out->unsupported + used + sep, tag, len);
    out->unsupported[used + sep + len] = '\0';
}

void readTags(const TextSpan& value, RequiredOptions* out) {
    size_t i = 0;
    while (i < value.n) {
        size_t start = i;
        while (i < value.n && value.p[i] != ',') i++;
        size_t end = i;
        while (start < end && isBlank(value.p[start])) start++;
        while (end > start && isBlank(value.p[end - 1])) end--;
        const size_t len = end - start;
        // A tag in the span has no terminator, so the length is compared before the bytes.
        if (len == strlen(kBackChannelTag) && memcmp(value.p + start, kBackChannelTag, len) == 0) {
            out->backChannel = true;
        } else if (len > 0) {
            addUnsupported(out, value.p + start, len);
        }
        i++;  // past the comma
    }
}

}  // namespace

RequiredOptions readRequiredOptions(const ParsedRequest& request) {
    RequiredOptions out;
    out.backChannel = false;
    out.unsupportedCount = 0;
    out.unsupported[0] = '\0';
    for (size_t h = 0; h < request.headerCount && h < kMaxHeaders; h++) {
        if (nameIs(request.headers[h].name, "Require")) readTags(request.headers[h].value, &out);
    }
    return out;
}
