// rtsp/ layer: the control plane. It frames, parses and answers requests
// (the method table is rtsp/dispatch.h), builds SDP, checks digest
// authentication and sweeps idle sessions; of rtp/ it sees
// rtp/stream_control.h alone.
//
// Request intake: bytes read from a client connection are framed into RTSP
// requests, parsed, dispatched to the method handlers and answered.
#pragma once

#include <cstdint>

// Handles the result `n` of one read that appended n bytes to session
// `index`'s request buffer (its connection's RTSP input, conn/connection.h,
// which the read asked for no more than its free room).
// n <= 0 ends the session; a read that filled the buffer empties it. On the
// back-channel session every byte goes to the two-way audio path.
// Otherwise the complete units at the buffer's head are handled in order,
// each request with its own response (rtsp/request_parser.h parses it):
// a request that does not parse gets a 400 and is skipped with its body; one
// whose end is unknown or beyond the buffer (a Content-Length that is no
// number or a body the buffer cannot hold, a header name with blanks in or
// around it, too many header lines) gets a 400 and the buffer is emptied.
// Interleaved '$' frames go to the ONVIF back channel (its owner's audio
// channel), to the RTCP consumer, or are skipped whole; empty
// lines before a request are dropped; a partial request (or one whose body
// is still missing) stays for the next read. At most 16 units are handled
// per call, and a request is taken up only while no earlier response waits
// in the connection's output: otherwise requestsWaiting is set and
// handleWaitingRequests takes the rest up on a later pass (the main loop
// waits for the connection to be writable). Nothing waits for the client: a
// response the connection cannot take now waits in its output. A PLAY's
// streams start as soon as its 200 has been handed to the connection. Diagnostic lines printed meanwhile count against the
// connection's line budget.
void handleRequestBytes(int index, int n);

// The same for `n` bytes a framing's decoder (conn/connection.h) has
// appended to the request buffer (fewer than the free room it had): n == 0
// (a ping, part of a frame's header) is no activity and changes nothing.
void handleDecodedBytes(int index, uint32_t n);

// Empties session `index`'s request buffer unread: a decoder that cannot
// add to it without filling it drops it, as a plain read that fills it does.
void dropBufferedRequests(int index);

// Handles up to 16 more of the requests left buffered by an earlier call
// (requestsWaiting set), after the slowed answer the session holds back
// (answerAfterMs), if any, once its time has come; nothing when there are
// none.
void handleWaitingRequests(int index);
