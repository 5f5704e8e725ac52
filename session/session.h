// session/ layer: what the control plane (rtsp/) and the streaming side
// (rtp/) share: this table and its locks, the session's writer on its
// connection and the socket toolkit. It stands on common/, shm/ and conn/.
//
// The client session table: 16 records, one per accepted RTSP connection
// (an HTTP tunnel's is its GET, which holds its POST connection as well).
// A record is at the same time the connection's session and the RTSP session;
// its index (0 to 15, "user" or "index" in log lines) names a client
// everywhere. The main thread creates, changes and deletes records; the
// stream threads read them and update their own sending counters.
//
// Fields the stream threads read without the session's lock are Relaxed<>;
// the sender re-checks the record under userMutex before it sends. The record
// is made of parts (the connection, the RTSP session, the sender's state and
// the liveness marks); each part says beside its fields who writes them and
// what guards them. A field a part does not mark is the main thread's alone.
// DeleteUser zeroes the whole record under userMutex.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <pthread.h>

#include "common/log_limit.h"
#include "common/relaxed.h"
#include "conn/connection.h"

constexpr int kMaxSessions = 16;
constexpr uint32_t kRequestBufferSize = kConnectionInputSize;  // bytes of a connection's RTSP input
constexpr uint32_t kResponseBufferSize = 32768;  // bytes
constexpr int kDigestFieldSize = 33;             // 32 characters + terminator
constexpr int kTunnelCookieSize = 64;  // 63 characters + terminator
constexpr int kTrackUrlSize = 256;     // 255 characters + terminator

// Transport of the last SETUP.
enum StreamMode : uint32_t { RTP_UDP = 0, RTP_TCP = 1, RAW_UDP = 2 };

struct TrackRecord {
    Relaxed<int32_t> setUp;               // 1 once SETUP named the track
    Relaxed<int32_t> serverRtpPort;       // host order, a 16-bit port
    Relaxed<uint16_t> clientRtpPort;      // host order
    Relaxed<uint16_t> clientRtcpPort;     // host order; 0 for raw UDP
    Relaxed<int> rtpSocket;               // socket the track's packets leave on (the connection's when interleaved)
    Relaxed<uint8_t> ringChn;             // stream channel of the track (3 for audio)
    Relaxed<uint8_t> interleavedChannel;  // '$' channel id used for the track
    Relaxed<uint16_t> rtpSeq;             // next RTP sequence number
    Relaxed<uint32_t> rtpTimestamp;       // last RTP timestamp sent (90 kHz or 8 kHz ticks)
    Relaxed<uint32_t> rtpPacketCount;     // RTP packets delivered to the session on this track
    Relaxed<uint32_t> rtpOctetCount;      // RTP payload bytes delivered on this track
    Relaxed<int> rtcpSocket;              // UDP socket on the server RTCP port (RTP port + 1), 0 = none
    Relaxed<uint32_t> rtcpReports;        // sender reports sent on this track
    Relaxed<uint32_t> rtcpLastMs;         // monotonic ms of the last sender report
    // The track's RTP timeline (rtp/rtp_timeline.h): kept by the stream
    // thread under userMutex; a PLAY (main thread) arms its start under the
    // same lock.
    Relaxed<uint32_t> rtpOffset;          // RTP ticks added to the channel's continuous camera time
    Relaxed<uint32_t> rtpLastSendMs;      // monotonic ms when the last packet went out
    Relaxed<uint32_t> startPending;       // 1: the next packet starts the timeline at startRtp (and rtpSeq)
    Relaxed<uint32_t> startRtp;           // RTP time a PLAY answer named (RTP clock ticks)
};

// The connection(s) and what the request layer keeps of their input. The
// record owns its connections (conn/connection.h): DeleteUser releases
// them, and nothing else does.
struct ConnectionPart {
    // Main thread; read by the stream threads without a lock.
    Relaxed<uint32_t> inUse;             // 1 while the slot holds a connection
    Relaxed<int> clientSocket;           // conn's descriptor, for the lines and for telling it from the track sockets; conn closes it
    Relaxed<uint16_t> clientPort;        // peer TCP port at intake (network order); client RTP port after play start
    Relaxed<uint32_t> requestParsed;     // a request on this connection has parsed
    // Main thread; written under userMutex, since the stream threads send on it.
    Relaxed<int> streamSocket;           // socket the stream threads send on: the connection's when interleaved
    // Main thread; set at intake and cleared by DeleteUser under userMutex;
    // the stream threads write interleaved frames to it under that lock.
    Connection* conn;                    // the connection requests arrive on and responses leave on
    // Main thread alone.
    Connection* tunnelPost;              // a tunnel's POST connection, nullptr while there is none
    char tunnelCookie[kTunnelCookieSize];  // x-sessioncookie of a tunnel's GET
    struct sockaddr_in clientSockAddr;   // peer address from accept(), network order
    uint32_t clientIpCopy;               // copy of clientAddr, network order
    int32_t openedSec;                   // time of day at intake, s
    int32_t openedUsec;                  // time of day at intake, us
    char* responseBuffer;                // kResponseBufferSize bytes, owned
    uint32_t headerScanned;              // bytes of the head request the header-end search has looked at
    uint32_t pendingHeaderLen;           // header block of the head request whose body is awaited, bytes; 0 = none
    uint32_t requestsWaiting;            // complete requests left in the RTSP input for the next pass
    int64_t partialSinceMs;              // liveness-clock ms since the sweep saw the head unit incomplete; 0 = none
    uint32_t tunnelJoined;               // a POST has joined this tunnel's GET
    Relaxed<uint32_t> sendErrNum;        // failed sends in a row
    Relaxed<uint32_t> sendErrMuchFlag;   // too many failed sends in a row
    Relaxed<uint32_t> udpSendErrCount;   // failed sends, for log throttling

    uint32_t clientAddr() const { return clientSockAddr.sin_addr.s_addr; }  // network order
    // The RTSP bytes the connection brought and the request layer has not
    // handled, at the head of their buffer.
    InputBuffer& requestInput() const { return rtspInput(*conn); }
    uint32_t requestSpaceLeft() const { return requestInput().room(); }  // free bytes
};

// The RTSP session and its authentication.
struct RtspSessionPart {
    // Main thread; read by the stream threads without a lock.
    Relaxed<uint8_t> chn;                // stream channel chosen by DESCRIBE
    Relaxed<uint8_t> subChn;             // equal to chn after DESCRIBE
    Relaxed<uint32_t> mode;              // StreamMode of the last SETUP
    Relaxed<uint32_t> isReplay;          // plays a recorded file
    Relaxed<uint32_t> replayEnded;
    Relaxed<uint32_t> isAudioBack;       // the two-way audio session
    Relaxed<uint32_t> audioBackReplaced;
    Relaxed<uint32_t> isTarvelloClient;  // client family recognised from the User-Agent
    // Main thread alone: set with release by play start after its locked
    // writes, cleared by PAUSE under userMutex.
    Relaxed<uint32_t> isPlaying;
    // Main thread alone.
    uint32_t fOurSessionId;              // printed as %08X in Session headers
    // The ONVIF back channel: a track the client sends its audio on, beside
    // the session's own tracks.
    uint8_t backChannelOffered;          // DESCRIBE answered it (the client's Require named it)
    uint8_t backChannelSetUp;            // SETUP of its track took interleaved transport
    uint8_t backChannelRtpChannel;       // '$' channel id of the client's RTP on it
    uint8_t nextChannelId;               // next interleaved channel pair for SETUP
    int32_t streamChannelId;             // track of the last SETUP, 1 or 2
    char trackUrl[2][kTrackUrlSize];     // URL of each track's SETUP (videoTrack, audioTrack), named by RTP-Info
    uint32_t ssrc;                       // RTP synchronisation source
    struct sockaddr_in replayDestAddr;   // filled by a replay's play start
    // Authentication, main thread alone.
    uint32_t authenticated;              // digest authentication passed
    int64_t answerAfterMs;               // liveness-clock ms before which the 401 in responseBuffer may not go; 0 = none
    int32_t passwordIsDigest;            // password holds the 32-hex-digit HA1
    char realm[kDigestFieldSize];
    char nonce[kDigestFieldSize];        // 32 lower-case hex digits; empty until the first challenge
    char username[kDigestFieldSize];
    char password[kDigestFieldSize];
};

// What the sender keeps per session across frames (the tracks' own counters
// are in TrackRecord).
struct SenderPart {
    // The stream threads under userMutex; play start (main thread) re-arms
    // keyFrameSeen under the same lock.
    Relaxed<uint32_t> keyFrameSeen;        // the key-frame gate is open
    Relaxed<uint32_t> videoFrameUnderWay;  // sender's number of the video frame this session is receiving, 0 = none
    LineBudget gateLines;                  // the lines of what the gate holds back (the liveness sweep reports what it left out)
    // The newest video frame of the channel when the session's PLAY started
    // it: its first picture must be a key-frame group published later
    // (rtp/rtp_sender.h). Set by play start (main thread), cleared by the
    // sender once that picture has gone out, both under userMutex; the
    // stream threads may read liveAfterTs without it.
    Relaxed<uint32_t> liveAfterSet;        // 1 when liveAfterTs holds such a frame
    Relaxed<uint32_t> liveAfterTs;         // that frame's RTP timestamp, 90 kHz ticks
};

// What tells a live client from a gone one.
struct LivenessPart {
    // Main thread; read by the stream threads without a lock.
    Relaxed<uint32_t> lastActiveTime;    // livenessNow() at intake and every read, s
    // Moved by the main thread at every read of client data, read by the sweep.
    Relaxed<uint32_t> livenessMark;
    // The liveness sweep (main thread) alone.
    Relaxed<uint32_t> livenessLastMark;  // its copy of livenessMark
    Relaxed<uint32_t> livenessStallCount;
    // Counted up or cleared by the sweep and cleared by a successful send
    // (stream thread), both under userMutex, so neither update is lost.
    Relaxed<uint32_t> sendErrMuchTimes;  // sweeps in a row that saw sendErrMuchFlag
};

// One client: its parts and its two tracks. The tracks' setUp, ports,
// sockets, ringChn and interleavedChannel are the main thread's (sockets
// written under userMutex); their RTP and RTCP counters belong to the stream
// thread that sends on the track.
struct SessionRecord : ConnectionPart, RtspSessionPart, SenderPart, LivenessPart {
    TrackRecord track[2];                // videoTrack, audioTrack

    TrackRecord& videoTrack() { return track[0]; }
    TrackRecord& audioTrack() { return track[1]; }
    const TrackRecord& videoTrack() const { return track[0]; }
    const TrackRecord& audioTrack() const { return track[1]; }
};

extern SessionRecord guser[kMaxSessions];
extern pthread_mutex_t userMutex[kMaxSessions];
extern int nextUserSlot;
extern int audioBackOwner;  // index of the back-channel session, -1 = none
extern int replayOwner;     // index of the replaying session, -1 = none
extern int replayPid;       // -1; printed when a replay session is deleted

// Initialises the 16 locks (rtspsvr_init).
void initSessionLocks();

// Creates the record of accepted connection `c`, which it owns from now on,
// or releases the connection when all 16 records are in use or the
// record's buffer cannot be allocated. Returns the index, or -1.
int createSession(Connection* c);
// The same for a plain TCP connection on accepted socket `sock`.
int createSession(int sock, const struct sockaddr_in& peer);

// True when all 16 records are in use.
bool sessionTableFull();

// Refuses a connection the table has no record for: the "reach max user,
// rejected!" line, then the connection is released.
void refuseConnection(Connection* c);

// Closes and frees everything record `index` owns and zeroes it, under its lock.
void DeleteUser(int index);

// 32 random bits built from two random() draws.
uint32_t random32();

// Seeds random() once from the operating system's entropy.
void seedRandomFromEntropy();

// Dotted form of a network-order IPv4 address (thread-safe, returns `buf`).
const char* ipText(uint32_t addr, char buf[16]);
