// The RTSP request-line parser.
#pragma once

// Size of each parser result buffer (199 characters and a terminator).
constexpr unsigned kParseFieldSize = 200;
// Content-Length of a request whose header does not hold a plain decimal
// number below this value.
constexpr unsigned kBadContentLength = 0xFFFFFFFFu;

// Parses one request: the method word, the URL split into `urlPreSuffix`
// (the path between the host and the last '/') and `urlSuffix` (after the
// last '/'), the CSeq value and the Content-Length (0 when absent, the last
// one when repeated; kBadContentLength when any of them is not a decimal
// number of digits alone, blanks allowed before and after, below
// kBadContentLength). Headers are found as rtsp/header_field.h finds them:
// names in any case, at a line start, the colon right after the name.
// Lines may end in CR LF, LF or CR.
//
// Input: reqStr[0, reqStrSize); no terminator needed, nothing outside it is
// read. Each result buffer of size N (N >= 1) receives at most N - 1
// characters and always a terminator, whatever the result.
// Returns 1 on success. Returns 0 when the method word has no blank after it
// within the buffer size, when "RTSP/" does not follow the URL, when a URL
// part does not fit its buffer (a URL without a path after the host fails
// here), or when the CSeq header is missing or its value is not ended by CR or LF
// within the buffer size; cmdName then holds the method word as far as read.
int parseRTSPRequestString(const char* reqStr, unsigned reqStrSize, char* resultCmdName,
                           unsigned resultCmdNameMaxSize, char* resultURLPreSuffix,
                           unsigned resultURLPreSuffixMaxSize, char* resultURLSuffix,
                           unsigned resultURLSuffixMaxSize, char* resultCSeq, unsigned resultCSeqMaxSize,
                           unsigned* contentLength);
