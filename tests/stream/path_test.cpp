// The video and audio paths over a real media ring: what one poll reads,
// where a stream starts, and what the clients receive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "rtp/audio_path.h"
#include "rtp/play_control.h"
#include "rtp/video_path.h"
#include "rtsp/session.h"
#include "shm/media_ring.h"
#include "shm/status_block.h"
#include "stream_fixture.h"

namespace {

// Gives each test a media ring of its own, in a file under a fresh temporary directory. Tests
// publish made-up frames through MediaDataPut, call one poll of the video or audio path, and then
// examine the RTP packets that reached a local UDP receiver.
class PathTest : public StreamTest {
protected:
    void SetUp() override {
        StreamTest::SetUp();
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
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
    // The order matters: the ring is detached before it is unmapped, so the readers keep no
    // pointer into it, and the file is unlinked first because rmdir removes only empty
    // directories.
    void TearDown() override {
        StreamTest::TearDown();
        MediaDataAttachForTest(nullptr);
        munmap(ring_, kRingFileSize);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    // Publishes a video NAL unit of `size` bytes (start code included).
    void putVideo(int ch, uint8_t nal, uint32_t size, uint32_t ms) {
        // The size must be at least 5, since the start code and NAL byte are stored without a
        // check. The body depends on ms, so frames of different times differ.
        Bytes f(size, uint8_t(nal ^ 0x5A));
        f[0] = f[1] = f[2] = 0;
        f[3] = 1;
        f[4] = nal;
        for (uint32_t k = 5; k < size; k++) f[k] = uint8_t(k * 13 + ms);
        FrameInfo info{};
        info.frameSize = size;
        info.timeStamp = ms;
        // The low five bits are the NAL type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS), 0x65 gives 5
        // (IDR) and 0x41 gives 1 (slice).
        info.frameType = uint8_t(nal & 0x1F);
        ASSERT_EQ(MediaDataPut(ch, f.data(), int(size), &info), 0);
    }
    // Publishes SPS, PPS and IDR in that order with one timestamp, the complete group from which a
    // video stream can start.
    void putGroup(int ch, uint32_t idrSize, uint32_t ms) {
        putVideo(ch, 0x67, 14, ms);
        putVideo(ch, 0x68, 8, ms);
        putVideo(ch, 0x65, idrSize, ms);
    }
    // Publishes an ADTS frame of `size` bytes (7-byte header + raw bytes).
    Bytes putAudio(uint32_t size, uint32_t ms) {
        Bytes f(size, 0);
        // These bytes are the same for every size; the frame's length travels in info and in the
        // MediaDataPut argument.
        const uint8_t adts[7] = {0xFF, 0xF1, 0x6C, 0x40, 0x00, 0x1F, 0xFC};
        memcpy(f.data(), adts, size < 7 ? size : 7);
        for (uint32_t k = 7; k < size; k++) f[k] = uint8_t(k + ms);
        FrameInfo info{};
        info.frameSize = size;
        info.timeStamp = ms;
        // EXPECT is used because ASSERT cannot return from a function that has a result.
        EXPECT_EQ(MediaDataPut(4, f.data(), int(size), &info), 0);
        // Returns what the client should receive after the AU header section; a frame of 7 bytes
        // or fewer has no audio and gives an empty result.
        return size > 7 ? Bytes(f.begin() + 7, f.end()) : Bytes();
    }

    std::string dir_, path_;
    void* ring_ = nullptr;
};

TEST_F(PathTest, VideoStartsAtTheNewestKeyFrameGroupAndFollows) {
    TcpPair a;
    int ia = addSession(&a);
    uint16_t port;
    int r = udpReceiver(&port);
    putVideo(0, 0x41, 900, 0);
    putGroup(0, 3000, 40);
    putVideo(0, 0x41, 1500, 80);
    putGroup(0, 2000, 120);
    playUdp(ia, 0, port);

    LWReadVidFromMmap(0);
    std::vector<RtpPacketView> got = drainRtp(r);
    ASSERT_EQ(got.size(), 4u);  // SPS, PPS, IDR in two fragments
    EXPECT_EQ(got[0].payload[0], 0x67);
    EXPECT_EQ(got[1].payload[0], 0x68);
    // The second payload byte is the FU-A header: 0x85 is the start bit 0x80 plus type 5, and 0x45
    // is the end bit 0x40 plus type 5.
    EXPECT_EQ(got[2].payload[1], 0x85);
    EXPECT_EQ(got[3].payload[1], 0x45);
    // Video runs on a 90 kHz clock, so 120 ms becomes 10800. The older group at 40 ms is not sent.
    for (auto& p : got) EXPECT_EQ(p.timestamp, 120u * 90);
    EXPECT_TRUE(got[3].marker);

    LWReadVidFromMmap(0);  // nothing new
    EXPECT_TRUE(drainRtp(r).empty());
    putVideo(0, 0x41, 1500, 160);
    putVideo(0, 0x41, 600, 200);
    LWReadVidFromMmap(0);  // one frame per poll
    got = drainRtp(r);
    ASSERT_EQ(got.size(), 2u);
    // 0x5C marks a FU-A fragment: the importance bits 0x40 of NAL byte 0x41 plus type 28.
    EXPECT_EQ(got[0].payload[0], 0x5C);
    EXPECT_EQ(got[0].timestamp, 160u * 90);
    LWReadVidFromMmap(0);
    got = drainRtp(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload[0], 0x41);
    // The 4-byte start code is not sent, which leaves 596 of 600 bytes.
    EXPECT_EQ(got[0].payload.size(), 596u);
    // Four packets of the group and two fragments took sequence numbers 0 to 5.
    EXPECT_EQ(got[0].seq, 6);
    close(r);
}

TEST_F(PathTest, VideoReaderStandsStillWithoutViewersAndRestartsAtTheNewestGroup) {
    TcpPair a, b;
    int ia = addSession(&a);
    uint16_t pa;
    int ra = udpReceiver(&pa);
    putVideo(0, 0x41, 700, 0);
    putGroup(0, 500, 40);
    playUdp(ia, 0, pa);
    LWReadVidFromMmap(0);
    EXPECT_EQ(drainRtp(ra).size(), 3u);
    DeleteUser(ia);

    putVideo(0, 0x41, 700, 80);
    putVideo(0, 0x41, 700, 120);
    // This poll also makes the path forget its position, so the next viewer gets a fresh start
    // instead of the frames from 80 ms on.
    LWReadVidFromMmap(0);  // nobody wants channel 0: nothing is read
    putGroup(0, 500, 160);
    putVideo(0, 0x41, 700, 200);

    int ib = addSession(&b);
    uint16_t pb;
    int rb = udpReceiver(&pb);
    playUdp(ib, 0, pb);
    LWReadVidFromMmap(0);
    std::vector<RtpPacketView> got = drainRtp(rb);
    // A 500-byte IDR fits in one packet, so the group makes three.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload[0], 0x67);
    EXPECT_EQ(got[0].timestamp, 160u * 90);
    LWReadVidFromMmap(0);
    got = drainRtp(rb);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].timestamp, 200u * 90);
    close(ra);
    close(rb);
}

TEST_F(PathTest, VideoStartReadWaitsForTheWholeGroup) {
    TcpPair a;
    int ia = addSession(&a);
    uint16_t port;
    int r = udpReceiver(&port);
    putVideo(0, 0x41, 700, 0);
    putVideo(0, 0x67, 14, 40);
    playUdp(ia, 0, port);
    auto t0 = std::chrono::steady_clock::now();
    LWReadVidFromMmap(0);  // the PPS never comes: ten attempts 10 ms apart
    auto waited = std::chrono::steady_clock::now() - t0;
    // Ten attempts have at least nine gaps of 10 ms between them, 90 ms in all; the bound lies a
    // little below that.
    EXPECT_GE(waited, std::chrono::milliseconds(85));
    EXPECT_TRUE(drainRtp(r).empty());
    // A failed start leaves the viewer unsynced, so the next poll looks for a group again instead
    // of following from a lone SPS.
    EXPECT_EQ(gChannelPlay[0].synced, 0u);

    // These complete the group begun by the SPS at 40 ms, which was not used up by the failed
    // attempt and goes out first.
    putVideo(0, 0x68, 8, 40);
    putVideo(0, 0x65, 400, 40);
    LWReadVidFromMmap(0);
    std::vector<RtpPacketView> got = drainRtp(r);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload[0], 0x67);
    EXPECT_EQ(gChannelPlay[0].synced, 1u);
    close(r);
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
    // The path's channel 3 reads what putAudio publishes in ring channel 4.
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
    // Audio runs on an 8 kHz clock: 1000 ms times 8 is 8000.
    EXPECT_EQ(got[0].timestamp, 8000u);
    // 200 bytes less the 7-byte ADTS header, plus 4 bytes of AU header section, is 197.
    ASSERT_EQ(got[0].payload.size(), 197u);
    // 0x0010 says that 16 bits of AU headers follow; 0x0608 is the size 193 shifted left by 3,
    // above a zero 3-bit index.
    EXPECT_EQ(Bytes(got[0].payload.begin(), got[0].payload.begin() + 4), (Bytes{0x00, 0x10, 0x06, 0x08}));
    EXPECT_EQ(Bytes(got[0].payload.begin() + 4, got[0].payload.end()), raw);

    struct Case {
        uint32_t size;
        int32_t algorithm;
        int packets;
        const char* log;
    };
    // The limit applies to the size minus 3: 675 gives 672, logged as 0x2a0, and is refused. A
    // refused frame must still be passed over, since each later case expects its single poll to
    // meet its own frame.
    const Case cases[] = {
        {674, 97, 1, nullptr},  // 671 payload bytes: the largest sent
        {676, 97, 0, "[RTSP]  LWReadAudFromMmap: fFrameSize 0x2a1 too big error!!! \r\n"},
        {675, 97, 0, "fFrameSize 0x2a0 too big error!!!"},
        {7, 97, 0, "[RTSP]  3 zero error! "},  // an ADTS header and no audio
        {200, 8, 0, "[RTSP]  3 aud gpmmapinfo->audAlgorithm 8(not RTP_PT_AAC 97) error! "},
    };
    uint32_t ms = 1128;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Set for each case, because the last one publishes 200 bytes, a size sent without trouble
        // above, and is refused for its algorithm alone.
        setStatus(kOffAudAlgorithm, c.algorithm);
        putAudio(c.size, ms += 128);
        // Opened just before the poll, so the log holds this case's output only.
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
    close(r);
}

}  // namespace
