// The main loop's reads of a session's connections once their framing is
// known, and what it does with what they bring: RTSP bytes go to the
// request layer (rtsp/request.h), a WebSocket close or a malformed frame
// ends the session, a tunnel's POST that ends is let go alone.
#pragma once

#include "conn/connection.h"

// Reads once from session `index`'s connection (select() found it
// readable) and hands what it decoded to the request layer. A closed or
// failed connection ends the session.
void readConnection(int index);

// Reads once from tunnel session `index`'s POST connection (readable) into
// the tunnel's input. A POST that ends is released alone (the client may
// open another).
void readTunnelPost(int index);

// Decodes what session `index`'s connection holds undecoded (its RTSP
// bytes had no room when it came), as a read would; nothing while requests
// wait for a later pass.
void decodePendingInput(int index);

// Hands `r`, what a read or a decode appended to session `index`'s RTSP
// input, to the request layer, then acts on its events (a WebSocket close or
// a refused frame, text that is no base64), which end the session.
void takeDecodedInput(int index, const ReadResult& r);
