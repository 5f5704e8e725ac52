// The once-a-second liveness sweep over the session table.
#pragma once

#include <cstdint>

// RFC 2326's default session timeout, which SETUP announces: a connection
// heard from neither by a request nor by a receiver report for this long is
// ended as below.
constexpr int32_t kSessionTimeout = 60;  // s

// Deletes sessions that ended on the camera's side, interleaved sessions
// that went quiet or whose sends keep failing, and, after 60 s of the
// liveness clock without a request or a receiver report, every connection
// that is not streaming and every UDP viewer; after 60 s in which its
// connection took nothing it owed, any session.
void CheckLiveness();
