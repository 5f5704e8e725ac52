/*
 * Creates the camera's eight POSIX queues and plays the camera's part on four of them. One thread
 * in run() polls the three inboxes, empties whichever has something waiting and sends the watchdog
 * query when it is due. Received messages are decoded from a header followed by dataLen payload
 * bytes, and outcomes go into atomic counters, which other threads may read meanwhile. create()
 * has to come before run(), and so does openAudioOutputs() when the audio is to be written to
 * files.
 */
#include "tools/camsim/camera_queues.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <vector>

#include "common/settings.h"
#include "ipc/msg_queue.h"

namespace camsim {

namespace {

struct QueueSpec {
    const char* base;
    long msgSize;  // bytes
};
// In the order of CameraQueues' index enum.
const QueueSpec kSpecs[] = {
    {MQ_NAME_RSV, 128},     {MQ_NAME_WDG, 128}, {MQ_NAME_FSM, 128},     {MQ_NAME_DISPATCH, 512},
    {MQ_NAME_LWLIB, 128},   {MQ_NAME_LOG, 128}, {MQ_NAME_UPGRADE, 512}, {MQ_NAME_RMM, 512},
};

double nowSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Receives every waiting message of `q` into `buf`, calling `handle` for
// each. The buffer is sized from the queue's own message size.
template <typename Handle>
void drain(mqd_t q, Handle handle) {
    mq_attr attr;
    if (mq_getattr(q, &attr) != 0) return;
    // mq_receive() fails with EMSGSIZE when the buffer is smaller than the queue's message size,
    // and a queue that already existed may have another size than kSpecs gives.
    std::vector<uint8_t> buf(size_t(attr.mq_msgsize));
    for (;;) {
        ssize_t n = mq_receive(q, reinterpret_cast<char*>(buf.data()), buf.size(), nullptr);
        if (n < 0) return;  // EAGAIN: nothing more
        handle(buf.data(), size_t(n));
    }
}

bool readHeader(const uint8_t* msg, size_t len, MsgHeader* h) {
    if (len < sizeof(MsgHeader)) return false;
    memcpy(h, msg, sizeof *h);
    return true;
}

}  // namespace

bool decodeAudioMessage(const uint8_t* msg, size_t len, AudioMessage* out) {
    MsgHeader h;
    if (!readHeader(msg, len, &h) || h.mainOperation != RMM_AUDIO_FROM_LWLIB) return false;
    // readHeader() has made sure that len is at least the header size, so the subtraction cannot
    // wrap. A dataLen of 164 gives 4 prefix bytes and 160 audio bytes; both pointers lead into msg
    // and last as long as it does.
    if (h.dataLen < 4 || h.dataLen > len - sizeof h) return false;
    out->dataLen = h.dataLen;
    out->prefix = msg + sizeof h;
    out->audio = msg + sizeof h + 4;
    out->audioLen = h.dataLen - 4;
    return true;
}

std::string audioLogLine(const AudioMessage& m) {
    char line[64];
    snprintf(line, sizeof line, "%u %02x%02x%02x%02x", m.dataLen, m.prefix[0], m.prefix[1], m.prefix[2],
             m.prefix[3]);
    return line;
}

// Closing leaves the queues and their messages in the system for the server; removing them takes
// unlinkAll().
CameraQueues::~CameraQueues() {
    for (mqd_t& q : q_) {
        if (q != mqd_t(-1)) mq_close(q);
        q = mqd_t(-1);
    }
    if (audioOut_ != nullptr) fclose(audioOut_);
    if (msgLog_ != nullptr) fclose(msgLog_);
}

bool CameraQueues::create(long depth, std::string* err) {
    for (int i = 0; i < kQueues; ++i) {
        mq_attr attr;
        memset(&attr, 0, sizeof attr);
        attr.mq_maxmsg = depth;
        attr.mq_msgsize = kSpecs[i].msgSize;
        // O_CREAT without O_EXCL opens a queue that exists and then ignores attr, so the old depth
        // and message size stay. O_NONBLOCK is what lets drain() end on an empty queue and
        // sendTickQuery() return on a full one.
        q_[i] = mq_open(mqName(kSpecs[i].base), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666, &attr);
        if (q_[i] == mqd_t(-1)) {
            // Saved first because the calls that build the message may change errno.
            const int e = errno;
            *err = std::string("cannot create queue ") + mqName(kSpecs[i].base) + ": " + strerror(e);
            char why[256];
            if (queueMemoryShortage(e, why, sizeof why)) *err += std::string(": ") + why;
            return false;
        }
    }
    return true;
}

bool CameraQueues::openAudioOutputs(const std::string& audioOut, const std::string& msgLog, std::string* err) {
    if (!audioOut.empty() && (audioOut_ = fopen(audioOut.c_str(), "ab")) == nullptr) {
        *err = "cannot open " + audioOut + ": " + strerror(errno);
        return false;
    }
    if (!msgLog.empty() && (msgLog_ = fopen(msgLog.c_str(), "a")) == nullptr) {
        *err = "cannot open " + msgLog + ": " + strerror(errno);
        return false;
    }
    return true;
}

void CameraQueues::unlinkAll() {
    for (const QueueSpec& s : kSpecs) mq_unlink(mqName(s.base));
}

void CameraQueues::sendTickQuery() {
    MsgHeader h;
    h.dstMid = MID_RSV;
    h.srcMid = MID_WDG;
    h.mainOperation = WDG_TICK_QUERY;
    h.subOperation = 0;
    h.dataLen = 0;
    if (mq_send(q_[kRsv], reinterpret_cast<const char*>(&h), sizeof h, 2) == 0)
        counters.wdgQueries++;
    else
        counters.wdgQueryFails++;
}

void CameraQueues::drainWdg() {
    drain(q_[kWdg], [&](const uint8_t* msg, size_t len) {
        MsgHeader h;
        if (readHeader(msg, len, &h) && h.mainOperation == WDG_FEED_TICK)
            counters.wdgReplies++;
        else
            counters.otherMessages++;
    });
}

void CameraQueues::drainRmm(std::atomic<bool>* keyRequest) {
    drain(q_[kRmm], [&](const uint8_t* msg, size_t len) {
        MsgHeader h;
        // The bound on subOperation protects the two-element arrays indexed below; requests for
        // other channels count as other messages.
        if (readHeader(msg, len, &h) && h.mainOperation == RMM_REQUEST_I_FRAME && h.subOperation < 2) {
            counters.keyRequests[h.subOperation]++;
            keyRequest[h.subOperation] = true;
            if (onKeyRequest) onKeyRequest(h.subOperation);
        } else {
            counters.otherMessages++;
        }
    });
}

void CameraQueues::drainUpgrade() {
    drain(q_[kUpgrade], [&](const uint8_t* msg, size_t len) {
        AudioMessage m;
        if (!decodeAudioMessage(msg, len, &m)) {
            counters.otherMessages++;
            return;
        }
        counters.audioMessages++;
        counters.audioBytes += m.audioLen;
        if (audioOut_ != nullptr) {
            fwrite(m.audio, 1, m.audioLen, audioOut_);
            // Flushed per message so that a reader of the file sees the audio while camsim still
            // runs.
            fflush(audioOut_);
        }
        if (msgLog_ != nullptr) {
            fprintf(msgLog_, "%s\n", audioLogLine(m).c_str());
            fflush(msgLog_);
        }
    });
}

void CameraQueues::run(const std::atomic<bool>& stop, unsigned wdgIntervalS, std::atomic<bool>* keyRequest) {
    double nextTick = nowSeconds() + wdgIntervalS;
    while (!stop.load()) {
        // A POSIX queue descriptor is a file descriptor on Linux.
        pollfd fds[3] = {{int(q_[kWdg]), POLLIN, 0}, {int(q_[kRmm]), POLLIN, 0}, {int(q_[kUpgrade]), POLLIN, 0}};
        int timeoutMs = 100;
        if (wdgIntervalS > 0) {
            double wait = nextTick - nowSeconds();
            if (wait <= 0) {
                sendTickQuery();
                // After a stall, one query and the next one a full interval later.
                nextTick = std::max(nextTick + wdgIntervalS, nowSeconds());
                continue;
            }
            // Rounded up, so that poll() does not wake just before the query is due and spin:
            // 0.0305 s left gives 31 ms.
            if (wait * 1000 < timeoutMs) timeoutMs = int(wait * 1000) + 1;
        }
        // A timeout or an interrupted poll just leads to another look at stop and the clock.
        if (poll(fds, 3, timeoutMs) <= 0) continue;
        if (fds[0].revents & POLLIN) drainWdg();
        if (fds[1].revents & POLLIN) drainRmm(keyRequest);
        if (fds[2].revents & POLLIN) drainUpgrade();
    }
}

}  // namespace camsim
