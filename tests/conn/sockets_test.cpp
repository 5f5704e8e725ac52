#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "conn/sockets.h"
#include "tests/support/harness.h"

TEST(SocketToolkit, BufferAlreadyLargeEnoughIsLeftAlone) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int size = 32768;  // the kernel doubles it to 65536
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    testsupport::OutputCapture out;
    EXPECT_EQ(increaseBufferTo(SO_SNDBUF, s, 51200), 65536u);
    EXPECT_EQ(out.text().find("increaseBufferTo: req size"), std::string::npos);
    close(s);
}

TEST(SocketToolkit, ReadOfAnEmptyNonBlockingSocketYieldsZero) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(setNonBlocking(pair[0]), 1);
    unsigned char buf[16];
    struct sockaddr_in from;
    testsupport::OutputCapture err(2);
    EXPECT_EQ(receiveFromSocket(pair[0], buf, sizeof buf, &from), 0);
    EXPECT_NE(err.text().find("recvfrom() error1: "), std::string::npos);
    ASSERT_EQ(write(pair[1], "abc", 3), 3);
    EXPECT_EQ(receiveFromSocket(pair[0], buf, sizeof buf, &from), 3);
    close(pair[0]);
    close(pair[1]);
}

TEST(SocketToolkit, MulticastRange) {
    struct Case {
        const char* addr;
        int multicast;
    } cases[] = {{"224.0.0.255", 0}, {"224.0.1.0", 1}, {"239.255.255.255", 1}, {"240.0.0.0", 0}, {"10.0.0.1", 0}};
    for (const Case& c : cases) EXPECT_EQ(isMulticastAddress(inet_addr(c.addr)), c.multicast) << c.addr;
}

TEST(SocketToolkit, DescriptorCheck) {
    testsupport::OutputCapture out;
    EXPECT_EQ(MyFstat(-1), -1);
    int fd = dup(1);
    EXPECT_EQ(MyFstat(fd), 0);
    close(fd);
    EXPECT_EQ(MyFstat(fd), -1);
    EXPECT_NE(out.text().find("MyFstat: fd -1 < 0 error"), std::string::npos);
}

TEST(SocketToolkit, ListeningSocketOnATakenPortFails) {
    uint16_t port = testsupport::freeTcpPorts(1)[0];
    testsupport::OutputCapture out;
    int first = setUpOurSocket(port);
    ASSERT_GE(first, 0);
    EXPECT_EQ(setUpOurSocket(port), -1);
    close(first);
}
