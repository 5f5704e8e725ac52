// Reading a client connection and turning what it carries into RTSP bytes
// in the session's request buffer, where rtsp/request.h takes them up:
// plain bytes as they are, WebSocket frames unmasked and joined, a tunnel's
// POST bodies decoded from base64. Control frames are answered here.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads once from `fd`, session `index`'s clientSocket or (tunnel) its
// clientInputSocket, which select() found readable, and handles what came.
// Reads no more than the request buffer's free room allows. A closed or
// failed connection ends the session, except a tunnel's POST connection,
// which is closed alone (the client may open another).
void readConnection(int index, int fd);

// The connection of session `index` now carries WebSocket frames: its
// decoder starts afresh, and raw[0, n) (bytes that followed the handshake)
// are its first input.
void startWebSocketInput(int index, const uint8_t* raw, size_t n);

// Session `index` is a tunnel's GET half: its base64 decoder starts afresh.
void startTunnelInput(int index);

// The POST connection `fd` becomes tunnel session `index`'s input (its
// clientInputSocket, which the record owns from now on); an earlier one is
// closed.
void replaceTunnelInput(int index, int fd);

// raw[0, n) of the body that came with a POST joining tunnel session
// `index`: kept and taken up as takeTunnelCarry says, after what is kept
// already. More than a request buffer kept closes the POST (logged).
void takeTunnelBytes(int index, const char* raw, size_t n);

// True when tunnel session `index` keeps base64 text not yet decoded; the
// main loop then calls takeTunnelCarry every pass without waiting, and the
// POST is not read meanwhile.
bool tunnelInputPending(int index);

// Decodes as much of the kept text as the request buffer takes, as a read
// would (nothing while requests wait), and handles it once: at most one
// pass's worth of requests. Invalid base64 ends the session.
void takeTunnelCarry(int index);
