// DESCRIBE against a real media ring (a temporary file written with
// MediaDataPut): the SDP carries the newest parameter sets and picture size
// of the chosen channel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base64.h"
#include "rtsp/publishing_watch.h"
#include "rtsp/sdp.h"
#include "session_fixture.h"
#include "shm/media_ring.h"

namespace {

using namespace rtsptest;

std::string gRingPath;

class RingDescribeTest : public SessionFixture {
protected:
    // The ring path is read once per process, before the first ring call.
    static void SetUpTestSuite() {
        gRingPath = "/tmp/rtspd-describe-ring-" + std::to_string(getpid());
        setenv("RTSPD_MEDIA_RING", gRingPath.c_str(), 1);
    }
    static void TearDownTestSuite() { unlink(gRingPath.c_str()); }

    static void put(int ch, const std::vector<uint8_t>& nal, uint8_t type, uint16_t w = 0, uint16_t h = 0) {
        std::vector<uint8_t> frame = {0, 0, 0, 1};
        frame.insert(frame.end(), nal.begin(), nal.end());
        FrameInfo info;
        memset(&info, 0, sizeof info);
        info.frameSize = uint32_t(frame.size());
        info.frameType = type;
        info.picWidth = w;
        info.picHeight = h;
        ASSERT_EQ(MediaDataPut(ch, frame.data(), int(frame.size()), &info), 0);
    }

    static std::string b64(const std::vector<uint8_t>& bytes) {
        char* t = encodeBase64(bytes.data(), bytes.size());
        std::string s = t;
        delete[] t;
        return s;
    }

    // SPS NAL of `size` bytes for profile/constraints/level, the rest filler.
    static std::vector<uint8_t> sps(uint8_t profile, uint8_t flags, uint8_t level, size_t size, uint8_t fill) {
        std::vector<uint8_t> n = {0x67, profile, flags, level};
        while (n.size() < size) n.push_back(fill);
        return n;
    }
};

TEST_F(RingDescribeTest, SdpCarriesTheNewestParameterSetsOfTheChannel) {
    const std::vector<uint8_t> idr = {0x65, 0x88, 0x84, 0x00};
    // Channel 0: an older set, then the newest one. The SPS is 60 bytes
    // long, far more than a 16-byte probe could hold.
    put(0, idr, 5);
    put(0, sps(0x4D, 0x00, 0x1E, 20, 0x11), 7, 640, 480);
    put(0, {0x68, 0xEE, 0x3C, 0x80}, 8);
    std::vector<uint8_t> sps0 = sps(0x64, 0x00, 0x28, 60, 0x22);
    std::vector<uint8_t> pps0 = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
    put(0, sps0, 7, 1920, 1080);
    put(0, pps0, 8);
    put(0, idr, 5);
    // Channel 1: its own set.
    std::vector<uint8_t> sps1 = sps(0x42, 0xC0, 0x1F, 12, 0x33);
    std::vector<uint8_t> pps1 = {0x68, 0xCE, 0x3C, 0x80};
    put(1, idr, 5);
    put(1, sps1, 7, 704, 576);
    put(1, pps1, 8);
    put(1, idr, 5);

    feed(request("DESCRIBE rtsp://127.0.0.1:8554/ch0.h264", 2));
    std::string reply = received();
    EXPECT_NE(reply.find("a=fmtp:96 packetization-mode=1;profile-level-id=640028;sprop-parameter-sets=" + b64(sps0) +
                         "," + b64(pps0) + "\r\n"),
              std::string::npos)
        << reply;
    EXPECT_NE(reply.find("a=framesize:96 1920-1080\r\na=cliprect:0,0,1920,1080\r\n"), std::string::npos);

    feed(request("DESCRIBE rtsp://127.0.0.1:8554/ch1.h264", 3));
    reply = received();
    EXPECT_NE(reply.find("profile-level-id=42C01F;sprop-parameter-sets=" + b64(sps1) + "," + b64(pps1) + "\r\n"),
              std::string::npos)
        << reply;
    EXPECT_NE(reply.find("a=framesize:96 704-576\r\n"), std::string::npos);
}

// A key-frame group more than half the channel's region behind the writer
// (big frames, a group every 50 pictures) is still described; once the
// writer has reclaimed it, the sets read last describe the channel.
TEST_F(RingDescribeTest, SdpCarriesParameterSetsFarBehindTheWriterAndAfterTheyAreGone) {
    uint32_t regionOffset = 0, region = 0;
    ASSERT_EQ(MediaDataGetAddr(0, &regionOffset, &region), 0);
    std::vector<uint8_t> sps0 = sps(0x64, 0x00, 0x28, 30, 0x44);
    std::vector<uint8_t> pps0 = {0x68, 0xEE, 0x38, 0x80};
    std::vector<uint8_t> slice(60000, 0x55);
    slice[0] = 0x41;
    put(0, slice, 1);
    put(0, sps0, 7, 1920, 1080);
    put(0, pps0, 8);
    const std::string want = "profile-level-id=640028;sprop-parameter-sets=" + b64(sps0) + "," + b64(pps0) + "\r\n";
    uint32_t written = 0;
    // Past half the region (the group is still there), then past all of it.
    for (uint32_t behind : {region / 2 + region / 8, region + region / 2}) {
        while (written < behind) {
            put(0, slice, 1);
            written += uint32_t(slice.size());
        }
        SCOPED_TRACE(written);
        feed(request("DESCRIBE rtsp://127.0.0.1:8554/ch0.h264", 2));
        std::string reply = received();
        EXPECT_NE(reply.find(want), std::string::npos) << reply;
        EXPECT_NE(reply.find("a=framesize:96 1920-1080\r\n"), std::string::npos);
    }
}

TEST_F(RingDescribeTest, AudioDescribeDoesNotWaitForParameterSets) {
    auto start = std::chrono::steady_clock::now();
    feed(request("DESCRIBE rtsp://127.0.0.1:8554/ch3.aud", 2));
    std::string reply = received();
    EXPECT_TRUE(startsWith(reply, "RTSP/1.0 200 OK\r\n"));
    EXPECT_EQ(reply.find("m=video"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// The watch on the ring's writer: a channel counts as published from the
// first move after the watch began until kSilentChannelMs without one.
TEST_F(RingDescribeTest, WatchSeesTheWriterMoveAndFallSilent) {
    const std::vector<uint8_t> slice = {0x41, 0x9a, 0x02};
    put(0, slice, 1);  // frames from before the watch began
    put(4, {0xff, 0xf1, 0x50, 0x80, 0x01}, 0);
    resetPublishingWatchForTest();
    const int64_t t0 = 1000000;
    watchPublishing(t0);  // learns the positions
    struct Step {
        int64_t atMs;  // after t0
        bool publish;  // a frame on channel 0 first
        bool main, sub, audio;
    } steps[] = {
        {100, false, false, false, false},  // old frames are no sign of a camera
        {200, true, true, false, false},    // moved
        {200 + kSilentChannelMs, false, true, false, false},
        {201 + kSilentChannelMs, false, false, false, false},  // silent for too long
        {5000, true, true, false, false},                      // back
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.atMs);
        if (st.publish) put(0, slice, 1);
        watchPublishing(t0 + st.atMs);
        EXPECT_EQ(channelPublishing(0, t0 + st.atMs), st.main);
        EXPECT_EQ(channelPublishing(1, t0 + st.atMs), st.sub);
        EXPECT_EQ(channelPublishing(4, t0 + st.atMs), st.audio);
    }
    // DESCRIBE's own look sees a move the main loop has not seen yet.
    put(4, {0xff, 0xf1, 0x50, 0x80, 0x01}, 0);
    EXPECT_TRUE(channelPublishing(4, t0 + 5100));
    // Channels that carry no live stream are never published.
    for (int ch : {2, 3, 5, -1, 6}) EXPECT_FALSE(channelPublishing(ch, t0 + 5100)) << ch;
}

// A stream the camera is not publishing is refused with 503, the
// connection kept; the back channel does not ask, as nothing is published
// for it.
TEST_F(RingDescribeTest, StreamNotPublishedIsUnavailableAndTheConnectionStays) {
    static int asked;
    static bool publishing;
    gChannelPublishing = [](int ch) {
        asked = ch;
        return publishing;
    };
    struct Case {
        const char* stream;
        int ringChannel;  // -1: not asked
    } cases[] = {{"ch0.h264", 0}, {"ch1.h264", 1}, {"ch3.aud", 4}, {"ch0_3.aud", 4}, {"ch4.aud", -1}};
    int cseq = 1;
    for (bool on : {false, true}) {
        publishing = on;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.stream) + (on ? ", published" : ", not published"));
            asked = -1;
            feed(request(std::string("DESCRIBE rtsp://127.0.0.1:8554/") + c.stream, ++cseq));
            std::string reply = received();
            EXPECT_EQ(asked, c.ringChannel);
            if (on || c.ringChannel < 0) {
                EXPECT_TRUE(startsWith(reply, "RTSP/1.0 200 OK\r\n")) << reply;
            } else {
                EXPECT_EQ(reply, "RTSP/1.0 503 Service Unavailable\r\nCSeq: " + std::to_string(cseq) + "\r\n" +
                                     kDate + "\r\n");
            }
            ASSERT_TRUE(alive());
        }
    }
}

}  // namespace
