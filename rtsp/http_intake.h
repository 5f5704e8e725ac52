// The HTTP first request of a connection on the RTSP port (the parsing and
// the answers are rtsp/http_handshake.h): a WebSocket upgrade turns the
// connection into a WebSocket one, a tunnel's GET into the output of an
// RTSP session carried over HTTP, and a tunnel's POST hands its connection
// to that session as its input.
#pragma once

// Looks at session `index`'s buffered first bytes (transportDecided 0).
// Returns false when they are no HTTP request: transportDecided is set and
// the bytes are RTSP. Otherwise true, and the request has been handled: it
// waits for the rest of its header block; or it was answered and the
// connection changed transport (bytes after the header block are taken up
// as that transport's); or the record gave its connection to a tunnel and
// was deleted; or it was refused (logged within the connection's line
// budget) and the record deleted: an upgrade that is malformed or offers
// neither rtsp.onvif.org nor binary and any other HTTP request get a 400
// first; a GET whose cookie a live tunnel has, a POST whose cookie none
// has, and a header block the buffer cannot hold are closed.
bool takeHttpRequest(int index);
