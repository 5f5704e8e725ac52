// The request layer and the method handlers on a real session record whose
// connection is one end of a loopback TCP pair; the test reads the
// responses from the other end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "rtp/stream_control.h"
#include "common/settings.h"
#include "rtsp/auth_throttle.h"
#include "rtsp/digest.h"
#include "rtsp/request.h"
#include "rtsp/responses.h"
#include "rtsp/sdp.h"
#include "session/session.h"
#include "rtsp/setup.h"
#include "conn/sockets.h"
#include "session_fixture.h"
#include "tests/support/harness.h"
#include "tests/support/rtsp_client.h"
#include "shm/media_ring.h"
#include "shm/status_block.h"

namespace {

// What the stand-ins saw, and what they answer.
struct Observed {
    std::vector<std::pair<int, int>> playStarts;  // (user, type)
    std::vector<bool> responseReadyAtStart;       // the PLAY answer had been handed to the connection when the start ran
    std::vector<int> pauses;
    std::vector<std::pair<int, int>> trackStarts;  // (user, type) of the tracks a PLAY answer named
    std::vector<int> pictureLosses;                // sessions whose RTCP asked for a key frame
    // Raw bytes given to the two-way audio sink, joined over all calls. The '$' frame headers stay
    // in, since this path takes what was read as it is.
    std::string audio;
    std::vector<std::string> rtpPackets;  // RTP packets of the ONVIF back channel
    int audioForwards = 0;
    int parameterSetReads = 0;
    // The stream type whose start fakePlayStart refuses. -1 is no type used here, so by default
    // every start succeeds.
    int failType = -1;
    std::vector<uint8_t> sps, pps;  // frames with start code; empty = none in the ring
    uint16_t width = 0, height = 0;
};
Observed gSeen;
int gPeer = -1;  // the client's end

// True when the server has handed bytes to session `user`'s connection that
// the client has not read: they wait in the server's send queue (unsent or
// not yet acknowledged) or in the client's receive queue. Loopback delivery
// may lag the send, but the bytes are in one of the two queues throughout.
bool handedToConnection(int user) {
    int unsent = 0;
    int unread = 0;
    // SIOCOUTQ counts the bytes in the TCP send queue, including those sent but not yet
    // acknowledged. A call that fails counts as an empty queue, so a broken connection adds
    // nothing to the answer.
    if (ioctl(guser[user].clientSocket, SIOCOUTQ, &unsent) != 0) unsent = 0;
    if (ioctl(gPeer, FIONREAD, &unread) != 0) unread = 0;
    return unsent > 0 || unread > 0;
}

// Common part of fakeSps and fakePps: hands out the configured frame as the media ring would. An
// empty frame or one larger than the caller's buffer gives -1 and leaves the outputs untouched.
// With kSpsFrame the caller gets 13 bytes, frameSize 13, frameType 7 and the picture size from
// gSeen. The read is counted before the check, so a failed probe shows up in parameterSetReads
// too.
int fakeParameterSet(const std::vector<uint8_t>& frame, uint8_t type, uint8_t* buf, int size, int* pos,
                     FrameInfo* info) {
    gSeen.parameterSetReads++;
    if (frame.empty() || int(frame.size()) > size) return -1;
    memcpy(buf, frame.data(), frame.size());
    memset(info, 0, sizeof *info);
    info->frameSize = uint32_t(frame.size());
    info->frameType = type;
    info->picWidth = gSeen.width;
    info->picHeight = gSeen.height;
    *pos = 7;
    return 0;
}

// The stand-ins for the stream side and the ring's parameter sets.
int fakePlayStart(int user, int type) {
    // The start is recorded before it is refused or accepted, so playStarts also lists the ones
    // that failed. Tests use this to see which starts were still tried after a failure.
    gSeen.playStarts.emplace_back(user, type);
    gSeen.responseReadyAtStart.push_back(handedToConnection(user));
    // A successful start of the back channel claims it for the session, which the tests later read
    // from audioBackOwner. A refused start leaves the owner as it was.
    if (type == kStreamAudioBack && type != gSeen.failType) audioBackOwner = user;
    return type == gSeen.failType ? -1 : 0;
}
// Derives both values from the stream type, so that a test can tell the tracks apart in the
// RTP-Info header: type 3 gives seq 103 and rtptime 4000000003. The time lies above 2147483647 on
// purpose of range: printed as a signed 32-bit number it would come out negative and the
// comparison would fail.
bool fakeTrackStart(int user, int type, TrackStartPoint* out) {
    gSeen.trackStarts.emplace_back(user, type);
    out->seq = uint16_t(100 + type);
    out->rtptime = 4000000000u + uint32_t(type);
    return type != kStreamThirdVideo;
}
int fakePictureLoss(int user) {
    gSeen.pictureLosses.push_back(user);
    return 0;
}
int fakePause(int user) {
    gSeen.pauses.push_back(user);
    return 0;
}
int fakeBufferAudio(const unsigned char* data, int len) {
    gSeen.audio.append(reinterpret_cast<const char*>(data), size_t(len));
    return 0;
}
// Keeps one entry per call, unlike fakeBufferAudio, so the tests can check where one packet ends
// and the next begins.
int fakeBufferRtp(const unsigned char* packet, int len) {
    gSeen.rtpPackets.emplace_back(reinterpret_cast<const char*>(packet), size_t(len));
    return 0;
}
int fakeForwardAudio() {
    gSeen.audioForwards++;
    return 0;
}
int fakeSps(int, uint8_t* buf, int size, int* pos, FrameInfo* info) {
    return fakeParameterSet(gSeen.sps, 7, buf, size, pos, info);
}
int fakePps(int, uint8_t* buf, int size, int* pos, FrameInfo* info) {
    return fakeParameterSet(gSeen.pps, 8, buf, size, pos, info);
}

using namespace rtsptest;

// The stand-ins check the client end through gPeer.
class SessionTest : public SessionFixture {
protected:
    void SetUp() override {
        // gSeen is global and outlives a test, so it starts afresh here. Within a test it keeps
        // adding up over closeSession and openSession, and tests that need a fresh count clear the
        // single field.
        gSeen = Observed{};
        savedControl_ = gStreamControl;
        savedReader_ = gParameterSetReader;
        gStreamControl =
            StreamControl{fakePlayStart,  fakePause,      fakeBufferAudio, fakeForwardAudio,
                          fakeBufferRtp,  fakeTrackStart, fakePictureLoss};
        gParameterSetReader = ParameterSetReader{fakeSps, fakePps};
        SessionFixture::SetUp();
        gPeer = peer_;
    }
    void TearDown() override {
        SessionFixture::TearDown();
        gStreamControl = savedControl_;
        gParameterSetReader = savedReader_;
    }
    // Hides the base method, which is not virtual. The base SetUp therefore runs its own
    // openSession, and SetUp above has to set gPeer by itself; calls from the test bodies come
    // here.
    void openSession() {
        SessionFixture::openSession();
        gPeer = peer_;
    }

private:
    StreamControl savedControl_;
    ParameterSetReader savedReader_;
};

// The plain 200 with a session line. 0001A2B3 is the fixture's fixed id 0x1A2B3 printed as eight
// hex digits.
std::string withSession(int cseq) {
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + kDate + "Session: 0001A2B3\r\n\r\n";
}

TEST_F(SessionTest, OptionsExactBytesAndEmptyBufferAfterwards) {
    feed("OPTIONS rtsp://127.0.0.1:8554/ch0.h264 RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: test\r\n\r\n");
    EXPECT_EQ(received(), std::string("RTSP/1.0 200 OK\r\nCSeq: 1\r\n") + kDate + "Public: " + kAllow + "\r\n\r\n");
    // An answered request must leave nothing behind: a byte kept in the buffer would be read as
    // the start of the next request.
    EXPECT_EQ(session().requestInput().len, 0u);
    EXPECT_EQ(session().requestSpaceLeft(), kRequestBufferSize);
    EXPECT_EQ(session().requestParsed, 1u);
}

std::string notImplemented(int cseq) {
    return "RTSP/1.0 501 Not Implemented\r\nCSeq: " + std::to_string(cseq) + "\r\n" + kDate + "Public: " + kAllow +
           "\r\n\r\n";
}

std::string unsupportedTransport(int cseq) {
    return "RTSP/1.0 461 Unsupported Transport\r\nCSeq: " + std::to_string(cseq) + "\r\n" + kDate + "\r\n";
}

TEST_F(SessionTest, SimpleMethodsAndErrorResponses) {
    struct Case {
        std::string request;
        std::string response;
        // Whether the session survives the answer. TEARDOWN and the 404 answers close the
        // connection, while the 400, 405, 454, 461 and 501 answers in this table leave it open.
        bool kept;
    };
    const std::string d = kDate;
    const Case cases[] = {
        {request("TEARDOWN rtsp://c/ch0.h264", 2, "Session: 0001A2B3\r\n"), "RTSP/1.0 200 OK\r\nCSeq: 2\r\n" + d + "\r\n",
         false},
        {request("PAUSE rtsp://c/ch0.h264", 3), withSession(3), true},
        {request("GET_PARAMETER rtsp://c/ch0.h264", 4), withSession(4), true},
        {request("SET_PARAMETER rtsp://c/ch0.h264", 5, "Content-Length: 9\r\n") + "foo: bar\n", withSession(5), true},
        {request("GET_PARAMETER *", 6), withSession(6), true},
        {request("SET_PARAMETER *", 7), withSession(7), true},
        {request("PLAY *", 8), "RTSP/1.0 405 Method Not Allowed\r\nCSeq: 8\r\n" + d + "Allow: " + kAllow + "\r\n\r\n",
         true},
        {request("PLAY rtsp://c/ch0.h264", 9), "RTSP/1.0 454 Session Not Found\r\nCSeq: 9\r\n" + d + "\r\n", true},
        // Methods the server does not have, and a transport it does not send.
        {request("FOO rtsp://cam/ch0", 10), notImplemented(10), true},
        {request("ANNOUNCE rtsp://c/ch0.h264", 14, "Content-Length: 0\r\n"), notImplemented(14), true},
        {request("RECORD rtsp://c/ch0.h264", 15, "Session: 0001A2B3\r\n"), notImplemented(15), true},
        {request("options rtsp://c/ch0.h264", 16), notImplemented(16), true},
        {request("SETUP rtsp://c/ch0.h264/trackID=1", 17,
                 "Transport: RTP/AVP;multicast;destination=239.1.1.1;port=5000-5001;ttl=1\r\n"),
         unsupportedTransport(17), true},
        {request("SETUP rtsp://c/ch0.h264/trackID=2", 18, "Transport: RTP/AVP;MULTICAST\r\n"),
         unsupportedTransport(18), true},
        {"OPTIONS * RTSP/1.0\r\nUser-Agent: no-cseq\r\n\r\n",
         "RTSP/1.0 400 Bad Request\r\n" + d + "Allow: " + kAllow + "\r\n\r\n", true},
        {request("SETUP rtsp://c/ch0.h264/trackID=9", 11), "RTSP/1.0 404 Stream Not Found\r\nCSeq: 11\r\n" + d + "\r\n",
         false},
        {request("DESCRIBE rtsp://c/ch2.h264", 12), "RTSP/1.0 404 Stream Not Found\r\nCSeq: 12\r\n" + d + "\r\n",
         false},
        {request("DESCRIBE rtsp://c/ch9.h264", 13), "RTSP/1.0 404 Stream Not Found\r\nCSeq: 13\r\n" + d + "\r\n",
         false},
    };
    // Each case gets a session of its own, as some of them end it and a kept one could carry state
    // into the next. closeSession copes with a session that is already gone, so the loop does not
    // distinguish the two.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        feed(c.request);
        EXPECT_EQ(received(), c.response);
        EXPECT_EQ(alive(), c.kept);
        // Asked only after received has drained the answer: peerClosed reads one byte and would
        // take a leftover byte for an open connection.
        if (!c.kept) {
            EXPECT_TRUE(peerClosed());
        }
        closeSession();
        openSession();
    }
    // Both counts cover the whole table, since reopening a session does not reset gSeen. The two
    // PLAY cases were refused before any start, and PAUSE reached the stream side once.
    EXPECT_TRUE(gSeen.playStarts.empty());
    EXPECT_EQ(gSeen.pauses.size(), 1u);
    // A refused multicast SETUP set nothing up; the session asks again for unicast.
    feed(request("SETUP rtsp://c/ch0.h264/trackID=1", 19, "Transport: RTP/AVP;multicast\r\n"));
    EXPECT_EQ(received(), unsupportedTransport(19));
    EXPECT_EQ(session().videoTrack().setUp, 0);
    // A refused SETUP must not use up a channel pair either, or the next interleaved track would
    // be announced on 2-3 instead of 0-1.
    EXPECT_EQ(session().nextChannelId, 0);
    feed(request("SETUP rtsp://c/ch0.h264/trackID=1", 20,
                 "Transport: RTP/AVP;multicast,RTP/AVP;unicast;client_port=5000-5001\r\n"));
    // The header offers two transports separated by a comma. The multicast one comes first and is
    // passed over, and the ports of the unicast one are taken.
    EXPECT_NE(received().find("client_port=5000-5001"), std::string::npos);
    EXPECT_EQ(session().videoTrack().setUp, 1);
}

TEST_F(SessionTest, SetupResponseForms) {
    // Server ports are handed out one after another from firstServerPort_ and go on over the
    // sessions of this test, so every expected port is an offset from that start.
    auto port = [this](int k) { return std::to_string(firstServerPort_ + k); };
    feed(request("SETUP rtsp://c/ch0.h264/trackID=1", 3,
                 "Transport: RTP/AVP;unicast;destination=10.9.9.9;client_port=5000-5001\r\n"));
    EXPECT_EQ(received(), std::string("RTSP/1.0 200 OK\r\nCSeq: 3\r\n") + kDate +
                              "Transport: RTP/AVP;unicast;destination=127.0.0.1;source=127.0.0.1;client_port=5000-5001;"
                              "server_port=" + port(0) + "-" + port(1) + ";ssrc=89abcdef\r\nSession: 0001A2B3;timeout=60\r\n\r\n");
    SessionRecord& s = session();
    EXPECT_EQ(s.mode, uint32_t(RTP_UDP));
    EXPECT_EQ(s.videoTrack().setUp, 1);
    EXPECT_EQ(s.videoTrack().serverRtpPort, firstServerPort_);
    // The pair is bound by the SETUP, the RTCP socket connected to the
    // client's RTCP port.
    EXPECT_TRUE(isDatagramSocketOnPort(s.videoTrack().rtpSocket, firstServerPort_));
    EXPECT_TRUE(isDatagramSocketOnPort(s.videoTrack().rtcpSocket, uint16_t(firstServerPort_ + 1)));
    struct sockaddr_in peer;
    socklen_t peerLen = sizeof peer;
    // getpeername succeeds only on a connected socket, so this also proves that SETUP connected
    // the RTCP socket and did not merely bind it.
    ASSERT_EQ(getpeername(s.videoTrack().rtcpSocket, reinterpret_cast<sockaddr*>(&peer), &peerLen), 0);
    EXPECT_EQ(ntohs(peer.sin_port), 5001);
    EXPECT_EQ(s.videoTrack().clientRtpPort, 5000);
    EXPECT_EQ(s.videoTrack().clientRtcpPort, 5001);

    closeSession();
    openSession();
    feed(request("SETUP rtsp://c/ch0.h264/trackID=1", 4, "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n"));
    // The client's wish for channels 4-5 is not followed: the server numbers the pairs itself,
    // beginning with 0-1 for the first track of a session.
    EXPECT_EQ(received(), std::string("RTSP/1.0 200 OK\r\nCSeq: 4\r\n") + kDate +
                              "Transport: RTP/AVP/TCP;unicast;destination=127.0.0.1;source=127.0.0.1;interleaved=0-1;"
                              "ssrc=89abcdef\r\nSession: 0001A2B3;timeout=60\r\n\r\n");
    feed(request("SETUP rtsp://c/ch0.h264/trackID=2", 5, "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n"));
    // The same wish for 4-5 again, now answered with the second pair. Two tracks asking for equal
    // channels therefore never share one.
    EXPECT_EQ(received(), std::string("RTSP/1.0 200 OK\r\nCSeq: 5\r\n") + kDate +
                              "Transport: RTP/AVP/TCP;unicast;destination=127.0.0.1;source=127.0.0.1;interleaved=2-3;"
                              "ssrc=89abcdef\r\nSession: 0001A2B3;timeout=60\r\n\r\n");
    EXPECT_EQ(session().mode, uint32_t(RTP_TCP));
    EXPECT_EQ(session().audioTrack().setUp, 1);
    EXPECT_EQ(session().audioTrack().ringChn, 3);
    EXPECT_EQ(session().audioTrack().interleavedChannel, 2);
    EXPECT_EQ(session().streamChannelId, 2);
    // Three SETUPs so far, one over UDP and two interleaved, at two ports each: 3 * 2 = 6. The
    // next SETUP in this test begins at port(6) for that reason.
    EXPECT_EQ(nextServerPort, firstServerPort_ + 6u);  // interleaved SETUPs take ports too

    closeSession();
    openSession();
    // RAW/RAW/UDP has no RTCP, so the answer names single ports instead of pairs and the client's
    // RTCP port stays 0. The URL also uses the form track1, which has to name the same track as
    // trackID=1.
    feed(request("SETUP rtsp://c/ch0.h264/track1", 5, "Transport: RAW/RAW/UDP;unicast;client_port=5000\r\n"));
    EXPECT_EQ(received(), std::string("RTSP/1.0 200 OK\r\nCSeq: 5\r\n") + kDate +
                              "Transport: RAW/RAW/UDP;unicast;destination=127.0.0.1;source=127.0.0.1;client_port=5000;"
                              "server_port=" + port(6) + ";ssrc=89abcdef\r\nSession: 0001A2B3;timeout=60\r\n\r\n");
    EXPECT_EQ(session().mode, uint32_t(RAW_UDP));
    EXPECT_EQ(session().videoTrack().clientRtcpPort, 0);

    closeSession();
    openSession();
    feed(request("SETUP rtsp://c/ch0.h264/trackID=1", 6));  // no Transport header
    // Without a Transport header the SETUP is accepted as UDP with the client ports 0-1. The raw
    // SETUP before it named one port but moved the counter by two, hence port(8) and not port(7).
    EXPECT_NE(received().find("client_port=0-1;server_port=" + port(8) + "-" + port(9) + ";"), std::string::npos);
}

TEST_F(SessionTest, TracksOfOneSessionShareTheirTransportAndPortsAreValid) {
    // The session sends both tracks one way: a second track on another
    // transport is refused (461, the session ends), as is a SETUP whose
    // client ports are no ports; nothing is announced for either.
    struct Case {
        const char* first;   // trackID=1's Transport, or null for none
        const char* second;  // trackID=2's Transport
        bool accepted;
    };
    // The rows with a first transport test mixing, those with null test the port syntax alone. A
    // single client_port stands for a pair, RTCP being one higher: 65534 gives 65535 and fits,
    // 65535 would need 65536 and is refused. The raw transport uses no second port, so 65535 is
    // fine there. Signs, a missing second number, port 0 and numbers above 65535 are refused.
    const Case cases[] = {
        {"RTP/AVP;unicast;client_port=5000-5001", "RTP/AVP/TCP;unicast;interleaved=2-3", false},
        {"RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP;unicast;client_port=5002-5003", false},
        {"RTP/AVP;unicast;client_port=5000-5001", "RAW/RAW/UDP;unicast;client_port=5002", false},
        {"RTP/AVP;unicast;client_port=5000-5001", "RTP/AVP;unicast;client_port=5002-5003", true},
        {"RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3", true},
        {nullptr, "RTP/AVP;unicast;client_port=65534", true},
        {nullptr, "RTP/AVP;unicast;client_port=65535", false},
        {nullptr, "RTP/AVP;unicast;client_port=-5--4", false},
        {nullptr, "RTP/AVP;unicast;client_port=0-1", false},
        {nullptr, "RTP/AVP;unicast;client_port=70000-70001", false},
        {nullptr, "RTP/AVP;unicast;client_port=5000-", false},
        {nullptr, "RTP/AVP;unicast;client_port=+5000", false},
        {nullptr, "RAW/RAW/UDP;unicast;client_port=65535", true},
    };
    for (const Case& c : cases) {
        // A null first transport is shown as "-", because a std::string must not be built from a
        // null pointer.
        SCOPED_TRACE(std::string(c.first != nullptr ? c.first : "-") + " / " + c.second);
        if (c.first != nullptr) {
            feed(request("SETUP rtsp://c/ch0.h264/trackID=1", 1, std::string("Transport: ") + c.first + "\r\n"));
            // An assertion rather than an expectation: if the first track is not set up, the
            // second SETUP is no longer a test of mixing transports.
            ASSERT_TRUE(startsWith(received(), "RTSP/1.0 200 OK\r\n"));
        }
        // Remembered to show that a refused SETUP takes no server ports. Were the counter moved
        // first and the transport checked later, the comparison below would fail.
        uint32_t port = nextServerPort;
        feed(request("SETUP rtsp://c/ch0.h264/trackID=2", 2, std::string("Transport: ") + c.second + "\r\n"));
        std::string reply = received();
        if (c.accepted) {
            EXPECT_TRUE(startsWith(reply, "RTSP/1.0 200 OK\r\n")) << reply;
            EXPECT_TRUE(alive());
        } else {
            EXPECT_EQ(reply, std::string("RTSP/1.0 461 Unsupported Transport\r\nCSeq: 2\r\n") + kDate + "\r\n");
            EXPECT_FALSE(alive());
            EXPECT_EQ(nextServerPort, port);
        }
        closeSession();
        openSession();
    }
}

TEST_F(SessionTest, InterleavedChannelsFollowTheAnnouncedPair) {
    // Audio first: the video track gets the second pair and is sent on it.
    feed(request("SETUP rtsp://c/ch0.h264/trackID=2", 1, "Transport: RTP/AVP/TCP;unicast\r\n"));
    EXPECT_NE(received().find("interleaved=0-1;"), std::string::npos);
    feed(request("SETUP rtsp://c/ch0.h264/trackID=1", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    EXPECT_NE(received().find("interleaved=2-3;"), std::string::npos);
    EXPECT_EQ(session().audioTrack().interleavedChannel, 0);
    // The channels follow the order of the SETUPs, not the track number. Video came second and
    // gets 2-3, although it asked for 0-1, which audio already has.
    EXPECT_EQ(session().videoTrack().interleavedChannel, 2);
    EXPECT_EQ(session().nextChannelId, 4);

    // trackID=1 of an audio-only stream sets up the audio track.
    closeSession();
    // The old session has both tracks set up, so a new one is needed to show that the audio-only
    // stream leaves the video track alone.
    openSession();
    feed(request("DESCRIBE rtsp://c/ch3.aud", 1));
    // The answer is not looked at, but it has to be read: otherwise the next received would return
    // it in front of the SETUP's answer.
    received();
    feed(request("SETUP rtsp://c/ch3.aud/trackID=1", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    received();
    EXPECT_EQ(session().audioTrack().setUp, 1);
    EXPECT_EQ(session().audioTrack().ringChn, 3);
    EXPECT_EQ(session().videoTrack().setUp, 0);
}

// Frames as the ring delivers them, each with a four-byte start code that does not appear in the
// description. The bytes 0x42, 0xC0, 0x1F come back as profile-level-id=42C01F, and the 13 - 4 = 9
// remaining bytes make the 12 base64 characters of the first parameter set.
const std::vector<uint8_t> kSpsFrame = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8};
const std::vector<uint8_t> kPpsFrame = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
// A printf format with two places for the stream name, both filled by sessionLines. A literal
// percent sign added here would have to be doubled.
const char kSessionLines[] =
    "v=0\r\no=- 1700000000000042 1 IN IP4 192.168.1.10\r\n"
    "s=H.264 Program Stream, streamed by the VELMORA Media Server\r\ni=%s\r\nt=0 0\r\na=DevVer:pusher2\r\n"
    "a=GroupName:IPCAM\r\na=NickName:CIF\r\na=CfgSection:PROG_CHN0\r\na=tool:VELMORA Streaming Media v2011.08.13\r\n"
    "a=type:broadcast\r\na=control:*\r\na=range:npt=0-\r\n"
    "a=x-qt-text-nam:H.264 Program Stream, streamed by the VELMORA Media Server\r\na=x-qt-text-inf:%s\r\n";
const char kAudioBlock[] =
    "m=audio 0 RTP/AVP 97\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:97 mpeg4-generic/8000/2\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=1;"
    "cpresent=0;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1590\r\na=control:trackID=2\r\n";

std::string sessionLines(const std::string& name) {
    char buf[2048];
    snprintf(buf, sizeof buf, kSessionLines, name.c_str(), name.c_str());
    return buf;
}

// Content-Length is taken from the expected description, so a server that counts its body wrongly
// fails even when the text itself is right. The slash after the base is added here, and callers
// pass the base without it.
std::string describeResponse(int cseq, const std::string& base, const std::string& sdp) {
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + kDate + "Content-Base: " + base +
           "/\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

TEST_F(SessionTest, DescribeVideoExactBytes) {
    gSeen.sps = kSpsFrame;
    gSeen.pps = kPpsFrame;
    gSeen.width = 1280;
    gSeen.height = 720;
    feed(request("DESCRIBE rtsp://127.0.0.1:8554/ch0.h264", 2, "Accept: application/sdp\r\n"));
    std::string sdp = sessionLines("ch0.h264") +
                      "m=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:4000\r\na=rtpmap:96 H264/90000\r\n"
                      "a=rtcp-fb:96 pli\r\n"
                      "a=control:trackID=1\r\na=fmtp:96 packetization-mode=1;profile-level-id=42C01F;"
                      "sprop-parameter-sets=Z0LAH9oBQBbo,aM48gA==\r\na=framesize:96 1280-720\r\n"
                      "a=cliprect:0,0,1280,720\r\n" +
                      kAudioBlock;
    // The request named port 8554, but the base URL carries no port: it is built from the status
    // block, where rtspPort is 554, the default port of RTSP.
    EXPECT_EQ(received(), describeResponse(2, "rtsp://127.0.0.1/ch0.h264", sdp));
    EXPECT_EQ(session().chn, 0);
    EXPECT_EQ(session().subChn, 0);

    // Sub stream, with a configured port in the base URL.
    put32(kOffRtspPort, 8554);
    feed(request("DESCRIBE rtsp://127.0.0.1:8554/live/ch0_1.h264", 3));
    std::string reply = received();
    // With 8554 configured the port does appear. The path part live/ of the request is dropped,
    // and only the stream name goes into the base.
    EXPECT_NE(reply.find("Content-Base: rtsp://127.0.0.1:8554/ch0_1.h264/\r\n"), std::string::npos);
    EXPECT_EQ(session().chn, 1);
}

TEST_F(SessionTest, DescribeWithoutParameterSetsStillDescribes) {
    feed(request("DESCRIBE rtsp://c/ch1.h264", 2));
    std::string reply = received();
    // Without frames in the ring the fields stay in the description with zeros and empty values.
    // An encoder that has not delivered yet thus costs the client neither the answer nor the
    // session.
    EXPECT_NE(reply.find("profile-level-id=000000;sprop-parameter-sets=,\r\na=framesize:96 0-0\r\n"
                         "a=cliprect:0,0,0,0\r\n"),
              std::string::npos);
    EXPECT_TRUE(alive());
}

TEST_F(SessionTest, DescribeAudioAndBackChannelSkipThePictureProbe) {
    auto start = std::chrono::steady_clock::now();
    feed(request("DESCRIBE rtsp://c/ch3.aud", 2));
    std::string sdp = sessionLines("ch3.aud") + kAudioBlock;
    EXPECT_EQ(received(), describeResponse(2, "rtsp://127.0.0.1/ch3.aud", sdp));
    // An audio stream has no picture to ask about. Any probe would go through fakeParameterSet and
    // be counted, and the time limit below catches waiting that reads nothing.
    EXPECT_EQ(gSeen.parameterSetReads, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(session().chn, 3);

    // The second DESCRIBE comes on the same session and must replace what the first one chose.
    // ch0_4.aud selects channel 4, the back channel, where ch3.aud had selected 3.
    feed(request("DESCRIBE rtsp://c/ch0_4.aud", 3));
    EXPECT_NE(received().find("a=x-qt-text-inf:ch0_4.aud\r\n" + std::string(kAudioBlock)), std::string::npos);
    EXPECT_EQ(gSeen.parameterSetReads, 0);
    EXPECT_EQ(session().isAudioBack, 1u);
    EXPECT_EQ(session().chn, 4);
}

TEST_F(SessionTest, DescribeRefusals) {
    // Second back channel and second replay: 461, the session ends.
    audioBackOwner = 9;
    feed(request("DESCRIBE rtsp://c/ch4.aud", 2));
    EXPECT_NE(received().find("RTSP/1.0 461 Unsupported Transport\r\n"), std::string::npos);
    EXPECT_FALSE(alive());
    closeSession();
    openSession();
    // The first owner is released before the second is set, so that the refusal below can come
    // only from the replay.
    audioBackOwner = -1;
    replayOwner = 9;
    feed(request("DESCRIBE rtsp://c/ch0_0_20240101T120000.h264", 3));
    EXPECT_NE(received().find("RTSP/1.0 461 Unsupported Transport\r\n"), std::string::npos);
    EXPECT_FALSE(alive());
    closeSession();
    openSession();
    replayOwner = -1;
    feed(request("DESCRIBE rtsp://c/ch0_1_20240101T120000.avi", 4));
    EXPECT_NE(received().find("RTSP/1.0 200 OK\r\n"), std::string::npos);
    EXPECT_EQ(session().isReplay, 1u);
    // The name carries two numbers before the time, and the second one gives the channel: ch0_1 is
    // channel 1.
    EXPECT_EQ(session().chn, 1);

    // A name too long: 400, the session stays.
    closeSession();
    openSession();
    // 5 + 189 + 5 = 199 characters. The 400 expected below has no CSeq line, although the request
    // carried one.
    std::string name = "ch0_1" + std::string(189, 'x') + ".h264";  // 199 characters
    feed(request("DESCRIBE rtsp://c/" + name, 5));
    EXPECT_EQ(received(), std::string("RTSP/1.0 400 Bad Request\r\n") + kDate + "Allow: " + kAllow + "\r\n\r\n");
    EXPECT_TRUE(alive());
    // A Content-Base that would not fit its 200 bytes: 400 as well.
    put32(kOffRtspPort, 18554);
    std::string legal = "ch0_1" + std::string(172, 'x') + ".h264";
    feed(request("DESCRIBE rtsp://c/" + legal, 6));
    EXPECT_TRUE(startsWith(received(), "RTSP/1.0 400 Bad Request\r\n"));
    put32(kOffRtspPort, 554);
    feed(request("DESCRIBE rtsp://c/" + legal, 7));
    EXPECT_TRUE(startsWith(received(), "RTSP/1.0 200 OK\r\n"));
}

TEST_F(SessionTest, DescribeRecognisesTheClientFamily) {
    feed(request("DESCRIBE rtsp://c/ch3.aud", 2, "User-Agent: Player\r\nX-Info: Client v2.1\r\n"));
    received();
    EXPECT_EQ(session().isTarvelloClient, 1u);
    closeSession();
    openSession();
    // The X-Info line is the same as before, only the User-Agent is missing. It takes both headers
    // to set the flag, so X-Info alone must not.
    feed(request("DESCRIBE rtsp://c/ch3.aud", 2, "X-Info: Client v2.1\r\n"));
    received();
    EXPECT_EQ(session().isTarvelloClient, 0u);
}

TEST_F(SessionTest, RequestSplitAfterItsFinalCr) {
    feed("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r");
    // A short wait is enough where silence is expected. The handler has already run inside feed,
    // so an early answer would be on its way by now.
    EXPECT_EQ(received(20), "");
    // The blank line is complete only with this byte. The search for the end of the head has to
    // look back into the bytes of the previous read, or the request would hang forever.
    feed("\n");
    EXPECT_NE(received().find("CSeq: 1\r\n"), std::string::npos);
    EXPECT_EQ(session().requestInput().len, 0u);
}

TEST_F(SessionTest, LeadingEmptyLinesAreIgnored) {
    feed("\r\nOPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_NE(received().find("CSeq: 2\r\n"), std::string::npos);
    // Two empty lines in front of a request on a session that has already answered one. Clients
    // may send a stray line end after a body, and it must not count as a broken request.
    feed("\r\n\r\nDESCRIBE rtsp://c/ch3.aud RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    EXPECT_NE(received().find("Content-Type: application/sdp\r\n"), std::string::npos);
}

TEST_F(SessionTest, BinaryWithoutBlankLineIsDroppedNearTheEnd) {
    std::string junk;
    // The values run from 0x30 to 0xF7, so the junk holds no CR, no LF and no '$' (0x24). It can
    // be neither a line nor the start of an interleaved frame, and the server has to go on waiting
    // for more.
    for (int i = 0; i < 31 * 1024; i++) junk += char(0x30 + i % 200);
    // 31 * 1024 = 31744 bytes in pieces of 3968 are exactly eight feeds. The first seven leave
    // everything in the buffer, and the eighth reaches the limit.
    for (size_t at = 0; at < junk.size(); at += 3968) {
        feed(junk.substr(at, 3968));
        // The last piece is left out of this check because it is the one that makes the server
        // drop the buffer.
        if (at + 3968 < junk.size()) {
            EXPECT_EQ(session().requestInput().len, at + 3968);
        }
    }
    EXPECT_EQ(session().requestInput().len, 0u);  // 1024 left: dropped
    EXPECT_EQ(received(20), "");
    // The dropped junk must not take the session with it. The next request has to be read from an
    // empty buffer as if nothing had come before.
    feed(request("OPTIONS *", 4));
    EXPECT_NE(received().find("CSeq: 4\r\n"), std::string::npos);

    // A read that fills the buffer empties it.
    feed(std::string(kRequestBufferSize, 'A'));
    EXPECT_EQ(session().requestInput().len, 0u);
    EXPECT_EQ(received(20), "");
    feed(request("OPTIONS *", 5));
    EXPECT_NE(received().find("CSeq: 5\r\n"), std::string::npos);
}

TEST_F(SessionTest, PipelinedRequestsAreAllAnsweredInOrder) {
    // The body abcd stands between two requests. If it were not skipped by its Content-Length, the
    // fourth request line would read abcdOPTIONS and get no proper answer.
    feed(request("OPTIONS *", 1) + request("GET_PARAMETER rtsp://c/ch0.h264", 2) +
         request("SET_PARAMETER rtsp://c/ch0.h264", 3, "Content-Length: 4\r\n") + "abcd" + request("OPTIONS *", 4) +
         "OPTIONS * RTSP/1.0\r\nCSe");
    std::string replies = received();
    size_t at = 0;
    for (int cseq = 1; cseq <= 4; cseq++) {
        // Each search begins where the last one matched, so the answers must not only be there but
        // also stand in the order of the requests.
        size_t next = replies.find("CSeq: " + std::to_string(cseq) + "\r\n", at);
        ASSERT_NE(next, std::string::npos) << cseq;
        at = next;
    }
    EXPECT_EQ(replies.find("CSeq: 5"), std::string::npos);
    // "OPTIONS * RTSP/1.0" with its line end is 20 bytes and "CSe" adds 3. The bytes of the
    // answered requests must be gone, and the cut header line must stay as it is.
    EXPECT_EQ(session().requestInput().len, 23u);  // the started fifth request waits
    feed("q: 5\r\n\r\n");
    EXPECT_NE(received().find("CSeq: 5\r\n"), std::string::npos);
}

TEST_F(SessionTest, BodyArrivingLaterIsHandledWhenComplete) {
    feed(request("SET_PARAMETER rtsp://c/ch0.h264", 7, "Content-Length: 10\r\n") + "hello");
    EXPECT_EQ(received(20), "");
    feed("wor");
    EXPECT_EQ(received(20), "");
    // 5 + 3 + 2 bytes complete the body of 10, and the same read already holds the next request.
    // The body must end exactly there: one byte too many would damage the OPTIONS line.
    feed("ld" + request("OPTIONS *", 8));
    std::string replies = received();
    EXPECT_EQ(replies, withSession(7) + "RTSP/1.0 200 OK\r\nCSeq: 8\r\n" + kDate + "Public: " + kAllow + "\r\n\r\n");
    EXPECT_EQ(session().requestInput().len, 0u);

    // A body that could never fit the buffer is refused at once.
    feed(request("SET_PARAMETER rtsp://c/ch0.h264", 9, "Content-Length: 40000\r\n"));
    // The announced 40000 bytes exceed the 32768 of the buffer. Waiting for them would never end,
    // so the refusal comes with the head, before any byte of the body.
    EXPECT_TRUE(startsWith(received(), "RTSP/1.0 400 Bad Request\r\n"));
    EXPECT_TRUE(alive());
}

TEST_F(SessionTest, UnparsableRequestGetsItsOwn400) {
    feed(request("OPTIONS *", 1));
    received();
    // The bad request and a good one arrive in one read. The 400 has to consume just the first, so
    // the second still gets its own answer.
    feed("hello there\r\n\r\n" + request("OPTIONS *", 2));
    EXPECT_EQ(received(), std::string("RTSP/1.0 400 Bad Request\r\n") + kDate + "Allow: " + kAllow +
                              "\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 2\r\n" + kDate + "Public: " + kAllow + "\r\n\r\n");
    // A PLAY that fails to parse starts nothing.
    session().videoTrack().setUp = 1;
    feed("PLAY rtsp://c/ch0.h264 RTSP/1.0\r\nSession: 1\r\n\r\n");
    EXPECT_TRUE(startsWith(received(), "RTSP/1.0 400 Bad Request\r\n"));
    EXPECT_TRUE(gSeen.playStarts.empty());
}

TEST_F(SessionTest, AnUnparsableRequestIsSkippedWithItsBody) {
    // The body reads like a request; were it taken for one, the session
    // would end with a TEARDOWN's 200.
    const std::string body = request("TEARDOWN rtsp://c/ch0.h264", 66);
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const std::string badRequest =
        std::string("RTSP/1.0 400 Bad Request\r\n") + kDate + "Allow: " + kAllow + "\r\n\r\n";
    auto options = [](int cseq) {
        return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + kDate + "Public: " + kAllow + "\r\n\r\n";
    };
    // Two ways to fail, both with a valid Content-Length. The length has to be honoured even
    // though the request itself cannot be used.
    const std::string heads[] = {
        "BAD REQUEST\r\nCSeq: 1\r\n" + length + "\r\n",  // no "RTSP/"
        "OPTIONS * RTSP/1.0\r\n" + length + "\r\n",      // no CSeq
    };
    int cseq = 10;
    for (const std::string& head : heads) {
        SCOPED_TRACE(head);
        // In one read, followed by another request.
        feed(head + body + request("OPTIONS *", ++cseq));
        // The exact comparison leaves no room for a third answer. If the body had been parsed, a
        // 200 with CSeq 66 would stand in between, or take the place of the last one.
        EXPECT_EQ(received(), badRequest + options(cseq));
        ASSERT_TRUE(alive());
        // The body arriving in later reads: the 400 comes once it is in.
        feed(head + body.substr(0, 10));
        // An early 400 would be wrong here even though the head is already known to be bad: 10
        // bytes of the body are in, and the rest would then arrive as if it were a new request.
        EXPECT_EQ(received(20), "");
        feed(body.substr(10) + request("OPTIONS *", ++cseq));
        EXPECT_EQ(received(), badRequest + options(cseq));
        ASSERT_TRUE(alive());
        EXPECT_EQ(session().requestInput().len, 0u);
    }
    // A length that is no number: nothing after the 400 is read as a
    // request.
    feed("BAD\r\nContent-Length: 5x\r\n\r\n" + body);
    // "5x" must not be read as 5. The end of this request cannot be known, so what has arrived
    // behind it is thrown away, and the empty buffer below shows it.
    EXPECT_EQ(received(), badRequest);
    EXPECT_TRUE(alive());
    EXPECT_EQ(session().requestInput().len, 0u);
    EXPECT_TRUE(gSeen.playStarts.empty());
}

// Wraps a payload for the RTSP connection: '$', the channel, the length in two bytes with the high
// one first, then the payload. A payload of 2000 bytes gives the length bytes 0x07 and 0xD0. The
// length field ends at 65535.
std::string frame(uint8_t channel, std::vector<uint8_t> payload) {
    std::string f = {'$', char(channel), char(payload.size() >> 8), char(payload.size() & 0xFF)};
    f.append(payload.begin(), payload.end());
    return f;
}

TEST_F(SessionTest, InterleavedFramesNeverReachTheParser) {
    // The smallest receiver report. The RTCP length field counts 32-bit words minus one, so 1
    // means (1 + 1) * 4 = 8 bytes, which is the size of this array.
    std::vector<uint8_t> rr = {0x80, 201, 0, 1, 0x12, 0x34, 0x56, 0x78};
    // A receiver report, then a request, in one read.
    feed(frame(1, rr) + request("GET_PARAMETER rtsp://c/ch0.h264", 3));
    EXPECT_EQ(received(), withSession(3));
    EXPECT_EQ(session().requestInput().len, 0u);

    // Frames the consumer refuses are skipped whole.
    std::vector<uint8_t> rtp = {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'x', 'y'};
    feed(frame(9, rr) + frame(0, rtp) + frame(1, rr) + request("OPTIONS *", 4));
    // No track is set up in this session, so none of the three frames has a taker. The bytes of
    // the RTP frame include 'x' and 'y', which would disturb the OPTIONS line if the frame were
    // not skipped to its end.
    EXPECT_NE(received().find("CSeq: 4\r\n"), std::string::npos);
    EXPECT_EQ(session().requestInput().len, 0u);

    // A frame longer than any RTCP report is skipped once complete.
    feed(frame(1, std::vector<uint8_t>(2000, 0x80)) + request("OPTIONS *", 6));
    EXPECT_NE(received().find("CSeq: 6\r\n"), std::string::npos);

    // An incomplete frame waits for its rest.
    std::string f = frame(7, std::vector<uint8_t>(100, 0x55));
    feed(f.substr(0, 50));
    // The whole frame is 4 + 100 = 104 bytes. The header has arrived, so the length is known, but
    // the 50 bytes have to stay until the other 54 come.
    EXPECT_EQ(session().requestInput().len, 50u);
    feed(f.substr(50) + request("OPTIONS *", 5));
    EXPECT_NE(received().find("CSeq: 5\r\n"), std::string::npos);
    EXPECT_EQ(session().requestInput().len, 0u);
}

// A picture loss reported on the video track's channels, alone or behind a
// receiver report, asks for a key frame; on the audio track's it does not.
TEST_F(SessionTest, PictureLossOnTheVideoChannelsAsksForAKeyFrame) {
    SessionRecord& s = session();
    s.videoTrack().setUp = 1;
    // Audio gets 0-1 and video 2-3, the reverse of the usual order. Code that took channel 0 or 1
    // for video without looking at the track would fail here.
    s.videoTrack().interleavedChannel = 2;
    s.audioTrack().setUp = 1;
    s.audioTrack().interleavedChannel = 0;
    const std::vector<uint8_t> rr = {0x80, 201, 0, 1, 0x12, 0x34, 0x56, 0x78};
    // Payload-specific feedback (206) with format 1, a picture loss. The length 2 means 12 bytes,
    // and the last four name the fixture's ssrc 89abcdef as the stream concerned.
    const std::vector<uint8_t> pli = {0x81, 206, 0, 2, 0x12, 0x34, 0x56, 0x78, 0x89, 0xAB, 0xCD, 0xEF};
    std::vector<uint8_t> rrPli = rr;
    // A compound packet: the report comes first and the loss behind it, so the parser has to step
    // over 8 bytes by the first packet's length to find the second.
    rrPli.insert(rrPli.end(), pli.begin(), pli.end());
    struct Case {
        std::string bytes;
        size_t asked;
    } cases[] = {
        {frame(3, rrPli), 1}, {frame(3, pli), 1}, {frame(2, pli), 1},
        {frame(1, pli), 0},   {frame(3, rr), 0},  {frame(3, pli) + frame(3, pli), 1},
    };
    // Two picture losses in one read ask for one key frame, not two, and a loss sent on the video
    // track's RTP channel 2 counts as well. The OPTIONS behind each case shows that the frames
    // were consumed completely.
    for (const Case& c : cases) {
        gSeen.pictureLosses.clear();
        feed(c.bytes + request("OPTIONS *", 1));
        EXPECT_NE(received().find("CSeq: 1\r\n"), std::string::npos);
        EXPECT_EQ(gSeen.pictureLosses.size(), c.asked);
    }
    // Without a video track, nothing is asked.
    s.videoTrack().setUp = 0;
    gSeen.pictureLosses.clear();
    feed(frame(3, pli) + request("OPTIONS *", 2));
    received();
    EXPECT_TRUE(gSeen.pictureLosses.empty());
}

TEST_F(SessionTest, ArbitrarySplitsOfMixedTrafficKeepTheBufferConsistent) {
    // Requests with and without bodies, RTCP and other '$' frames, empty
    // lines and junk, cut at arbitrary points: every read keeps the buffer
    // accounting whole and the session keeps answering.
    std::vector<std::string> pieces = {
        request("OPTIONS *", 1),
        request("GET_PARAMETER rtsp://c/ch0.h264", 2),
        request("SET_PARAMETER rtsp://c/ch0.h264", 3, "Content-Length: 5\r\n") + "a=b\r\n",
        frame(1, {0x80, 201, 0, 1, 1, 2, 3, 4}),
        frame(8, std::vector<uint8_t>(40, 7)),
        "\r\n",
        "garbage without end",
        "\r\n\r\n",
    };
    // A fixed seed makes the stream and the cuts the same in every run, so a failure can be
    // repeated. The multiplication wraps around, which is well defined for unsigned numbers.
    unsigned seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245 + 12345;
        return (seed >> 16) & 0x7fff;
    };
    std::string stream;
    for (int i = 0; i < 3000; i++) stream += pieces[next() % pieces.size()];
    size_t at = 0;
    int answered = 0;
    while (at < stream.size() && alive()) {
        // Between 1 and 700 bytes, cut down to what is left of the stream and to the free space,
        // because feed refuses more than the buffer takes.
        size_t n = 1 + next() % 700;
        n = std::min({n, stream.size() - at, size_t(session().requestSpaceLeft())});
        feed(stream.substr(at, n));
        at += n;
        ASSERT_TRUE(alive());
        EXPECT_LT(session().requestInput().len, kRequestBufferSize);
        std::string replies = received(0);
        // Counts status lines. The search goes on one character behind each match, and a read may
        // well hold several answers or none.
        for (size_t p = replies.find("RTSP/1.0 "); p != std::string::npos; p = replies.find("RTSP/1.0 ", p + 1)) {
            answered++;
        }
    }
    // A loose bound by intent of the data: the junk piece has no line end and joins whatever
    // follows it, so some requests are lost with it and the exact number says little.
    EXPECT_GT(answered, 100);
    // The stream may have ended in the middle of a request or frame, which would swallow the next
    // bytes. Filling the buffer clears such a rest.
    feed(std::string(session().requestSpaceLeft(), 'x'));  // a full read empties the buffer
    feed(request("OPTIONS *", 99));
    EXPECT_NE(received().find("CSeq: 99\r\n"), std::string::npos);
}

TEST_F(SessionTest, GetParameterIsAnsweredOnInterleavedSessions) {
    // The mode is set directly, without a SETUP. The answer has to be the same as on a session
    // over UDP.
    session().mode = RTP_TCP;
    feed(request("GET_PARAMETER rtsp://c/ch0.h264", 8));
    EXPECT_EQ(received(), withSession(8));
}

TEST_F(SessionTest, RealReadPath) {
    std::string text = request("OPTIONS *", 12);
    ASSERT_EQ(write(peer_, text.data(), text.size()), ssize_t(text.size()));
    SessionRecord& s = session();
    struct pollfd p = {server_, POLLIN, 0};
    // The server's end does not block, so a read straight after the write could find nothing. The
    // poll waits up to a second for the bytes to arrive.
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    // Here the bytes come through the socket, as in operation, and not through feed.
    // connectionRead places them in the session's buffer and returns how many it added, which is
    // the number the handler expects.
    ReadResult r = connectionRead(*s.conn);
    ASSERT_FALSE(r.ended);
    handleRequestBytes(index_, int(r.added));
    EXPECT_NE(received().find("CSeq: 12\r\n"), std::string::npos);

    // The peer closes: the next read returns 0 and the session ends.
    close(peer_);
    // Both copies are cleared so that closeSession in TearDown does not close the same number
    // again, which may by then belong to another socket.
    peer_ = gPeer = -1;
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    r = connectionRead(*s.conn);
    EXPECT_TRUE(r.ended);
    // The handler gets the status of the ended read instead of a byte count, and this is what
    // makes it delete the session.
    handleRequestBytes(index_, r.status);
    EXPECT_FALSE(alive());
}

TEST_F(SessionTest, FailedResponseWriteClosesTheConnection) {
    shutdown(peer_, SHUT_RDWR);
    close(peer_);
    peer_ = gPeer = -1;
    // The first write after the peer has closed may still succeed, since the kernel only queues
    // it; the peer's reset then makes a later one fail. Hence up to three tries with 50 ms for the
    // reset to arrive, and a stop as soon as the session is gone.
    for (int i = 0; i < 3 && alive(); i++) {
        feed(request("OPTIONS *", i));
        usleep(50000);
    }
    EXPECT_FALSE(alive());
}

TEST_F(SessionTest, PlayStartsTheSetUpTracksAfterTheResponse) {
    SessionRecord& s = session();
    // The state a SETUP would leave is written by hand: two tracks, the audio ring and the two
    // track URLs that the RTP-Info header repeats.
    s.chn = 0;
    s.videoTrack().setUp = 1;
    s.audioTrack().setUp = 1;
    s.audioTrack().ringChn = 3;
    strcpy(s.trackUrl[0], "rtsp://c/ch0.h264/trackID=1");
    strcpy(s.trackUrl[1], "rtsp://c/ch0.h264/trackID=2");
    // Range and Scale are not interpreted: the stream plays live. Each
    // track is told where it starts before the answer goes.
    feed(request("PLAY rtsp://c/ch0.h264", 5, "Range: npt=10.0-\r\nScale: 2.0\r\n"));
    EXPECT_EQ(received(), "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 0001A2B3\r\nRange: npt=now-\r\n"
                          "RTP-Info: url=rtsp://c/ch0.h264/trackID=1;seq=100;rtptime=4000000000,"
                          "url=rtsp://c/ch0.h264/trackID=2;seq=103;rtptime=4000000003\r\n\r\n");
    // Type 0 is the main video and 3 the audio ring. The same list has to come out twice, once for
    // the start points asked before the answer and once for the starts after it.
    std::vector<std::pair<int, int>> expected = {{index_, 0}, {index_, 3}};
    EXPECT_EQ(gSeen.trackStarts, expected);
    EXPECT_EQ(gSeen.playStarts, expected);
    // One entry per start. Both must be true: a start before the answer would let media overtake
    // the 200 on an interleaved connection.
    EXPECT_EQ(gSeen.responseReadyAtStart, std::vector<bool>({true, true}));
    EXPECT_TRUE(alive());

    // Back channel alone; replay alone.
    gSeen.playStarts.clear();
    // Both tracks are still marked as set up, yet the flag alone decides: the replay, type 5, is
    // the only start.
    s.isReplay = 1;
    feed(request("PLAY rtsp://c/ch0.h264", 6));
    received();
    expected = {{index_, 5}};
    EXPECT_EQ(gSeen.playStarts, expected);
    gSeen.playStarts.clear();
    // isReplay is still 1 at this point, so the case also shows the order of the two flags: the
    // back channel, type 4, goes before the replay.
    s.isAudioBack = 1;
    s.mode = RTP_TCP;
    // Audio sent right behind the PLAY belongs to the back channel.
    feed(request("PLAY rtsp://c/ch4.aud", 7) + frame(0, {0x80, 0x61, 1, 2}));
    EXPECT_EQ(received(), "RTSP/1.0 200 OK\r\nCSeq: 7\r\nSession: 0001A2B3\r\nRange: npt=now-\r\n\r\n");
    expected = {{index_, 4}};
    EXPECT_EQ(gSeen.playStarts, expected);
    // The bytes behind the PLAY are passed on unparsed, the four bytes of the frame header
    // included. Had they been treated as an interleaved frame, the audio would have been skipped
    // and this string would be empty.
    EXPECT_EQ(gSeen.audio, frame(0, {0x80, 0x61, 1, 2}));
    EXPECT_EQ(session().requestInput().len, 0u);
    // Neither names a track: the server sends nothing on them.
    EXPECT_EQ(gSeen.trackStarts.size(), 2u);
}

TEST_F(SessionTest, FailedPlayStartEndsTheSessionAfterItsResponse) {
    session().videoTrack().setUp = 1;
    session().audioTrack().setUp = 1;
    session().audioTrack().ringChn = 3;
    // Type 0, the video, is refused. The audio start is still tried afterwards, which is why two
    // starts are expected below, and the session ends only when both are done.
    gSeen.failType = 0;
    feed(request("PLAY rtsp://c/ch0.h264", 5));
    EXPECT_EQ(received(), "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 0001A2B3\r\nRange: npt=now-\r\n\r\n");
    EXPECT_EQ(gSeen.playStarts.size(), 2u);
    EXPECT_FALSE(alive());
}

TEST_F(SessionTest, BackChannelBytesGoToTwoWayAudio) {
    session().isAudioBack = 1;
    // Setting the flag alone would describe a session that has not yet played. With the owner set
    // as well, the session counts as the one that sends audio to the camera.
    audioBackOwner = index_;
    std::string bytes = frame(0, {0x80, 0x61, 0, 9, 1, 2, 3}) + request("TEARDOWN rtsp://c/ch4.aud", 9);
    feed(bytes);
    // On such a session nothing is interpreted: even the complete TEARDOWN behind the frame
    // arrives as audio, gets no answer and does not end the session.
    EXPECT_EQ(gSeen.audio, bytes);
    EXPECT_EQ(gSeen.audioForwards, 1);
    EXPECT_EQ(received(20), "");
    EXPECT_TRUE(alive());
    EXPECT_EQ(session().requestInput().len, 0u);
}

// Digest authentication with authEnable 1. The expected responses were
// computed outside this code base (MD5 of HA1 ":" nonce ":" HA2).
class AuthTest : public SessionTest {
protected:
    void SetUp() override {
        // The base class comes first because it clears the status block; authEnable set before it
        // would be lost. The session is already open by then, so the setting must take effect per
        // request.
        SessionTest::SetUp();
        put32(kOffAuthEnable, 1);
        // Failed answers are counted outside the session, so those of an earlier test would delay
        // the answers in this one.
        resetAuthThrottle();
    }
    // Provokes a 401 and then overwrites the nonce the server chose with a known one. Only this
    // makes the responses computed beforehand valid. The text must fit the session's nonce field,
    // which holds 32 characters here.
    void challenge(const char* nonce) {
        feed(request("DESCRIBE rtsp://127.0.0.1:8554/ch3.aud", 1));
        received();
        strcpy(session().nonce, nonce);
    }
    // Builds the header in the order and quoting most clients use, with the realm "/" of the
    // server's challenge. The response is passed in, not computed, so wrong ones can be sent as
    // easily as right ones.
    std::string authorization(const std::string& user, const std::string& nonce, const std::string& uri,
                              const std::string& response) {
        return "Authorization: Digest username=\"" + user + "\", realm=\"/\", nonce=\"" + nonce + "\", uri=\"" + uri +
               "\", response=\"" + response + "\"\r\n";
    }
};

const char kNonce[] = "0123456789abcdef0123456789abcdef";
const char kUri[] = "rtsp://127.0.0.1:8554/ch0.h264";

TEST_F(AuthTest, ChallengeKeepsTheConnectionAndRotatesTheNonce) {
    feed(request("DESCRIBE rtsp://127.0.0.1:8554/ch0.h264", 1));
    std::string first = received();
    const std::string head = std::string("RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n") + kDate +
                             "WWW-Authenticate: Digest realm=\"/\", nonce=\"";
    ASSERT_TRUE(startsWith(first, head)) << first;
    std::string nonce1 = first.substr(head.size(), 32);
    // What follows the 32 characters must be exactly the closing quote and the end of the head,
    // which also rules out a longer nonce.
    EXPECT_EQ(first.substr(head.size() + 32), "\"\r\n\r\n");
    EXPECT_EQ(nonce1.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The session has to remember the same nonce it sent, since the next response is checked
    // against it.
    EXPECT_EQ(nonce1, session().nonce);
    EXPECT_TRUE(alive());
    feed(request("SETUP rtsp://127.0.0.1:8554/ch0.h264/trackID=1", 2));
    std::string second = received();
    EXPECT_TRUE(startsWith(second, "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n"));
    // The second 401 must not offer the first nonce again. The session keeps a new one of the same
    // length.
    EXPECT_EQ(second.find(nonce1), std::string::npos);
    EXPECT_EQ(strlen(session().nonce), 32u);
    // Nothing was set up: there is no session to play.
    feed(request("PLAY rtsp://127.0.0.1:8554/ch0.h264", 3));
    // PLAY is answered with 454, not with another 401: it asks for a track that was set up, and
    // without a login there is none.
    EXPECT_TRUE(startsWith(received(), "RTSP/1.0 454 Session Not Found\r\nCSeq: 3\r\n"));
    EXPECT_TRUE(alive());
    EXPECT_EQ(session().videoTrack().setUp, 0);
    EXPECT_TRUE(gSeen.playStarts.empty());
}

TEST_F(AuthTest, ValidDigestPassesOnce) {
    challenge(kNonce);
    feed(request("DESCRIBE rtsp://127.0.0.1:8554/ch0.h264", 2,
                 authorization("admin", kNonce, kUri, "30c65bd065b3525f972efde5062f2353")));
    EXPECT_TRUE(startsWith(received(), "RTSP/1.0 200 OK\r\n"));
    EXPECT_EQ(session().authenticated, 1u);
    EXPECT_EQ(std::string(session().nonce), kNonce);  // a pass keeps the nonce
    // The session keeps HA1, not the password.
    EXPECT_EQ(session().passwordIsDigest, 1);
    EXPECT_EQ(strstr(session().password, "secret"), nullptr);
    feed(request("SETUP rtsp://127.0.0.1:8554/ch0.h264/trackID=1", 3, "Transport: RTP/AVP/TCP;unicast\r\n"));
    // The SETUP carries no Authorization header. It passes because the session is already
    // authenticated.
    EXPECT_TRUE(startsWith(received(), "RTSP/1.0 200 OK\r\n"));
}

TEST_F(AuthTest, ParametersPassInAnyOrderCaseAndForm) {
    // The same credentials as clients write them: algorithm first and
    // unquoted, names and header name in any case, tokens unquoted, blanks
    // around '='.
    const std::string n = kNonce, u = kUri, r = "30c65bd065b3525f972efde5062f2353";
    // The four forms differ only in writing, so one response serves them all. In the last one the
    // quoted name contains ad\min, where the backslash escapes the next character and the name is
    // still admin. It also states qop=auth, though the response is the one computed without qop.
    const std::string headers[] = {
        "Authorization: Digest algorithm=MD5, username=\"admin\", realm=\"/\", nonce=\"" + n + "\", uri=\"" + u +
            "\", response=\"" + r + "\"\r\n",
        "authorization: digest response=\"" + r + "\", uri=\"" + u + "\", nonce=\"" + n +
            "\", realm=\"/\", username=\"admin\"\r\n",
        "AUTHORIZATION: Digest Username=\"admin\",Realm=\"/\",NONCE=" + n + ",uri=\"" + u + "\",response=" + r +
            ",algorithm=\"MD5\"\r\n",
        "Authorization:   Digest username = \"ad\\min\", realm= \"/\" , nonce =\"" + n + "\", uri=\"" + u +
            "\", response=\"" + r + "\", qop=auth\r\n",
    };
    for (const std::string& h : headers) {
        SCOPED_TRACE(h);
        // Every form starts on a new session, because a session that has passed once would let the
        // next DESCRIBE through without looking at its header.
        challenge(kNonce);
        feed(request("DESCRIBE rtsp://127.0.0.1:8554/ch0.h264", 2, h));
        EXPECT_TRUE(startsWith(received(), "RTSP/1.0 200 OK\r\n"));
        EXPECT_EQ(session().authenticated, 1u);
        closeSession();
        openSession();
    }
}

TEST_F(AuthTest, TheHeaderUriMustNameTheRequestedStream) {
    // Each response is right for its uri; only a uri naming the requested
    // stream opens it (the stream's base URL serves its track URL).
    struct Case {
        const char* uri;
        const char* response;
        bool passes;
    } cases[] = {
        {"rtsp://camera/other/uri", "9af593ca534b34012782cb7ebe79574b", false},
        {"rtsp://127.0.0.1:8554/ch1.h264/trackID=1", "ce3246e4b1f661588e3cad297aed603e", false},
        {"rtsp://127.0.0.1:8554/ch0.h264", "3427b2387046172cd9a39090b3cd7a1c", true},
    };
    // All cases share one session, so the one that passes has to stand last: once authenticated is
    // set, later requests would pass whatever their uri. challenge puts the fixed nonce back after
    // each refusal has replaced it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        challenge(kNonce);
        feed(request("SETUP rtsp://127.0.0.1:8554/ch0.h264/trackID=1", 2,
                     authorization("admin", kNonce, c.uri, c.response)));
        EXPECT_EQ(startsWith(received(), "RTSP/1.0 200 OK\r\n"), c.passes);
        EXPECT_EQ(session().authenticated, c.passes ? 1u : 0u);
    }
}

TEST_F(AuthTest, FailuresAreAnsweredWithAFreshChallenge) {
    struct Case {
        const char* what;
        std::string header;
    };
    // The right response for kNonce, kUri and the fixture's login. Each case spoils one thing
    // around it, so the refusal can be traced to that one thing.
    const std::string good = "30c65bd065b3525f972efde5062f2353";
    const Case cases[] = {
        {"stale nonce", authorization("admin", "ffffffffffffffffffffffffffffffff", kUri, good)},
        {"user name in another case", authorization("Admin", kNonce, kUri, good)},
        {"wrong response", authorization("admin", kNonce, kUri, "30c65bd065b3525f972efde5062f2354")},
        {"response in upper case", authorization("admin", kNonce, kUri, "30C65BD065B3525F972EFDE5062F2353")},
        {"another realm",
         "Authorization: Digest username=\"admin\", realm=\"x\", nonce=\"" + std::string(kNonce) + "\", uri=\"" + kUri +
             "\", response=\"" + good + "\"\r\n"},
        {"quoted string without its closing quote",
         "Authorization: Digest username=\"admin\", realm=\"/\", nonce=\"" + std::string(kNonce) + "\", uri=\"" + kUri +
             "\", response=\"" + good + "\r\n"},
        {"no header", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetAuthThrottle();  // each case one failure (the waits have their own test)
        challenge(kNonce);
        feed(request("DESCRIBE rtsp://127.0.0.1:8554/ch0.h264", 2, c.header));
        EXPECT_TRUE(startsWith(received(), "RTSP/1.0 401 Unauthorized\r\n"));
        EXPECT_EQ(session().authenticated, 0u);
        // The fixed nonce must be gone after a failure, so a second guess cannot be made against
        // the same challenge.
        EXPECT_NE(std::string(session().nonce), kNonce);
        EXPECT_EQ(strlen(session().nonce), 32u);
        EXPECT_TRUE(alive());
    }
}

// After the free wrong answers in a row the next 401 is held back, not waited
// for: the request returns at once, the requests behind it wait with it,
// and both go out once its time has come.
TEST_F(AuthTest, AFurtherWrongAnswerIsHeldBackWithoutWaiting) {
    // Differs from the right response in its last digit, 4 instead of 3, so a comparison that
    // stops early would let it pass.
    const std::string wrong = "30c65bd065b3525f972efde5062f2354";
    // These failures are answered at once. They use up the free tries, so that the next wrong
    // answer is the first one to be delayed.
    for (int k = 0; k < kFreeFailures; k++) {
        challenge(kNonce);
        feed(request("DESCRIBE rtsp://127.0.0.1:8554/ch0.h264", 10 + k, authorization("admin", kNonce, kUri, wrong)));
        EXPECT_TRUE(startsWith(received(), "RTSP/1.0 401 Unauthorized\r\n")) << k;
    }
    challenge(kNonce);
    const auto start = std::chrono::steady_clock::now();
    feed(request("DESCRIBE rtsp://127.0.0.1:8554/ch0.h264", 20, authorization("admin", kNonce, kUri, wrong)) +
         request("OPTIONS *", 21));
    // Limits the time feed itself takes. A handler that slept until the answer was due would hold
    // up every other session as well.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(received(100), "");
    EXPECT_NE(session().requestsWaiting, 0u);
    // Called too early on purpose, the way a main loop may do it at any time. It must neither send
    // the answer nor forget the waiting requests.
    handleWaitingRequests(index_);  // not yet: nothing goes
    EXPECT_EQ(received(20), "");
    // Moves the clock ahead instead of sleeping. It is set back right after the call, before any
    // check, so a failing expectation cannot leave it shifted for other tests.
    setClockOffsetForTest(2);
    handleWaitingRequests(index_);
    setClockOffsetForTest(0);
    const std::string got = received();
    EXPECT_TRUE(startsWith(got, "RTSP/1.0 401 Unauthorized\r\nCSeq: 20\r\n")) << got;
    // The OPTIONS was complete long before, but its answer must come behind the delayed 401, since
    // a client matches answers in order.
    EXPECT_NE(got.find("RTSP/1.0 200 OK\r\nCSeq: 21\r\n"), std::string::npos) << got;
    EXPECT_TRUE(alive());
}

TEST_F(AuthTest, PasswordLongerThanTheSessionField) {
    // 40 characters and the terminator, 41 bytes. The first 32 are twenty p and twelve Q, so a
    // password cut to that length would give another digest than the full one.
    memcpy(block_ + kOffUserPassword, "ppppppppppppppppppppQQQQQQQQQQQQQQQQQQQQ", 41);
    challenge(kNonce);
    // Computed over the first 32 characters only: refused.
    feed(request("DESCRIBE rtsp://127.0.0.1:8554/ch0.h264", 2,
                 authorization("admin", kNonce, kUri, "d39cb2bd5adc4d21a8f35e4cede00a12")));
    EXPECT_TRUE(startsWith(received(), "RTSP/1.0 401 Unauthorized\r\n"));
    challenge(kNonce);
    feed(request("DESCRIBE rtsp://127.0.0.1:8554/ch0.h264", 3,
                 authorization("admin", kNonce, kUri, "d7e172e0cfd7995a628cc282eceda961")));
    EXPECT_TRUE(startsWith(received(), "RTSP/1.0 200 OK\r\n"));
}

TEST_F(AuthTest, NothingIsAskedWithAuthenticationOff) {
    put32(kOffAuthEnable, 0);
    feed(request("SETUP rtsp://127.0.0.1:8554/ch0.h264/trackID=1", 2));
    EXPECT_TRUE(startsWith(received(), "RTSP/1.0 200 OK\r\n"));
    // The request passes without a login, and the flag stays 0: it records a checked digest, not
    // mere admission.
    EXPECT_EQ(session().authenticated, 0u);
}

}  // namespace

namespace {

const char kBackChannelRequire[] = "Require: www.onvif.org/ver20/backchannel\r\n";
// The channels named here are a wish only. Tests send this line for several tracks, and the server
// gives each its own pair.
const char kTcp[] = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";

// An RTP packet with payload type 0 and `payload`.
std::vector<uint8_t> pcmu(const std::string& payload) {
    // A 12-byte RTP header without extras, so the payload begins at offset 12, where the tests cut
    // with substr(12). Sequence number, time and source are the same in every packet, as the tests
    // tell packets apart by payload.
    std::vector<uint8_t> p = {0x80, 0x00, 0, 1, 0, 0, 0, 160, 1, 2, 3, 4};
    for (char c : payload) p.push_back(uint8_t(c));
    return p;
}

}  // namespace

// Require: an unknown tag is refused with 551 and the tags named, whatever
// the method, and the request does nothing; the back channel's tag passes
// everywhere.
TEST_F(SessionTest, RequireOfAnUnknownOptionIsRefusedAndChangesNothing) {
    const std::string d = kDate;
    // The second case mixes a known tag, an empty item, blanks and a second Require line, and the
    // answer lists just the unknown ones: a.b, c, d. The FOO request gets 551 and not 501, so the
    // tags are checked before the method; its tag in capitals is unknown, so case matters. An
    // empty Require asks for nothing and passes.
    struct Case {
        std::string request;
        std::string response;
    } cases[] = {
        {request("DESCRIBE rtsp://c/ch0.h264", 1, "Require: com.example.nonsense\r\n"),
         "RTSP/1.0 551 Option not supported\r\nCSeq: 1\r\n" + d + "Unsupported: com.example.nonsense\r\n\r\n"},
        {request("SETUP rtsp://c/ch0.h264/trackID=1", 2,
                 std::string(kTcp) + "Require: www.onvif.org/ver20/backchannel , a.b,,c\r\nRequire: \t d \r\n"),
         "RTSP/1.0 551 Option not supported\r\nCSeq: 2\r\n" + d + "Unsupported: a.b, c, d\r\n\r\n"},
        {request("PLAY rtsp://c/ch0.h264", 3, "require: x\r\n"),
         "RTSP/1.0 551 Option not supported\r\nCSeq: 3\r\n" + d + "Unsupported: x\r\n\r\n"},
        {request("FOO rtsp://c/ch0.h264", 4, "Require: WWW.ONVIF.ORG/ver20/backchannel\r\n"),
         "RTSP/1.0 551 Option not supported\r\nCSeq: 4\r\n" + d + "Unsupported: WWW.ONVIF.ORG/ver20/backchannel\r\n\r\n"},
        {request("OPTIONS *", 5, kBackChannelRequire), "RTSP/1.0 200 OK\r\nCSeq: 5\r\n" + d + "Public: " + kAllow + "\r\n\r\n"},
        {request("GET_PARAMETER rtsp://c/ch0.h264", 6, "Require: \r\n"), withSession(6)},
    };
    // All cases run on one session. A refusal that left a track, a channel or unread bytes behind
    // would show in a later case or in the checks after the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        feed(c.request);
        EXPECT_EQ(received(), c.response);
        EXPECT_TRUE(alive());
    }
    EXPECT_EQ(session().videoTrack().setUp, 0);
    EXPECT_EQ(session().nextChannelId, 0);
    EXPECT_TRUE(gSeen.playStarts.empty());
    // A tag list longer than the Unsupported header takes is cut at a tag.
    std::string many;
    // tag0 to tag199 are 1090 characters, and the separators of the answer would add 398 more, far
    // beyond the 512 the checks below allow.
    for (int i = 0; i < 200; i++) many += (i ? "," : "") + std::string("tag") + std::to_string(i);
    feed(request("OPTIONS *", 7, "Require: " + many + "\r\n"));
    std::string reply = received();
    std::string listed = testsupport::headerValue(reply, "Unsupported");
    EXPECT_GT(listed.size(), 400u);
    EXPECT_LT(listed.size(), 512u);
    EXPECT_EQ(listed.rfind("tag0, tag1, tag2", 0), 0u);
    // A digit at the end means the list was not cut inside a separator or after the letters of a
    // tag.
    EXPECT_TRUE(listed.back() >= '0' && listed.back() <= '9');
}

// Every media section of every description names its connection address
// (strict parsers drop a section without one: there is none at session
// level), and only video sections offer key frames on a picture loss.
TEST_F(SessionTest, EveryMediaSectionHasAConnectionLine) {
    struct Case {
        const char* stream;
        bool backChannel;
        size_t video, audio;  // sections
    } cases[] = {
        {"ch0.h264", false, 1, 1}, {"ch1.h264", false, 1, 1}, {"ch3.aud", false, 0, 1},
        {"ch0.h264", true, 1, 2},  {"ch1.h264", true, 1, 2},  {"ch3.aud", true, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stream) + (c.backChannel ? " with the back channel" : ""));
        feed(request(std::string("DESCRIBE rtsp://c/") + c.stream, 1, c.backChannel ? kBackChannelRequire : ""));
        const std::string reply = received();
        // Skips the four bytes of the blank line, leaving the body. The CR LF before each m= line
        // is part of the search below, which works because the session lines always come first.
        const std::string sdp = reply.substr(reply.find("\r\n\r\n") + 4);
        EXPECT_EQ(testsupport::countOf(sdp, "\r\nm=video "), c.video);
        EXPECT_EQ(testsupport::countOf(sdp, "\r\nm=audio "), c.audio);
        // As many connection lines as media sections. One at session level would make the count
        // too high, and the loop below then checks that each section has its own.
        EXPECT_EQ(testsupport::countOf(sdp, "\r\nc="), c.video + c.audio);
        for (size_t at = sdp.find("\r\nm="); at != std::string::npos; at = sdp.find("\r\nm=", at + 2)) {
            const size_t end = sdp.find("\r\nm=", at + 2);
            // Runs from the m= line to the next section, or to the end of the text for the last
            // one. The line end before the next section is cut off, so the lines searched for with
            // their CR LF must not be the last of a section.
            const std::string section = sdp.substr(at + 2, end == std::string::npos ? end : end - at - 2);
            EXPECT_NE(section.find("\r\nc=IN IP4 0.0.0.0\r\n"), std::string::npos) << section;
            // Both sides are truth values: the picture loss line must be there in a video section
            // and must be absent in an audio section.
            EXPECT_EQ(section.find("a=rtcp-fb:96 pli\r\n") != std::string::npos, section.rfind("m=video", 0) == 0)
                << section;
        }
        closeSession();
        openSession();
    }
}

// The ONVIF back channel on a live stream: its track in the description,
// interleaved SETUP with the session timeout, PLAY claiming the channel
// before the streams, and the client's RTP on its channel going to the
// two-way audio path among requests and reports.
TEST_F(SessionTest, OnvifBackChannelDescribeSetupPlayAndAudio) {
    for (const char* stream : {"ch0.h264", "ch1.h264", "ch3.aud"}) {
        SCOPED_TRACE(stream);
        feed(request(std::string("DESCRIBE rtsp://c/") + stream, 1, kBackChannelRequire));
        std::string sdp = received();
        EXPECT_NE(sdp.find("a=control:trackID=2\r\na=recvonly\r\nm=audio 0 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\n"
                           "a=rtpmap:0 PCMU/8000\r\n"
                           "a=control:trackID=3\r\na=sendonly\r\n"),
                  std::string::npos)
            << sdp;
        // The camera's own tracks are marked recvonly when the back channel is offered. ch3.aud
        // has only the audio track, while the others have video and audio.
        EXPECT_EQ(testsupport::countOf(sdp, "a=recvonly\r\n"), std::string(stream) == "ch3.aud" ? 1u : 2u);
        // The offer is remembered in the session, because a later SETUP of trackID=3 is valid only
        // after a description that named it.
        EXPECT_EQ(session().backChannelOffered, 1);
        closeSession();
        openSession();
    }
    // G.726-16 when the camera's receiver takes it; no back channel for
    // ch4.aud (it is one) or without the tag.
    put32(kOffAudAlgorithm, 100);
    // The changed setting is read when the description is made: the same stream now offers payload
    // type 98 instead of 0.
    feed(request("DESCRIBE rtsp://c/ch0.h264", 1, kBackChannelRequire));
    EXPECT_NE(received().find("m=audio 0 RTP/AVP 98\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:98 G726-16/8000\r\n"
                              "a=control:trackID=3\r\na=sendonly\r\n"),
              std::string::npos);
    put32(kOffAudAlgorithm, 0);
    for (const char* stream : {"ch4.aud", "ch0.h264"}) {
        closeSession();
        openSession();
        // Two different reasons for the same result: ch4.aud is asked for with the tag, ch0.h264
        // without it.
        feed(request(std::string("DESCRIBE rtsp://c/") + stream, 1,
                     std::string(stream) == "ch4.aud" ? kBackChannelRequire : ""));
        std::string sdp = received();
        EXPECT_EQ(sdp.find("sendonly"), std::string::npos) << sdp;
        EXPECT_EQ(sdp.find("recvonly"), std::string::npos) << sdp;
        // Its track is unknown then.
        feed(request(std::string("SETUP rtsp://c/") + stream + "/trackID=3", 2, kTcp));
        EXPECT_TRUE(startsWith(received(), "RTSP/1.0 404 Stream Not Found\r\n"));
        EXPECT_FALSE(alive());
    }

    // Over UDP: 461, the session ends.
    closeSession();
    openSession();
    feed(request("DESCRIBE rtsp://c/ch0.h264/", 1, kBackChannelRequire));
    EXPECT_TRUE(startsWith(received(), "RTSP/1.0 200 OK\r\n"));
    // The back channel is accepted on the RTSP connection only, so client ports are refused even
    // though the same SETUP is fine for trackID=1.
    feed(request("SETUP rtsp://c/ch0.h264/trackID=3", 2, "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n"));
    EXPECT_EQ(received(), std::string("RTSP/1.0 461 Unsupported Transport\r\nCSeq: 2\r\n") + kDate + "\r\n");
    EXPECT_FALSE(alive());

    closeSession();
    openSession();
    feed(request("DESCRIBE rtsp://c/ch0.h264", 1, kBackChannelRequire));
    received();
    feed(request("SETUP rtsp://c/ch0.h264/trackID=1", 2, kTcp));
    EXPECT_NE(received().find("interleaved=0-1;ssrc=89abcdef\r\nSession: 0001A2B3;timeout=60\r\n"), std::string::npos);
    feed(request("SETUP rtsp://c/ch0.h264/trackID=3/", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n"));
    // The second pair again, in spite of the 4-5 asked for. The answer has no ssrc, unlike that of
    // the video track, as the server sends no stream of its own here. The slash at the end of the
    // URL makes no difference.
    EXPECT_EQ(received(), std::string("RTSP/1.0 200 OK\r\nCSeq: 3\r\n") + kDate +
                              "Transport: RTP/AVP/TCP;unicast;destination=127.0.0.1;source=127.0.0.1;interleaved=2-3\r\n"
                              "Session: 0001A2B3;timeout=60\r\n\r\n");
    // A UDP track cannot join an interleaved back channel.
    feed(request("SETUP rtsp://c/ch0.h264/trackID=2", 4, "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n"));
    EXPECT_TRUE(startsWith(received(), "RTSP/1.0 461 Unsupported Transport\r\n"));
    EXPECT_FALSE(alive());

    closeSession();
    openSession();
    feed(request("DESCRIBE rtsp://c/ch0.h264", 1, kBackChannelRequire));
    received();
    feed(request("SETUP rtsp://c/ch0.h264/trackID=1", 2, kTcp));
    feed(request("SETUP rtsp://c/ch0.h264/trackID=3", 3, kTcp));
    // Reads the answers of both SETUPs at once. Video now has the channels 0-1 and the back
    // channel 2-3, which the frames below rely on.
    received();
    // Before the PLAY the channel is not the session's: its frames are
    // skipped like any other.
    feed(frame(2, pcmu("early")));
    feed(request("PLAY rtsp://c/ch0.h264/", 4, kBackChannelRequire));
    EXPECT_TRUE(startsWith(received(), "RTSP/1.0 200 OK\r\nCSeq: 4\r\n"));
    // The back channel is started first. Should another session hold it, the start fails before
    // any video has been sent.
    ASSERT_EQ(gSeen.playStarts.size(), 2u);
    EXPECT_EQ(gSeen.playStarts[0], std::make_pair(index_, int(kStreamAudioBack)));
    EXPECT_EQ(gSeen.playStarts[1], std::make_pair(index_, int(kStreamMainVideo)));
    EXPECT_EQ(audioBackOwner, index_);

    std::vector<uint8_t> rr = {0x80, 201, 0, 1, 0x12, 0x34, 0x56, 0x78};
    // Three audio packets on channel 2, mixed with reports on both RTCP channels, a request, and
    // audio on channel 0, which belongs to the video track and must be dropped.
    std::string traffic = frame(2, pcmu("one")) + frame(1, rr) + frame(2, pcmu("two")) + frame(3, rr) +
                          request("GET_PARAMETER rtsp://c/ch0.h264/", 5) + frame(0, pcmu("not ours")) +
                          frame(2, pcmu("three"));
    // Whole, and split at every byte.
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "split at every byte" : "one read");
        gSeen.rtpPackets.clear();
        gSeen.audioForwards = 0;
        if (split) {
            // Every byte is a read of its own, so headers, lengths, payloads and the request are
            // each cut at every possible place. The result has to be the same as for one read.
            for (char c : traffic) feed(std::string(1, c));
        } else {
            feed(traffic);
        }
        EXPECT_EQ(received(), withSession(5));
        ASSERT_EQ(gSeen.rtpPackets.size(), 3u);
        EXPECT_EQ(gSeen.rtpPackets[0].substr(12), "one");
        EXPECT_EQ(gSeen.rtpPackets[1].substr(12), "two");
        EXPECT_EQ(gSeen.rtpPackets[2].substr(12), "three");
        // One forward for each packet in both passes, so the number does not depend on how the
        // bytes were split into reads.
        EXPECT_EQ(gSeen.audioForwards, 3);
        // The packets of this channel go to the RTP sink without their '$' header. The raw sink is
        // for sessions opened as ch4.aud and must stay unused.
        EXPECT_TRUE(gSeen.audio.empty());
        EXPECT_EQ(session().requestInput().len, 0u);
    }
    // The TEARDOWN ends the session and lets the channel go.
    feed(request("TEARDOWN rtsp://c/ch0.h264/", 6));
    EXPECT_TRUE(startsWith(received(), "RTSP/1.0 200 OK\r\nCSeq: 6\r\n"));
    EXPECT_FALSE(alive());
    // The channel has to be free again after the session ends, or every later back channel would
    // be refused.
    EXPECT_EQ(audioBackOwner, -1);
}

// A second back channel is refused while one is owned, as ch4.aud's is.
TEST_F(SessionTest, OnvifBackChannelIsRefusedWhileAnotherSessionOwnsIt) {
    audioBackOwner = 9;
    feed(request("DESCRIBE rtsp://c/ch0.h264", 1, kBackChannelRequire));
    // Refused already at the DESCRIBE, before any SETUP, and the session ends with it.
    EXPECT_EQ(received(), std::string("RTSP/1.0 461 Unsupported Transport\r\nCSeq: 1\r\n") + kDate + "\r\n");
    EXPECT_FALSE(alive());
    closeSession();
    openSession();
    // Without the tag the stream plays as usual.
    feed(request("DESCRIBE rtsp://c/ch0.h264", 1));
    EXPECT_TRUE(startsWith(received(), "RTSP/1.0 200 OK\r\n"));
    audioBackOwner = -1;
    // Claimed by another session between DESCRIBE and PLAY: the play start
    // refuses it and the session ends after its 200.
    closeSession();
    openSession();
    feed(request("DESCRIBE rtsp://c/ch1.h264", 1, kBackChannelRequire));
    feed(request("SETUP rtsp://c/ch1.h264/trackID=3", 2, kTcp));
    received();
    gSeen.failType = kStreamAudioBack;
    feed(request("PLAY rtsp://c/ch1.h264", 3));
    EXPECT_TRUE(startsWith(received(), "RTSP/1.0 200 OK\r\n"));
    EXPECT_FALSE(alive());
    // The one start that was tried is the back channel, since no other track was set up.
    ASSERT_EQ(gSeen.playStarts.size(), 1u);
    EXPECT_EQ(gSeen.playStarts[0].second, int(kStreamAudioBack));
}

// "ch0.h264/" names the stream "ch0.h264"; its Content-Base is the same.
TEST_F(SessionTest, ATrailingSlashNamesTheSameStream) {
    feed(request("DESCRIBE rtsp://c/ch0.h264", 1));
    std::string plain = received();
    closeSession();
    openSession();
    feed(request("DESCRIBE rtsp://c/ch0.h264/", 1));
    std::string slashed = received();
    EXPECT_TRUE(startsWith(slashed, "RTSP/1.0 200 OK\r\n"));
    // Compares the header of both answers instead of a fixed text, so the test holds whatever form
    // the base has, provided the slash is not doubled or taken into the name.
    EXPECT_EQ(testsupport::headerValue(slashed, "Content-Base"), testsupport::headerValue(plain, "Content-Base"));
    EXPECT_NE(slashed.find("a=x-qt-text-inf:ch0.h264\r\n"), std::string::npos);
    // A client may append /trackID=1 to a base that already ends in a slash, which gives two in a
    // row, and may add another at the end. The track has to be found all the same.
    feed(request("SETUP rtsp://c/ch0.h264//trackID=1/", 2, kTcp));
    EXPECT_TRUE(startsWith(received(), "RTSP/1.0 200 OK\r\n"));
    EXPECT_EQ(session().videoTrack().setUp, 1);
}
