/*
 * Sends messages through the calls under test and checks which POSIX queue each one lands on, its
 * priority and its exact bytes. A global environment creates the queues under a unique prefix,
 * attaches an in-memory status block and opens the queues once, before the first test. Tests then
 * send, empty the target queue with `drain` and compare. They share the queues, so a test that
 * leaves a message behind would upset the counts of a later one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <vector>

#include "ipc/msg_queue.h"
#include "shm/status_block.h"
#include "tests/support/harness.h"

namespace {

// One queue set for this test process, created small as the camera does
// and removed at the end.
class QueueEnvironment : public ::testing::Environment {
public:
    // The order matters: the prefix must be in the environment before the first queue name is
    // built, and the queues must exist before the two open calls.
    void SetUp() override {
        prefix = testsupport::uniqueQueuePrefix();
        setenv("RTSPD_MQ_PREFIX", prefix.c_str(), 1);
        testsupport::createCameraQueues(prefix, 8);
        block.assign(kStatusBlockMapLen, 0);
        // The tests later change `block` in place, so it must not be resized once attached.
        statusBlockAttachForTest(block.data(), block.size());
        testsupport::OutputCapture quiet;
        ASSERT_EQ(openMainQueues(), 0);
        ASSERT_EQ(LwlibOpenMsgQueue(), 0);
    }
    void TearDown() override { testsupport::unlinkCameraQueues(prefix); }
    std::string prefix;
    std::vector<uint8_t> block;
};

// Registered during static initialization, so it is in place before the tests run. GoogleTest owns
// and deletes the object; `env` only borrows it.
QueueEnvironment* env = static_cast<QueueEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new QueueEnvironment));

struct Received {
    std::vector<uint8_t> bytes;
    unsigned priority = 0;
};

// Every message waiting on queue `base`, oldest first.
std::vector<Received> drain(const char* base) {
    // Reads through its own non-blocking descriptor, so the loop ends with an error on an empty
    // queue instead of waiting. `mq_receive` hands out higher priorities first, and the oldest
    // first within one priority.
    std::vector<Received> all;
    mqd_t q = mq_open(testsupport::queuePath(env->prefix, base).c_str(), O_RDONLY | O_NONBLOCK);
    // Must be at least the queue's message size, or `mq_receive` fails with EMSGSIZE.
    char buf[8192];
    unsigned prio;
    ssize_t n;
    while ((n = mq_receive(q, buf, sizeof buf, &prio)) >= 0) all.push_back({{buf, buf + n}, prio});
    mq_close(q);
    return all;
}

void setAudAlgorithm(int32_t value) { memcpy(&env->block[kOffAudAlgorithm], &value, 4); }

}  // namespace

TEST(Messages, AudioChunkGoesToTheAudioReceiverWithItsPrefix) {
    struct Case {
        int32_t audAlgorithm;
        // Third byte of the 4-byte prefix, found at message offset 16 + 2 = 18. Of the three
        // algorithms tried, only 100 changes it.
        uint8_t prefixByte2;
    } cases[] = {{97, 0x50}, {100, 0x28}, {8, 0x50}};
    std::vector<uint8_t> audio(160);
    // Neighbouring bytes differ by 7 modulo 256, so a shifted or lost byte shows up in the
    // comparison.
    for (size_t i = 0; i < audio.size(); i++) audio[i] = uint8_t(i * 7);
    for (const Case& c : cases) {
        setAudAlgorithm(c.audAlgorithm);
        ASSERT_EQ(RCFGSendMsg(MID_AUDIO_RCV, RMM_AUDIO_FROM_LWLIB, 0, audio.data(), 160), 0);
        std::vector<Received> got = drain("ipc_upgrade");
        ASSERT_EQ(got.size(), 1u);
        const std::vector<uint8_t>& m = got[0].bytes;
        // 16 header bytes + 4 prefix bytes + 160 audio bytes. `dataLen` below leaves out the
        // header but counts the prefix: 164.
        ASSERT_EQ(m.size(), 180u);
        EXPECT_EQ(got[0].priority, 2u);
        MsgHeader h;
        memcpy(&h, m.data(), sizeof h);
        EXPECT_EQ(h.dstMid, 0x400u);
        EXPECT_EQ(h.srcMid, 0x20000u);
        EXPECT_EQ(h.mainOperation, 0x1600);
        EXPECT_EQ(h.subOperation, 0);
        EXPECT_EQ(h.dataLen, 164u);
        EXPECT_EQ(std::vector<uint8_t>(m.begin() + 16, m.begin() + 20),
                  (std::vector<uint8_t>{0x00, 0x01, c.prefixByte2, 0x00}));
        EXPECT_EQ(std::vector<uint8_t>(m.begin() + 20, m.end()), audio);
    }
}

TEST(Messages, OversizedOrNegativeLengthsSendNothing) {
    setAudAlgorithm(97);
    std::vector<uint8_t> data(600, 0x55);
    testsupport::OutputCapture out;
    EXPECT_EQ(RCFGSendMsg(MID_AUDIO_RCV, RMM_AUDIO_FROM_LWLIB, 0, data.data(), 497), -1);
    EXPECT_EQ(RCFGSendMsg(MID_AUDIO_RCV, RMM_AUDIO_FROM_LWLIB, 0, data.data(), -1), -1);
    // A negative length is refused for an operation bound for the dispatcher too, which is why
    // both queues are checked below.
    EXPECT_EQ(RCFGSendMsg(0x10, 0x1234, 0, data.data(), -20), -1);
    // The 4-byte prefix shares the 496-byte data area with the audio.
    EXPECT_EQ(RCFGSendMsg(MID_AUDIO_RCV, RMM_AUDIO_FROM_LWLIB, 0, data.data(), 493), -1);
    EXPECT_EQ(RCFGSendMsg(MID_AUDIO_RCV, RMM_AUDIO_FROM_LWLIB, 0, nullptr, 160), -1);
    EXPECT_TRUE(drain("ipc_upgrade").empty());
    EXPECT_TRUE(drain("ipc_dispatch").empty());
    EXPECT_NE(out.text().find("RCFGSendMsg: mainOperation 0x1600 error, dataLen 497 too long !!!"), std::string::npos);
    // The largest audio that fits: 492 + 4 = 496 data bytes, and with the 16-byte header a
    // 512-byte message.
    ASSERT_EQ(RCFGSendMsg(MID_AUDIO_RCV, RMM_AUDIO_FROM_LWLIB, 0, data.data(), 492), 0);
    EXPECT_EQ(drain("ipc_upgrade")[0].bytes.size(), 512u);
}

TEST(Messages, OtherOperationsGoToTheDispatcherUnchanged) {
    const uint8_t data[3] = {1, 2, 3};
    ASSERT_EQ(RCFGSendMsg(0x10, 0x1234, 7, data, 3), 0);
    std::vector<Received> got = drain("ipc_dispatch");
    ASSERT_EQ(got.size(), 1u);
    // 16 + 3: no prefix is added here, so the data starts right after the header, at offset 16.
    EXPECT_EQ(got[0].bytes.size(), 19u);
    MsgHeader h;
    memcpy(&h, got[0].bytes.data(), sizeof h);
    EXPECT_EQ(h.mainOperation, 0x1234);
    EXPECT_EQ(h.subOperation, 7);
    EXPECT_EQ(h.dataLen, 3u);
    EXPECT_EQ(got[0].bytes[16], 1);
}

TEST(Messages, WatchdogFeedKeyFrameRequestAndPeripheralControl) {
    sendWatchdogFeed(5671);
    std::vector<Received> wdg = drain("ipc_wdg");
    ASSERT_EQ(wdg.size(), 1u);
    // Fields are little-endian: 02 38 at offset 8 is operation 0x3802. The argument 5671 appears
    // nowhere in the message.
    EXPECT_EQ(wdg[0].bytes, (std::vector<uint8_t>{0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x38, 0x00,
                                                  0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(wdg[0].priority, 2u);

    ASSERT_EQ(sendKeyFrameRequest(1), 0);
    std::vector<Received> rmm = drain("ipc_rmm");
    ASSERT_EQ(rmm.size(), 1u);
    EXPECT_EQ(rmm[0].bytes, (std::vector<uint8_t>{0x20, 0, 0, 0, 0x00, 0x00, 0x02, 0x00, 0x13, 0x14, 0x01, 0x00, 0,
                                                  0, 0, 0}));
    EXPECT_EQ(rmm[0].priority, 0u);

    testsupport::OutputCapture out;
    EXPECT_EQ(AudioControlToPeriph(9), 0);
    std::vector<Received> periph = drain("ipc_periph");
    ASSERT_EQ(periph.size(), 1u);
    // The argument ends up as the operation at offset 8; all other bytes, both module ids
    // included, stay zero.
    EXPECT_EQ(periph[0].bytes, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(periph[0].priority, 1u);
    EXPECT_NE(out.text().find("\n******** AudioControlToPeriph mainOperation = 9******\n"), std::string::npos);
}

TEST(Messages, KeyFrameRequestForTheDispatcherLayout) {
    testsupport::OutputCapture out;
    ASSERT_EQ(rtspRequestIFrame(1, 2, 0x0100007f), 0);
    std::vector<Received> got = drain("ipc_dispatch");
    ASSERT_EQ(got.size(), 1u);
    const std::vector<uint8_t>& m = got[0].bytes;
    ASSERT_EQ(m.size(), 128u);
    EXPECT_EQ(got[0].priority, 3u);
    uint32_t u32;
    uint16_t u16;
    memcpy(&u32, &m[0], 4);
    EXPECT_EQ(u32, 0x40000u);
    // The third argument comes right after the 16-byte header.
    memcpy(&u32, &m[16], 4);
    EXPECT_EQ(u32, 0x0100007fu);
    // From offset 20 the fields repeat the layout of the `sendKeyFrameRequest` message: 0x20 at
    // its start and 0x1413 eight bytes on, at 28.
    memcpy(&u32, &m[20], 4);
    EXPECT_EQ(u32, 0x20u);
    memcpy(&u16, &m[28], 2);
    EXPECT_EQ(u16, 0x1413);
    memcpy(&u16, &m[30], 2);
    // The second argument fills the high byte and the first the low one: 2 * 256 + 1 = 513.
    EXPECT_EQ(u16, 2 * 256 + 1);
}
