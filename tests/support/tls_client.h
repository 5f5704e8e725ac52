// TLS clients for the end-to-end tests, on mbedTLS's client API. They verify
// no certificate (the server's is self-signed, as ffmpeg and GStreamer are
// told to accept). Built with TLS only: callers guard their uses with
// `if constexpr (kTlsBuilt)` (conn/tls_session.h).
#pragma once

#include <cstdint>
#include <memory>

namespace testsupport {

// One full TLS handshake with 127.0.0.1:port from loopback address `from`
// (nullptr: 127.0.0.1), then close_notify and the socket closed. True when
// the handshake completed within timeoutMs.
bool tlsHandshakeOnce(uint16_t port, const char* from, int timeoutMs);

// Puts the tests' plain clients inside TLS: every connection made to port()
// (127.0.0.1) is carried to the server's TLS port inside a TLS connection of
// its own, so that the raw RTSP, WebSocket and tunnel clients and the
// project's tools speak through TLS unchanged. Bytes go both ways as they
// come, each way buffered a little, without either side waiting on the
// other: a client that writes far more than the server reads still has its
// answers read. A connection whose handshake fails, or that the server ends,
// is closed towards the client; one the client closes ends with
// close_notify.
class TlsRelay {
public:
    // `from` names the loopback address the TLS connections come from
    // (127.0.0.2, ...); nullptr for 127.0.0.1.
    explicit TlsRelay(uint16_t serverPort, const char* from = nullptr);
    ~TlsRelay();  // ends every relayed connection
    TlsRelay(const TlsRelay&) = delete;
    TlsRelay& operator=(const TlsRelay&) = delete;
    uint16_t port() const;
    // Connections whose TLS handshake with the server failed so far.
    int failedHandshakes() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace testsupport
