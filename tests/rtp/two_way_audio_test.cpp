// The back-channel buffer and its forwarding to the audio receiver's queue,
// in process: the test plays the camera and reads "/<prefix>ipc_upgrade".
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/log.h"
#include "ipc/msg_queue.h"
#include "rtp/two_way_audio.h"
#include "rtsp/request.h"
#include "session/session.h"
#include "shm/status_block.h"
#include "tests/support/harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr long kQueueDepth = 8;
// The audio receiver's queue holds a long read's worth of chunks.
constexpr long kUpgradeDepth = 64;

class QueueEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        prefix = testsupport::uniqueQueuePrefix();
        setenv("RTSPD_MQ_PREFIX", prefix.c_str(), 1);
        struct mq_attr attr;
        memset(&attr, 0, sizeof attr);
        attr.mq_maxmsg = kUpgradeDepth;
        attr.mq_msgsize = 512;
        mqd_t upgrade = mq_open(testsupport::queuePath(prefix, "ipc_upgrade").c_str(),
                                O_RDWR | O_CREAT | O_NONBLOCK, 0666, &attr);
        ASSERT_NE(upgrade, mqd_t(-1));
        mq_close(upgrade);
        testsupport::createCameraQueues(prefix, kQueueDepth);
        block.assign(kStatusBlockMapLen, 0);
        statusBlockAttachForTest(block.data(), block.size());
        testsupport::OutputCapture quiet;
        ASSERT_EQ(LwlibOpenMsgQueue(), 0);
    }
    void TearDown() override { testsupport::unlinkCameraQueues(prefix); }
    std::string prefix;
    Bytes block;
};

QueueEnvironment* env =
    static_cast<QueueEnvironment*>(::testing::AddGlobalTestEnvironment(new QueueEnvironment));

void setAudAlgorithm(int32_t value) { memcpy(&env->block[kOffAudAlgorithm], &value, 4); }

// Every message waiting on the audio receiver's queue, oldest first.
std::vector<Bytes> drainUpgrade() {
    std::vector<Bytes> all;
    mqd_t q = mq_open(testsupport::queuePath(env->prefix, "ipc_upgrade").c_str(), O_RDONLY | O_NONBLOCK);
    char buf[8192];
    ssize_t n;
    while ((n = mq_receive(q, buf, sizeof buf, nullptr)) >= 0) all.emplace_back(buf, buf + n);
    mq_close(q);
    return all;
}

// Fills the queue so that the next sends fail.
void fillUpgrade() {
    mqd_t q = mq_open(testsupport::queuePath(env->prefix, "ipc_upgrade").c_str(), O_WRONLY | O_NONBLOCK);
    const char filler[20] = {0};
    while (mq_send(q, filler, sizeof filler, 0) == 0) {
    }
    mq_close(q);
}

// One interleaved RTP frame: '$', channel, 16-bit big-endian length, the
// 12-byte RTP header (PT 8 unless given), the payload.
Bytes frame(const Bytes& payload, uint8_t channel = 0, uint8_t secondByte = 8) {
    size_t rtpLen = 12 + payload.size();
    Bytes f = {'$', channel, uint8_t(rtpLen >> 8), uint8_t(rtpLen & 0xff), 0x80, secondByte, 0, 1, 0, 0, 0, 160,
               0x11, 0x22, 0x33, 0x44};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Audio bytes numbered from `first` (so every byte of a stream is distinct
// enough to show order and loss).
Bytes audio(size_t n, int first = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t((first + int(i)) * 13 + 7);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

int feed(const Bytes& block) { return RTSP_BufferDoubleAudioData(block.data(), int(block.size())); }

// The audio of the messages: checks each one's header and prefix and
// returns the chunks' bytes one after the other.
Bytes forwardedAudio(const std::vector<Bytes>& messages, size_t chunk) {
    Bytes all;
    for (const Bytes& m : messages) {
        EXPECT_EQ(m.size(), 20 + chunk);
        if (m.size() < 20) continue;
        MsgHeader h;
        memcpy(&h, m.data(), sizeof h);
        EXPECT_EQ(h.dstMid, 0x400u);
        EXPECT_EQ(h.srcMid, 0x20000u);
        EXPECT_EQ(h.mainOperation, 0x1600);
        EXPECT_EQ(h.dataLen, 4 + chunk);
        EXPECT_EQ(Bytes(m.begin() + 16, m.begin() + 20),
                  (Bytes{0x00, 0x01, uint8_t(chunk / 2), 0x00}));
        all.insert(all.end(), m.begin() + 20, m.end());
    }
    return all;
}

class TwoWayAudio : public ::testing::Test {
protected:
    void SetUp() override {
        resetBackAudioForTest();
        setAudAlgorithm(97);
        gPrintDebug = 0;
        audioBackOwner = -1;
        drainUpgrade();
    }
    void TearDown() override {
        gPrintDebug = 0;
        audioBackOwner = -1;
        drainUpgrade();
    }
};

TEST_F(TwoWayAudio, TwoWholeFramesBecomeTwoChunksAndEmptyTheBuffer) {
    Bytes a = audio(160), b = audio(160, 160);
    ASSERT_EQ(feed(cat({frame(a), frame(b)})), 0);
    EXPECT_EQ(g_aud_write, 320);
    EXPECT_EQ(RTSP_SendDoubleAudioDataToDev(), 0);
    EXPECT_EQ(forwardedAudio(drainUpgrade(), 160), cat({a, b}));
    EXPECT_EQ(g_aud_write, 0);
    EXPECT_EQ(g_aud_read, 0);
    EXPECT_EQ(g_aud_len, 0);
}

TEST_F(TwoWayAudio, ShortFramesWaitForAWholeChunkAndTheRestMovesToTheHead) {
    gPrintDebug = 2;
    testsupport::OutputCapture out;
    Bytes a = audio(100), b = audio(100, 100), c = audio(120, 200);
    ASSERT_EQ(feed(frame(a)), 0);
    RTSP_SendDoubleAudioDataToDev();
    EXPECT_TRUE(drainUpgrade().empty());
    EXPECT_EQ(g_aud_len, 100);

    ASSERT_EQ(feed(frame(b)), 0);
    RTSP_SendDoubleAudioDataToDev();
    Bytes ab = cat({a, b});
    EXPECT_EQ(forwardedAudio(drainUpgrade(), 160), Bytes(ab.begin(), ab.begin() + 160));
    EXPECT_EQ(g_aud_len, 40);
    EXPECT_EQ(g_aud_write, 40);
    EXPECT_EQ(g_aud_read, 0);

    // The 40 bytes moved to the head go out first with the next frame.
    ASSERT_EQ(feed(frame(c)), 0);
    RTSP_SendDoubleAudioDataToDev();
    EXPECT_EQ(forwardedAudio(drainUpgrade(), 160), cat({Bytes(ab.begin() + 160, ab.end()), c}));
    EXPECT_EQ(g_aud_write, 0);

    std::string text = out.text();
    char line[128];
    snprintf(line, sizeof line, "  r%8d [%5d]: 0x24 00 00 70  80 08 00 01", 1, 116);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    snprintf(line, sizeof line, "  send: w 200, r 160, bufLeft 40: 0x%02x %02x %02x %02x  %02x %02x %02x %02x ", a[0],
             a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    snprintf(line, sizeof line, "  copy len 40 to head: 0x%02x %02x %02x %02x \r\n", ab[160], ab[161], ab[162], ab[163]);
    EXPECT_NE(text.find(line), std::string::npos) << text;
}

TEST_F(TwoWayAudio, StrayBytesAreSkipped) {
    Bytes a = audio(160), b = audio(160, 160);
    ASSERT_EQ(feed(cat({{0x01, 0x02, 0x03}, frame(a), {0x00, 0xff, 0x10, 0x20, 0x30}, frame(b), {0x55}})), 0);
    RTSP_SendDoubleAudioDataToDev();
    EXPECT_EQ(forwardedAudio(drainUpgrade(), 160), cat({a, b}));
}

TEST_F(TwoWayAudio, G726UsesEightyByteChunks) {
    setAudAlgorithm(100);
    Bytes a = audio(200);
    ASSERT_EQ(feed(frame(a)), 0);
    RTSP_SendDoubleAudioDataToDev();
    EXPECT_EQ(forwardedAudio(drainUpgrade(), 80), Bytes(a.begin(), a.begin() + 160));
    EXPECT_EQ(g_aud_len, 40);
    EXPECT_EQ(g_aud_write, 40);
}

TEST_F(TwoWayAudio, TheLengthIsSixteenBitsBigEndian) {
    // 300 bytes of audio: length field 01 38. Read from one byte it would be 1.
    Bytes a = audio(300), b = audio(20, 300);
    Bytes block = cat({frame(a), frame(b)});
    ASSERT_EQ(block[2], 0x01);
    ASSERT_EQ(block[3], 0x38);
    ASSERT_EQ(feed(block), 0);
    RTSP_SendDoubleAudioDataToDev();
    EXPECT_EQ(forwardedAudio(drainUpgrade(), 160), cat({a, b}));
    EXPECT_EQ(g_aud_len, 0);
}

TEST_F(TwoWayAudio, RefusedBlocksAreNotBuffered) {
    testsupport::OutputCapture out;
    Bytes big(8001, 0x24);
    // A frame start waits; a refused oversized block means its rest was lost.
    Bytes f = frame(audio(160));
    ASSERT_EQ(feed(Bytes(f.begin(), f.begin() + 40)), 0);
    EXPECT_EQ(RTSP_BufferDoubleAudioData(nullptr, 10), -1);
    EXPECT_EQ(RTSP_BufferDoubleAudioData(big.data(), 0), -1);
    EXPECT_EQ(backAudioPendingTail(), 40);
    EXPECT_EQ(RTSP_BufferDoubleAudioData(big.data(), 8001), -1);
    EXPECT_EQ(backAudioPendingTail(), 0);
    resetBackAudioForTest();

    EXPECT_EQ(RTSP_BufferDoubleAudioData(nullptr, 10), -1);
    EXPECT_EQ(RTSP_BufferDoubleAudioData(big.data(), 0), -1);
    EXPECT_EQ(RTSP_BufferDoubleAudioData(big.data(), -5), -1);
    EXPECT_EQ(RTSP_BufferDoubleAudioData(big.data(), 8001), -1);
    EXPECT_EQ(g_aud_rcv_count, 0);
    std::string text = out.text();
    EXPECT_NE(text.find("]  RTSP_BufferDoubleAudioData: data NULL error!"), std::string::npos);
    EXPECT_NE(text.find("]  RTSP_BufferDoubleAudioData: date len 8001 too big error!"), std::string::npos);
    EXPECT_NE(text.find("]  RTSP_BufferDoubleAudioData: date len -5 too big error!"), std::string::npos);
}

TEST_F(TwoWayAudio, OverflowDropsEverythingWaiting) {
    testsupport::OutputCapture out;
    // Nothing is forwarded between the blocks, so they pile up.
    for (int i = 0; i < 3; i++) ASSERT_EQ(feed(frame(audio(2000, i))), 0);
    EXPECT_EQ(g_aud_write, 6000);
    EXPECT_EQ(feed(frame(audio(2000, 9))), -1);
    EXPECT_NE(out.text().find("]  RTSP_BufferDoubleAudioData: g_aud_write 6000 + date len 2016 = 8016 too big error!"),
              std::string::npos);
    EXPECT_EQ(g_aud_write, 0);
    EXPECT_EQ(g_aud_read, 0);
    EXPECT_EQ(g_aud_len, 0);
    RTSP_SendDoubleAudioDataToDev();
    EXPECT_TRUE(drainUpgrade().empty());
    // The buffer works again afterwards.
    Bytes a = audio(160);
    ASSERT_EQ(feed(frame(a)), 0);
    RTSP_SendDoubleAudioDataToDev();
    EXPECT_EQ(forwardedAudio(drainUpgrade(), 160), a);
}

TEST_F(TwoWayAudio, AFullQueueDropsChunksAndForwardingGoesOn) {
    testsupport::OutputCapture out, err(2);
    fillUpgrade();
    ASSERT_EQ(feed(cat({frame(audio(160)), frame(audio(200, 160))})), 0);
    RTSP_SendDoubleAudioDataToDev();
    EXPECT_NE(out.text().find(" RTSP_SendDoubleAudioDataToDev: mq_send to RMM err, w 360, r 0, size 360!"),
              std::string::npos);
    EXPECT_NE(out.text().find(" RTSP_SendDoubleAudioDataToDev: mq_send to RMM err, w 360, r 160, size 200!"),
              std::string::npos);
    // Both chunks were dropped; the 40 bytes left stay where they are.
    EXPECT_EQ(g_aud_read, 320);
    EXPECT_EQ(g_aud_len, 40);
    drainUpgrade();

    Bytes tail = audio(200, 160);
    Bytes c = audio(120, 360);
    ASSERT_EQ(feed(frame(c)), 0);
    EXPECT_EQ(g_aud_write, 480);
    RTSP_SendDoubleAudioDataToDev();
    EXPECT_EQ(forwardedAudio(drainUpgrade(), 160), cat({Bytes(tail.begin() + 160, tail.end()), c}));
    EXPECT_EQ(g_aud_write, 0);
}

// A frame cut anywhere by TCP is completed with the next read.
TEST_F(TwoWayAudio, FramesSplitAcrossReadsAreCompleted) {
    Bytes a = audio(160), b = audio(160, 160), c = audio(160, 320);
    Bytes stream = cat({frame(a), {0x07}, frame(b), frame(c)});
    for (size_t cut = 1; cut < stream.size(); cut++) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        resetBackAudioForTest();
        ASSERT_EQ(feed(Bytes(stream.begin(), stream.begin() + long(cut))), 0);
        RTSP_SendDoubleAudioDataToDev();
        ASSERT_EQ(feed(Bytes(stream.begin() + long(cut), stream.end())), 0);
        RTSP_SendDoubleAudioDataToDev();
        ASSERT_EQ(forwardedAudio(drainUpgrade(), 160), cat({a, b, c}));
        EXPECT_EQ(backAudioPendingTail(), 0);
    }
}

TEST_F(TwoWayAudio, AStreamInRandomPiecesArrivesWholeAndInOrder) {
    std::mt19937 rng(7);
    Bytes stream, expected;
    for (int i = 0; i < 200; i++) {
        Bytes a = audio(160, i * 160);
        expected.insert(expected.end(), a.begin(), a.end());
        Bytes f = frame(a);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    Bytes got;
    size_t pos = 0;
    while (pos < stream.size()) {
        // Pieces from 1 byte to a few frames, as TCP may deliver them.
        size_t n = std::min(stream.size() - pos, size_t(std::uniform_int_distribution<int>(1, 700)(rng)));
        ASSERT_EQ(feed(Bytes(stream.begin() + long(pos), stream.begin() + long(pos + n))), 0);
        RTSP_SendDoubleAudioDataToDev();
        Bytes part = forwardedAudio(drainUpgrade(), 160);
        got.insert(got.end(), part.begin(), part.end());
        pos += n;
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(g_aud_len, 0);
}

TEST_F(TwoWayAudio, RtcpFromTheTalkerIsNotPlayed) {
    Bytes a = audio(160), b = audio(160, 160);
    // A sender report (type 200) and a receiver report (201) on channel 1.
    Bytes sr = frame(audio(16, 900), 1, 200);
    Bytes rr = frame(audio(20, 950), 1, 201);
    ASSERT_EQ(feed(cat({frame(a), sr, rr, frame(b)})), 0);
    RTSP_SendDoubleAudioDataToDev();
    EXPECT_EQ(forwardedAudio(drainUpgrade(), 160), cat({a, b}));
    // Audio with the marker bit set is still audio.
    Bytes c = audio(160, 320);
    ASSERT_EQ(feed(frame(c, 0, 0x88)), 0);
    RTSP_SendDoubleAudioDataToDev();
    EXPECT_EQ(forwardedAudio(drainUpgrade(), 160), c);
}

TEST_F(TwoWayAudio, AKeptFrameStartIsDroppedWhenTheOwnerChanges) {
    guser[3].fOurSessionId = 0x1111;
    guser[5].fOurSessionId = 0x2222;
    audioBackOwner = 3;
    Bytes old = frame(audio(160));
    ASSERT_EQ(feed(Bytes(old.begin(), old.begin() + 50)), 0);
    EXPECT_EQ(backAudioPendingTail(), 50);
    audioBackOwner = 5;
    Bytes a = audio(160, 500);
    ASSERT_EQ(feed(frame(a)), 0);
    RTSP_SendDoubleAudioDataToDev();
    EXPECT_EQ(forwardedAudio(drainUpgrade(), 160), a);
    guser[3] = SessionRecord{};
    guser[5] = SessionRecord{};
}

// The scanner alone: where it stops and what it keeps.
struct Collected {
    std::vector<int> lengths;
};
void collect(void* ctx, const unsigned char*, int len) { static_cast<Collected*>(ctx)->lengths.push_back(len); }

TEST(BackAudioScan, StopsAndTails) {
    Bytes whole = frame(audio(160));
    Bytes big = frame(audio(3000));
    struct Case {
        const char* what;
        Bytes block;
        int stop;
        bool keepTail;
        std::vector<int> payloads;
    } cases[] = {
        {"empty", {}, 0, false, {}},
        {"one frame", whole, 176, false, {160}},
        {"header-only frame", frame({}), 0, true, {}},  // 16 bytes: fewer than 17 left
        {"header-only then a frame", cat({frame({}), whole}), 192, false, {0, 160}},
        {"cut frame", Bytes(whole.begin(), whole.begin() + 100), 0, true, {}},
        {"cut after a frame", cat({whole, Bytes(whole.begin(), whole.begin() + 5)}), 176, true, {160}},
        {"few bytes, '$' inside", {1, 2, '$', 0, 0}, 2, true, {}},
        {"few bytes, no '$'", {1, 2, 3, 4}, 4, false, {}},
        {"length below the RTP header", cat({{'$', 0, 0, 11}, audio(40), whole}), 0, false, {}},
        {"frame too long to keep", Bytes(big.begin(), big.begin() + 1000), 0, false, {}},
        {"long frame whole", big, int(big.size()), false, {3000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Collected got;
        BackAudioScan r = scanBackAudioFrames(c.block.data(), int(c.block.size()), collect, &got);
        EXPECT_EQ(r.stop, c.stop);
        EXPECT_EQ(r.keepTail, c.keepTail);
        EXPECT_EQ(got.lengths, c.payloads);
    }
}

}  // namespace

// A read longer than the back-channel buffer (the main loop was busy for a
// while) is handed over in pieces instead of being refused whole.
TEST_F(TwoWayAudio, ALongReadOnTheOwnersConnectionIsForwarded) {
    initSessionLocks();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    testsupport::OutputCapture out, err(2);
    nextUserSlot = 0;
    createSession(pair[0], peer);
    ASSERT_EQ(guser[0].inUse, 1u);
    guser[0].isAudioBack = 1;
    audioBackOwner = 0;

    Bytes stream;
    for (int i = 0; i < 60; i++) {
        Bytes f = frame(audio(160, i * 160));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    ASSERT_GT(stream.size(), 8000u);
    InputBuffer& in = guser[0].requestInput();
    memcpy(in.bytes, stream.data(), stream.size());
    in.len = uint32_t(stream.size());
    handleRequestBytes(0, int(stream.size()));

    EXPECT_EQ(out.text().find("too big error"), std::string::npos);
    EXPECT_EQ(forwardedAudio(drainUpgrade(), 160), audio(160 * 60));
    EXPECT_EQ(guser[0].requestInput().len, 0u);
    DeleteUser(0);
    close(pair[1]);
}

namespace {

// The RTP packet of an interleaved frame (its 4-byte head off).
Bytes rtpOf(const Bytes& interleaved) { return Bytes(interleaved.begin() + 4, interleaved.end()); }

int feedRtp(const Bytes& packet) { return RTSP_BufferBackAudioRtp(packet.data(), int(packet.size())); }

// The ONVIF back channel hands over one RTP packet at a time: its payload,
// headers of any honest shape taken off, joins the same buffer, chunks and
// diagnostics as the ch4.aud frames; what does not parse, is no audio or
// is of another payload type than announced is passed over.
TEST_F(TwoWayAudio, RtpPacketsOfTheOnvifBackChannelShareTheBufferAndItsChunks) {
    setAudAlgorithm(100);
    Bytes a = audio(100), b = audio(100, 100), c = audio(40, 200);
    // b behind two CSRCs and a one-word extension, c with 3 bytes of padding.
    Bytes withHeaders = {0x92, 0x62, 0, 2, 0, 0, 0, 0, 1, 2, 3, 4, 9, 9, 9, 9, 8, 8, 8, 8, 0xBE, 0xDE, 0, 1, 7, 7, 7, 7};
    withHeaders.insert(withHeaders.end(), b.begin(), b.end());
    Bytes padded = {0xA0, 0x62, 0, 3, 0, 0, 0, 0, 1, 2, 3, 4};
    padded.insert(padded.end(), c.begin(), c.end());
    padded.insert(padded.end(), {0, 0, 3});
    ASSERT_EQ(feedRtp(rtpOf(frame(a, 0, 98))), 0);
    ASSERT_EQ(feedRtp(withHeaders), 0);
    // Passed over: a packet of another payload type than the announced 98
    // (it would play as noise), an RTCP receiver report, a lying CSRC count,
    // a short header.
    EXPECT_EQ(feedRtp(rtpOf(frame(audio(50, 77), 0, 0))), 0);
    EXPECT_EQ(feedRtp({0x81, 201, 0, 7, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       0, 0, 0, 0}), 0);
    EXPECT_EQ(feedRtp({0x8F, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6}), -1);
    EXPECT_EQ(feedRtp({0x80, 0, 0}), -1);
    EXPECT_EQ(RTSP_BufferBackAudioRtp(nullptr, 12), -1);
    ASSERT_EQ(feedRtp(padded), 0);
    RTSP_SendDoubleAudioDataToDev();
    EXPECT_EQ(forwardedAudio(drainUpgrade(), 80), cat({a, b, c}));
    EXPECT_EQ(g_aud_len, 0);

    testsupport::OutputCapture out;
    Bytes big = rtpOf(frame(audio(8001), 0, 98));
    EXPECT_EQ(feedRtp(big), -1);
    EXPECT_NE(out.text().find("]  RTSP_BufferDoubleAudioData: date len 8001 too big error!"), std::string::npos);
    for (int i = 0; i < 3; i++) ASSERT_EQ(feedRtp(rtpOf(frame(audio(2000, i), 0, 98))), 0);
    EXPECT_EQ(feedRtp(rtpOf(frame(audio(2001, 9), 0, 98))), -1);
    EXPECT_NE(out.text().find("]  RTSP_BufferDoubleAudioData: g_aud_write 6000 + date len 2001 = 8001 too big error!"),
              std::string::npos);
    EXPECT_EQ(g_aud_len, 0);
}

}  // namespace
