// Helpers for the in-process streaming tests: loopback connections, RTP
// receivers, stdout capture and a fixture that cleans the session table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "tests/support/harness.h"

using testsupport::udpReceiver;

using Bytes = std::vector<uint8_t>;

struct RtpPacketView {
    uint8_t channel = 0;  // interleaved channel id ('$' frames only)
    uint8_t payloadType = 0;
    bool marker = false;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    Bytes payload;
};

// Parses an RTP packet of `len` bytes; false when it is not RTP version 2.
bool parseRtp(const uint8_t* p, size_t len, RtpPacketView* out);

// A loopback TCP connection: `server` is the accepted, non-blocking end the
// server would own; `client` the peer's end (blocking).
struct TcpPair {
    int server = -1;
    int client = -1;
    struct sockaddr_in peer {};  // the client's address as accept() gave it
};
// clientRcvBuf > 0 sets the client's receive buffer before connecting.
TcpPair makeTcpPair(int clientRcvBuf = 0);

// A free UDP port on 127.0.0.1 (bound and released).
uint16_t freeUdpPort();

// Receives one datagram within timeoutMs; false on timeout.
bool recvRtp(int sock, RtpPacketView* out, int timeoutMs);
// Everything waiting on `sock` within a quiet period of quietMs.
std::vector<RtpPacketView> drainRtp(int sock, int quietMs = 50);

// Reads '$' frames from a TCP byte stream. Bytes are read until the stream
// has been quiet for quietMs; then the bytes are split into frames. A byte
// that does not start a frame ends the parse and is reported in *garbage.
struct InterleavedStream {
    Bytes raw;
    void readAvailable(int sock, int quietMs = 50);
    // Splits raw into frames; false if the framing is broken somewhere.
    bool frames(std::vector<RtpPacketView>* out, std::string* rest = nullptr) const;
};

// Captures what the process writes to standard output.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string text();  // stops the capture on first call
private:
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
    bool done_ = false;
    std::string text_;
};

// Counts non-overlapping occurrences of `needle` in `hay`.
int countOf(const std::string& hay, const std::string& needle);

// Number of open descriptors of this process.
int openDescriptorCount();

// Fixture: session locks initialised, a status block attached (main bitrate
// 2048, sub 512, AAC), every session deleted after the test.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void setStatus(size_t offset, int32_t value);

    // Creates a session on a new loopback connection and returns its index.
    int addSession(TcpPair* pair, int clientRcvBuf = 0);
    // Closes a pair's client end before the test ends (the fixture closes
    // the others, each once).
    void closeClient(TcpPair* pair);
    // Session `index` plays video channel `chn` over UDP to `clientPort`
    // (and, when audioPort is nonzero, audio to it): SETUP fields set, play
    // start called for each track.
    void playUdp(int index, uint8_t chn, uint16_t clientPort, uint16_t audioPort = 0);
    // Session `index` plays video channel `chn` interleaved (and audio when
    // withAudio), as SETUP would leave it.
    void playTcp(int index, uint8_t chn, bool withAudio = false);

    std::vector<uint8_t> block_;
    std::vector<TcpPair> pairs_;
};

// Frames as the video path lays them out: NAL units behind start codes in a
// buffer with headroom; sendTo() packetizes and sends them on a channel.
struct TestFrame {
    Bytes storage;
    std::vector<uint32_t> sizes;
    void add(uint8_t nal, uint32_t size, uint8_t fill = 0x11);
    void send(int channel, uint32_t rtpTimestamp);
};
// A key-frame group (SPS 14, PPS 8, IDR of idrSize bytes) or a P frame.
TestFrame keyGroup(uint32_t idrSize = 3000);
TestFrame pFrame(uint32_t size = 1500);
