/*
 * Turns a stream name into channel numbers, an optional recording time and a verdict.
 * decodeStreamName runs the forms over one result record, so numbers stored by a failed form
 * remain until a later one overwrites them; effective and legal are worked out last, from what is
 * left. urlLastElement picks the name out of an already split URL.
 */
#include "rtsp/stream_name.h"

#include <cstring>

#include "rtsp/text_scan.h"

namespace {

// The unsigned subtractions test both bounds at once: month 0 wraps to a huge value and fails, as
// does a negative number.
bool timestampValid(const StreamTimestamp& t) {
    return unsigned(t.year) - 1970u <= 136u && unsigned(t.month) - 1u <= 11u && unsigned(t.day) - 1u <= 30u &&
           unsigned(t.hour) <= 23u && unsigned(t.minute) <= 59u && unsigned(t.second) <= 59u;
}

// A replay form: eight conversions and a valid timestamp match it. Returns
// the number of conversions.
int tryReplayForm(const char* name, size_t len, const char* format, StreamNameResult* r) {
    StreamTimestamp t{};
    int* const values[8] = {&r->chn, &r->subChn, &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second};
    int count = scanInts(name, len, format, values, 8);
    // With fewer conversions, chn and subChn may already be overwritten; the caller uses the count
    // to decide whether to try a shorter form.
    if (count != 8) return count;
    t.valid = timestampValid(t);
    if (r->stampCount < 2) r->stamps[r->stampCount++] = t;
    if (t.valid) {
        r->matched = 1;
        r->replay = 1;
    }
    return count;
}

bool isExactly(const char* name, size_t len, const char* word) {
    return strlen(word) == len && memcmp(name, word, len) == 0;
}

}  // namespace

StreamNameResult decodeStreamName(const char* name, size_t len) {
    const void* nul = len > 0 ? memchr(name, '\0', len) : nullptr;
    if (nul != nullptr) len = size_t(static_cast<const char*>(nul) - name);

    StreamNameResult r{};
    r.chn = 0;
    r.subChn = -1;
    bool hasCh = findText(name, len, "ch") >= 0;

    if (hasCh && findText(name, len, ".h264") >= 0) {
        // The longer forms are tried first; a shorter one only when the one
        // before did not yield its full count of conversions.
        int* const both[2] = {&r.chn, &r.subChn};
        // Eight conversions end the search even when the timestamp is invalid, and matched then
        // stays 0. "ch1_0.h264" stops after two, so the next form takes it.
        if (tryReplayForm(name, len, "ch%d_%d_%04d%02d%02dT%02d%02d%02d.h264", &r) == 8) {
            // decided by the timestamp
        } else if (scanInts(name, len, "ch%d_%d.h264", both, 2) == 2) {
            r.matched = 1;
        } else if ((len > 3 && name[3] == '.') || (len > 4 && name[4] == '.')) {
            if (scanInts(name, len, "ch%d.h264", both, 1) == 1) r.matched = 1;
        }
    }
    if (hasCh && findText(name, len, ".avi") >= 0) {
        tryReplayForm(name, len, "ch%d_%d_%04d%02d%02dT%02d%02d%02d.avi", &r);
    }
    if (isExactly(name, len, "ch3.aud") || isExactly(name, len, "ch0_3.aud")) {
        r.chn = 3;
        r.subChn = 3;
        r.matched = 1;
    }
    // chn keeps its initial 0 here; the 4 goes into subChn alone and becomes the effective
    // channel.
    if (isExactly(name, len, "ch4.aud") || isExactly(name, len, "ch0_4.aud")) {
        r.subChn = 4;
        r.matched = 1;
    }

    // "ch1.h264" leaves subChn at -1, giving 1; "ch1_0.h264" gives 0.
    r.effective = r.subChn >= 0 ? r.subChn : r.chn;
    r.legal = r.matched != 0 && r.subChn != 2 && r.chn != 2 && r.chn <= 4 && r.effective >= 0 && r.effective <= 4;
    return r;
}

const char* urlLastElement(const char* urlPreSuffix, const char* urlSuffix) {
    if (urlSuffix[0] != '\0') return urlSuffix;
    const char* slash = strrchr(urlPreSuffix, '/');
    return slash != nullptr ? slash + 1 : urlPreSuffix;
}
