// The RTP sender and play control in one process: sessions on loopback
// connections, payloads cut by the real packetizer, clients reading what
// arrives over UDP or interleaved on the connection.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "rtp/aac_packetizer.h"
#include "rtp/datagram_batch.h"
#include "rtp/h264_packetizer.h"
#include "rtp/play_control.h"
#include "rtp/rtp_sender.h"
#include "rtp/viewers.h"
#include "session/connection_writer.h"
#include "session/session.h"
#include "shm/status_block.h"
#include "stream_fixture.h"

namespace {

// Sends one AAC payload of `rawSize` bytes on channel 3.
void sendAudio(int rawSize, uint32_t ms) {
    uint8_t buf[kAacPacketBufferSize] = {};
    aacWriteAuHeaderSection(buf + kAacPayloadOffset, rawSize);
    RTSP_SendRtpPacket(buf, rawSize + 4, kRtpPtAac, true, audioRtpTimestamp(ms), 3, 0);
}

// NAL units a receiver rebuilds from video packets; a unit whose fragments
// are incomplete is reported as broken.
struct Depacketized {
    std::vector<Bytes> nals;
    int broken = 0;
};
Depacketized depacketize(const std::vector<RtpPacketView>& packets) {
    Depacketized d;
    Bytes current;
    bool inFu = false;
    for (const RtpPacketView& p : packets) {
        uint8_t type = p.payload[0] & 0x1F;
        if (type != 28) {
            if (inFu) d.broken++;
            inFu = false;
            d.nals.push_back(p.payload);
            continue;
        }
        uint8_t h = p.payload[1];
        if (h & 0x80) {
            if (inFu) d.broken++;
            current.assign(1, uint8_t((p.payload[0] & 0xE0) | (h & 0x1F)));
            inFu = true;
        } else if (!inFu) {
            d.broken++;
            continue;
        }
        current.insert(current.end(), p.payload.begin() + 2, p.payload.end());
        if (h & 0x40) {
            d.nals.push_back(current);
            inFu = false;
        }
    }
    if (inFu) d.broken++;
    return d;
}

class SenderTest : public StreamTest {
protected:
    // Session playing the main stream interleaved on a connection that
    // holds far less than a large key frame (client and server buffers
    // small); returns its index.
    int playOnNarrowConnection(TcpPair* pair) {
        int index = addSession(pair, 4096);
        setStatus(kOffMainBitrate, 1);
        playTcp(index, 0);
        // After the play start, which gives video at least a key frame's
        // worth of send buffer (the smallest it gives other streams).
        int small = 51200;
        setsockopt(pair->server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        return index;
    }
};

TEST_F(SenderTest, TwoUdpClientsHaveTheirOwnSsrcAndSequence) {
    TcpPair a, b;
    int ia = addSession(&a), ib = addSession(&b);
    uint16_t pa, pb;
    int ra = udpReceiver(&pa), rb = udpReceiver(&pb);
    playUdp(ia, 0, pa);
    playUdp(ib, 0, pb);

    keyGroup(3000).send(0, 90000);
    pFrame(1000).send(0, 93600);
    std::vector<RtpPacketView> ga = drainRtp(ra), gb = drainRtp(rb);
    ASSERT_EQ(ga.size(), 6u);  // SPS, PPS, 3 IDR fragments, P
    ASSERT_EQ(gb.size(), ga.size());
    EXPECT_NE(ga[0].ssrc, gb[0].ssrc);
    EXPECT_EQ(ga[0].ssrc, guser[ia].ssrc);
    for (size_t k = 0; k < ga.size(); k++) {
        EXPECT_EQ(ga[k].seq, k);
        EXPECT_EQ(gb[k].seq, k);
        EXPECT_EQ(ga[k].ssrc, ga[0].ssrc);
        EXPECT_EQ(ga[k].payload, gb[k].payload);
        EXPECT_EQ(ga[k].payloadType, 96);
        EXPECT_EQ(ga[k].timestamp, k < 5 ? 90000u : 93600u);
    }
    // SPS and PPS alone with marker 0, the IDR's last fragment with marker 1.
    EXPECT_EQ(ga[0].payload[0], 0x67);
    EXPECT_EQ(ga[1].payload[0], 0x68);
    EXPECT_EQ(ga[2].payload[0], 0x7C);
    EXPECT_EQ(ga[2].payload[1], 0x85);
    std::vector<bool> markers;
    for (auto& p : ga) markers.push_back(p.marker);
    EXPECT_EQ(markers, (std::vector<bool>{false, false, false, false, true, true}));
    EXPECT_EQ(guser[ia].videoTrack().rtpTimestamp, 93600u);
    // Counts for the sender reports: packets and payload octets delivered.
    uint32_t octets = 0;
    for (auto& p : ga) octets += uint32_t(p.payload.size());
    for (int i : {ia, ib}) {
        EXPECT_EQ(guser[i].videoTrack().rtpPacketCount, 6u);
        EXPECT_EQ(guser[i].videoTrack().rtpOctetCount, octets);
    }
    close(ra);
    close(rb);
}

// A frame far larger than one segmented send, with and without the
// kernel's segmentation: the same datagrams, in order, each a packet.
TEST_F(SenderTest, LargeFrameArrivesAsTheSameDatagramsWithAndWithoutSegmentation) {
    TcpPair a;
    int ia = addSession(&a);
    uint16_t port;
    int r = udpReceiver(&port);
    playUdp(ia, 0, port);
    std::vector<std::vector<RtpPacketView>> runs;
    for (bool segmentation : {true, false}) {
        datagramSegmentationForTest(segmentation);
        keyGroup(120000).send(0, segmentation ? 1 : 2);
        runs.push_back(drainRtp(r));
    }
    datagramSegmentationForTest(true);
    ASSERT_EQ(runs[0].size(), 2u + 93u);  // SPS, PPS and 93 IDR fragments
    ASSERT_EQ(runs[1].size(), runs[0].size());
    for (size_t k = 0; k < runs[0].size(); k++) {
        EXPECT_EQ(runs[0][k].payload, runs[1][k].payload) << k;
        EXPECT_EQ(runs[0][k].marker, k + 1 == runs[0].size()) << k;
        EXPECT_EQ(runs[1][k].seq, uint16_t(runs[0].size() + k)) << k;
    }
    Depacketized d = depacketize(runs[0]);
    EXPECT_EQ(d.broken, 0);
    ASSERT_EQ(d.nals.size(), 3u);
    EXPECT_EQ(d.nals[2].size(), 120000u - 4);
    EXPECT_EQ(guser[ia].videoTrack().rtpPacketCount, uint32_t(2 * runs[0].size()));
    close(r);
}

// Whichever track SETUP named first, each track's '$' frames carry the
// channel id its SETUP answer announced.
TEST_F(SenderTest, InterleavedChannelsFollowTheSetupAnswersInEitherOrder) {
    struct Case {
        uint8_t video, audio;
    };
    for (const Case& c : {Case{0, 2}, Case{2, 0}}) {
        SCOPED_TRACE(int(c.video));
        TcpPair a;
        int ia = addSession(&a);
        playTcp(ia, 0, /*withAudio=*/true);
        guser[ia].videoTrack().interleavedChannel = c.video;
        guser[ia].audioTrack().interleavedChannel = c.audio;
        keyGroup(3000).send(0, 90000);
        sendAudio(100, 1000);
        pFrame(500).send(0, 93600);
        InterleavedStream in;
        in.readAvailable(a.client);
        std::vector<RtpPacketView> frames;
        ASSERT_TRUE(in.frames(&frames));
        ASSERT_EQ(frames.size(), 7u);
        for (const RtpPacketView& f : frames) {
            EXPECT_EQ(f.channel, f.payloadType == 97 ? c.audio : c.video) << int(f.payloadType);
        }
        DeleteUser(ia);
    }
}

TEST_F(SenderTest, KeyFrameGateOpensOnlyAtTheStartOfAGroup) {
    TcpPair a;
    int ia = addSession(&a);
    uint16_t port;
    int r = udpReceiver(&port);
    playUdp(ia, 0, port);

    struct Case {
        uint8_t first;  // first payload byte
        int keyFlag;
        bool opens;
    };
    const Case cases[] = {
        {0x41, 0, false},  // P slice
        {0x68, 3, false},  // PPS of a group already under way
        {0x7C, 3, false},  // IDR fragment of a group under way
        {0x65, 3, false},  // small IDR of a group under way
        {0x67, 0, false},  // a parameter set not flagged as a group
        {0x67, 3, true},   // the group's SPS
    };
    StdoutCapture cap;
    for (const Case& c : cases) {
        uint8_t buf[16 + 40] = {};
        buf[16] = c.first;
        RTSP_SendRtpPacket(buf, 40, 96, false, 1, 0, c.keyFlag);
        EXPECT_EQ(guser[ia].keyFrameSeen != 0, c.opens) << int(c.first);
    }
    std::string log = cap.text();
    EXPECT_EQ(countOf(log, "[RTSP] user " + std::to_string(ia) + " --    56 drop! "), 5) << log;
    std::vector<RtpPacketView> got = drainRtp(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seq, 0);  // dropped packets use no sequence numbers
    EXPECT_EQ(got[0].payload[0], 0x67);

    // A newcomer while the first viewer is inside a group gets nothing of it.
    TcpPair b;
    int ib = addSession(&b);
    uint16_t pb;
    int rb = udpReceiver(&pb);
    playUdp(ib, 0, pb);
    TestFrame g = keyGroup(2000);
    pFrame(900).send(0, 5);
    EXPECT_TRUE(drainRtp(rb).empty());
    g.send(0, 10);
    std::vector<RtpPacketView> gb = drainRtp(rb);
    ASSERT_EQ(gb.size(), 4u);
    EXPECT_EQ(gb[0].seq, 0);
    EXPECT_EQ(gb[0].payload[0], 0x67);
    close(r);
    close(rb);
}

// Whether a key-frame group was published after a viewer's PLAY, from the
// two 90 kHz timestamps: the camera's clock wraps every 13 hours and a
// restarted camera application may start its clock anywhere.
TEST(LiveStart, PublishedAfterPlaySurvivesWrapAndCameraRestarts) {
    struct Case {
        uint32_t group;
        uint32_t play;
        bool after;
        const char* why;
    };
    const uint32_t t = 1000000;
    const uint32_t s = 90000;  // one second
    const Case cases[] = {
        {t + 3600, t, true, "the next picture"},
        {t, t, false, "the newest frame at PLAY itself"},
        {t - 3600, t, false, "a group already in the ring"},
        {t - 59 * s, t, false, "the oldest the ring may hold"},
        {t - 61 * s, t, true, "a camera clock restarted further back"},
        {t - 600 * s, t, true, "a camera restarted 600 s back"},
        {t + 600 * s, t, true, "a camera restarted 600 s forward"},
        {5 * 3600, 0xFFFFFFFFu - 3600, true, "just after the clock wrapped"},
        {0xFFFFFFFFu - 3600, 5 * 3600, false, "a group from before the wrap"},
        {t + 0x7FFFFFFFu, t, true, "half the clock ahead"},
        {t + 0x80000001u, t, true, "over half the clock ahead reads as long ago: a restart"},
    };
    for (const Case& c : cases) EXPECT_EQ(publishedAfterPlay(c.group, c.play), c.after) << c.why;
}

// The sender's decision for one session and one batch, from plain values.
TEST(SendAdmission, DecisionTable) {
    const uint32_t play = 50000000;  // 90 kHz ticks: the newest frame at the session's PLAY
    const uint32_t s = 90000;        // one second
    struct Case {
        AdmissionInput in;
        Admission want;
        const char* why;
    };
    // video, playing, frame under way, gate open, group start, live-after set, live-after ts, timestamp
    const Case cases[] = {
        {{true, false, false, false, false, false, 0, play}, Admission::kSkip, "idle: set up, never played"},
        {{true, false, false, true, true, false, 0, play}, Admission::kSkip, "paused between frames"},
        {{false, false, false, false, false, false, 0, 8000}, Admission::kSkip, "audio, not playing"},
        {{false, false, true, false, false, false, 0, 8000}, Admission::kSkip, "audio has no frame under way"},
        {{false, true, false, false, false, false, 0, 8000}, Admission::kSend, "audio has no gate"},
        {{true, false, true, false, false, false, 0, play}, Admission::kFinishFrame, "paused mid-frame"},
        {{true, true, true, false, false, false, 0, play}, Admission::kFinishFrame, "gate re-armed mid-frame"},
        {{true, false, true, false, true, true, play, play - s}, Admission::kFinishFrame,
         "a frame under way ignores the live-start rule"},
        {{true, true, false, false, false, false, 0, play}, Admission::kHoldBack, "gate closed, a P frame"},
        {{true, true, false, false, false, true, play, play + s}, Admission::kHoldBack,
         "gate closed, a live P frame"},
        {{true, true, false, false, true, false, 0, play}, Admission::kSend, "a key-frame group opens the gate"},
        {{true, true, false, false, true, true, play, play - 3600}, Admission::kHoldBack,
         "first key frame: a group in the ring at PLAY"},
        {{true, true, false, false, true, true, play, play}, Admission::kHoldBack,
         "first key frame: the newest frame at PLAY itself"},
        {{true, true, false, false, true, true, play, play + 3600}, Admission::kSend,
         "first key frame: published after PLAY"},
        {{true, true, false, false, true, true, play, play - 61 * s}, Admission::kSend,
         "first key frame: the camera's clock restarted"},
        {{true, true, false, false, true, false, play, play - 10 * s}, Admission::kSend,
         "gate re-armed after the first key frame: any group, whatever its timestamp"},
        {{true, true, false, true, false, false, 0, play}, Admission::kSend, "gate open, a P frame"},
    };
    for (const Case& c : cases) EXPECT_EQ(int(decideAdmission(c.in)), int(c.want)) << c.why;
}

// Which sessions take a stream channel's frames, and which are viewers.
TEST(Viewers, TakingAndViewingByTrackAndState) {
    struct Case {
        const char* why;
        void (*change)(SessionRecord&);
        int channel;
        int taking;  // 0 none, 1 the video track, 2 the audio track
        bool viewer;
    };
    const Case cases[] = {
        {"a viewer of the main stream", [](SessionRecord&) {}, 0, 1, true},
        {"not of the sub stream", [](SessionRecord&) {}, 1, 0, false},
        {"not of audio", [](SessionRecord&) {}, 3, 0, false},
        {"paused: takes the rest of a frame, views nothing", [](SessionRecord& r) { r.isPlaying = 0; }, 0, 1, false},
        {"a free slot", [](SessionRecord& r) { r.inUse = 0; }, 0, 0, false},
        {"no socket from play start", [](SessionRecord& r) { r.streamSocket = 0; }, 0, 0, false},
        {"a replay", [](SessionRecord& r) { r.isReplay = 1; }, 0, 0, false},
        {"the back channel", [](SessionRecord& r) { r.isAudioBack = 1; }, 0, 0, false},
        {"described, video not set up", [](SessionRecord& r) { r.videoTrack().setUp = 0; }, 0, 0, false},
        {"audio beside video: audio",
         [](SessionRecord& r) {
             r.audioTrack().setUp = 1;
             r.audioTrack().ringChn = 3;
         },
         3, 2, true},
        {"audio beside video: video",
         [](SessionRecord& r) {
             r.audioTrack().setUp = 1;
             r.audioTrack().ringChn = 3;
         },
         0, 1, true},
        {"audio alone",
         [](SessionRecord& r) {
             r.chn = 3;
             r.videoTrack().setUp = 0;
             r.audioTrack().setUp = 1;
             r.audioTrack().ringChn = 3;
         },
         3, 2, true},
    };
    for (const Case& c : cases) {
        SessionRecord r{};
        r.inUse = 1;
        r.streamSocket = 7;
        r.chn = 0;
        r.subChn = 0;
        r.videoTrack().setUp = 1;
        r.isPlaying = 1;
        c.change(r);
        const TrackRecord* want = c.taking == 1 ? &r.videoTrack() : c.taking == 2 ? &r.audioTrack() : nullptr;
        EXPECT_EQ(takingTrack(r, c.channel), want) << c.why;
        EXPECT_EQ(isViewerOf(r, c.channel), c.viewer) << c.why;
        EXPECT_EQ(viewerTrack(r, c.channel), c.viewer ? want : nullptr) << c.why;
    }
}

// A channel's reader follows the ring for more sessions than its viewers:
// from a request naming the channel on.
using ReaderTest = StreamTest;
TEST_F(ReaderTest, FollowsAChannelFromARequestNamingIt) {
    struct Case {
        const char* why;
        uint8_t chn;
        bool audio;    // the audio track is set up
        bool parsed;   // a request has parsed
        bool follows[3];  // channels 0, 1, 3
    };
    const Case cases[] = {
        {"a client that sent OPTIONS only", 0, false, true, {true, false, false}},
        {"nothing parsed yet", 0, false, false, {false, false, false}},
        {"DESCRIBE of the sub stream", 1, false, true, {false, true, false}},
        {"the sub stream with audio", 1, true, true, {false, true, true}},
        {"DESCRIBE of audio", 3, false, true, {false, false, true}},
    };
    for (const Case& c : cases) {
        TcpPair a;
        int ia = addSession(&a);
        SessionRecord& s = guser[ia];
        s.chn = c.chn;
        s.subChn = c.chn;
        s.requestParsed = c.parsed ? 1 : 0;
        if (c.audio) {
            s.audioTrack().setUp = 1;
            s.audioTrack().ringChn = 3;
        }
        const int channels[3] = {0, 1, 3};
        for (int k = 0; k < 3; k++) EXPECT_EQ(channelFollowed(channels[k]), c.follows[k]) << c.why << " " << k;
        DeleteUser(ia);
    }
}

// Only the viewer's first key frame must be published after its PLAY: once
// it has started, a re-armed gate (a failed write, a frame passed over) opens
// on the next group, even one the camera stamped earlier.
TEST_F(SenderTest, ReArmedGateOpensOnTheNextGroupWhateverItsTimestamp) {
    TcpPair a;
    int ia = addSession(&a);
    uint16_t port;
    int r = udpReceiver(&port);
    playUdp(ia, 0, port);
    const uint32_t play = 50000000;  // 90 kHz ticks
    guser[ia].liveAfterSet = 1;
    guser[ia].liveAfterTs = play;
    StdoutCapture quiet;
    keyGroup(500).send(0, play - 90000);  // in the ring at PLAY
    EXPECT_TRUE(drainRtp(r).empty());
    keyGroup(500).send(0, play + 3600);
    EXPECT_EQ(drainRtp(r).size(), 3u);
    EXPECT_EQ(guser[ia].liveAfterSet, 0u);
    // The camera's clock went back 10 s, and the gate was re-armed.
    guser[ia].keyFrameSeen = 0;
    pFrame(300).send(0, play - 900000 + 3600);
    EXPECT_TRUE(drainRtp(r).empty());
    keyGroup(500).send(0, play - 900000 + 7200);
    EXPECT_EQ(drainRtp(r).size(), 3u);
    close(r);
}

TEST_F(SenderTest, InterleavedFramesCarryTheTrackChannel) {
    TcpPair a;
    int ia = addSession(&a);
    playTcp(ia, 0, /*withAudio=*/true);
    EXPECT_EQ(guser[ia].streamSocket, a.server);
    EXPECT_EQ(guser[ia].videoTrack().rtpSocket, a.server);

    keyGroup(500).send(0, 90000);
    pFrame(2601).send(0, 93600);  // 1297, 1302, 3 payload bytes
    sendAudio(193, 1000);

    InterleavedStream in;
    in.readAvailable(a.client);
    // The middle fragment as it lies on the wire: 1318 bytes, 24 00 05 22.
    size_t at = 0;
    std::vector<size_t> starts;
    while (at < in.raw.size()) {
        starts.push_back(at);
        at += 4 + (size_t(in.raw[at + 2]) << 8 | in.raw[at + 3]);
    }
    ASSERT_EQ(starts.size(), 7u);
    size_t middle = starts[4];
    EXPECT_EQ(starts[5] - middle, 1318u);
    EXPECT_EQ(Bytes(in.raw.begin() + long(middle), in.raw.begin() + long(middle) + 4), (Bytes{0x24, 0x00, 0x05, 0x22}));

    std::vector<RtpPacketView> frames;
    ASSERT_TRUE(in.frames(&frames));
    for (size_t k = 0; k < 6; k++) {
        EXPECT_EQ(frames[k].channel, 0);
        EXPECT_EQ(frames[k].seq, k);
    }
    // Audio of a session with video: '$' 02, its own numbering from 0.
    EXPECT_EQ(in.raw[starts[6]], 0x24);
    EXPECT_EQ(in.raw[starts[6] + 1], 0x02);
    EXPECT_EQ(frames[6].payloadType, 97);
    EXPECT_TRUE(frames[6].marker);
    EXPECT_EQ(frames[6].seq, 0);
    EXPECT_EQ(frames[6].timestamp, 8000u);
    EXPECT_EQ(frames[6].payload.size(), 197u);
    EXPECT_EQ(guser[ia].videoTrack().rtpPacketCount, 6u);
    EXPECT_EQ(guser[ia].audioTrack().rtpPacketCount, 1u);
    EXPECT_EQ(guser[ia].audioTrack().rtpOctetCount, 197u);
    EXPECT_EQ(Bytes(frames[6].payload.begin(), frames[6].payload.begin() + 4), (Bytes{0x00, 0x10, 0x06, 0x08}));
}

TEST_F(SenderTest, InterleavedSessionWithoutStreamSocketReceivesNothing) {
    TcpPair a;
    int ia = addSession(&a);
    playTcp(ia, 0);
    guser[ia].streamSocket = 0;
    keyGroup(500).send(0, 1);
    InterleavedStream in;
    in.readAvailable(a.client);
    EXPECT_TRUE(in.raw.empty());
    guser[ia].streamSocket = a.server;  // so that deletion closes it
}

TEST_F(SenderTest, UdpSendErrorsAreLoggedThrottled) {
    TcpPair a;
    int ia = addSession(&a);
    // Audio only, over UDP to port 0: the kernel refuses every datagram.
    playUdp(ia, 3, 0);
    TrackRecord& t = guser[ia].audioTrack();
    t.setUp = 1;
    t.ringChn = 3;
    guser[ia].videoTrack().setUp = 0;
    ASSERT_GT(t.rtpSocket, 0);
    StdoutCapture cap;
    for (int k = 0; k < 515; k++) sendAudio(100, uint32_t(k));
    std::string log = cap.text();
    EXPECT_EQ(guser[ia].udpSendErrCount, 515u);
    const std::string line = " UDP send to 0x7f000001 port 0 sock " + std::to_string(int(t.rtpSocket)) + " error!";
    EXPECT_EQ(countOf(log, line), 6) << log;  // counts 0, 1, 2 and 512, 513, 514
}

TEST_F(SenderTest, CutWritesAreCompletedBeforeAnythingElse) {
    TcpPair a;
    int ia = addSession(&a, 2048);
    setStatus(kOffMainBitrate, 1);  // smallest send buffer
    playTcp(ia, 3);  // audio only, interleaved channel 0
    SessionRecord& s = guser[ia];
    s.audioTrack().setUp = 1;
    s.audioTrack().ringChn = 3;
    // Fill the connection until a frame is cut short: its rest is owed.
    int sent = 0;
    for (; sent < 5000 && !connectionOwes(*s.conn); sent++) sendAudio(600, uint32_t(sent));
    ASSERT_LT(sent, 5000) << "no write was cut";
    // More frames while the connection owes bytes are dropped whole.
    for (int k = 0; k < 50; k++) sendAudio(600, 0);
    EXPECT_GT(s.sendErrNum, 0u);

    // A response is not waited for: it is queued behind the cut frame's
    // rest and goes out whole once the connection drains.
    const std::string response = "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(writeResponseWhole(ia, response.data(), int(response.size())), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_TRUE(connectionResponseWaiting(*s.conn));
    InterleavedStream in;
    for (int k = 0; k < 2000 && connectionOwes(*s.conn); k++) {
        in.readAvailable(a.client, 5);
        connectionFlush(*s.conn);
    }
    EXPECT_FALSE(connectionOwes(*s.conn));
    in.readAvailable(a.client, 100);
    std::vector<RtpPacketView> frames;
    std::string rest;
    ASSERT_TRUE(in.frames(&frames, &rest));
    EXPECT_EQ(rest, response);
    ASSERT_GE(frames.size(), size_t(sent));
    for (size_t k = 0; k < frames.size(); k++) EXPECT_EQ(frames[k].payload.size(), 604u);
}

// Source port of the next datagram on `sock`, 0 on timeout.
uint16_t nextSourcePort(int sock) {
    struct pollfd p = {sock, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) return 0;
    uint8_t buf[2048];
    struct sockaddr_in from;
    socklen_t len = sizeof from;
    if (recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0) return 0;
    return ntohs(from.sin_port);
}

TEST_F(SenderTest, UdpTracksSendFromTheirOwnServerPorts) {
    TcpPair a;
    int ia = addSession(&a);
    uint16_t vp, ap;
    int rv = udpReceiver(&vp), ra = udpReceiver(&ap);
    playUdp(ia, 0, vp, ap);
    SessionRecord& s = guser[ia];
    EXPECT_NE(s.videoTrack().rtpSocket, s.audioTrack().rtpSocket);
    EXPECT_EQ(s.streamSocket, s.audioTrack().rtpSocket);  // the last play start's socket
    keyGroup(100).send(0, 1);
    sendAudio(50, 1);
    EXPECT_EQ(nextSourcePort(rv), uint16_t(s.videoTrack().serverRtpPort));
    EXPECT_EQ(nextSourcePort(ra), uint16_t(s.audioTrack().serverRtpPort));
    close(rv);
    close(ra);
}

// A client that stops reading: its connection fills, frames are then
// dropped whole, the failures reach sendErrMuchFlag, and once it reads
// again it gets whole frames only, from the next key frame on.
TEST_F(SenderTest, StalledInterleavedClientGetsWholeFramesAndResumesAtKeyFrame) {
    TcpPair a;
    int ia = addSession(&a, 4096);
    int small = 16384;
    setsockopt(a.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setStatus(kOffMainBitrate, 1);  // 51200 bytes asked for
    playTcp(ia, 0, /*withAudio=*/true);
    SessionRecord& s = guser[ia];

    uint32_t ms = 0;
    int frames = 0;
    {
        StdoutCapture quiet;  // the gate's drop lines
        for (; frames < 3000 && s.sendErrMuchFlag == 0; frames++, ms += 40) {
            if (frames % 25 == 0) {
                keyGroup(6000).send(0, ms * 90);
            } else {
                pFrame(1500 + (frames % 7) * 700).send(0, ms * 90);
            }
            if (frames % 3 == 0) sendAudio(200, ms);
        }
    }
    ASSERT_EQ(s.sendErrMuchFlag, 1u) << "after " << frames << " frames";
    EXPECT_GT(s.sendErrNum, 99u);
    EXPECT_EQ(s.keyFrameSeen, 0u);
    const uint32_t failures = s.sendErrNum;

    // Still stalled: a P frame is held back by the gate and counted.
    {
        StdoutCapture quiet;
        pFrame(1500).send(0, (ms += 40) * 90);
    }
    EXPECT_GT(s.sendErrNum, failures);

    // The client reads what reached it so far (a frame cut short by the full
    // connection is completed by the server's next write).
    InterleavedStream stream;
    stream.readAvailable(a.client, 100);
    const size_t stalledBytes = stream.raw.size();
    ASSERT_GT(stalledBytes, 0u);

    // Reading again: a P frame still waits for the key frame, which comes
    // through and clears the failure accounting.
    {
        StdoutCapture quiet;
        pFrame(1500).send(0, (ms += 40) * 90);
        keyGroup(6000).send(0, (ms += 40) * 90);
        pFrame(1500).send(0, (ms += 40) * 90);
    }
    EXPECT_EQ(s.sendErrNum, 0u);
    EXPECT_EQ(s.sendErrMuchFlag, 0u);
    EXPECT_EQ(s.keyFrameSeen, 1u);
    stream.readAvailable(a.client, 100);

    // The whole stream: unbroken framing, whole frames only, and the resumed
    // part starting with the key-frame group.
    std::vector<RtpPacketView> got;
    ASSERT_TRUE(stream.frames(&got));
    std::vector<RtpPacketView> video;
    for (auto& p : got) {
        if (p.channel == 0) video.push_back(p);
    }
    ASSERT_GT(video.size(), 9u);
    EXPECT_EQ(depacketize(video).broken, 0);
    std::vector<RtpPacketView> resumed(video.end() - 9, video.end());  // SPS, PPS, 5 IDR fragments, 2 P fragments
    EXPECT_EQ(resumed[0].payload[0], 0x67);
    EXPECT_EQ(resumed[0].timestamp, (ms - 40) * 90);
    EXPECT_TRUE(video[video.size() - 10].marker);  // the last frame before the stall ended whole
    for (size_t k = 1; k < video.size(); k++) {
        EXPECT_TRUE(uint16_t(video[k].seq - video[k - 1].seq) >= 1 && uint16_t(video[k].seq - video[k - 1].seq) < 0x8000);
    }
}

// A frame larger than what the connection can hold: once its first packet
// is out, the rest is kept and follows as the client reads; frames that
// come meanwhile are dropped whole.
TEST_F(SenderTest, StartedFrameIsCompletedThroughAFullConnection) {
    TcpPair a;
    int ia = playOnNarrowConnection(&a);
    SessionRecord& s = guser[ia];

    keyGroup(120000).send(0, 90000);  // far more than the connection holds
    EXPECT_EQ(s.sendErrNum, 0u);       // nothing was lost: the rest is kept
    InterleavedStream stream;
    uint32_t ms = 1000;
    for (int k = 0; k < 200; k++) {
        stream.readAvailable(a.client, 5);
        StdoutCapture quiet;
        pFrame(3000).send(0, (ms += 40) * 90);  // each attempt moves kept bytes on
    }
    stream.readAvailable(a.client, 50);
    std::vector<RtpPacketView> got;
    ASSERT_TRUE(stream.frames(&got));
    Depacketized d = depacketize(got);
    EXPECT_EQ(d.broken, 0);
    ASSERT_GE(d.nals.size(), 3u);
    EXPECT_EQ(d.nals[0].size(), 10u);
    EXPECT_EQ(d.nals[2].size(), 120000u - 4);  // the IDR whole
    for (size_t k = 1; k < got.size(); k++) EXPECT_EQ(got[k].seq, uint16_t(got[k - 1].seq + 1));
    // The group's last packet carries the marker; the P frames that were
    // sent once the connection drained came whole, after a key frame only.
    size_t groupEnd = 0;
    while (groupEnd < got.size() && got[groupEnd].timestamp == 90000) groupEnd++;
    EXPECT_TRUE(got[groupEnd - 1].marker);
}

// The rest of a frame that the connection could not take at once goes out
// as soon as the connection takes bytes again (the main loop flushes it),
// not with the channel's next frame.
TEST_F(SenderTest, KeptBytesGoOutWithoutWaitingForTheNextFrame) {
    TcpPair a;
    int ia = playOnNarrowConnection(&a);

    keyGroup(120000).send(0, 90000);
    Connection& c = *guser[ia].conn;
    EXPECT_TRUE(connectionOwes(c));
    InterleavedStream stream;
    for (int k = 0; k < 400 && connectionOwes(c); k++) {
        stream.readAvailable(a.client, 5);
        connectionFlush(c);
    }
    EXPECT_FALSE(connectionOwes(c));
    stream.readAvailable(a.client, 50);
    std::vector<RtpPacketView> got;
    ASSERT_TRUE(stream.frames(&got));
    Depacketized d = depacketize(got);
    EXPECT_EQ(d.broken, 0);
    ASSERT_EQ(d.nals.size(), 3u);
    EXPECT_EQ(d.nals[2].size(), 120000u - 4);
    EXPECT_TRUE(got.back().marker);
}

// PAUSE between two packets of a frame: the frame is completed, nothing
// after it is sent.
TEST_F(SenderTest, PauseInTheMiddleOfAFrameCompletesTheFrame) {
    TcpPair a;
    int ia = addSession(&a);
    uint16_t port;
    int r = udpReceiver(&port);
    playUdp(ia, 0, port);
    keyGroup(100).send(0, 1);
    EXPECT_EQ(drainRtp(r).size(), 3u);

    TestFrame f = pFrame(5000);  // four fragments
    RTSP_BeginVideoFrame(0);
    H264Packetizer p(f.storage.data() + 64, f.sizes.data(), 1);
    H264Payload pl;
    int sent = 0;
    while (p.next(&pl) == 1) {
        RTSP_SendRtpPacket(pl.data - kPacketHeadroom, pl.len, 96, pl.marker, 2, 0, 0);
        if (++sent == 1) LWHandle_session_pause(ia);
    }
    std::vector<RtpPacketView> got = drainRtp(r);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got.back().marker);
    pFrame(500).send(0, 3);
    keyGroup(100).send(0, 4);
    EXPECT_TRUE(drainRtp(r).empty());
    close(r);
}

TEST_F(SenderTest, PauseStopsOneSessionUntilItsNextPlay) {
    TcpPair a, b;
    int ia = addSession(&a), ib = addSession(&b);
    uint16_t pa, pb;
    int ra = udpReceiver(&pa), rb = udpReceiver(&pb);
    playUdp(ia, 0, pa);
    playUdp(ib, 0, pb);
    keyGroup(100).send(0, 1);
    EXPECT_EQ(drainRtp(ra).size(), 3u);
    EXPECT_EQ(drainRtp(rb).size(), 3u);

    EXPECT_EQ(LWHandle_session_pause(ia), 0);
    pFrame(100).send(0, 2);
    keyGroup(100).send(0, 3);
    pFrame(100).send(0, 4);
    EXPECT_TRUE(drainRtp(ra).empty());
    EXPECT_EQ(drainRtp(rb).size(), 5u);

    // PLAY again: live from the next key frame. The request the first PLAY
    // made is still unanswered (no key frame was read from the ring since),
    // so the viewer waits for that one instead of asking again.
    StdoutCapture cap;
    ASSERT_EQ(LWHandle_play_start(ia, 0), 0);
    std::string log = cap.text();
    EXPECT_EQ(countOf(log, "_LWHandle_play_start: chn 0 already start, request I frame!"), 0) << log;
    {
        StdoutCapture quiet;
        pFrame(100).send(0, 5);
    }
    EXPECT_TRUE(drainRtp(ra).empty());
    keyGroup(100).send(0, 6);
    std::vector<RtpPacketView> resumed = drainRtp(ra);
    ASSERT_EQ(resumed.size(), 3u);
    EXPECT_EQ(resumed[0].payload[0], 0x67);
    EXPECT_EQ(resumed[0].seq, 3);  // numbering goes on where it stopped
    EXPECT_EQ(drainRtp(rb).size(), 4u);
    close(ra);
    close(rb);
}

TEST_F(SenderTest, RepeatedPlayKeepsTheDescriptorCount) {
    TcpPair a;
    int ia = addSession(&a);
    uint16_t vp, ap;
    int rv = udpReceiver(&vp), ra = udpReceiver(&ap);
    StdoutCapture quiet;
    playUdp(ia, 0, vp, ap);
    SessionRecord& s = guser[ia];
    const int videoSock = s.videoTrack().rtpSocket;
    const int afterFirstPlay = openDescriptorCount();
    for (int k = 0; k < 100; k++) {
        LWHandle_session_pause(ia);
        ASSERT_EQ(LWHandle_play_start(ia, 0), 0);
        ASSERT_EQ(LWHandle_play_start(ia, 3), 0);
    }
    EXPECT_EQ(openDescriptorCount(), afterFirstPlay);
    EXPECT_EQ(s.videoTrack().rtpSocket, videoSock);

    // A new SETUP moved the server port: the old socket makes way.
    s.videoTrack().serverRtpPort = freeUdpPort();
    ASSERT_EQ(LWHandle_play_start(ia, 0), 0);
    EXPECT_EQ(openDescriptorCount(), afterFirstPlay);
    keyGroup(100).send(0, 1);
    EXPECT_EQ(nextSourcePort(rv), uint16_t(s.videoTrack().serverRtpPort));

    // Interleaved now: both datagram sockets are given up.
    s.mode = RTP_TCP;
    ASSERT_EQ(LWHandle_play_start(ia, 0), 0);
    ASSERT_EQ(LWHandle_play_start(ia, 3), 0);
    EXPECT_EQ(openDescriptorCount(), afterFirstPlay - 2);
    EXPECT_EQ(s.streamSocket, a.server);
    close(rv);
    close(ra);
}

TEST_F(SenderTest, PlayStartRefusalsOwnersAndBufferSizes) {
    audioBackOwner = -1;
    replayOwner = -1;
    TcpPair a, b;
    int ia = addSession(&a), ib = addSession(&b);
    guser[ia].isAudioBack = 1;
    guser[ib].isAudioBack = 1;
    StdoutCapture cap;
    EXPECT_EQ(LWHandle_play_start(ia, 6), -1);
    EXPECT_EQ(_LWHandle_play_start(4), -1);
    EXPECT_EQ(LWHandle_play_stop(260), -1);  // taken modulo 256: type 4

    guser[ia].mode = RTP_UDP;
    EXPECT_EQ(LWHandle_play_start(ia, 4), -1);
    guser[ia].mode = RTP_TCP;
    guser[ib].mode = RTP_TCP;
    EXPECT_EQ(LWHandle_play_start(ia, 4), 0);
    EXPECT_EQ(audioBackOwner, ia);
    EXPECT_EQ(guser[ia].audioTrack().rtpSocket, a.server);
    EXPECT_EQ(guser[ia].isPlaying, 0u);
    EXPECT_EQ(LWHandle_play_start(ib, 4), -1);
    EXPECT_EQ(LWHandle_play_start(ia, 4), 0);  // the owner's own repeated PLAY
    EXPECT_EQ(audioBackOwner, ia);

    guser[ia].isAudioBack = 0;
    guser[ib].isAudioBack = 0;
    guser[ia].isReplay = 1;
    guser[ib].isReplay = 1;
    guser[ia].videoTrack().clientRtpPort = 6000;
    EXPECT_EQ(LWHandle_play_start(ia, 5), 0);
    EXPECT_EQ(replayOwner, ia);
    EXPECT_EQ(guser[ia].replayDestAddr.sin_port, htons(6000));
    EXPECT_EQ(LWHandle_play_start(ib, 5), -1);

    setStatus(kOffMainBitrate, 100);
    EXPECT_EQ(LWHandle_play_start(ib, 0), 0);
    setStatus(kOffMainBitrate, 2048);
    EXPECT_EQ(LWHandle_play_start(ib, 0), 0);
    EXPECT_EQ(LWHandle_play_start(ib, 1), 0);
    EXPECT_EQ(LWHandle_play_stop(0), 0);
    EXPECT_EQ(gChannelPlay[0].ifplay, 0u);
    std::string log = cap.text();
    const char* lines[] = {
        "[RTSP] LWHandle_play_start: stream type 6 unknown error!",
        "[RTSP]  _LWHandle_play_start: stream type 4 unknown error!",
        "[RTSP] LWHandle_play_stop: stream type 4 unknown error!",
        "audioback, not RTP_TCP error!",
        "audioback ... ",
        "already audioback!",
        "already replay, auto force end !",
        "streamBitrate 100, rtpBufSize 18750 ",
        "streamBitrate 2048, rtpBufSize 384000 ",
    };
    for (const char* l : lines) EXPECT_NE(log.find(l), std::string::npos) << l;
    EXPECT_EQ(countOf(log, "streamBitrate 2048, rtpBufSize 384000 "), 2);  // main 2048 and sub 512 x 4
    EXPECT_EQ(countOf(log, "already audioback!"), 1);
    char owner[64];
    snprintf(owner, sizeof owner, "user %d, ip 0x7f000001 already audioback!", ia);
    EXPECT_NE(log.find(owner), std::string::npos);
}

}  // namespace

// What a PLAY answer names for a track is what the track's first packet to
// the viewer carries, over UDP and interleaved, on the first PLAY, after
// PAUSE and on a PLAY while the tracks play; the timeline then goes on from
// there with the camera's time.
TEST_F(SenderTest, EachTrackStartsWhereThePlayAnswerSaid) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "interleaved" : "UDP");
        TcpPair a;
        int ia = addSession(&a);
        uint16_t vp = 0, ap = 0;
        int rv = -1, ra = -1;
        StdoutCapture quiet;
        if (tcp) {
            playTcp(ia, 0, /*withAudio=*/true);
        } else {
            rv = udpReceiver(&vp);
            ra = udpReceiver(&ap);
            playUdp(ia, 0, vp, ap);
        }
        // Packets of each track as the viewer gets them.
        auto received = [&](std::vector<RtpPacketView>* video, std::vector<RtpPacketView>* audio) {
            video->clear();
            audio->clear();
            if (tcp) {
                InterleavedStream in;
                in.readAvailable(a.client);
                std::vector<RtpPacketView> frames;
                ASSERT_TRUE(in.frames(&frames));
                for (const RtpPacketView& f : frames) (f.payloadType == 96 ? video : audio)->push_back(f);
            } else {
                *video = drainRtp(rv);
                *audio = drainRtp(ra);
            }
        };
        std::vector<RtpPacketView> video, audio;
        // Each round: where the answer says the tracks start, then what comes.
        uint32_t cameraMs = 1000;
        for (int round = 0; round < 4; round++) {
            SCOPED_TRACE(round);
            if (round == 2) LWHandle_session_pause(ia);
            if (round == 2) usleep(100000);
            TrackStartPoint v{}, au{};
            ASSERT_TRUE(LWHandle_track_start(ia, 0, &v));
            ASSERT_TRUE(LWHandle_track_start(ia, 3, &au));
            if (round == 3) {
                // Asked again before its first packet, a track keeps its point.
                TrackStartPoint again{};
                ASSERT_TRUE(LWHandle_track_start(ia, 0, &again));
                EXPECT_EQ(again.seq, v.seq);
                EXPECT_EQ(again.rtptime, v.rtptime);
            }
            if (round > 0) {
                // The timelines go on from the last packets.
                EXPECT_EQ(v.seq, uint16_t(video.back().seq + 1));
                EXPECT_EQ(au.seq, uint16_t(audio.back().seq + 1));
                const uint32_t sinceVideo = v.rtptime - video.back().timestamp;
                const uint32_t sinceAudio = au.rtptime - audio.back().timestamp;
                EXPECT_LT(sinceVideo, 90u * 2000);
                EXPECT_LT(sinceAudio, 8u * 2000);
                if (round == 2) {
                    EXPECT_GE(sinceVideo, 90u * 100);
                    EXPECT_GE(sinceAudio, 8u * 100);
                }
            }
            EXPECT_NE(v.rtptime, 0u);
            ASSERT_EQ(LWHandle_play_start(ia, 0), 0);
            ASSERT_EQ(LWHandle_play_start(ia, 3), 0);
            // A picture before the key frame is not sent: the video starts
            // at a key frame, on the point named.
            pFrame(300).send(0, videoRtpTimestamp(cameraMs));
            keyGroup(2000).send(0, videoRtpTimestamp(cameraMs += 40));
            sendAudio(100, cameraMs + 7);
            pFrame(300).send(0, videoRtpTimestamp(cameraMs += 40));
            sendAudio(100, cameraMs + 135);
            received(&video, &audio);
            ASSERT_EQ(video.size(), 5u);  // SPS, PPS, two IDR fragments, P
            ASSERT_EQ(audio.size(), 2u);
            EXPECT_EQ(video[0].payload[0], 0x67);
            EXPECT_EQ(video[0].seq, v.seq);
            for (size_t k = 0; k < 4; k++) EXPECT_EQ(video[k].timestamp, v.rtptime);
            EXPECT_EQ(video[4].timestamp, v.rtptime + 40 * 90);
            EXPECT_EQ(video[4].seq, uint16_t(v.seq + 4));
            EXPECT_EQ(audio[0].seq, au.seq);
            EXPECT_EQ(audio[0].timestamp, au.rtptime);
            EXPECT_EQ(audio[1].timestamp, au.rtptime + 168 * 8);
            EXPECT_EQ(guser[ia].videoTrack().startPending, 0u);
            // The camera's clock may be anywhere at the next round.
            cameraMs += 100000 * uint32_t(round + 1);
        }
        if (rv >= 0) close(rv);
        if (ra >= 0) close(ra);
        DeleteUser(ia);
    }
}
