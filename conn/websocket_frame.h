// WebSocket framing (RFC 6455) of a connection's RTSP bytes: the decoder of
// the client's frames and the header of the server's. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

enum WsOpcode : uint8_t {
    kWsContinuation = 0x0,
    kWsText = 0x1,
    kWsBinary = 0x2,
    kWsClose = 0x8,
    kWsPing = 0x9,
    kWsPong = 0xA,
};

// Close codes the server sends.
constexpr uint16_t kWsCloseNormal = 1000;        // answer to the client's close
constexpr uint16_t kWsCloseGoingAway = 1001;     // the server ends the session
constexpr uint16_t kWsCloseProtocolError = 1002;
constexpr uint16_t kWsCloseTooBig = 1009;
constexpr uint16_t kWsCloseNoCode = 1005;        // a client close without a code (never sent)

constexpr size_t kWsMaxControlPayload = 125;  // bytes
constexpr size_t kWsMaxHeader = 14;           // bytes: 2, 8 of length, 4 of mask

// The decoder's state between reads: where it is in the current frame.
// Zero-initialised it expects the first byte of a frame.
struct WsDecoder {
    uint8_t header[kWsMaxHeader];
    uint8_t headerLen;     // bytes of the current frame's header collected
    uint8_t inPayload;     // the header is complete; payloadLeft bytes follow
    uint8_t opcode;        // of the current frame
    uint8_t fin;           // of the current frame
    uint8_t inMessage;     // a fragmented data message is open
    uint8_t maskAt;        // mask byte for the next payload byte, 0..3
    uint8_t mask[4];
    uint64_t payloadLeft;  // bytes
    uint8_t control[kWsMaxControlPayload];
    uint8_t controlLen;    // bytes of the control frame's payload collected
};

enum class WsEvent {
    kNone,   // the input is used up, or the output is full
    kPing,   // a ping is complete: answer with a pong of payload[0, payloadLen)
    kClose,  // a close is complete: `code` is the client's (kWsCloseNoCode when none)
    kError,  // a malformed frame: close the connection with `code`
};

struct WsStep {
    size_t consumed;  // bytes of the input used
    size_t produced;  // payload bytes of data frames written to the output
    WsEvent event;
    uint16_t code;
    const uint8_t* payload;  // kPing: the ping's payload, inside the decoder
    size_t payloadLen;       // bytes
};

// Decodes client frames from in[0, n) (any split: a frame may start in one
// call and end in a later one) and writes the unmasked payload of text,
// binary and continuation frames to out[0, outCap); pongs are skipped.
// Returns after a ping or close frame completes (kPing / kClose; the bytes
// after it are not consumed), at the first malformed frame (kError with the
// close code: 1002 for an unmasked frame, reserved bits or opcodes, a
// control frame that is fragmented or longer than 125 bytes, a close payload
// of one byte, a close code a peer may not send (RFC 6455 7.4: 0 to 999,
// 1004 to 1006, 1015 to 2999, 5000 on) or a close reason that is not UTF-8,
// a continuation outside a message or a new message inside one, a 64-bit
// length with its top bit set; 1009 for a frame whose payload
// is longer than `maxFrame` bytes), or with kNone once the input is used up
// or the output is full. Never produces more bytes than it consumes.
WsStep wsDecode(WsDecoder* d, const uint8_t* in, size_t n, uint8_t* out, size_t outCap, size_t maxFrame);

// Writes the header of an unmasked final frame of `opcode` with a payload of
// `payloadLen` bytes to out (at most 10 bytes) and returns its length.
size_t wsFrameHeader(uint8_t opcode, uint64_t payloadLen, uint8_t out[10]);

// The whole length (header and payload) of the server frame whose first
// bytes are head[0, 4), for payloads under 65536 bytes.
size_t wsServerFrameLength(const uint8_t head[4]);
