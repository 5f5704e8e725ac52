// session/ layer: what the control plane (rtsp/) and the streaming side
// (rtp/) share: this table and its locks, the connection writer and the
// socket toolkit. It stands on common/ and shm/.
//
// The client session table: 16 records, one per accepted RTSP connection.
// A record is at the same time the connection state and the RTSP session;
// its index (0 to 15, "user" or "index" in log lines) names a client
// everywhere. The main thread creates, changes and deletes records; the
// stream threads read them and update their own sending counters.
//
// Fields the stream threads read without the session's lock are Relaxed<>;
// the sender re-checks the record under userMutex before it sends.
//
// Who writes the fields more than one thread touches, and what guards them
// (every other field is the main thread's alone):
// - main thread, read by the stream threads without a lock: inUse,
//   clientSocket, chn, subChn, mode, lastActiveTime, isReplay, replayEnded,
//   isAudioBack, audioBackReplaced, isTarvelloClient, requestParsed,
//   clientPort, streamSocket, liveAfterTs, the tracks' setUp,
//   ports, sockets, ringChn and interleavedChannel. Those a stream thread
//   acts on (isPlaying set last with release, streamSocket, the tracks'
//   sockets) are written under userMutex; DeleteUser zeroes the record under
//   userMutex.
// - the stream threads, under userMutex (the connection writer, the resend
//   buffer, the sender): sendErrNum, sendErrMuchFlag, keyFrameSeen,
//   videoFrameUnderWay, pendingOut/pendingLen/pendingOff, resendReadOff,
//   resendWriteOff, resendHasKey, failTime, udpSendErrCount. The main
//   thread's response writes go through the same writer under the same lock;
//   play start sets up the resend buffer and re-arms keyFrameSeen under it.
// - liveAfterSet: set by play start (main thread) and cleared by the sender
//   once the session's gate has opened, both under userMutex.
// - sendErrMuchTimes: counted up or cleared by the liveness sweep (main
//   thread) and cleared by a successful send (stream thread), both under
//   userMutex, so neither update is lost.
// - the stream thread that sends on the track: the tracks' rtpSeq,
//   rtpTimestamp, rtpPacketCount, rtpOctetCount, rtcpReports, rtcpLastMs.
// - the liveness sweep (main thread) alone: livenessLastMark,
//   livenessStallCount; livenessMark is moved by the main thread at every
//   read of client data and only read by the sweep.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <pthread.h>

#include "common/relaxed.h"

constexpr int kMaxSessions = 16;
constexpr uint32_t kRequestBufferSize = 32768;   // bytes
constexpr uint32_t kResponseBufferSize = 32768;  // bytes
constexpr int kDigestFieldSize = 33;             // 32 characters + terminator
// Largest interleaved frame the server writes: '$', channel, length, 12-byte
// RTP header and a 1302-byte payload.
constexpr int kMaxInterleavedFrame = 1318;  // bytes

// Transport of the last SETUP.
enum StreamMode : uint32_t { RTP_UDP = 0, RTP_TCP = 1, RAW_UDP = 2 };

struct TrackRecord {
    Relaxed<int32_t> setUp;               // 1 once SETUP named the track
    Relaxed<int32_t> serverRtpPort;       // host order, a 16-bit port
    Relaxed<uint16_t> clientRtpPort;      // host order
    Relaxed<uint16_t> clientRtcpPort;     // host order; 0 for raw UDP
    Relaxed<int> rtpSocket;               // socket the track's packets leave on
    Relaxed<uint8_t> ringChn;             // stream channel of the track (3 for audio)
    Relaxed<uint8_t> interleavedChannel;  // '$' channel id used for the track
    Relaxed<uint16_t> rtpSeq;             // next RTP sequence number
    Relaxed<uint32_t> rtpTimestamp;       // last RTP timestamp sent (90 kHz or 8 kHz ticks)
    Relaxed<uint32_t> rtpPacketCount;     // RTP packets delivered to the session on this track
    Relaxed<uint32_t> rtpOctetCount;      // RTP payload bytes delivered on this track
    Relaxed<int> rtcpSocket;              // UDP socket on the server RTCP port (RTP port + 1), 0 = none
    Relaxed<uint32_t> rtcpReports;        // sender reports sent on this track
    Relaxed<uint32_t> rtcpLastMs;         // monotonic ms of the last sender report
};

struct SessionRecord {
    Relaxed<uint32_t> inUse;             // 1 while the slot holds a connection
    uint32_t fOurSessionId;              // printed as %08X in Session headers
    Relaxed<int> clientSocket;           // the accepted TCP socket
    int clientInputSocket;               // copy of clientSocket made at intake
    int clientOutputSocket;              // copy of clientSocket made at intake
    uint32_t fRequestBytesAlreadySeen;   // unhandled bytes at the head of requestBuffer
    uint8_t nextChannelId;               // next interleaved channel pair for SETUP
    Relaxed<uint8_t> chn;                // stream channel chosen by DESCRIBE
    Relaxed<uint8_t> subChn;             // equal to chn after DESCRIBE
    Relaxed<uint32_t> lastActiveTime;    // livenessNow() at intake and every read, s
    Relaxed<uint32_t> mode;              // StreamMode of the last SETUP
    char* requestBuffer;                 // kRequestBufferSize bytes, owned
    char* responseBuffer;                // kResponseBufferSize bytes, owned
    int32_t openedSec;                   // time of day at intake, s
    int32_t openedUsec;                  // time of day at intake, us
    struct sockaddr_in clientSockAddr;   // peer address from accept(), network order
    Relaxed<uint32_t> sendErrMuchFlag;   // too many failed sends in a row
    Relaxed<uint32_t> sendErrNum;        // failed sends in a row
    int32_t passwordIsDigest;            // password holds the 32-hex-digit HA1
    char realm[kDigestFieldSize];
    char nonce[kDigestFieldSize];        // 32 lower-case hex digits; empty until the first challenge
    char username[kDigestFieldSize];
    char password[kDigestFieldSize];
    Relaxed<uint32_t> isReplay;          // plays a recorded file
    Relaxed<uint32_t> replayEnded;
    Relaxed<uint32_t> livenessMark;      // moves at every read of client data
    Relaxed<uint32_t> livenessLastMark;  // its copy taken by the sweep
    Relaxed<uint32_t> livenessStallCount;
    Relaxed<uint32_t> sendErrMuchTimes;  // sweeps in a row that saw sendErrMuchFlag
    Relaxed<uint16_t> clientPort;        // peer TCP port at intake (network order); client RTP port after play start
    uint32_t clientIpCopy;               // copy of clientAddr, network order
    struct sockaddr_in replayDestAddr;   // filled by a replay's play start
    Relaxed<int> streamSocket;           // socket the stream threads send on in RTP_TCP mode
    Relaxed<uint32_t> udpSendErrCount;   // failed sends, for log throttling
    Relaxed<uint32_t> isAudioBack;       // the two-way audio session
    Relaxed<uint32_t> audioBackReplaced;
    Relaxed<uint32_t> isTarvelloClient;  // client family recognised from the User-Agent
    TrackRecord track[2];                // videoTrack, audioTrack
    int32_t streamChannelId;             // track of the last SETUP, 1 or 2
    uint32_t ssrc;                       // RTP synchronisation source
    Relaxed<uint32_t> isPlaying;         // set (release) last by play start, cleared by PAUSE
    Relaxed<uint32_t> requestParsed;     // a request on this connection has parsed
    uint8_t* resendBuffer;               // resendBufferSize bytes, owned
    Relaxed<int32_t> resendBufferSize;   // bytes
    Relaxed<int32_t> resendReadOff;      // bytes
    Relaxed<int32_t> resendWriteOff;     // bytes
    Relaxed<int32_t> resendHasKey;
    Relaxed<int32_t> failTime;           // tag of the resend episode; 0 = none
    Relaxed<uint32_t> keyFrameSeen;      // the key-frame gate is open
    Relaxed<uint32_t> videoFrameUnderWay;  // sender's number of the video frame this session is receiving, 0 = none
    // The newest video frame of the channel when the session's PLAY started
    // it: its first picture must be a key-frame group published later
    // (rtp/rtp_sender.h). Cleared once that picture has gone out.
    Relaxed<uint32_t> liveAfterSet;        // 1 when liveAfterTs holds such a frame
    Relaxed<uint32_t> liveAfterTs;         // that frame's RTP timestamp, 90 kHz ticks
    uint32_t authenticated;              // digest authentication passed
    uint32_t headerScanned;              // bytes of the head request the header-end search has looked at
    uint32_t pendingHeaderLen;           // header block of the head request whose body is awaited, bytes; 0 = none
    uint32_t requestsWaiting;            // complete requests left in requestBuffer for the next pass

    // Unsent rest of an interleaved frame or response that send() cut short;
    // written only under userMutex. It goes out before anything else.
    uint8_t pendingOut[kMaxInterleavedFrame];
    int pendingLen;                      // bytes
    int pendingOff;                      // bytes already sent of pendingOut

    TrackRecord& videoTrack() { return track[0]; }
    TrackRecord& audioTrack() { return track[1]; }
    const TrackRecord& videoTrack() const { return track[0]; }
    const TrackRecord& audioTrack() const { return track[1]; }
    uint32_t clientAddr() const { return clientSockAddr.sin_addr.s_addr; }  // network order
    uint32_t requestSpaceLeft() const { return kRequestBufferSize - fRequestBytesAlreadySeen; }  // free bytes
};

extern SessionRecord guser[kMaxSessions];
extern pthread_mutex_t userMutex[kMaxSessions];
extern int nextUserSlot;
extern int audioBackOwner;  // index of the back-channel session, -1 = none
extern int replayOwner;     // index of the replaying session, -1 = none
extern int replayPid;       // -1; printed when a replay session is deleted

// Initialises the 16 locks (rtspsvr_init).
void initSessionLocks();

// Creates the record of an accepted connection, or closes the socket when
// all 16 are in use or its buffers cannot be allocated.
void createSession(int sock, const struct sockaddr_in& peer);

// Closes and frees everything record `index` owns and zeroes it, under its lock.
void DeleteUser(int index);

// 32 random bits built from two random() draws.
uint32_t random32();

// Seeds random() once from the operating system's entropy.
void seedRandomFromEntropy();

// Dotted form of a network-order IPv4 address (thread-safe, returns `buf`).
const char* ipText(uint32_t addr, char buf[16]);
