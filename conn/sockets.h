// The socket toolkit: socket creation, modes, buffer sizing and the read
// wrapper. It returns 1 for success and 0 for failure; socket creators
// return the socket or -1.
#pragma once

#include <cstdint>
#include <netinet/in.h>

// Send buffer asked for on listening and accepted RTSP sockets.
constexpr unsigned kSocketSendBuffer = 51200;  // bytes

// Non-blocking listening socket on `port` (host order) with kSocketSendBuffer
// bytes of send buffer, or -1.
int setUpOurSocket(uint16_t port);
// 0 when `fd` is a valid descriptor, -1 otherwise (with its message).
int MyFstat(int fd);

int openStreamSocket(uint16_t port, bool makeNonBlocking);
// A datagram socket bound to `port` (host order; 0: unbound) without address
// reuse, or -1 with its message.
int openDatagramSocket(uint16_t port);
// The same without a message: -1 when the port is held (a caller that moves
// on to another port).
int tryDatagramSocket(uint16_t port);
// True when `sock` is a datagram socket bound to local port `port` (host
// order).
bool isDatagramSocketOnPort(int sock, uint16_t port);
// Datagrams on `sock` come from `address` (network order) and `port` (host
// order) alone; the kernel drops all others. 1 or 0.
int connectDatagramSocket(int sock, uint32_t address, uint16_t port);
int setNonBlocking(int fd);
int setBlocking(int fd);
// Current SO_SNDBUF / SO_RCVBUF size in bytes, 0 on failure.
int getBufferSize(int option, int sock);
int getSendBufferSize(int sock);
int getReceiveBufferSize(int sock);
// Raises the buffer towards `requested` bytes, halving the step on refusal;
// returns the size obtained.
unsigned increaseBufferTo(int option, int sock, unsigned requested);
unsigned increaseSendBuffer(int sock, unsigned requested);
unsigned increaseReceiveBuffer(int sock, unsigned requested);
unsigned setBufferSize(int option, int sock, unsigned size);
// One recvfrom(): bytes read; 0 for a closed peer or for ECONNREFUSED,
// EAGAIN and EHOSTUNREACH; -1 for any other error.
int receiveFromSocket(int sock, unsigned char* buffer, unsigned size, struct sockaddr_in* from);

// Toolkit routines the server does not invoke.
int writeSocket(int sock, uint32_t address, uint16_t port, uint8_t ttl, const unsigned char* buffer, unsigned len);
int socketJoinGroup(int sock, uint32_t groupAddress);
int socketLeaveGroup(int sock, uint32_t groupAddress);
int socketJoinGroupSSM(int sock, uint32_t groupAddress, uint32_t sourceAddress);
int socketLeaveGroupSSM(int sock, uint32_t groupAddress, uint32_t sourceAddress);
int isMulticastAddress(uint32_t address);  // network order
int getSourcePort(int sock);
