/*
 * Creates and configures IPv4 sockets with thin wrappers over the kernel's socket calls, and keeps
 * no state of its own between calls. A listening socket is built in layers: creation with address
 * reuse, bind, non-blocking mode, send buffer, then listen(), and a failing layer closes the
 * descriptor before returning -1. Datagram sockets take a separate path without address reuse.
 * Ports are passed in host order, while the byte order of addresses differs between functions, so
 * check it at each call.
 */
#include "conn/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"

namespace {

// Connections the kernel queues until accept() takes them; Linux lowers this when its own limit is
// smaller.
constexpr int kListenBacklog = 20;

bool bindAny(int sock, uint16_t port) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    return bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
}

// An IPv4 socket of `type` with SO_REUSEADDR; a negative socket() result is
// passed back unchanged, a failed option gives -1.
int reusableSocket(int type, const char* createError) {
    int sock = socket(AF_INET, type, 0);
    if (sock < 0) {
        socketError(createError);
        return sock;
    }
    // The option has to be set before bind(), which is where it takes effect: it lets a restarted
    // server bind a port whose old connections are still in TIME_WAIT.
    int one = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        socketError("setsockopt(SO_REUSEADDR) error: ");
        close(sock);
        return -1;
    }
    return sock;
}

void bindError(uint16_t port) {
    char msg[64];
    // The longest text, with a five-digit port, is 35 characters, so it fits msg with its
    // terminator.
    snprintf(msg, sizeof msg, "bind() error (port number: %d): ", port);
    socketError(msg);
}

}  // namespace

int setUpOurSocket(uint16_t port) {
    int sock = openStreamSocket(port, true);
    if (sock < 0) return -1;
    // increaseSendBuffer() gives 0 only when no size was accepted and the current one cannot be
    // read either; a buffer smaller than asked for is no reason to fail.
    if (increaseSendBuffer(sock, kSocketSendBuffer) == 0 || listen(sock, kListenBacklog) < 0) {
        close(sock);
        return -1;
    }
    return sock;
}

int MyFstat(int fd) {
    if (fd < 0) {
        logRtsp("  MyFstat: fd %d < 0 error", fd);
        return -1;
    }
    // The contents of st are not used: fstat() serves as a probe that fails when the descriptor is
    // not open.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        logRtsp("  fstat: fd %d error", fd);
        logPerror("\r\n[RTSP]  error info ");
        return -1;
    }
    return 0;
}

int openStreamSocket(uint16_t port, bool makeNonBlocking) {
    int sock = reusableSocket(SOCK_STREAM, "unable to create stream socket: ");
    if (sock < 0) return sock;
    if (port != 0 && !bindAny(sock, port)) {
        bindError(port);
        close(sock);
        return -1;
    }
    if (makeNonBlocking && !setNonBlocking(sock)) {
        socketError("failed to make non-blocking: ");
        close(sock);
        return -1;
    }
    return sock;
}

int openDatagramSocket(uint16_t port) {
    // Without address reuse: a port another socket holds (another session's,
    // another program's) cannot be bound a second time and taken over.
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        socketError("unable to create datagram socket: ");
        return sock;
    }
    // Returned unbound, the socket gets its local port from the kernel at its first send or
    // connect.
    if (port == 0) return sock;
    if (!bindAny(sock, port)) {
        bindError(port);
        close(sock);
        return -1;
    }
    return sock;
}

// Port 0 is bound here too, so the kernel picks a free port at once, whereas openDatagramSocket()
// leaves such a socket unbound.
int tryDatagramSocket(uint16_t port) {
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return -1;
    if (!bindAny(sock, port)) {
        close(sock);
        return -1;
    }
    return sock;
}

bool isDatagramSocketOnPort(int sock, uint16_t port) {
    int type = 0;
    socklen_t len = sizeof type;
    // Checking the type first turns away closed descriptors, descriptors that are not sockets, and
    // stream sockets on the same port number.
    if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) return false;
    struct sockaddr_in local;
    socklen_t alen = sizeof local;
    if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&local), &alen) != 0) return false;
    return local.sin_family == AF_INET && ntohs(local.sin_port) == port;
}

// Connecting a datagram socket sends nothing; it only fixes the peer. An ICMP "port unreachable"
// from that peer can then surface as ECONNREFUSED on a later receive, which receiveFromSocket()
// reports as 0 rather than -1.
int connectDatagramSocket(int sock, uint32_t address, uint16_t port) {
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(port);
    return connect(sock, reinterpret_cast<struct sockaddr*>(&peer), sizeof peer) == 0 ? 1 : 0;
}

int setNonBlocking(int fd) {
    // The present flags are read first because F_SETFL replaces them as a whole; setting
    // O_NONBLOCK alone would clear others such as O_APPEND.
    int flags = fcntl(fd, F_GETFL, 0);
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? 1 : 0;
}

int setBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? 1 : 0;
}

int getBufferSize(int option, int sock) {
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(sock, SOL_SOCKET, option, &size, &len) < 0) {
        socketError("getBufferSize() error: ");
        return 0;
    }
    logRtsp("  getBufferSize : %d, %d KB", size, size / 1024);
    return size;
}

int getSendBufferSize(int sock) { return getBufferSize(SO_SNDBUF, sock); }
int getReceiveBufferSize(int sock) { return getBufferSize(SO_RCVBUF, sock); }

// Never shrinks the buffer: when the current size already reaches the request, the loop is skipped
// and that size is returned.
unsigned increaseBufferTo(int option, int sock, unsigned requested) {
    unsigned current = unsigned(getBufferSize(option, sock));
    while (requested > current) {
        logRtsp("  increaseBufferTo: req size %d, %d KB", int(requested),
                int(requested / 1024));
        int size = int(requested);
        if (setsockopt(sock, SOL_SOCKET, option, &size, sizeof size) >= 0) {
            // Called for its log line only; the value returned is the request that setsockopt()
            // accepted, which may differ from what the kernel reports.
            getBufferSize(option, sock);
            return requested;
        }
        // Halves the distance to the current size. With 16384 now and 51200 refused, the next
        // tries are 33792 and 25088. Integer division rounds down, so requested ends up equal to
        // current and the loop stops even if every try is refused.
        requested = (requested + current) / 2;
    }
    return unsigned(getBufferSize(option, sock));
}

unsigned increaseSendBuffer(int sock, unsigned requested) { return increaseBufferTo(SO_SNDBUF, sock, requested); }
unsigned increaseReceiveBuffer(int sock, unsigned requested) {
    return increaseBufferTo(SO_RCVBUF, sock, requested);
}

unsigned setBufferSize(int option, int sock, unsigned size) {
    int value = int(size);
    (void)setsockopt(sock, SOL_SOCKET, option, &value, sizeof value);
    // A refused size is not an error here: reading the option back tells the caller what is in
    // force. Linux doubles the value it is given, so an accepted 51200 reads back as 102400.
    return unsigned(getBufferSize(option, sock));
}

int receiveFromSocket(int sock, unsigned char* buffer, unsigned size, struct sockaddr_in* from) {
    socklen_t fromLen = sizeof(struct sockaddr_in);
    ssize_t n = recvfrom(sock, buffer, size, 0, reinterpret_cast<struct sockaddr*>(from), &fromLen);
    if (n >= 0) return int(n);
    if (errno == ECONNREFUSED || errno == EAGAIN || errno == EHOSTUNREACH) {
        // The zeroed address lets a caller tell these passing conditions from an empty datagram,
        // which also gives 0 but carries its sender's address.
        from->sin_addr.s_addr = 0;
        socketError("recvfrom() error1: ");
        return 0;
    }
    socketError("recvfrom() error: ");
    return -1;
}

int writeSocket(int sock, uint32_t address, uint16_t port, uint8_t ttl, const unsigned char* buffer, unsigned len) {
    // A ttl of 0 leaves the socket's multicast TTL as it is; any other value stays set on the
    // socket for later sends too.
    if (ttl != 0 && setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0) {
        socketError("setsockopt(IP_MULTICAST_TTL) error: ");
        return 0;
    }
    struct sockaddr_in dest;
    memset(&dest, 0, sizeof dest);
    dest.sin_family = AF_INET;
    // The address is taken in host order here, unlike connectDatagramSocket() and the group
    // functions, which take network order.
    dest.sin_addr.s_addr = htonl(address);
    dest.sin_port = htons(port);
    ssize_t sent = sendto(sock, buffer, len, 0, reinterpret_cast<struct sockaddr*>(&dest), sizeof dest);
    // Catches an error (-1) as well as a short send, so the message may read "wrote -1 bytes".
    if (sent != ssize_t(len)) {
        char msg[128];
        snprintf(msg, sizeof msg, "writeSocket(%d), sendTo() error: wrote %d bytes instead of %u: ", sock,
                 int(sent), len);
        socketError(msg);
        return 0;
    }
    return 1;
}

namespace {

// Joins or leaves `group` (any source, or only `source` when it is given);
// `error` is reported on failure, or nothing when null. Addresses that are
// not multicast need no membership.
int changeMembership(int sock, int option, uint32_t group, const uint32_t* source, const char* error) {
    if (!isMulticastAddress(group)) return 1;
    int r;
    if (source == nullptr) {
        struct ip_mreq req;
        req.imr_multiaddr.s_addr = group;
        req.imr_interface.s_addr = htonl(INADDR_ANY);
        r = setsockopt(sock, IPPROTO_IP, option, &req, sizeof req);
    } else {
        // The source-specific options need this larger structure, so option and source must be
        // chosen together: IP_ADD_MEMBERSHIP and IP_DROP_MEMBERSHIP go with a null source, the two
        // SOURCE options with a given one.
        struct ip_mreq_source req;
        memset(&req, 0, sizeof req);
        req.imr_multiaddr.s_addr = group;
        req.imr_interface.s_addr = htonl(INADDR_ANY);
        req.imr_sourceaddr.s_addr = *source;
        r = setsockopt(sock, IPPROTO_IP, option, &req, sizeof req);
    }
    if (r < 0) {
        if (error != nullptr) socketError(error);
        return 0;
    }
    return 1;
}

}  // namespace

int socketJoinGroup(int sock, uint32_t groupAddress) {
    return changeMembership(sock, IP_ADD_MEMBERSHIP, groupAddress, nullptr, "setsockopt(IP_ADD_MEMBERSHIP) error: ");
}

int socketLeaveGroup(int sock, uint32_t groupAddress) {
    // Passing no error text makes a failed leave silent; the caller still gets 0.
    return changeMembership(sock, IP_DROP_MEMBERSHIP, groupAddress, nullptr, nullptr);
}

int socketJoinGroupSSM(int sock, uint32_t groupAddress, uint32_t sourceAddress) {
    return changeMembership(sock, IP_ADD_SOURCE_MEMBERSHIP, groupAddress, &sourceAddress,
                            "setsockopt(IP_ADD_SOURCE_MEMBERSHIP) error: ");
}

int socketLeaveGroupSSM(int sock, uint32_t groupAddress, uint32_t sourceAddress) {
    return changeMembership(sock, IP_DROP_SOURCE_MEMBERSHIP, groupAddress, &sourceAddress, nullptr);
}

int isMulticastAddress(uint32_t address) {
    uint32_t host = ntohl(address);
    return host >= 0xE0000100u && host <= 0xEFFFFFFFu ? 1 : 0;
}

int getSourcePort(int sock) {
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
    // Port 0 means the socket is not bound yet. Binding it to port 0 makes the kernel assign a
    // free port, which the second getsockname() reads.
    if (port == 0) {
        bindAny(sock, 0);
        // getsockname() overwrites len with the size it stored, so it is set again before the next
        // call.
        len = sizeof addr;
        if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
    }
    if (port == 0) {
        socketError("getsockname() error: ");
        return 0;
    }
    // The port number goes only to the log; the result says just whether one could be found.
    logRtsp("  getSourcePort : %d", port);
    return 1;
}
