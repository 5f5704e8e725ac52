// The HTTP first request of a connection on the RTSP port (the parsing and
// the answers are conn/http_handshake.h): a WebSocket upgrade turns the
// connection into a WebSocket one, a tunnel's GET into the output of an
// RTSP session carried over HTTP, and a tunnel's POST hands its connection
// to that session as its input.
#pragma once

// Reads once from session `index`'s connection `fd` (readable) while its
// first bytes have not told RTSP from HTTP (transportDecided 0), as a plain
// read into the request buffer. Bytes that are no HTTP request line go to
// rtsp/request.h's handleRequestBytes (transportDecided is set). An HTTP
// request waits for the rest of its header block and is then handled: a
// WebSocket upgrade is answered 101 and the connection becomes a WebSocket
// one, a tunnel's GET is answered 200 and becomes the output of a session
// carried over HTTP (bytes after the header block are taken up as the new
// transport's); a tunnel's POST gives its connection to that session as its
// input and its record is deleted; the rest is refused (logged within the
// connection's line budget) and the record deleted: an upgrade that is
// malformed or offers neither rtsp.onvif.org nor binary, and any other HTTP
// request, after an HTTP 400; a GET whose cookie a live tunnel has, a POST
// whose cookie none has, and a header block the buffer cannot hold, at once.
void readFirstBytes(int index, int fd);
