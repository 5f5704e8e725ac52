// PLAY and the stream start that follows its response.
#pragma once

#include "rtsp/responses.h"

// Before the authentication gate: a session with no track set up (the ONVIF
// back channel's counts) gets 454
// Session Not Found at once (nothing else happens, the session stays) and
// true; else false.
bool refusePlayWithoutSetup(int index, const char* cseq);

// Answers a PLAY that passed the gate with 200, "Range: npt=now-" (Range
// and Scale of the request are not interpreted) and, for the tracks it
// starts, RTP-Info naming each track's URL as its SETUP gave it and the
// sequence number and RTP time of its first packet, which the stream side
// then starts it at; the request layer starts the session's streams once
// the response is out.
RequestOutcome handleCmd_PLAY(int index, const char* cseq);

// Starts the session's streams after its PLAY response went out: the back
// channel (type 4) alone, else the replay (type 5) alone, else the ONVIF
// back channel (type 4) when its track is set up (a refusal ends it there),
// then the video stream of `chn` when the video track is set up and then
// the audio stream of the audio track's ring channel when that is set up.
// Returns 0, or -1 when any start failed.
int startSessionStreams(int index);
