#include "ipc/msg_queue.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "common/settings.h"
#include "shm/status_block.h"

mqd_t gMainInbox = mqd_t(-1);
mqd_t gMainWdg = mqd_t(-1);
mqd_t gPeriphQueue = mqd_t(-1);

namespace {

mqd_t gDispatch = mqd_t(-1);
mqd_t gLwlib = mqd_t(-1);
mqd_t gLog = mqd_t(-1);
mqd_t gWdg = mqd_t(-1);
mqd_t gUpgrade = mqd_t(-1);
// The media manager's queue is the one descriptor a stream thread uses (its
// key-frame requests) while the main thread may replace it (a re-created
// queue): both hold gRmmLock, the sender across its non-blocking mq_send, so
// a request never goes out on a descriptor closed, or reused, meanwhile.
std::mutex gRmmLock;
mqd_t gRmm = mqd_t(-1);  // guarded by gRmmLock
mqd_t gRsv = mqd_t(-1);

// Creates the queue if its name does not exist yet. The attributes count only on creation; an
// existing queue keeps its own depth and message size. O_NONBLOCK makes a send to a full queue
// fail at once, so a stuck receiver cannot stall the server.
mqd_t openQueue(const char* base, int access, long msgSize) {
    struct mq_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.mq_flags = 0;
    attr.mq_maxmsg = kMqMaxMsg;
    attr.mq_msgsize = msgSize;
    return mq_open(mqName(base), access | O_CREAT | O_NONBLOCK, 0666, &attr);
}

// The failure line as it always was, then, when the queue memory is the
// cause, one line more that names it.
void reportOpenFailure(const char* text) {
    const int err = errno;
    perror(text);
    char why[256];
    if (queueMemoryShortage(err, why, sizeof why)) fprintf(stderr, "\r\n[RTSP] mq_open: %s\n", why);
}

}  // namespace

bool queueMemoryShortage(int err, char* out, size_t outSize) {
    if (err != EMFILE || outSize == 0) return false;
    // A process out of descriptors gets EMFILE from open() too.
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0 && errno == EMFILE) return false;
    if (probe >= 0) close(probe);
    struct rlimit limit;
    char bytes[48] = "unknown";
    if (getrlimit(RLIMIT_MSGQUEUE, &limit) == 0) {
        if (limit.rlim_cur == RLIM_INFINITY)
            snprintf(bytes, sizeof bytes, "unlimited");
        else
            snprintf(bytes, sizeof bytes, "%llu bytes", static_cast<unsigned long long>(limit.rlim_cur));
    }
    snprintf(out, outSize,
             "the per-user queue memory is used up (ulimit -q: %s, shared by every queue of this user): "
             "remove queues left behind (listed in /dev/mqueue where it is mounted) or raise it (ulimit -q)",
             bytes);
    return true;
}

int openMainQueues() {
    gMainInbox = openQueue(MQ_NAME_RSV, O_RDWR, 128);
    if (gMainInbox == mqd_t(-1)) {
        reportOpenFailure("\r\nVelmoraMediaServer mq_open MQ_NAME_RSV failure");
        return -1;
    }
    gMainWdg = openQueue(MQ_NAME_WDG, O_RDWR, 128);
    if (gMainWdg == mqd_t(-1)) {
        reportOpenFailure("\r\nVelmoraMediaServer mq_open MQ_NAME_WDG failure");
        return -1;
    }
    gPeriphQueue = openQueue(MQ_NAME_FSM, O_RDWR, 128);
    if (gPeriphQueue == mqd_t(-1)) {
        reportOpenFailure("rtpserver: mq_open MQ_NAME_FSM error!\n");
        return -1;
    }
    return 0;
}

int LwlibOpenMsgQueue() {
    struct Row {
        mqd_t* q;
        const char* base;
        int access;
        long size;
        const char* error;
    };
    const Row rows[] = {
        {&gDispatch, MQ_NAME_DISPATCH, O_WRONLY, 512, "\r\n[RTSP] LwlibOpenMsgQueue: mq_open MQ_NAME_DISPATCH error info"},
        {&gLwlib, MQ_NAME_LWLIB, O_RDWR, 128, "\r\n[RTSP] LwlibOpenMsgQueue: mq_open MQ_NAME_LWLIB error info"},
        {&gLog, MQ_NAME_LOG, O_RDWR, 128, "\r\n[RTSP] LwlibOpenMsgQueue: mq_open MQ_NAME_LOG error info"},
        {&gWdg, MQ_NAME_WDG, O_WRONLY, 128, "\r\n[RTSP] LwlibOpenMsgQueue: mq_open MQ_NAME_WDG error info"},
        {&gUpgrade, MQ_NAME_UPGRADE, O_WRONLY, 512, "\r\n[RTSP] LwlibOpenMsgQueue: mq_open MQ_NAME_UPGRADE error info"},
        {&gRmm, MQ_NAME_RMM, O_WRONLY, 512, "\r\n[RTSP] LwlibOpenMsgQueue: mq_open MQ_NAME_RMM error info"},
        {&gRsv, MQ_NAME_RSV, O_RDWR, 128, "\r\n[RTSP] LwlibOpenMsgQueue: mq_open MQ_NAME_RSV failure"},
    };
    for (const Row& row : rows) {
        mqd_t q = openQueue(row.base, row.access, row.size);
        const int err = errno;
        {
            std::unique_lock<std::mutex> guard(gRmmLock, std::defer_lock);
            if (row.q == &gRmm) guard.lock();
            *row.q = q;
        }
        if (q == mqd_t(-1)) {
            errno = err;
            reportOpenFailure(row.error);
            return -1;
        }
    }
    logRtsp(" LwlibOpenMsgQueue: mq_open ok!");
    return 0;
}

namespace {

// Points at the descriptor variable instead of holding its value, so a replacement is seen by
// every sender.
struct OpenQueue {
    mqd_t* q;
    const char* base;
    int access;
};
// One row per descriptor, not per queue: the watchdog and inbox names appear twice because both
// openers hold their own. The access modes repeat those used at opening, so a replacement permits
// the same operations; a new queue needs a row here to be followed.
const OpenQueue kOpenQueues[] = {
    {&gMainInbox, MQ_NAME_RSV, O_RDWR}, {&gMainWdg, MQ_NAME_WDG, O_RDWR},       {&gPeriphQueue, MQ_NAME_FSM, O_RDWR},
    {&gDispatch, MQ_NAME_DISPATCH, O_WRONLY}, {&gLwlib, MQ_NAME_LWLIB, O_RDWR}, {&gLog, MQ_NAME_LOG, O_RDWR},
    {&gWdg, MQ_NAME_WDG, O_WRONLY},     {&gUpgrade, MQ_NAME_UPGRADE, O_WRONLY}, {&gRmm, MQ_NAME_RMM, O_WRONLY},
    {&gRsv, MQ_NAME_RSV, O_RDWR},
};

// Two descriptors lead to the same queue when device and inode agree. A failed fstat() counts as
// different, which makes the caller switch to the fresh descriptor.
bool sameQueue(int a, int b) {
    struct stat sa, sb;
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

int reopenReplacedQueues() {
    int replaced = 0;
    for (const OpenQueue& oq : kOpenQueues) {
        // A queue that was never opened is left alone; this routine only replaces.
        if (*oq.q == mqd_t(-1)) continue;
        // A POSIX queue descriptor is a file descriptor on Linux: its
        // identity tells whether the name still leads to the same queue.
        mqd_t fresh = mq_open(mqName(oq.base), oq.access | O_NONBLOCK);
        // Any failure to open keeps the old descriptor, and the next call tries again.
        if (fresh == mqd_t(-1)) continue;
        if (sameQueue(int(fresh), int(*oq.q))) {
            // The probe has to be closed, or each call would use up one more descriptor per
            // unchanged queue.
            mq_close(fresh);
            continue;
        }
        {
            // Only gRmm is shared with the stream threads; the lock costs
            // the other queues nothing.
            std::unique_lock<std::mutex> guard(gRmmLock, std::defer_lock);
            if (oq.q == &gRmm) guard.lock();
            mq_close(*oq.q);
            *oq.q = fresh;
        }
        replaced++;
        logRtsp(" queue %s was re-created, opened again", mqName(oq.base));
    }
    return replaced;
}

// Lays out the message in one buffer, header at 0 and data at 16; for audio the prefix takes 16 to
// 19 and the data starts at 20. With 160 bytes of audio, header.dataLen is 164 and 180 bytes are
// sent.
int RCFGSendMsg(uint32_t dstMid, uint16_t mainOperation, uint16_t subOperation, const void* data, int dataLen) {
    // A negative length is refused like a too-long one.
    if (dataLen > kMsgMaxData || dataLen < 0) {
        logRtsp(" RCFGSendMsg: mainOperation 0x%x error, dataLen %d too long !!!", unsigned(mainOperation), dataLen);
        return -1;
    }
    const int32_t algorithm = gpmmapinfo != nullptr ? statusAudAlgorithm() : 0;
    // Copied in host byte order: on a little-endian CPU 0x00280100 goes out as the bytes 00 01 28
    // 00.
    uint32_t prefix = algorithm == 100 ? 0x00280100u : 0x00500100u;
    unsigned char area[kMsgAreaSize];
    MsgHeader header;
    header.dstMid = dstMid;
    header.srcMid = MID_RSV;
    header.mainOperation = mainOperation;
    header.subOperation = subOperation;
    header.dataLen = uint32_t(dataLen);
    mqd_t queue = gDispatch;
    if (mainOperation == RMM_AUDIO_FROM_LWLIB) {
        if (dataLen <= 0 || data == nullptr) {
            logRtsp(" RCFGSendMsg: RMM_AUDIO_FROM_LWLIB input param error, data 0x%x, dataLen %d!!!",
                    unsigned(uintptr_t(data)), dataLen);
            return -1;
        }
        // The prefix and the data share the 496-byte area.
        if (dataLen > kMsgMaxData - 4) {
            logRtsp(" RCFGSendMsg: mainOperation 0x%x error, dataLen %d too long !!!", unsigned(mainOperation),
                    dataLen);
            return -1;
        }
        queue = gUpgrade;
        memcpy(area + sizeof header, &prefix, 4);
        memcpy(area + sizeof header + 4, data, size_t(dataLen));
        header.dataLen = uint32_t(dataLen + 4);
    } else if (dataLen > 0 && data != nullptr) {
        memcpy(area + sizeof header, data, size_t(dataLen));
    } else {
        // Reached with length 0 or with null data; a positive length without data is sent as a
        // bare header.
        header.dataLen = 0;
    }
    // The header is copied last because the branches above settle its dataLen.
    memcpy(area, &header, sizeof header);
    if (mq_send(queue, reinterpret_cast<const char*>(area), sizeof header + header.dataLen, 2) != 0) {
        logRtsp(" RCFGSendMsg: mq_send dstMid 0x%x, 0x%x error", unsigned(queue),
                unsigned(mainOperation));
        // A back channel whose chunks the camera refuses prints this per
        // chunk: it counts against the talker's line budget.
        logPerror("\r\n[RTSP] error info");
        return -1;
    }
    return 0;
}

// Sends at most 112 data bytes, what 128 leaves after the header. A negative or longer len is not
// an error: it becomes 0 and the header goes alone. Null data with a valid len sends that many
// zero bytes, since the area is cleared first.
int DISPATCH_sendMsgToMod(uint32_t dstMid, uint16_t mainOperation, uint16_t subOperation, const void* data,
                          int len) {
    unsigned char area[128];
    memset(area, 0, sizeof area);
    if (len < 0 || len > int(sizeof area - sizeof(MsgHeader))) len = 0;
    MsgHeader header{dstMid, MID_RSV, mainOperation, subOperation, uint32_t(sizeof(MsgHeader) + len)};
    memcpy(area, &header, sizeof header);
    if (data != nullptr && len > 0) memcpy(area + sizeof header, data, size_t(len));
    if (mq_send(gDispatch, reinterpret_cast<const char*>(area), sizeof header + size_t(len), 3) != 0) {
        logRtsp("  DISPATCH_sendMsgToMod: send rsp to mod(0x%lx) op 0x%x fail! ", static_cast<unsigned long>(dstMid),
                unsigned(mainOperation));
        perror("error info");
        return -1;
    }
    return 0;
}

// Fills a fixed 128-byte message for the dispatcher by offset: the client's address follows the
// outer header at 16, and a second header starts at 20. The operation and its argument therefore
// sit at 28 and 30, which are offsets 8 and 10 of that inner header. The zeroed rest is sent too.
int rtspRequestIFrame(int channel, int type, uint32_t clientIp) {
    unsigned char msg[128];
    memset(msg, 0, sizeof msg);
    uint32_t dispatch = MID_DISPATCH, rmm = MID_RMM;
    uint16_t op = RMM_REQUEST_I_FRAME;
    // The type goes in the high byte and the channel in the low one: type 1, channel 2 gives
    // 0x0102.
    uint16_t arg = uint16_t((type & 0xff) * 256 + (channel & 0xff));
    memcpy(msg + 0, &dispatch, 4);
    memcpy(msg + 16, &clientIp, 4);
    memcpy(msg + 20, &rmm, 4);
    memcpy(msg + 28, &op, 2);
    memcpy(msg + 30, &arg, 2);
    if (mq_send(gDispatch, reinterpret_cast<const char*>(msg), sizeof msg, 3) != 0) {
        logRtsp("  %s send message to dispatch fail", "rtspRequestIFrame");
        perror("");
        return -1;
    }
    logRtsp("  ip 0x%lx ch %d type %d request I frame! ", static_cast<unsigned long>(clientIp), channel, type);
    return 0;
}

// Sends a bare header in which only the operation is set, at priority 1, and returns the result of
// mq_send() directly.
int AudioControlToPeriph(int mainOperation) {
    printf("\n******** %s mainOperation = %d******\n", "AudioControlToPeriph", mainOperation);
    MsgHeader header;
    memset(&header, 0, sizeof header);
    header.mainOperation = uint16_t(mainOperation);
    return mq_send(gPeriphQueue, reinterpret_cast<const char*>(&header), sizeof header, 1);
}

// Failure is printed and not returned, so callers carry on; the next feed is a fresh attempt.
void sendWatchdogFeed(int logNo) {
    MsgHeader header{MID_WDG, MID_RSV, WDG_FEED_TICK, 0, 0};
    if (mq_send(gMainWdg, reinterpret_cast<const char*>(&header), sizeof header, 2) != 0) {
        perror("\r\n[RTSP] mq_send WDG_FEED_TICK error");
        fflush(stdout);
        return;
    }
    if (gPrintDebug > 2) logRtsp("  WDG_FEED_TICK %d \n", logNo);
}

int sendKeyFrameRequest(int channel) {
    MsgHeader header{MID_RMM, MID_RSV, RMM_REQUEST_I_FRAME, uint16_t(channel), 0};
    int sent;
    {
        // The lock covers the send alone. Printing an error comes after its release, so slow
        // output holds up neither other stream threads nor a replacement of the queue.
        std::lock_guard<std::mutex> guard(gRmmLock);
        sent = mq_send(gRmm, reinterpret_cast<const char*>(&header), sizeof header, 0);
    }
    if (sent != 0) {
        perror("\n mq_send to rmm RMM_REQUEST_I_FRAME error ");
        return -1;
    }
    return 0;
}
