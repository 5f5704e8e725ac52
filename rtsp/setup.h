// SETUP: track selection and transport negotiation.
#pragma once

#include <cstdint>

// Next server RTP port handed out (a 16-bit port in 32 bits, host order):
// 6970, 6972, ..., 65534, then 6970 again. Process-wide.
extern uint32_t nextServerPort;

// Answers a SETUP that passed the authentication gate (rtsp/dispatch.h) for
// "trackID=1"/"track1" or "trackID=2"/"track2" (404 and the end of the session
// for anything else): records the transport, the interleaved channel pair and
// the server ports in the track record and leaves one of the three 200 forms
// (RTP over UDP, interleaved, raw UDP) in responseBuffer. Opens no socket.
// A transport other than that of the session's other set-up track (one
// mode serves both), or a client_port= that names no valid port, is
// answered 461 (the session ends).
void handleCmd_SETUP(int index, const char* cseq, const char* urlPreSuffix, const char* urlSuffix,
                     const char* fullRequestStr);

// Takes the next server port pair: *serverRtpPort from nextServerPort, and
// *serverRtcpPort = that + 1 unless clientRtcpPort is 0 (then 0). Advances
// nextServerPort by 2, wrapping to 6970. No port is probed or bound.
void pickServerPorts(uint16_t clientRtcpPort, uint16_t* serverRtpPort, uint16_t* serverRtcpPort);
