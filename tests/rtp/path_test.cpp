// The video and audio paths over a real media ring: what one poll reads,
// where a stream starts, and what the clients receive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "rtp/audio_path.h"
#include "rtp/play_control.h"
#include "rtp/video_path.h"
#include "session/session.h"
#include "shm/media_ring.h"
#include "shm/media_ring_layout.h"
#include "shm/status_block.h"
#include "stream_fixture.h"

namespace {

// The clock the video path times a held-back unit with (microseconds).
int64_t gFakeNowUs = 0;
int64_t fakeNowUs() { return gFakeNowUs; }

class PathTest : public StreamTest {
protected:
    void SetUp() override {
        StreamTest::SetUp();
        char tmpl[] = "/tmp/streampath.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/view";
        ring_ = MediaDataCreatShareMem(path_.c_str(), kRingFileSize, 0);
        ASSERT_NE(ring_, nullptr);
        MediaDataAttachForTest(static_cast<uint8_t*>(ring_));
        // A poll without viewers: the paths forget any earlier viewer.
        LWReadVidFromMmap(0);
        LWReadAudFromMmap(3);
    }
    void TearDown() override {
        LWVideoPathSetClockForTest(nullptr);
        StreamTest::TearDown();
        MediaDataAttachForTest(nullptr);
        munmap(ring_, kRingFileSize);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    // Publishes a video NAL unit of `size` bytes (start code included).
    void putVideo(int ch, uint8_t nal, uint32_t size, uint32_t ms) {
        Bytes f(size, uint8_t(nal ^ 0x5A));
        f[0] = f[1] = f[2] = 0;
        f[3] = 1;
        f[4] = nal;
        for (uint32_t k = 5; k < size; k++) f[k] = uint8_t(k * 13 + ms);
        FrameInfo info{};
        info.frameSize = size;
        info.timeStamp = ms;
        info.frameType = uint8_t(nal & 0x1F);
        ASSERT_EQ(MediaDataPut(ch, f.data(), int(size), &info), 0);
    }
    void putGroup(int ch, uint32_t idrSize, uint32_t ms) {
        putVideo(ch, 0x67, 14, ms);
        putVideo(ch, 0x68, 8, ms);
        putVideo(ch, 0x65, idrSize, ms);
    }
    // Publishes an ADTS frame of `size` bytes (7-byte header + raw bytes).
    Bytes putAudio(uint32_t size, uint32_t ms) {
        Bytes f(size, 0);
        const uint8_t adts[7] = {0xFF, 0xF1, 0x6C, 0x40, 0x00, 0x1F, 0xFC};
        memcpy(f.data(), adts, size < 7 ? size : 7);
        for (uint32_t k = 7; k < size; k++) f[k] = uint8_t(k + ms);
        FrameInfo info{};
        info.frameSize = size;
        info.timeStamp = ms;
        EXPECT_EQ(MediaDataPut(4, f.data(), int(size), &info), 0);
        return size > 7 ? Bytes(f.begin() + 7, f.end()) : Bytes();
    }

    std::string dir_, path_;
    void* ring_ = nullptr;
};

TEST_F(PathTest, VideoStartsLiveAndEachPollSendsEveryNewFrame) {
    TcpPair a, b;
    int ia = addSession(&a);
    uint16_t port;
    int r = udpReceiver(&port);
    putVideo(0, 0x41, 900, 0);
    putGroup(0, 3000, 40);
    putVideo(0, 0x41, 1500, 80);
    putGroup(0, 2000, 120);
    StdoutCapture quiet;
    playUdp(ia, 0, port);

    // Everything published before the PLAY stays unsent, the newest group
    // included; the viewer starts at the next group.
    LWReadVidFromMmap(0);
    putVideo(0, 0x41, 700, 160);
    LWReadVidFromMmap(0);
    EXPECT_TRUE(drainRtp(r).empty());
    putGroup(0, 2000, 200);
    putVideo(0, 0x41, 1500, 240);
    putVideo(0, 0x41, 600, 280);
    LWReadVidFromMmap(0);  // one poll drains all of it
    std::vector<RtpPacketView> got = drainRtp(r);
    ASSERT_EQ(got.size(), 7u);  // SPS, PPS, IDR in two fragments; a P slice in two; one in one
    EXPECT_EQ(got[0].payload[0], 0x67);
    EXPECT_EQ(got[1].payload[0], 0x68);
    EXPECT_EQ(got[2].payload[1], 0x85);
    EXPECT_EQ(got[3].payload[1], 0x45);
    EXPECT_FALSE(got[2].marker);
    EXPECT_TRUE(got[3].marker);
    for (int k = 0; k < 4; k++) EXPECT_EQ(got[size_t(k)].timestamp, 200u * 90);
    EXPECT_EQ(got[4].timestamp, 240u * 90);
    EXPECT_EQ(got[6].timestamp, 280u * 90);
    EXPECT_EQ(got[6].payload.size(), 596u);
    for (size_t k = 0; k < got.size(); k++) EXPECT_EQ(got[k].seq, k);
    LWReadVidFromMmap(0);  // nothing new
    EXPECT_TRUE(drainRtp(r).empty());

    // A second viewer: a group published before its PLAY but read after it
    // does not start it.
    int ib = addSession(&b);
    uint16_t pb;
    int rb = udpReceiver(&pb);
    putGroup(0, 500, 320);
    playUdp(ib, 0, pb);
    LWReadVidFromMmap(0);
    EXPECT_EQ(drainRtp(r).size(), 3u);
    EXPECT_TRUE(drainRtp(rb).empty());
    putGroup(0, 500, 360);
    LWReadVidFromMmap(0);
    got = drainRtp(rb);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload[0], 0x67);
    EXPECT_EQ(got[0].timestamp, 360u * 90);
    close(r);
    close(rb);
}

TEST_F(PathTest, VideoReaderStandsStillWithoutViewersAndRestartsLive) {
    TcpPair a, b;
    int ia = addSession(&a);
    uint16_t pa;
    int ra = udpReceiver(&pa);
    StdoutCapture quiet;
    putVideo(0, 0x41, 700, 0);
    playUdp(ia, 0, pa);
    LWReadVidFromMmap(0);
    putGroup(0, 500, 40);
    LWReadVidFromMmap(0);
    EXPECT_EQ(drainRtp(ra).size(), 3u);
    DeleteUser(ia);

    putVideo(0, 0x41, 700, 80);
    LWReadVidFromMmap(0);  // nobody wants channel 0: nothing is read
    putGroup(0, 500, 120);
    putVideo(0, 0x41, 700, 160);

    // The new viewer gets nothing of what was published meanwhile.
    int ib = addSession(&b);
    uint16_t pb;
    int rb = udpReceiver(&pb);
    playUdp(ib, 0, pb);
    LWReadVidFromMmap(0);
    EXPECT_TRUE(drainRtp(rb).empty());
    putGroup(0, 500, 200);
    LWReadVidFromMmap(0);
    std::vector<RtpPacketView> got = drainRtp(rb);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload[0], 0x67);
    EXPECT_EQ(got[0].timestamp, 200u * 90);
    DeleteUser(ib);

    // A viewer whose key frame the camera published before the reader's
    // first poll starts on that group, not on a later one.
    LWReadVidFromMmap(0);
    putGroup(0, 500, 240);
    putVideo(0, 0x41, 700, 280);
    TcpPair c;
    int ic = addSession(&c);
    uint16_t pc;
    int rc = udpReceiver(&pc);
    playUdp(ic, 0, pc);
    putGroup(0, 500, 320);
    putVideo(0, 0x41, 700, 360);
    LWReadVidFromMmap(0);
    got = drainRtp(rc);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].payload[0], 0x67);
    EXPECT_EQ(got[0].timestamp, 320u * 90);
    EXPECT_EQ(got[3].timestamp, 360u * 90);
    close(ra);
    close(rb);
    close(rc);
}

TEST_F(PathTest, SlicesOfAPictureAreOneFrameAndOversizedFramesArePassedOver) {
    TcpPair a;
    int ia = addSession(&a);
    uint16_t port;
    int r = udpReceiver(&port);
    playUdp(ia, 0, port);
    LWReadVidFromMmap(0);
    // A key picture in four slices, then a picture of four P slices.
    putVideo(0, 0x67, 14, 40);
    putVideo(0, 0x68, 8, 40);
    for (int k = 0; k < 4; k++) putVideo(0, 0x65, 400, 40);
    for (int k = 0; k < 4; k++) putVideo(0, 0x41, 300, 80);
    LWReadVidFromMmap(0);
    std::vector<RtpPacketView> got = drainRtp(r);
    // The last slice waits for the next unit to show its picture complete.
    ASSERT_EQ(got.size(), 9u);
    for (size_t k = 0; k < got.size(); k++) {
        EXPECT_EQ(got[k].marker, k == 5) << k;  // the last slice of the key picture
        EXPECT_EQ(got[k].timestamp, (k < 6 ? 40u : 80u) * 90) << k;
    }

    // Over the ring's limit, and the largest a key-frame group may be: the
    // first is passed over with its diagnostic (it ends the picture before
    // it) and the viewer waits for the next key frame; the second goes out.
    putVideo(0, 0x41, 0x60001, 120);
    putVideo(0, 0x41, 300, 160);
    std::string log;
    {
        StdoutCapture cap;
        LWReadVidFromMmap(0);
        log = cap.text();
    }
    got = drainRtp(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].marker);
    EXPECT_EQ(got[0].timestamp, 80u * 90);
    EXPECT_NE(log.find("[RTSP]  LWReadVidFromMmap: fFrameSize 0x60001 too big error!!! \r\n"),
              std::string::npos);
    putVideo(0, 0x67, 14, 200);
    putVideo(0, 0x68, 8, 200);
    putVideo(0, 0x65, 0x60000, 200);
    putVideo(0, 0x41, 300, 240);
    LWReadVidFromMmap(0);
    putVideo(0, 0x41, 300, 280);
    LWReadVidFromMmap(0);
    std::vector<RtpPacketView> all = drainRtp(r, 200);
    ASSERT_GT(all.size(), 300u);
    EXPECT_EQ(all.front().payload[0], 0x67);
    EXPECT_EQ(all.back().timestamp, 240u * 90);
    EXPECT_TRUE(all.back().marker);
    for (size_t k = 1; k < all.size(); k++) ASSERT_EQ(uint16_t(all[k].seq - all[k - 1].seq), 1u);
    close(r);
}

// One marker per picture, on its last packet, whatever the polls cut. Each
// case is a script: "S", "P", "I", "p", "A" publish an SPS, PPS, IDR slice, P
// slice or access unit delimiter stamped with the number after it (ms); "|"
// polls; "~N" moves the clock N ms. `sent` lists what each poll sent, one
// "|" per poll: each packet's timestamp (ms), "*" when it carries the marker.
TEST_F(PathTest, TheMarkerEndsEachPictureWhereverThePollsCutIt) {
    struct Case {
        const char* name;
        const char* script;
        const char* sent;
    };
    const Case cases[] = {
        {"one slice a picture: each slice ends its picture at once, nothing is held",
         "S40 P40 I40 | p80 | p120 | ~500 |", "40 40 40* | 80* | 120* | |"},
        {"a key-frame group published one unit a poll: one marker, on the slice",
         "S40 | P40 | I40 | p80 |", "| 40 | 40 40* | 80* |"},
        {"four slices a picture, cut anywhere by the polls: the marker waits for the next picture",
         "S40 P40 I40 I40 | I40 | I40 | p80 | p80 p80 | p80 | S120 P120 I120 |",
         "40 40 40 | 40 | 40 | 40* | 80 80 | 80 | 80* 120 120 |"},
        {"a delimiter begins the next picture", "S40 P40 I40 I40 | A80 p80 p80 | A120 |", "40 40 40 | 40* 80 80 | 80* |"},
        {"a picture with nothing after it ends 100 ms after its last unit was read",
         "S40 P40 I40 I40 | ~60 | ~30 | ~15 | p80 p80 |", "40 40 40 | | | 40* | 80 |"},
        {"a slice read late restarts the wait", "S40 P40 I40 I40 | ~90 | I40 | ~90 | ~15 |",
         "40 40 40 | | 40 | | 40* |"},
    };
    LWVideoPathSetClockForTest(fakeNowUs);
    uint32_t base = 1000;  // ms, each case later than the one before
    std::vector<std::string> results;
    StdoutCapture* quiet = new StdoutCapture;
    for (const Case& c : cases) {
        // A new viewer of a channel nobody watched: the reader starts anew.
        TcpPair a;
        int ia = addSession(&a);
        uint16_t port;
        int r = udpReceiver(&port);
        playUdp(ia, 0, port);
        LWReadVidFromMmap(0);
        std::string sent;
        std::istringstream script(c.script);
        std::string word;
        while (script >> word) {
            if (word == "|") {
                LWReadVidFromMmap(0);
                for (const RtpPacketView& v : drainRtp(r, 20)) {
                    sent += std::to_string(v.timestamp / 90 - base) + (v.marker ? "* " : " ");
                }
                sent += "| ";
            } else if (word[0] == '~') {
                gFakeNowUs += 1000 * std::stoll(word.substr(1));
            } else {
                const uint32_t ms = base + uint32_t(std::stoul(word.substr(1)));
                const uint8_t nal = word[0] == 'S'   ? 0x67
                                    : word[0] == 'P' ? 0x68
                                    : word[0] == 'I' ? 0x65
                                    : word[0] == 'p' ? 0x41
                                                     : 0x09;
                putVideo(0, nal, nal == 0x67 ? 14 : nal == 0x68 ? 8 : 300, ms);
            }
        }
        results.push_back(sent);
        DeleteUser(ia);
        LWReadVidFromMmap(0);  // nobody watches
        close(r);
        base += 1000;
    }
    delete quiet;
    for (size_t k = 0; k < results.size(); k++) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(results[k], std::string(cases[k].sent) + " ");
    }
}

TEST_F(PathTest, PlayStopReturnsAtOnceAndTheStreamThreadAcknowledges) {
    for (int type : {0, 3}) {
        SCOPED_TRACE(type);
        gChannelPlay[type].ifplay = 1;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(LWHandle_play_stop(type), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5));
        EXPECT_EQ(gChannelPlay[type].ifplay, 0u);
        EXPECT_FALSE(LWHandle_play_stopped(type));  // a poll may still be under way
        EXPECT_EQ(LWHandle_play_stop(type), 0);     // stopping a stopped channel asks nothing more
        if (type == 3) {
            LWReadAudFromMmap(3);
        } else {
            LWReadVidFromMmap(0);
        }
        EXPECT_TRUE(LWHandle_play_stopped(type));
    }
}

TEST_F(PathTest, AudioFramesGoOutWithTheirAuHeaderSection) {
    TcpPair a;
    int ia = addSession(&a);
    uint16_t port;
    int r = udpReceiver(&port);
    // Found through its audio track alone (chn stays 0, no video track).
    SessionRecord& s = guser[ia];
    s.mode = RTP_UDP;
    s.audioTrack().setUp = 1;
    s.audioTrack().ringChn = 3;
    s.audioTrack().serverRtpPort = freeUdpPort();
    s.audioTrack().clientRtpPort = port;
    ASSERT_EQ(LWHandle_play_start(ia, 3), 0);

    putAudio(120, 872);
    Bytes raw = putAudio(200, 1000);  // the newest: where the stream starts
    LWReadAudFromMmap(3);
    std::vector<RtpPacketView> got = drainRtp(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payloadType, 97);
    EXPECT_TRUE(got[0].marker);
    EXPECT_EQ(got[0].timestamp, 8000u);
    ASSERT_EQ(got[0].payload.size(), 197u);
    EXPECT_EQ(Bytes(got[0].payload.begin(), got[0].payload.begin() + 4), (Bytes{0x00, 0x10, 0x06, 0x08}));
    EXPECT_EQ(Bytes(got[0].payload.begin() + 4, got[0].payload.end()), raw);

    struct Case {
        uint32_t size;
        int32_t algorithm;
        int packets;
        const char* log;
    };
    const Case cases[] = {
        {674, 97, 1, nullptr},  // 671 payload bytes: the largest sent
        {676, 97, 0, "[RTSP]  LWReadAudFromMmap: fFrameSize 0x2a1 too big error!!! \r\n"},
        {677, 97, 0, "fFrameSize 0x2a2 too big error!!!"},  // larger than the packet: passed over
        {675, 97, 0, "fFrameSize 0x2a0 too big error!!!"},
        {7, 97, 0, "[RTSP]  3 zero error! "},  // an ADTS header and no audio
        {200, 8, 0, "[RTSP]  3 aud gpmmapinfo->audAlgorithm 8(not RTP_PT_AAC 97) error! "},
    };
    uint32_t ms = 1128;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        setStatus(kOffAudAlgorithm, c.algorithm);
        putAudio(c.size, ms += 128);
        StdoutCapture cap;
        LWReadAudFromMmap(3);
        std::string log = cap.text();
        got = drainRtp(r);
        EXPECT_EQ(int(got.size()), c.packets);
        if (c.packets == 1) {
            EXPECT_EQ(got[0].payload.size(), c.size - 3);
        }
        if (c.log != nullptr) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
    }

    // 16 kHz mono frames: every frame published since the last poll goes
    // out, on the 16 kHz clock of their header.
    setStatus(kOffAudAlgorithm, 97);
    for (int k = 0; k < 3; k++) {
        Bytes f(100, 0x33);
        const uint8_t adts[7] = {0xFF, 0xF1, 0x60, 0x40, 0x0C, 0x9F, 0xFC};
        memcpy(f.data(), adts, 7);
        FrameInfo info{};
        info.frameSize = 100;
        info.timeStamp = 3000 + 64 * uint32_t(k);
        ASSERT_EQ(MediaDataPut(4, f.data(), 100, &info), 0);
    }
    LWReadAudFromMmap(3);
    got = drainRtp(r);
    ASSERT_EQ(got.size(), 3u);
    for (uint32_t k = 0; k < 3; k++) EXPECT_EQ(got[k].timestamp, (3000 + 64 * k) * 16);
    close(r);
}

}  // namespace
