#include "rtp/datagram_batch.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <vector>

#include "common/log.h"

#ifndef SOL_UDP
#define SOL_UDP 17
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // Linux 4.18 and later
#endif

namespace {

// Segmentation offload: 0 not yet probed, 1 offered, -1 not offered.
std::atomic<int> gSegmentation{0};

bool segmentationOffered(int sock) {
    int state = gSegmentation.load(std::memory_order_relaxed);
    if (state != 0) return state > 0;
    // Asking for "no segmentation" changes nothing but tells whether the
    // kernel knows the option at all.
    int none = 0;
    state = setsockopt(sock, SOL_UDP, UDP_SEGMENT, &none, sizeof none) == 0 ? 1 : -1;
    gSegmentation.store(state, std::memory_order_relaxed);
    return state > 0;
}

void segmentationRefused(int err) {
    if (gSegmentation.exchange(-1) > 0) {
        logRtsp("  UDP segmentation refused (%s), datagrams sent one by one ", strerror(err));
    }
}

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == EINTR; }

// One message of a batch: packets [first, first + count), segmented at
// `segment` bytes when count > 1.
struct Message {
    int first;
    int count;
    uint16_t segment;
};

// Per-thread room for the messages of one batch; each stream thread sends
// one batch at a time.
struct Scratch {
    std::vector<struct mmsghdr> headers;
    std::vector<struct iovec> iov;
    std::vector<Message> messages;
    std::vector<uint8_t> control;
};
thread_local Scratch tScratch;

constexpr size_t kControlSpace = CMSG_SPACE(sizeof(uint16_t));

// Sends messages [from, messages.size()) once with sendmmsg(); returns how
// many went, -1 with errno when the first one failed.
int sendMessages(int sock, const struct sockaddr_in& to, const uint8_t* slots, const BatchPacket* packets,
                 const std::vector<Message>& messages, size_t from) {
    Scratch& x = tScratch;
    const size_t count = messages.size() - from;
    size_t iovNeeded = 0;
    for (size_t m = from; m < messages.size(); m++) iovNeeded += size_t(2 * messages[m].count);
    if (x.headers.size() < count) x.headers.resize(count);
    if (x.iov.size() < iovNeeded) x.iov.resize(iovNeeded);
    if (x.control.size() < count * kControlSpace) x.control.resize(count * kControlSpace);
    size_t iovAt = 0;
    for (size_t k = 0; k < count; k++) {
        const Message& msg = messages[from + k];
        struct msghdr& h = x.headers[k].msg_hdr;
        memset(&x.headers[k], 0, sizeof x.headers[k]);
        h.msg_name = const_cast<struct sockaddr_in*>(&to);
        h.msg_namelen = sizeof to;
        h.msg_iov = &x.iov[iovAt];
        h.msg_iovlen = size_t(2 * msg.count);
        for (int p = 0; p < msg.count; p++, iovAt += 2) assembleDatagramIov(&x.iov[iovAt], slots, packets, msg.first + p);
        if (msg.count > 1) {
            uint8_t* control = &x.control[k * kControlSpace];
            memset(control, 0, kControlSpace);
            h.msg_control = control;
            h.msg_controllen = kControlSpace;
            struct cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            memcpy(CMSG_DATA(c), &msg.segment, sizeof msg.segment);
        }
    }
    int n;
    do {
        n = sendmmsg(sock, x.headers.data(), unsigned(count), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}

void plan(const BatchPacket* packets, int first, int count, bool segmented, std::vector<Message>* out) {
    for (int k = first; k < count;) {
        int run = segmented ? gsoRunLength(packets, k, count) : 1;
        out->push_back(Message{k, run, uint16_t(batchDatagramLen(packets[k]))});
        k += run;
    }
}

}  // namespace

int sendDatagramBatch(int sock, const struct sockaddr_in& to, const uint8_t* slots, const BatchPacket* packets,
                      int count, int* err) {
    std::vector<Message>& messages = tScratch.messages;
    messages.clear();
    plan(packets, 0, count, count > 1 && segmentationOffered(sock), &messages);
    size_t done = 0;  // messages sent
    int sent = 0;     // packets sent
    while (done < messages.size()) {
        int n = sendMessages(sock, to, slots, packets, messages, done);
        if (n > 0) {
            for (int m = 0; m < n; m++) sent += messages[done + size_t(m)].count;
            done += size_t(n);
            continue;
        }
        int e = errno;
        if (n == 0) e = EAGAIN;
        // sendmmsg() stops at a refused message and, having sent others,
        // does not say why; this is the first message and the reason is e.
        const Message failed = messages[done];
        if (failed.count > 1 && !retryable(e)) {
            // A kernel or device that cannot segment: send that message's
            // packets, and all later ones, as plain datagrams.
            std::vector<Message> rest;
            plan(packets, failed.first, count, false, &rest);
            int r = sendMessages(sock, to, slots, packets, rest, 0);
            if (r > 0) {
                segmentationRefused(e);
                messages = rest;
                done = size_t(r);
                sent += r;
                continue;
            }
        }
        *err = e;
        return sent;
    }
    return sent;
}

void datagramSegmentationForTest(bool allowed) { gSegmentation.store(allowed ? 0 : -1); }
