// ipc/ layer: the camera's message queues, one small component. It stands
// on shm/ (the status block picks the audio prefix) and common/.
//
// Inter-process messages: the POSIX message queues the server shares with
// the camera's other processes, the 16-byte message header and the
// operations the server sends and receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mqueue.h>

// Message header, host byte order, written as a memory image; data follows at 16.
struct MsgHeader {
    uint32_t dstMid;         // destination module id
    uint32_t srcMid;         // source module id (MID_RSV for the server)
    uint16_t mainOperation;  // operation code
    uint16_t subOperation;   // operation argument (channel, or 0)
    uint32_t dataLen;        // bytes of data after the header
};
static_assert(sizeof(MsgHeader) == 16, "message header is 16 bytes");
// The other processes may be built for another ABI: the offsets are fixed.
static_assert(offsetof(MsgHeader, srcMid) == 4 && offsetof(MsgHeader, mainOperation) == 8 &&
                  offsetof(MsgHeader, subOperation) == 10 && offsetof(MsgHeader, dataLen) == 12,
              "message header offsets");

// Module ids.
constexpr uint32_t MID_RSV = 0x20000;       // this server
constexpr uint32_t MID_WDG = 0x4000;        // watchdog
constexpr uint32_t MID_RMM = 0x20;          // media manager
constexpr uint32_t MID_AUDIO_RCV = 0x400;   // receiver of back-channel audio
constexpr uint32_t MID_DISPATCH = 0x40000;  // dispatcher

// Operation codes.
constexpr uint16_t WDG_TICK_QUERY = 0x3801;
constexpr uint16_t WDG_FEED_TICK = 0x3802;
constexpr uint16_t RMM_REQUEST_I_FRAME = 0x1413;
constexpr uint16_t RMM_AUDIO_FROM_LWLIB = 0x1600;
constexpr uint16_t OP_ACCEPTED_1407 = 0x1407;  // accepted without action
constexpr uint16_t OP_ACCEPTED_1501 = 0x1501;  // accepted without action

// Queue base names; mqName() (common/settings.h) turns them into paths.
#define MQ_NAME_RSV "ipc_rsv"
#define MQ_NAME_WDG "ipc_wdg"
#define MQ_NAME_FSM "ipc_periph"
#define MQ_NAME_DISPATCH "ipc_dispatch"
#define MQ_NAME_LWLIB "ipc_lwlib"
#define MQ_NAME_LOG "ipc_log"
#define MQ_NAME_UPGRADE "ipc_upgrade"
#define MQ_NAME_RMM "ipc_rmm"

constexpr long kMqMaxMsg = 128;
constexpr int kMsgAreaSize = 512;  // RCFGSendMsg's message area: header + 496 data bytes
constexpr int kMsgMaxData = kMsgAreaSize - int(sizeof(MsgHeader));

// Descriptors opened by main: the inbox, the watchdog queue and the
// peripheral queue. (mqd_t)-1 until opened.
extern mqd_t gMainInbox;
extern mqd_t gMainWdg;
extern mqd_t gPeriphQueue;

// Why creating a queue failed, when the cause is this user's queue memory:
// every queue a user holds counts against one limit (RLIMIT_MSGQUEUE, `ulimit
// -q`, 819200 bytes by default), and Linux answers a create past it with
// EMFILE, "Too many open files", although descriptors are still to be had.
// For mq_open's `err` of that kind, writes a sentence naming the limit and
// its remedies into `out` (`outSize` bytes, terminated) and returns true;
// otherwise (another error, or descriptors truly used up) returns false and
// leaves `out` alone.
bool queueMemoryShortage(int err, char* out, size_t outSize);

// Opens main's three queues; prints the matching message and returns -1 at
// the first failure. A failure from the queue memory gets a second line that
// says so.
int openMainQueues();

// Opens the library queue set ("/ipc_dispatch" ... "/ipc_rsv"); 0 when all
// seven are open, -1 at the first failure (the rest stay closed), printed as
// openMainQueues' are.
int LwlibOpenMsgQueue();

// Sends `dataLen` (0 to 496) bytes to `dstMid`. RMM_AUDIO_FROM_LWLIB goes on
// "/ipc_upgrade" with the 4-byte audio prefix in front of the data, which the
// status block's audio algorithm picks (100: G.726-16; any other, or no block
// attached yet: the other prefix); any other operation on "/ipc_dispatch".
// 0 on success, -1 on failure.
int RCFGSendMsg(uint32_t dstMid, uint16_t mainOperation, uint16_t subOperation, const void* data, int dataLen);

// Not invoked by the server; part of the message interface.
int DISPATCH_sendMsgToMod(uint32_t dstMid, uint16_t mainOperation, uint16_t subOperation, const void* data,
                          int len);
int rtspRequestIFrame(int channel, int type, uint32_t clientIp);
int AudioControlToPeriph(int mainOperation);

// The camera application may be restarted and re-create its queues; a
// descriptor of an unlinked queue would then talk to nobody. For every open
// descriptor, opens the queue's name again (without creating it) and, when
// the name now leads to another queue, closes the old descriptor and keeps
// the new one. A name that does not exist at the moment keeps its old
// descriptor. Main thread only; the descriptors are the main thread's alone
// except "/ipc_rmm", which the stream threads' key-frame requests share
// under a lock of its own. Returns the number of descriptors replaced.
int reopenReplacedQueues();

// WDG_FEED_TICK on main's watchdog descriptor; logNo only appears in the trace.
void sendWatchdogFeed(int logNo);

// RMM_REQUEST_I_FRAME for ring channel `channel` on "/ipc_rmm". 0 or -1.
// Any thread.
int sendKeyFrameRequest(int channel);
