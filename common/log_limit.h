// Per-connection limit on the diagnostic lines a client's bytes make the
// server print: a client that writes garbage must not flood a console or a
// small RAM disk. Lines count by number and by size: a hex dump or a line
// that echoes a client's bytes costs what it prints. Lines keep their text;
// those over the limit are counted and reported in one line when their
// second is over.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kLineBudgets = 16;             // one per session slot
constexpr unsigned kLinesPerSecond = 20;
// Room for a player's whole set-up (responses with their SDP included) in
// one second, and a small fraction of a console's or RAM disk's pace.
constexpr size_t kBytesPerSecond = 8192;  // bytes of diagnostic text

// The budget of one connection: at most kLinesPerSecond lines and
// kBytesPerSecond bytes in each 1000 ms window that starts with its first
// line.
class LineBudget {
public:
    // Whether a line of `bytes` bytes at `nowMs` may be printed: only when
    // both its count and its size still fit the window (a line larger than
    // kBytesPerSecond never does). When this call opens a new window after
    // lines were left out in the previous one, their count is stored in
    // *leftOut (else 0) for the caller to report first.
    bool allow(int64_t nowMs, size_t bytes, unsigned* leftOut);
    // Counts `lines` more lines left out in the current window (the rest of
    // a dump whose first refused line allow() has counted already).
    void leaveOut(unsigned lines) { leftOut_ += lines; }
    // Count of lines left out in a window that has ended by `nowMs` (0 when
    // none or the window still runs); taking it clears it.
    unsigned takeLeftOut(int64_t nowMs);
    void reset() { *this = LineBudget(); }

private:
    int64_t windowStartMs_ = 0;
    bool open_ = false;
    unsigned printed_ = 0;
    size_t printedBytes_ = 0;
    unsigned leftOut_ = 0;
};

// The lines of connections coming and going (accepted, refused, ended)
// count against their source address instead: a bucket per address that
// holds a burst (a client opening its sixteen sessions at once) and refills
// slowly, so a host that connects and closes in a loop cannot fill the log.
constexpr unsigned kPeerLineBurst = 128;           // lines
constexpr size_t kPeerByteBurst = 16384;           // bytes
constexpr unsigned kPeerLinesPerSecond = 16;       // lines refilled a second
constexpr size_t kPeerBytesPerSecond = 2048;       // bytes refilled a second
constexpr int kPeerBudgets = 64;                   // addresses remembered; the least recent goes

// While a scope is alive on the main thread, the lines it prints through
// common/log count against connection `index`'s budget (-1: no limit, for the
// lines about the server's own state printed during a client's request).
// Scopes nest; other threads are never limited, nor is anything at the
// trace levels above 1 (gPrintDebug), which print per packet by design.
class ClientLineScope {
public:
    explicit ClientLineScope(int index);
    ~ClientLineScope();
    ClientLineScope(const ClientLineScope&) = delete;
    ClientLineScope& operator=(const ClientLineScope&) = delete;

private:
    int saved_;
    bool savedPeer_;
};

// While alive on the main thread, the lines printed count against the
// budget of source address `addr` (network order) instead (common/log).
class PeerLineScope {
public:
    explicit PeerLineScope(uint32_t addr);
    ~PeerLineScope();
    PeerLineScope(const PeerLineScope&) = delete;
    PeerLineScope& operator=(const PeerLineScope&) = delete;

private:
    int savedClient_;
    bool savedPeer_;
    uint32_t savedAddr_;
};

// A new connection in slot `index` starts with a full budget.
void resetClientLines(int index);
// For common/log, about once a second: the count of lines connection `index`
// left out in a window that has ended (0 when none); taking it clears it.
unsigned takeLeftOutLines(int index);
// For common/log: whether the current thread's lines count against a
// connection's budget now (a client's scope, no trace level above 1); lines
// that do not are printed without their size being worked out.
bool clientLinesLimited(bool tracing);
// Who a line counts against: a connection's slot, or a source address.
struct LineCharge {
    int client = -1;     // slot, -1 when none
    bool peer = false;   // counts against source address `addr`
    uint32_t addr = 0;   // network order
};
// For common/log: whether the current line of `bytes` bytes may be printed;
// `tracing` (a trace level above 1) lifts every limit. *charge says who the
// line counts against; *leftOut the count of lines that budget left out
// before (else 0), to be reported before this line.
bool clientLineAllowed(bool tracing, size_t bytes, LineCharge* charge, unsigned* leftOut);
// For common/log: the next address whose budget left lines out and has not
// said so for a second, from *cursor on (start at 0); false when none is
// left.
bool takePeerLeftOut(int* cursor, uint32_t* addr, unsigned* leftOut);
// For common/log: counts `lines` more lines of the current scope's
// connection as left out (nothing outside a client's scope).
void leaveOutClientLines(unsigned lines);
