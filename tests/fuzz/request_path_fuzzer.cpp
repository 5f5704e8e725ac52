// Feeds every input to each pure routine of the request path. libFuzzer
// hands over a buffer of exactly the input's size, so any read outside it
// is an AddressSanitizer report; header values are scanned from exactly
// sized copies for the same reason. The checks below trap on results that
// break the routines' contracts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rtp/rtp_depacketize.h"
#include "common/base64.h"
#include "rtsp/digest_header.h"
#include "conn/http_handshake.h"
#include "rtsp/digest_uri.h"
#include "common/md5.h"
#include "rtsp/request_framer.h"
#include "rtsp/request_parser.h"
#include "rtsp/require.h"
#include "rtsp/rtcp_scan.h"
#include "rtsp/stream_name.h"
#include "rtsp/transport_header.h"
#include "conn/websocket_frame.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

bool within(TextSpan s, const char* begin, size_t len) {
    return s.p >= begin && s.n <= len && s.p - begin <= long(len - s.n);
}

bool terminated(const char* field) { return strnlen(field, kParseFieldSize) < kParseFieldSize; }

// What the handlers read of a parsed request: the fields and spans lie
// within it, and the header readers stay within each value.
void checkRequest(const char* head, size_t len, long result, const ParsedRequest& req) {
    require(req.headerLength > 0 && req.headerLength <= len);
    for (const char* field : {req.cmdName, req.urlPreSuffix, req.urlSuffix, req.cseq}) require(terminated(field));
    require(req.headerCount <= kMaxHeaders);
    for (size_t h = 0; h < req.headerCount; h++) {
        require(req.headers[h].name.n > 0 && within(req.headers[h].name, head, req.headerLength));
        require(within(req.headers[h].value, head, req.headerLength));
    }
    if (result > 0) {
        require(req.fault == RequestFault::kNone);
        require(size_t(result) == req.headerLength + req.contentLength && size_t(result) <= len);
        require(req.text.p == head && req.text.n == size_t(result));
    }
    if (!req.parsed) return;
    require(requestHeader(req, "CSeq") != nullptr);
    require(within(req.url, head, req.headerLength) && within(req.version, head, req.headerLength));
    require(req.version.n >= 5 && memcmp(req.version.p, "RTSP/", 5) == 0);

    const TextSpan* transport = requestHeader(req, "Transport");
    if (transport != nullptr) {
        std::vector<char> value(transport->p, transport->p + transport->n);
        TransportSpec t;
        scanTransportHeader(value.data(), value.size(), &t);
        require(t.mode <= 2);
        require((t.mode == 2) == (t.token != nullptr));
        releaseTransportSpec(&t);
    }
    const TextSpan* authorization = requestHeader(req, "Authorization");
    if (authorization != nullptr) {
        std::vector<char> value(authorization->p, authorization->p + authorization->n);
        DigestFields f;
        bool present = parseDigestAuthorization(value.data(), value.size(), &f);
        require(present || (f.username == nullptr && f.response == nullptr));
        if (f.uri != nullptr) digestUriMatches(f.uri, req.urlSuffix);
        releaseDigestFields(&f);
    }
    RequiredOptions options = readRequiredOptions(req);
    require(strnlen(options.unsupported, kUnsupportedSize) < kUnsupportedSize);
    require(options.unsupportedCount > 0 || options.unsupported[0] == '\0');
    StreamNameResult r = decodeStreamName(req.urlSuffix, strlen(req.urlSuffix));
    require(!r.legal || (r.effective >= 0 && r.effective <= 4 && r.effective != 2));
}

// Walks the input's units the way the request loop does: '$' frames (a run
// of RTCP reports and the frame after it), blank lines and requests, each
// within the input and each moving the walk on, up to the first unit that
// waits for more bytes or spoils the rest.
void walkUnits(const char* text, size_t size) {
    size_t off = 0;
    while (off < size) {
        const char* head = text + off;
        const size_t avail = size - off;
        size_t used = 0;
        switch (unitKind(head[0])) {
        case UnitKind::kInterleaved: {
            used = scanInterleavedRtcp(reinterpret_cast<const uint8_t*>(head), avail).consumed;
            require(used <= avail);
            if (used < avail && head[used] == '$') {
                size_t frame = interleavedFrameLength(head + used, avail - used);
                require(frame == 0 || (frame >= 4 && frame <= avail - used));
                if (frame == 0) return;
                used += frame;
            }
            break;
        }
        case UnitKind::kBlankLines:
            used = blankRunLength(head, avail);
            break;
        case UnitKind::kRequest: {
            ParseProgress progress{0, 0};
            ParsedRequest req;
            long n = parseRequest(head, avail, &progress, &req);
            if (n == kRequestIncomplete) {
                require(req.headerLength == 0 ? progress.scanned == avail : progress.headerEnd == req.headerLength);
                if (req.headerLength > 0) checkRequest(head, avail, n, req);
                return;
            }
            checkRequest(head, avail, n, req);
            if (n == kRequestFault) {
                require(req.fault != RequestFault::kNone);
                return;
            }
            used = size_t(n);
            break;
        }
        }
        require(used > 0 && used <= avail);
        off += used;
    }
}

// A request read in two parts: the second parse, resumed with the progress
// of the first, agrees with one parse of the whole.
void resumeRequest(const char* text, size_t size, size_t cut) {
    if (size == 0 || unitKind(text[0]) != UnitKind::kRequest || cut == 0 || cut >= size) return;
    ParseProgress progress{0, 0};
    ParsedRequest first, resumed, whole;
    if (parseRequest(text, cut, &progress, &first) != kRequestIncomplete) return;
    long again = parseRequest(text, size, &progress, &resumed);
    if (first.headerLength > 0) {
        // The header block found in the first part stands.
        require(resumed.headerLength == first.headerLength);
        return;
    }
    ParseProgress fresh{0, 0};
    long once = parseRequest(text, size, &fresh, &whole);
    require(again == once && resumed.headerLength == whole.headerLength && resumed.parsed == whole.parsed &&
            resumed.fault == whole.fault && resumed.contentLength == whole.contentLength);
}

// The input as a client's WebSocket bytes, whole and cut at `cut`: never
// more produced than consumed, and the same payload and ending either way.
void decodeWebSocket(const uint8_t* data, size_t size, size_t cut) {
    static uint8_t out[2][4096];
    size_t produced[2] = {0, 0};
    WsEvent last[2] = {WsEvent::kNone, WsEvent::kNone};
    for (int pass = 0; pass < 2; pass++) {
        WsDecoder d{};
        size_t at = 0;
        const size_t ends[2] = {pass == 0 ? size : cut, size};
        for (size_t end : ends) {
            while (at < end && last[pass] != WsEvent::kError && last[pass] != WsEvent::kClose) {
                WsStep st = wsDecode(&d, data + at, end - at, out[pass] + produced[pass], sizeof out[pass] - produced[pass],
                                     32767);
                require(st.consumed <= end - at && st.produced <= st.consumed);
                require(st.event != WsEvent::kPing || st.payloadLen <= kWsMaxControlPayload);
                at += st.consumed;
                produced[pass] += st.produced;
                last[pass] = st.event;
                if (st.event == WsEvent::kNone) break;
            }
        }
    }
    require(produced[0] == produced[1] && memcmp(out[0], out[1], produced[0]) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);

    walkUnits(text, size);
    resumeRequest(text, size, size > 0 ? data[0] % size : 0);

    // The header end never lies beyond the input, and a search resumed
    // where an earlier one over the first bytes found nothing finds the
    // same end as a fresh one.
    long end = findHeaderBlockEnd(text, size, 0);
    require(end == -1 || (end >= 2 && size_t(end) <= size));
    size_t earlier = size > 0 ? data[0] % (size + 1) : 0;
    if (findHeaderBlockEnd(text, earlier, 0) == -1) require(findHeaderBlockEnd(text, size, earlier) == end);

    // The header readers over the whole input as one value.
    TransportSpec t;
    scanTransportHeader(text, size, &t);
    require(t.mode <= 2);
    releaseTransportSpec(&t);
    DigestFields f;
    bool present = parseDigestAuthorization(text, size, &f);
    require(present || (f.username == nullptr && f.response == nullptr));
    releaseDigestFields(&f);

    if (size > 0 && memchr(data, 0, size) == nullptr && size < 512) {
        char whole[512];
        memcpy(whole, text, size);
        whole[size] = '\0';
        require(digestUriMatches(whole, whole) || strcmp(whole, "*") != 0);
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

    // The input as a client's RTP packet (the back channel's): the payload
    // lies within it, after the fixed header.
    RtpPayload payload = rtpPayload(size > 0 ? data : nullptr, size);
    if (payload.fault == RtpFault::kNone) {
        require(payload.data >= data + 12 && payload.len <= size && size_t(payload.data - data) <= size - payload.len);
    } else {
        require(payload.data == nullptr && payload.len == 0);
    }

    static const uint8_t kEmpty[1] = {0};
    char* b64 = encodeBase64(size > 0 ? data : kEmpty, size);
    require(strlen(b64) == (size + 2) / 3 * 4);
    delete[] b64;
    // The HTTP first request and the transports' input decoders.
    HttpStart start = classifyHttpStart(text, size);
    require(start == HttpStart::kNotHttp || size == 0 || text[0] == 'G' || text[0] == 'P');
    HttpHandshake h;
    long headerLen = parseHttpHandshake(text, size, &h);
    require(headerLen == kHttpIncomplete || headerLen == kHttpMalformed || size_t(headerLen) <= size);
    require(strlen(h.key) < sizeof h.key && strlen(h.cookie) < sizeof h.cookie);
    if (httpKind(h) == HttpKind::kWebSocket) {
        char answer[512];
        require(buildUpgradeAnswer(h, answer, sizeof answer) > 0);
    }
    decodeWebSocket(data, size, size > 0 ? data[size - 1] % (size + 1) : 0);
    static unsigned char decoded[4096 + 2];
    Base64Stream st{};
    long n = decodeBase64Stream(&st, text, size < 4096 ? size : 4096, decoded);
    require(n == kBase64Invalid || size_t(n) <= (size < 4096 ? size : 4096) + 2);

    char hex[33];
    md5Hex(data, size, hex);
    require(strlen(hex) == 32);
    return 0;
}
