// Plain TCP under a connection: the only place where a client connection's
// descriptor is read, written or closed.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "conn/connection.h"
#include "conn/transport.h"

namespace {

HandshakeStep plainHandshake(Connection*) { return HandshakeStep::kDone; }

ssize_t plainRead(Connection* c, void* buf, size_t len) {
    for (;;) {
        ssize_t n = recv(c->fd, buf, len, MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// One sendmsg() per 1024 pieces (what the kernel takes at once); stops at
// the first short write.
ssize_t plainWritev(Connection* c, const struct iovec* iov, int iovcnt) {
    constexpr int kMaxIov = 1024;
    size_t written = 0;
    for (int at = 0; at < iovcnt; at += kMaxIov) {
        const int count = iovcnt - at < kMaxIov ? iovcnt - at : kMaxIov;
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_iov = const_cast<struct iovec*>(iov + at);
        m.msg_iovlen = size_t(count);
        ssize_t n;
        do {
            n = sendmsg(c->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return written > 0 ? ssize_t(written) : -1;
        written += size_t(n);
        size_t want = 0;
        for (int i = at; i < at + count; i++) want += iov[i].iov_len;
        if (size_t(n) < want) break;
    }
    return ssize_t(written);
}

bool plainNothingHeld(const Connection*) { return false; }
int plainFlush(Connection*) { return 1; }

void plainClose(Connection* c) {
    if (c->fd > 0) close(c->fd);
    c->fd = -1;
}

const char* plainFailure(const Connection*) { return "connection failed"; }

}  // namespace

const ConnectionType kPlainTcp = {"tcp",       false,      plainHandshake,   plainRead,    plainWritev, plainNothingHeld,
                                  plainNothingHeld, plainFlush, plainClose,     plainFailure};
