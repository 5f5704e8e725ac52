// SETUP: track selection and transport negotiation.
#pragma once

#include <cstdint>

#include "rtsp/request_parser.h"
#include "rtsp/responses.h"

// Next server RTP port handed out (a 16-bit port in 32 bits, host order):
// 6970, 6972, ..., 65534, then 6970 again. Process-wide.
extern uint32_t nextServerPort;

// Answers a SETUP that passed the authentication gate (rtsp/dispatch.h) for
// "trackID=1"/"track1" or "trackID=2"/"track2" (404 and the end of the session
// for anything else): records the transport of its Transport header, the
// interleaved channel pair and the server ports in the track record and
// leaves one of the three 200 forms (RTP over UDP, interleaved, raw UDP) in
// responseBuffer. For UDP it binds the track's server ports (the RTCP socket
// connected to the client's RTCP port) so that no other session is
// announced them; a repeated SETUP of the track keeps them. A transport other
// than that of the session's other set-up track (one mode serves both), or a
// client_port= that names no valid port, is answered 461 (the session ends).
RequestOutcome handleCmd_SETUP(int index, const ParsedRequest& request);

// Takes the next server port pair that no live session's track holds (at
// most 64 are skipped): *serverRtpPort from nextServerPort, and
// *serverRtcpPort = that + 1 unless clientRtcpPort is 0 (then 0). Advances
// nextServerPort past it by 2, wrapping to 6970. Binds nothing.
void pickServerPorts(uint16_t clientRtcpPort, uint16_t* serverRtpPort, uint16_t* serverRtcpPort);
