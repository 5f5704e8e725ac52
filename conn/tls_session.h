// RTSP over TLS: the server's TLS engine, on mbedTLS. One process-wide
// configuration (the certificate and key, the random generator) made at
// start-up, and one session per accepted socket over a non-blocking
// descriptor the session does not own: a resumable handshake that never
// blocks and does a bounded amount of work per call, then reads and writes
// of the connection's plain bytes.
//
// Built with RTSPD_TLS only. kTlsBuilt says whether it is: without TLS the
// functions below are declared but not defined, so a caller guards its
// calls with `if constexpr (kTlsBuilt)` (calls in a discarded branch need
// no definition).
//
// A session is one thread's at a time (its reads and writes share one
// record layer): the caller serialises the calls on a session, as it does
// the socket's. Different sessions may be used by different threads at once.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

#ifdef RTSPD_TLS_BUILT
constexpr bool kTlsBuilt = true;
#else
constexpr bool kTlsBuilt = false;
#endif

// Start-up, once, before any session and before other threads use TLS.
// Seeds the random generator (mbedTLS's entropy and CTR-DRBG) and loads the
// certificate chain and key from certPath and keyPath (PEM; the settings'
// tlsCertPath() and tlsKeyPath() in the server), making a new EC P-256 key
// and a self-signed certificate for deviceName (the device's address, or
// nullptr or "" for the host name) when both files are missing. Logs one
// line for each file made or refused and the certificate's SHA-256
// fingerprint line. Returns true when TLS is on; false leaves it off (no
// session can be made; the plain ports are not affected). While on, a
// second call does nothing and returns true; after tlsStop(), one starts
// afresh.
bool tlsStart(const char* certPath, const char* keyPath, const char* deviceName);
// Frees what tlsStart made. Every session must have been freed.
void tlsStop();
bool tlsOn();  // tlsStart succeeded and tlsStop has not run since

struct TlsSession;

enum class TlsStep {
    kDone,       // the handshake is complete: tlsRecv and tlsSend may be used
    kWantRead,   // call again once the descriptor is readable, or at once when tlsBufferedInput()
    kWantWrite,  // call again once the descriptor is writable
    kFailed,     // the handshake failed (tlsFailure says why): free the session, close the socket
};

// A server session over the connected, non-blocking socket fd, which stays
// the caller's (never closed here). The handshake has not started. nullptr
// when TLS is off or memory is short. Its heap: 37 KB when made, at most
// 41 KB during the handshake, 35 KB after it (x86-64; on 32-bit ARM 37, 40
// and 35 KB): mostly the two record buffers of 16 KB that TLS records need.
TlsSession* tlsSessionNew(int fd);

// Advances the handshake as far as the socket allows, but stops after the
// first step that does public-key work (the server key exchange: an
// ephemeral key and a signature; the client key exchange: the shared
// secret), so that one call costs at most one such step and the cheap steps
// around it (the hellos and the certificate, or the cipher changes and the
// finished messages): with a P-256 key at most 2.3 ms on the x86-64 build
// machine, 35 ms for the ARM build under qemu-arm there (tests/bench/
// tls_bench). Never blocks. Returns kDone once
// complete (and on every call after), kWantRead or kWantWrite naming what
// the next step waits for (after a stop for cost, the direction of the next
// step: call again when the socket is ready that way), kFailed on any
// error: the peer's bytes are not TLS (plain text among them), a protocol
// error or alert, the peer closed, a socket error.
TlsStep tlsHandshakeStep(TlsSession* s);

// Reads the peer's plain bytes into buf[0, len), len > 0, after the
// handshake. Returns > 0 for bytes read (never more than len; at most a
// record's worth, 16 KB), 0 when the peer has closed (close_notify or end of
// stream), -1 with errno EAGAIN when nothing can be read now (wait for
// readability unless tlsBufferedInput(); and flush when tlsUnsentOutput():
// a read may have to send an alert), or -1 with another errno when the
// session failed (ENOTCONN before the handshake is done, EPROTO for a TLS
// error, else the socket's error); a failed session stays failed.
ssize_t tlsRecv(TlsSession* s, void* buf, size_t len);

// Takes plain bytes buf[0, len) to send, after the handshake, and returns
// how many it has taken: bytes taken are the session's, and go out in
// order before any taken later, so the caller never presents them again.
// Whole records (up to 16 KB of plain bytes each) are encrypted and written
// while the socket takes them; the record the socket could not take whole
// waits inside (tlsUnsentOutput(), tlsFlush()), and while one waits no more
// bytes are taken. Returns 0 for len 0, -1 with errno EAGAIN when it can
// take nothing now (wait for writability), or -1 with another errno when
// the session failed (as for tlsRecv).
ssize_t tlsSend(TlsSession* s, const void* buf, size_t len);
// The same over iov[0, iovcnt): pieces are gathered into records of up to
// 16 KB, not a record per piece. Returns the bytes taken, counted from the
// start of iov[0].
ssize_t tlsSendv(TlsSession* s, const struct iovec* iov, int iovcnt);

// Encrypted bytes wait for the socket.
bool tlsUnsentOutput(const TlsSession* s);
// Writes what waits. Returns 1 when nothing waits any more, 0 when some is
// left (the socket is full: wait for writability), -1 when the session
// failed.
int tlsFlush(TlsSession* s);
// Bytes read from the socket wait inside, not yet decrypted or not yet
// handed out: poll()/select() cannot see them, so call tlsRecv (or the
// handshake) again without waiting.
bool tlsBufferedInput(const TlsSession* s);

// Sends close_notify when the handshake was complete and the socket takes
// it at once (nothing is waited for), then frees the session. The
// descriptor stays open. nullptr is ignored.
void tlsSessionFree(TlsSession* s);

// A short text of why the handshake or a read or write failed ("" while
// nothing failed); it lives as long as the session.
const char* tlsFailure(const TlsSession* s);
