// A real session record whose connection is one end of a loopback TCP
// pair; the test plays the client on the other end. The status block is an
// in-memory block (192.168.1.10, rtspPort 554, user admin/secret), the
// response clock is fixed at 2025-03-04 09:05:00 UTC.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "session/session.h"

namespace rtsptest {

extern const char kDate[];        // the Date line of the fixed clock
extern const time_t kFixedClock;  // 2025-03-04 09:05:00 UTC
extern const char kAllow[];

bool startsWith(const std::string& text, const std::string& prefix);
// "<line> RTSP/1.0", the CSeq, the extra header lines and the blank line.
std::string request(const std::string& line, int cseq, const std::string& headers = "");

class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void put32(size_t off, uint32_t v);
    void openSession();
    void closeSession();
    SessionRecord& session() { return guser[index_]; }
    bool alive() const;
    // Places bytes where the main loop's read would and hands them over.
    void feed(const std::string& bytes);
    // Everything the client end receives until it stays quiet for `quietMs`.
    std::string received(int quietMs = 50);
    // True when the server end was closed.
    bool peerClosed();

    uint8_t block_[13588];
    // First server port handed out: the start of eight UDP ports that were
    // free a moment ago (SETUP binds its pair; another server may hold 6970).
    uint16_t firstServerPort_ = 6970;
    int server_ = -1;
    int peer_ = -1;
    int index_ = -1;
};

}  // namespace rtsptest
