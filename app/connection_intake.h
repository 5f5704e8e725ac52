// The first request of a connection on an RTSP port: RTSP itself, or an
// HTTP first request (the parsing and the answers are conn/http_handshake.h):
// a WebSocket upgrade turns the connection into a WebSocket one, a tunnel's
// GET into the output of an RTSP session carried over HTTP, and a tunnel's
// POST hands its connection to that session as its input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "conn/connection.h"

// Reads once from session `index`'s connection (readable) while its first
// bytes have not told RTSP from HTTP (framing undecided), as a plain read
// into its input. Bytes that are no HTTP request line make the connection
// an RTSP one and go to rtsp/request.h's handleRequestBytes. An HTTP request
// waits for the rest of its header block and is then handled: a WebSocket
// upgrade is answered 101 and the connection becomes a WebSocket one, a
// tunnel's GET is answered 200 and becomes the output of a session carried
// over HTTP (bytes after the header block are taken up as the new
// framing's); a tunnel's POST gives its connection to that session as its
// input and its record is deleted; the rest is refused (logged within the
// connection's line budget) and the record deleted: an upgrade that is
// malformed or offers neither rtsp.onvif.org nor binary, and any other HTTP
// request, after an HTTP 400; a GET whose cookie a live tunnel has, a POST
// whose cookie none has or whose tunnel has an open POST already, and a
// header block the buffer cannot hold, at once.
void readFirstBytes(int index);

// The session whose tunnel GET has `cookie` (nullptr: any tunnel), or -1.
int findTunnel(const char* cookie);

// POST connection `post`, from the address of tunnel session `tunnel`'s GET,
// becomes that session's input; bytes[0, n) that came after its header
// block are the first of its text. False when the tunnel has an open POST
// already or cannot take the text: the caller then refuses the POST (it is
// still the caller's). Logs as the intake does.
bool joinTunnel(int tunnel, Connection* post, const uint8_t* bytes, size_t n);
