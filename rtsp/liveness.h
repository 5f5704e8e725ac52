// The once-a-second liveness sweep over the session table.
#pragma once

// Deletes sessions that ended on the camera's side, interleaved sessions
// that went quiet or whose sends keep failing, and, after 60 s of the
// liveness clock without a request or a receiver report, every connection
// that is not streaming and every UDP viewer.
void CheckLiveness();
