// Feeds every input to each pure routine of the request path. libFuzzer
// hands over a buffer of exactly the input's size, so any read outside it
// is an AddressSanitizer report; the checks below trap on results that
// break the routines' contracts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "rtsp/base64.h"
#include "rtsp/digest_header.h"
#include "rtsp/digest_uri.h"
#include "rtsp/header_block.h"
#include "rtsp/header_field.h"
#include "rtsp/md5.h"
#include "rtsp/request_framer.h"
#include "rtsp/request_parser.h"
#include "rtsp/rtcp_scan.h"
#include "rtsp/stream_name.h"
#include "rtsp/transport_header.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

void parseWith(const char* text, size_t size, unsigned fieldSize) {
    char cmd[kParseFieldSize], pre[kParseFieldSize], suffix[kParseFieldSize], cseq[kParseFieldSize];
    unsigned contentLength = 1;
    int ok = parseRTSPRequestString(text, unsigned(size), cmd, fieldSize, pre, fieldSize, suffix, fieldSize, cseq,
                                    fieldSize, &contentLength);
    require(ok == 0 || ok == 1);
    for (const char* field : {cmd, pre, suffix, cseq}) require(strnlen(field, fieldSize) < fieldSize);
    if (ok) {
        StreamNameResult r = decodeStreamName(suffix, strlen(suffix));
        require(!r.legal || (r.effective >= 0 && r.effective <= 4 && r.effective != 2));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);

    parseWith(text, size, kParseFieldSize);
    parseWith(text, size, 1 + (size > 0 ? data[0] % 16 : 0));

    // A header's value lies within the input, and so does the next one.
    for (const char* name : {"CSeq", "Content-Length", "Transport"}) {
        long at = findHeader(text, size, name);
        require(at == -1 || (at > 0 && size_t(at) <= size));
        if (at > 0) {
            require(size_t(at) + headerValueLength(text, size, size_t(at)) <= size);
            long next = findHeader(text, size, name, size_t(at));
            require(next == -1 || next > at);
        }
    }
    hasBlankInHeaderName(text, size);

    TransportSpec t;
    scanTransportHeader(text, size, &t);
    require(t.mode <= 2);
    require((t.mode == 2) == (t.token != nullptr));
    releaseTransportSpec(&t);

    DigestFields f;
    bool present = parseDigestAuthorization(text, size, &f);
    require(present || (f.username == nullptr && f.response == nullptr));
    releaseDigestFields(&f);

    // The header end never lies beyond the input, and a search resumed
    // where an earlier one over the first bytes found nothing finds the
    // same end as a fresh one.
    long end = findHeaderBlockEnd(text, size, 0);
    require(end == -1 || (end >= 2 && size_t(end) <= size));
    size_t earlier = size > 0 ? data[0] % (size + 1) : 0;
    if (findHeaderBlockEnd(text, earlier, 0) == -1) require(findHeaderBlockEnd(text, size, earlier) == end);

    // The framer: a complete unit lies within the buffer, a '$' frame is as
    // long as its length field says, and a resumed framing agrees with a
    // fresh one.
    if (size > 0) {
        RequestUnit unit = frameRequestUnit(text, size, 0);
        require(unit.complete == (unit.length > 0) && unit.length <= size);
        if (unit.kind == UnitKind::kInterleaved && unit.complete) {
            require(unit.length == 4 + (size_t(data[2]) << 8 | data[3]));
        }
        if (unit.kind == UnitKind::kRequest) require(long(unit.length) == (end < 0 ? 0 : end));
        if (earlier > 0 && !frameRequestUnit(text, earlier, 0).complete) {
            RequestUnit resumed = frameRequestUnit(text, size, earlier);
            require(resumed.complete == unit.complete && resumed.length == unit.length);
        }
    }

    char url[64];
    requestLineUrl(text, size, url, sizeof url);
    require(strlen(url) < sizeof url);
    if (size > 0 && memchr(data, 0, size) == nullptr && size < 512) {
        char whole[512];
        memcpy(whole, text, size);
        whole[size] = '\0';
        require(digestUriMatches(whole, whole) || strcmp(whole, "*") != 0);
        digestUriMatches(whole, url);
    }

    StreamNameResult name = decodeStreamName(text, size);
    require(name.stampCount >= 0 && name.stampCount <= 2);

    RtcpScan scan = scanInterleavedRtcp(data, size);
    require(scan.consumed <= size);
    size_t at = 0;
    for (int i = 0; i < scan.frames; i++) {
        require(at + 4 <= scan.consumed && data[at] == '$');
        at += 4 + (size_t(data[at + 2]) << 8 | data[at + 3]);
    }
    require(at == scan.consumed);

    static const uint8_t kEmpty[1] = {0};
    char* b64 = encodeBase64(size > 0 ? data : kEmpty, size);
    require(strlen(b64) == (size + 2) / 3 * 4);
    delete[] b64;
    char hex[33];
    md5Hex(data, size, hex);
    require(strlen(hex) == 32);
    return 0;
}
