// The WebSocket frame decoder and the server's frame header: client frames
// split at every byte, fragments, control frames, every malformed frame
// with its close code.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "conn/websocket_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Passed to wsDecode as its limit. The tables below use both sides of it: a 30000-byte payload
// must decode, while one of kMax + 1 bytes must end in 1009.
constexpr size_t kMax = 32767;  // the request buffer's largest request

// A client frame: masked unless told otherwise.
Bytes clientFrame(uint8_t first, const std::string& payload, bool masked = true, int lengthForm = 0) {
    // `first` goes in as given, so a caller can set the final bit, the reserved bits and the
    // opcode freely, valid or not: 0x82 is a final binary frame, 0x02 the same without the final
    // bit.
    Bytes f{first};
    const size_t n = payload.size();
    const uint8_t m = masked ? 0x80 : 0;
    // 126 and 127 in the length field announce a 16-bit or 64-bit length, so a payload of 126
    // bytes can't use the short form. A lengthForm of 8 skips both shorter forms, which lets a
    // 3-byte payload carry a 64-bit length.
    if (lengthForm == 0 && n < 126) {
        f.push_back(uint8_t(m | n));
    } else if (lengthForm != 8 && n < 65536) {
        f.push_back(uint8_t(m | 126));
        f.push_back(uint8_t(n >> 8));
        f.push_back(uint8_t(n));
    } else {
        f.push_back(uint8_t(m | 127));
        // Highest byte first: 70000 goes out as 0, 0, 0, 0, 0, 1, 0x11, 0x70. The cast to 64 bits
        // keeps the shift by 56 defined where size_t has 32.
        for (int i = 0; i < 8; i++) f.push_back(uint8_t(uint64_t(n) >> (56 - 8 * i)));
    }
    const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (masked) f.insert(f.end(), mask, mask + 4);
    // The mask index counts from the start of this frame's payload, so each fragment begins again
    // at mask[0].
    for (size_t i = 0; i < n; i++) f.push_back(uint8_t(payload[i]) ^ (masked ? mask[i % 4] : 0));
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// What a whole input decodes to, fed in pieces of `piece` bytes: the data,
// and the events in order ("ping:<payload>", "close:<code>", "error:<code>").
struct Decoded {
    // Payload of data frames only, joined with no mark between fragments or messages.
    std::string data;
    std::vector<std::string> events;
};

// One decoder lives through all the pieces, and a byte once offered is not offered again. A header
// or control payload cut by a piece's end must therefore be kept in `d`, or the result differs
// from that of the whole input.
Decoded decodeInPieces(const Bytes& in, size_t piece) {
    WsDecoder d{};
    Decoded r;
    // Larger than the biggest payload the tables expect to be accepted (30000 bytes), so a full
    // output doesn't end a call here; that case has its own test below. Each call writes from the
    // start again, hence the append right after it.
    uint8_t out[70000];
    size_t at = 0;
    while (at < in.size()) {
        size_t end = at + piece < in.size() ? at + piece : in.size();
        while (at < end) {
            WsStep s = wsDecode(&d, in.data() + at, end - at, out, sizeof out, kMax);
            // Unmasking keeps the length and headers give no output, so an output as large as the
            // input is always enough.
            EXPECT_LE(s.produced, s.consumed);
            r.data.append(reinterpret_cast<char*>(out), s.produced);
            at += s.consumed;
            if (s.event == WsEvent::kPing) {
                // Copied before the next call. The payload must come whole in one event, even when
                // the ping arrived byte by byte.
                r.events.push_back("ping:" + std::string(reinterpret_cast<const char*>(s.payload), s.payloadLen));
            } else if (s.event == WsEvent::kClose) {
                r.events.push_back("close:" + std::to_string(s.code));
            } else if (s.event == WsEvent::kError) {
                r.events.push_back("error:" + std::to_string(s.code));
                // An error ends the decoding, so it is the last event; after a ping or a close the
                // loop goes on with the bytes that follow.
                return r;
            } else if (s.consumed == 0) {
                // No event and nothing consumed means another call with the same bytes would make
                // no progress. Whatever is left of the piece is then skipped, which shows as wrong
                // data or events.
                break;
            }
        }
        at = end;
    }
    return r;
}

// 47 bytes, and 48 for the next one: even both in one frame (95) stay within the short length
// form.
const std::string kOptions = "OPTIONS rtsp://h/ch0.h264 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
const std::string kDescribe = "DESCRIBE rtsp://h/ch0.h264 RTSP/1.0\r\nCSeq: 2\r\n\r\n";

TEST(WebSocketFrame, DecodesAnySplitOfValidInput) {
    const std::string big(30000, 'x');  // a 16-bit length
    struct Case {
        const char* name;
        Bytes in;
        std::string data;
        std::vector<std::string> events;
    } cases[] = {
        {"one request in a binary frame", clientFrame(0x82, kOptions), kOptions, {}},
        {"a text frame", clientFrame(0x81, kOptions), kOptions, {}},
        {"two requests in one frame", clientFrame(0x82, kOptions + kDescribe), kOptions + kDescribe, {}},
        {"a request in three fragments",
         cat({clientFrame(0x02, kOptions.substr(0, 5)), clientFrame(0x00, kOptions.substr(5, 10)),
              clientFrame(0x80, kOptions.substr(15))}),
         kOptions, {}},
        {"a ping between fragments, answered in order",
         cat({clientFrame(0x01, "abc"), clientFrame(0x89, "hi"), clientFrame(0x80, "def")}), "abcdef", {"ping:hi"}},
        {"a pong is skipped", cat({clientFrame(0x8A, "zz"), clientFrame(0x82, "ab")}), "ab", {}},
        {"empty frames", cat({clientFrame(0x82, ""), clientFrame(0x89, ""), clientFrame(0x82, "q")}), "q", {"ping:"}},
        {"a 16-bit length", clientFrame(0x82, big), big, {}},
        {"a 64-bit length", clientFrame(0x82, "abc", true, 8), "abc", {}},
        {"a close with its code after a request",
         cat({clientFrame(0x82, kOptions), clientFrame(0x88, std::string("\x03\xe8", 2))}), kOptions, {"close:1000"}},
        {"a close without a code", clientFrame(0x88, ""), "", {"close:1005"}},
        {"a close for an application with a UTF-8 reason", clientFrame(0x88, std::string("\x0f\xa0" "bye \xe2\x82\xac", 9)),
         "", {"close:4000"}},
    };
    for (const Case& c : cases) {
        // Every split: byte by byte, a few odd sizes, and whole.
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(13), c.in.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Decoded r = decodeInPieces(c.in, piece);
            EXPECT_EQ(r.data, c.data);
            EXPECT_EQ(r.events, c.events);
        }
    }
}

TEST(WebSocketFrame, RefusesEachMalformedFrameWithItsCloseCode) {
    // One byte more than a control frame may carry, which also pushes clientFrame into the 16-bit
    // length form.
    const std::string longControl(126, 'p');
    Bytes hugeLength = clientFrame(0x82, "");
    // Turns an empty masked frame into one that announces a 64-bit length: the eight bytes go in
    // before the mask, with the top bit set. No payload follows the 14 bytes, so the refusal has
    // to come from the header alone.
    hugeLength[1] = 0x80 | 127;
    hugeLength.insert(hugeLength.begin() + 2, {0x80, 0, 0, 0, 0, 0, 0, 1});
    struct Case {
        const char* name;
        Bytes in;
        // 1002 for a breach of the protocol, 1009 for a well-formed frame that is too long.
        uint16_t code;
    } cases[] = {
        {"an unmasked frame", clientFrame(0x82, kOptions, false), 1002},
        {"reserved bit 1", clientFrame(0xC2, "a"), 1002},
        {"reserved bit 2", clientFrame(0xA2, "a"), 1002},
        {"reserved bit 3", clientFrame(0x92, "a"), 1002},
        {"reserved data opcode", clientFrame(0x83, "a"), 1002},
        {"reserved control opcode", clientFrame(0x8B, "a"), 1002},
        {"a control frame over 125 bytes", clientFrame(0x89, longControl), 1002},
        {"a fragmented ping", clientFrame(0x09, "a"), 1002},
        {"a close of one byte", clientFrame(0x88, "a"), 1002},
        {"close code 0", clientFrame(0x88, std::string("\x00\x00", 2)), 1002},
        {"close code 1005, never sent", clientFrame(0x88, std::string("\x03\xed", 2)), 1002},
        {"close code 1006, never sent", clientFrame(0x88, std::string("\x03\xee", 2)), 1002},
        {"close code 2999", clientFrame(0x88, std::string("\x0b\xb7", 2)), 1002},
        {"close code 5000", clientFrame(0x88, std::string("\x13\x88", 2)), 1002},
        {"a close reason that is not UTF-8", clientFrame(0x88, std::string("\x03\xe8\xc3\x28", 4)), 1002},
        {"a close reason with a surrogate", clientFrame(0x88, std::string("\x03\xe8\xed\xa0\x80", 5)), 1002},
        {"a close reason with an overlong form", clientFrame(0x88, std::string("\x03\xe8\xc0\xaf", 4)), 1002},
        {"a continuation outside a message", clientFrame(0x80, "a"), 1002},
        {"a new message inside a fragmented one", cat({clientFrame(0x02, "a"), clientFrame(0x82, "b")}), 1002},
        {"a 64-bit length with its top bit set", hugeLength, 1002},
        {"a frame longer than the request buffer", clientFrame(0x82, std::string(kMax + 1, 'x')), 1009},
        {"a 64-bit length beyond the buffer", clientFrame(0x82, std::string(70000, 'x'), true, 8), 1009},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t(1), c.in.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Decoded r = decodeInPieces(c.in, piece);
            ASSERT_FALSE(r.events.empty());
            // Only the last event counts, and the data isn't compared: in the case of a new
            // message inside a fragmented one, the first fragment is valid and may already have
            // given its "a".
            EXPECT_EQ(r.events.back(), "error:" + std::to_string(c.code));
        }
    }
}

TEST(WebSocketFrame, StopsAtAFullOutputAndGoesOnWhereItStopped) {
    WsDecoder d{};
    Bytes in = clientFrame(0x82, kOptions);
    uint8_t out[64];
    // Room for 10 of the 47 payload bytes. The second call has to go on at payload byte 10, which
    // is unmasked with mask[2]; starting the mask again would garble the rest.
    WsStep s = wsDecode(&d, in.data(), in.size(), out, 10, kMax);
    EXPECT_EQ(s.event, WsEvent::kNone);
    EXPECT_EQ(s.produced, 10u);
    // The remaining 37 bytes fit in the 54 left, so this call must consume all the input.
    WsStep t = wsDecode(&d, in.data() + s.consumed, in.size() - s.consumed, out + 10, sizeof out - 10, kMax);
    EXPECT_EQ(t.consumed, in.size() - s.consumed);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), s.produced + t.produced), kOptions);
}

TEST(WebSocketFrame, ServerHeadersUseTheShortestLengthAndReadBack) {
    struct Case {
        uint64_t len;
        Bytes head;
    } cases[] = {
        {0, {0x82, 0}},
        {125, {0x82, 125}},
        {126, {0x82, 126, 0, 126}},
        {1322, {0x82, 126, 0x05, 0x2a}},
        {65535, {0x82, 126, 0xff, 0xff}},
        {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        // The longest header: two bytes and a 64-bit length, with no mask.
        uint8_t out[10];
        size_t n = wsFrameHeader(kWsBinary, c.len, out);
        EXPECT_EQ(Bytes(out, out + n), c.head);
        if (c.len < 65536) {
            // Only the header is in `out`, so the total must come from it alone: for 126 bytes of
            // payload, 4 + 126 = 130.
            EXPECT_EQ(wsServerFrameLength(out), n + c.len);
        }
    }
    uint8_t out[10];
    ASSERT_EQ(wsFrameHeader(kWsPong, 3, out), 2u);
    // The final bit (0x80) with the pong opcode (0x0A).
    EXPECT_EQ(out[0], 0x8A);
}

}  // namespace
