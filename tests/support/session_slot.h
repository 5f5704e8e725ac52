// In-process tests of the layers above the session table: a session on one
// end of a socket pair, created as the listener creates one for an accepted
// connection. Header-only, since only tests that link the server's library
// may use it (the harness library links none).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>

#include "session/session.h"
#include "tests/support/harness.h"

namespace testsupport {

// The slot of a new session on `fd` for a client at `ip`:`port`, or -1 (a
// failure of the calling test) when the table took none. Its creation's
// diagnostic lines are kept out of the test's output.
inline int openSessionOn(int fd, const char* ip, uint16_t port = 0) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr(ip);
    addr.sin_port = htons(port);
    {
        OutputCapture quiet;
        createSession(fd, addr);
    }
    for (int i = 0; i < kMaxSessions; i++) {
        if (guser[i].inUse != 0 && guser[i].clientSocket == fd) return i;
    }
    ADD_FAILURE() << "no session slot for descriptor " << fd;
    return -1;
}

}  // namespace testsupport
