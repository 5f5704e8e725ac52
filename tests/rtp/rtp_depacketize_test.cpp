// The payload of a client's RTP packet: a table of honest and hostile
// headers, each read with nothing around it, so that a read past the packet
// shows under the sanitizers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtp/rtp_depacketize.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A packet: first header byte, then 11 more fixed-header bytes (PT 0,
// sequence 0x1234), then `rest`.
Bytes packet(uint8_t first, const Bytes& rest) {
    // The first byte holds the version in its top two bits, then the padding flag 0x20, the
    // extension flag 0x10 and the CSRC count in the low four: 0x92 is version 2 with an extension
    // and two CSRCs. The second byte has the marker bit set over payload type 0, so the type reads
    // as 0 only if the marker is masked off.
    Bytes p = {first, 0x80, 0x12, 0x34, 0, 0, 0, 160, 1, 2, 3, 4};
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

struct Case {
    const char* name;
    Bytes bytes;
    RtpFault fault;
    size_t offset;  // where the payload starts
    size_t len;     // its length
};

TEST(RtpDepacketize, HonestAndHostileHeaders) {
    const Bytes payload = {0xA1, 0xA2, 0xA3, 0xA4};
    const Bytes csrc2 = {9, 9, 9, 9, 8, 8, 8, 8};
    // The length field counts the 32-bit words after the 4-byte head, so this extension takes 8
    // bytes in all.
    const Bytes ext1 = {0xBE, 0xDE, 0, 1, 7, 7, 7, 7};  // one word of extension
    auto with = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // Offsets add up as 12 fixed bytes, 4 per CSRC, then the extension: 12 + 8 + 8 = 28 with both.
    // A padding count includes its own byte, so {0, 2} removes exactly those two. With one CSRC
    // too many (0x93), the third CSRC swallows BE DE 00 01, and 7 7 7 7 is read as a head claiming
    // 0x0707 = 1799 words, far past the end.
    const Case cases[] = {
        {"plain", packet(0x80, payload), RtpFault::kNone, 12, 4},
        {"no payload", packet(0x80, {}), RtpFault::kNone, 12, 0},
        {"two CSRCs", packet(0x82, with({csrc2, payload})), RtpFault::kNone, 20, 4},
        {"extension", packet(0x90, with({ext1, payload})), RtpFault::kNone, 20, 4},
        {"CSRCs and extension", packet(0x92, with({csrc2, ext1, payload})), RtpFault::kNone, 28, 4},
        {"padding of 2", packet(0xA0, with({payload, {0, 2}})), RtpFault::kNone, 12, 4},
        {"padding is the whole rest", packet(0xA0, {0, 0, 3}), RtpFault::kNone, 12, 0},
        {"empty", {}, RtpFault::kShort, 0, 0},
        {"11 bytes", Bytes(11, 0x80), RtpFault::kShort, 0, 0},
        {"version 0", packet(0x00, payload), RtpFault::kVersion, 0, 0},
        {"version 3", packet(0xC0, payload), RtpFault::kVersion, 0, 0},
        {"15 CSRCs claimed, 1 present", packet(0x8F, {1, 2, 3, 4}), RtpFault::kCsrc, 0, 0},
        {"CSRC list one byte short", packet(0x82, Bytes(7, 9)), RtpFault::kCsrc, 0, 0},
        {"extension head cut", packet(0x90, {0xBE, 0xDE, 0}), RtpFault::kExtension, 0, 0},
        {"extension of 65535 words", packet(0x90, {0xBE, 0xDE, 0xFF, 0xFF, 1, 2, 3, 4}), RtpFault::kExtension, 0, 0},
        {"extension one byte short", packet(0x90, {0xBE, 0xDE, 0, 1, 7, 7, 7}), RtpFault::kExtension, 0, 0},
        {"a CSRC count one too high moves the extension head", packet(0x93, with({csrc2, ext1})), RtpFault::kExtension, 0, 0},
        {"padding count 0", packet(0xA0, with({payload, {0}})), RtpFault::kPadding, 0, 0},
        {"padding past the end", packet(0xA0, with({payload, {200}})), RtpFault::kPadding, 0, 0},
        {"padding into the CSRCs", packet(0xA2, with({csrc2, {0, 3}})), RtpFault::kPadding, 0, 0},
        {"padding of 255 on a short packet", packet(0xA2, with({csrc2, {255}})), RtpFault::kPadding, 0, 0},
        {"padding flag, headers only", packet(0xA0, {}), RtpFault::kPadding, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of exactly the packet's size: nothing around it to read.
        std::unique_ptr<uint8_t[]> exact(c.bytes.empty() ? nullptr : new uint8_t[c.bytes.size()]);
        // For the empty case this copies nothing, and the parser is called with a null pointer and
        // size 0.
        std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
        RtpPayload p = rtpPayload(exact.get(), c.bytes.size());
        EXPECT_EQ(int(p.fault), int(c.fault));
        if (c.fault == RtpFault::kNone) {
            // The payload is a view into the packet, not a copy. When it is empty the pointer is
            // still set, to just after the headers, so a null pointer marks a refused packet and
            // not an empty one.
            EXPECT_EQ(p.data, exact.get() + c.offset);
            EXPECT_EQ(p.len, c.len);
            EXPECT_EQ(p.payloadType, 0);
            EXPECT_EQ(p.sequence, 0x1234);
        } else {
            EXPECT_EQ(p.data, nullptr);
            EXPECT_EQ(p.len, 0u);
        }
    }
}

}  // namespace
