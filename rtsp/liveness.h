// The once-a-second liveness sweep over the session table.
#pragma once

// Deletes sessions that ended on the camera's side and interleaved sessions
// that went quiet or whose sends keep failing.
void CheckLiveness();
