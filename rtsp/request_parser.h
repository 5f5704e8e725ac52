// The request parser: one pass over the request at the head of a
// connection's buffer into a small value whose spans point into that
// buffer. Pure: no state, no I/O; the caller keeps the progress between
// reads.
#pragma once

#include <cstddef>
#include <cstdint>

// Method word, URL parts and CSeq: at most 199 characters each and a
// terminator.
constexpr unsigned kParseFieldSize = 200;
// Content-Length of a request whose header holds anything but a decimal
// number of digits alone below this value.
constexpr uint32_t kBadContentLength = 0xFFFFFFFFu;
// Longest request, header block and body, that a connection's buffer holds
// (a read that fills the buffer empties it).
constexpr size_t kLargestRequest = 32767;  // bytes
// Header lines with a name that one request may carry.
constexpr size_t kMaxHeaders = 64;

// Results of parseRequest besides a complete request's length.
constexpr long kRequestFault = -1;
constexpr long kRequestIncomplete = -2;

struct TextSpan {
    const char* p;
    size_t n;
};

struct HeaderLine {
    TextSpan name;   // the text before the line's colon: token characters only
    TextSpan value;  // after the colon and any blanks, up to CR, LF or NUL
};

// Why a request whose header block is complete cannot be framed.
enum class RequestFault : uint8_t {
    kNone,
    kHeaderName,      // blanks in or around a header name: "Content-Length : 5", " CSeq: 1", "Content Length: 5"
    kTooManyHeaders,  // more than kMaxHeaders header lines with a name
    kContentLength,   // a Content-Length that is no plain decimal number below kBadContentLength, or two that disagree
    kTooLong,         // header block and body longer than kLargestRequest
};

struct ParsedRequest {
    bool parsed;                         // request line and CSeq read; false: the request is answered 400 and skipped
    RequestFault fault;
    char cmdName[kParseFieldSize];       // method word, as far as read when !parsed
    char urlPreSuffix[kParseFieldSize];  // URL path between the host and its last '/'
    char urlSuffix[kParseFieldSize];     // URL after its last '/'
    char cseq[kParseFieldSize];          // value of the first CSeq header
    TextSpan url;                        // the request line's second word as sent: what a digest uri must name
    TextSpan version;                    // the request line from "RTSP/" to its end
    TextSpan text;                       // the whole request once complete, header block and body
    size_t headerLength;                 // bytes of the header block and its empty line; 0 while incomplete
    uint32_t contentLength;              // bytes of body (0 without the header), or kBadContentLength
    size_t buffered;                     // bytes from the request's start to the input's end (trace lines print it)
    size_t headerCount;
    HeaderLine headers[kMaxHeaders];     // in their order; lines without a name before their colon are left out
};

// What earlier calls over the same request found; zero for a new request.
struct ParseProgress {
    size_t scanned;    // bytes the search for the header block's end has looked at without finding it
    size_t headerEnd;  // the header block's length, once found while the body was still missing
};

// Searches buf[0, len) for the end of a header block that starts at buf[0]
// (not itself an empty line). Lines may end in CR LF, LF alone or CR alone
// (RFC 2326 asks receivers to accept all three); the block ends at the
// first empty line. `from` is how far an earlier call already looked; bytes
// before it that cannot start the final terminators are not read again.
// Reads nothing outside the buffer. Returns the block's length (up to and
// including the empty line's terminator), or -1 when the block is not
// complete yet. A CR as the last byte after a CR LF line is not taken as a
// terminator of its own: its LF may still come in the next read.
long findHeaderBlockEnd(const char* buf, size_t len, size_t from);

// Parses the request at buf[0, len) (len >= 1, buf[0] no CR, LF or '$': the
// request loop takes those units apart). Reads nothing outside buf[0, len)
// and needs no terminator; nothing it returns is valid beyond that buffer.
// `progress` carries what an earlier call over the same request reported,
// so that no byte is searched twice for the header block's end.
//
// Lines end in CR LF, LF or CR; the header block ends at the first empty
// line (findHeaderBlockEnd). The request line is the first line: the
// method word up to the first blank, the URL after it split at its last
// '/' into urlPreSuffix (the path after "rtsp://host:port" or "rtsp:/") and
// urlSuffix, then "RTSP/". Each following line up to the empty line whose
// text before its first colon is a token is a header: names match in any
// case, the value follows the colon and any blanks; a NUL byte ends the
// header lines. CSeq is the first CSeq header's value. Content-Length is the
// Content-Length header's value (digits alone, then blanks; one malformed
// header, or two that disagree, spoil the request whatever follows them), 0
// without one.
//
// Returns:
// - n > 0: the request is complete, n bytes of header block and body. When
//   `parsed`, it is to be answered. Otherwise it is answered 400 and its n
//   bytes are skipped: no blank after the method word within 199
//   characters, no "RTSP/" after the URL on the first line, a URL part
//   of more than 199 characters (a URL without a path after the host fails
//   here), no CSeq header, or a CSeq value of 199 characters or more.
// - kRequestIncomplete: more bytes are needed. With headerLength 0 the
//   header block is not complete (progress->scanned = len); otherwise its
//   body is not (every field set, progress->headerEnd = headerLength).
// - kRequestFault: the header block is complete (its fields set), but where
//   the request ends is unknown or beyond the buffer (`fault` says why):
//   nothing buffered after it can be trusted.
long parseRequest(const char* buf, size_t len, ParseProgress* progress, ParsedRequest* out);

// The value of the request's first header named `name` (ASCII
// case-insensitive), or null when it has none.
const TextSpan* requestHeader(const ParsedRequest& request, const char* name);
