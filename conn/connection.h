// conn/ layer: a client connection. One Connection per accepted socket (an
// HTTP tunnel's GET and POST are one each) owns its descriptor, its
// transport (conn/transport.h), its input buffers and the decoder of what it
// carries, and its output. It knows nothing of sessions: the session record
// holds it and releases it, once.
//
// One read path: every read goes through the connection's transport into
// one of its input buffers, asking for at most the room that buffer has
// left. One write path: responses and interleaved frames leave through the
// connection's output, which never waits and never cuts a unit (a response,
// an interleaved frame, a WebSocket frame) in its middle.
//
// Threads: the main thread creates, reads, decodes and releases
// connections; the stream threads write frames. The output is guarded by
// the connection's outLock (taken inside the calls below); the caller that
// writes frames also holds whatever keeps the connection alive (the
// session's userMutex, which the release is made under).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <sys/uio.h>

#include "common/base64.h"
#include "conn/input_buffer.h"
#include "conn/transport.h"
#include "conn/websocket_frame.h"

constexpr uint32_t kConnectionInputSize = 32768;  // bytes of each input buffer
// Largest interleaved frame the server writes: '$', channel, length, 12-byte
// RTP header and a 1302-byte payload.
constexpr int kMaxInterleavedFrame = 1318;  // bytes
// Most bytes the output keeps of frames under way: a whole key-frame group
// at the ring's frame limit (0x60000 bytes and its parameter sets) in
// packets of at least 1295 data bytes, each with 18 bytes of framing, FU and
// RTP header.
constexpr size_t kOutputFramesMax = 448 * 1024;  // bytes
// Longest WebSocket frame a client may send: its payload streams through
// the RTSP input (a pipeline of requests may fill one message); a longer one
// is refused with 1009, as is a single request the input cannot hold.
constexpr uint64_t kWsMaxFrame = 1024 * 1024;  // bytes
// Beyond the frames, room for the responses and handshake answers waiting
// behind them (the request layer lets one wait at a time).
constexpr size_t kOutputMax = kOutputFramesMax + 64 * 1024;  // bytes

// What the connection's bytes carry.
enum class Framing : uint8_t {
    kUndecided,   // the first bytes have not told RTSP from an HTTP first request
    kRtsp,        // RTSP bytes as they are
    kWebSocket,   // RTSP in WebSocket frames, both ways
    kTunnelGet,   // the server's bytes on an HTTP GET; the client's come in base64 on POST connections
    kTunnelPost,  // a POST connection whose base64 text goes to the tunnel it joined
};

struct Connection {
    // Main thread; fixed once the first bytes told the framing.
    int fd = -1;                              // closed by the transport's close, once
    const ConnectionType* type = &kPlainTcp;  // how bytes cross the socket
    void* transportState = nullptr;           // the transport's own (a TLS session); nullptr for plain TCP
    struct sockaddr_in peer {};               // from accept(), network order
    int64_t openedMs = 0;                     // monotonic ms at acceptance
    bool handshakeDone = true;                // the transport carries bytes (TLS: after its handshake)
    bool handshakeWantsWrite = false;         // the handshake's next step waits for room to send

    // Input, main thread alone.
    InputBuffer in;       // bytes as read: RTSP (plain), frames (WebSocket), base64 text from the POSTs (tunnel GET)
    InputBuffer decoded;  // RTSP bytes decoded from frames or text (WebSocket, tunnel GET)
    WsDecoder ws{};
    Base64Stream base64{};
    uint16_t closeCode = 0;  // WebSocket close code sent at the release; 0 = 1001 (going away)

    // Output, under outLock (the stream threads and the main thread). The
    // queued bytes are [head, tail) of a stream of which `sent` bytes have
    // left; whole units are queued or none.
    std::mutex outLock;
    Framing framing = Framing::kUndecided;  // written under outLock, read by the main thread without it
    uint8_t* outBytes = nullptr;            // outCap bytes
    size_t outCap = 0;                      // bytes
    size_t outHead = 0;                     // first unsent byte in outBytes
    size_t outTail = 0;                     // end of the queued bytes in outBytes
    uint64_t outSent = 0;                   // bytes of the stream handed to the transport
    uint64_t responseEnd = 0;               // stream position where the last queued response ends
    uint8_t pong[2 + kWsMaxControlPayload]; // a pong due after the queued bytes
    size_t pongLen = 0;                     // bytes of pong, 0 = none due
    int64_t stalledSinceMs = 0;             // monotonic ms since the output owes bytes that did not move; 0 = none
    // Written under outLock, read without it by the main loop (a hint).
    std::atomic<bool> owing{false};
};

// A connection on accepted socket `fd` from `peer`, with its input buffer;
// it owns the descriptor from now on. nullptr when memory is short (the
// descriptor is then closed).
Connection* connectionOpen(int fd, const struct sockaddr_in& peer, const ConnectionType* type = &kPlainTcp);

// Ends the connection: a WebSocket client is told why (closeCode) unless
// that would cut a unit under way, the transport is closed and everything
// freed. nullptr is ignored. The caller makes sure no stream thread writes
// to it meanwhile (the session's lock).
void connectionRelease(Connection* c);

// Sets what the connection carries (main thread). A WebSocket or a tunnel's
// GET gets its second buffer here: false when memory is short.
bool connectionSetFraming(Connection& c, Framing framing);

inline Framing framingOf(const Connection& c) { return c.framing; }

// Where the request layer finds the RTSP bytes the connection brought.
InputBuffer& rtspInput(Connection& c);

// Advances the transport's handshake by one bounded step (main thread, when
// the socket is ready the way the last step asked, or the transport holds
// input). kDone once the transport carries bytes (handshakeDone), kFailed
// when it never will (the caller ends the connection; c.type->failure says
// why).
HandshakeStep connectionHandshake(Connection& c);

// ---------------------------------------------------------------------------
// Read path (main thread).

struct ReadResult {
    long added = 0;            // RTSP bytes appended to rtspInput()
    bool ended = false;        // the connection closed (0) or failed (-1): see `status`
    int status = 1;            // 1 bytes came or none were waiting; 0 the peer closed; -1 a failure (errno in `err`)
    int err = 0;
    bool moved = false;        // bytes were read or decoded (progress, not just a wake-up)
    WsEvent event = WsEvent::kNone;  // WebSocket: kClose (the client's), kError (close with `code`)
    uint16_t code = 0;
    bool invalidText = false;  // tunnel: the text is no base64
};

// Reads once from the connection, which select() found readable, into its
// input, asking for no more than the room left there (for RTSP bytes one
// byte short of it, so that a pipeline longer than the buffer waits in the
// socket rather than filling it), then decodes what its framing carries
// into rtspInput() as far as that has room (one byte short of it). A
// WebSocket ping is answered here (the latest of several, one pong per
// call); a close or a malformed frame ends the decoding with that event.
// A tunnel's GET reads into a scrap: only its end matters.
ReadResult connectionRead(Connection& c);

// Reads once from a tunnel's POST connection `post` into the tunnel's text
// buffer (`tunnel`.in, asking for its free room) and decodes as much as the
// tunnel's RTSP bytes take. added/ended/status as above; ended means the
// POST alone ended.
ReadResult connectionReadTunnelText(Connection& post, Connection& tunnel);

// Decodes what a WebSocket's or a tunnel's input still holds (the RTSP
// bytes had no room when it came), as a read would.
ReadResult connectionDecode(Connection& c);

// True when the connection holds input not yet decoded into rtspInput().
bool connectionHasUndecoded(const Connection& c);

// True when the connection holds part of a unit of its framing that is not
// yet RTSP bytes: a WebSocket frame begun, base64 text not yet decoded, the
// first bytes of an HTTP request, or a transport handshake under way.
bool connectionMidUnit(const Connection& c);

// True when a read now has room to go to (the main loop watches the socket
// only then). A tunnel's POST is read into its tunnel's text.
bool connectionHasReadRoom(const Connection& c);

// True when the peer has shut its side of the connection down (the bytes
// it sent before may still wait to be read). Looks, never reads.
bool connectionPeerHungUp(const Connection& c);

// Appends bytes[0, n) that came with a POST's header block to the tunnel's
// text and decodes what fits; false (nothing taken) when the text buffer
// cannot hold them.
bool connectionTakeTunnelText(Connection& tunnel, const uint8_t* bytes, size_t n, ReadResult* r);

// ---------------------------------------------------------------------------
// Write path.

enum class FrameWrite {
    kWritten,  // written, or started with its rest queued, or queued behind earlier bytes (keep)
    kDropped,  // dropped whole: the connection could not take it (or owes earlier bytes)
    kPartlyLost,  // started, but the frames after the cut one did not fit the output and are lost whole
};

// Writes whole interleaved frames lying in iov[0, iovcnt) (`bytes` in all,
// the first entry starting a frame; on a WebSocket each frame leaves in a
// binary frame of its own) with as few system calls as the entries allow.
// `keep`: the frames continue a video frame that has started on this
// connection: if the connection cannot take them now they are queued and
// sent later, in order. Without it, frames the connection cannot take now,
// or that would wait behind queued bytes, are dropped whole. Any thread; the
// caller keeps the connection alive.
FrameWrite connectionWriteFrames(Connection& c, const struct iovec* iov, int iovcnt, size_t bytes, bool keep);

// Writes a response (or a handshake answer) of len bytes whole, in one
// binary frame on a WebSocket: at once as far as the connection takes it,
// the rest (or all of it, behind queued bytes) queued. Never waits.
// Returns 0, or -1 when the connection has failed or the output is full
// (the caller ends the connection).
int connectionWriteResponse(Connection& c, const char* data, size_t len);

// True while a response queued on the connection has not been handed whole
// to the transport: the request layer takes no further request meanwhile.
bool connectionResponseWaiting(Connection& c);

// Answers a WebSocket ping with a pong of payload[0, len) (at most 125
// bytes; more is ignored), without waiting: at once when nothing is queued
// and the connection takes it, otherwise once the queued bytes have gone; a
// later ping's pong replaces one not yet started. Main thread.
void connectionQueuePong(Connection& c, const uint8_t* payload, size_t len);

// Looks again whether the connection owes bytes (a transport may have
// bytes of its own to send after a read: a TLS alert). Main thread.
void connectionRefreshOwing(Connection& c);

// True when the connection owes bytes (queued, a pong, or the transport's
// own): a hint read without the lock; a stale answer costs one pass.
bool connectionOwes(const Connection& c);

// Sends what the connection owes without waiting (main thread, when the
// socket can take bytes). Returns the bytes handed to the transport, or -1
// when the connection failed.
long connectionFlush(Connection& c);

// How long, in ms up to `nowMs` (monotonic), the connection has owed bytes
// that did not move; 0 when it owes none or they moved since.
int64_t connectionStalledMs(Connection& c, int64_t nowMs);

// Monotonic milliseconds, the clock of the connection's times.
int64_t connectionNowMs();
