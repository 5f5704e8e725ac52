// The Transport header of a SETUP request.
#pragma once

#include <cstddef>
#include <cstdint>

struct TransportSpec {
    uint32_t mode;            // StreamMode: 0 RTP over UDP, 1 RTP_TCP, 2 raw UDP
    char* token;              // new[] copy of "RAW/RAW/UDP" or "MP2T/H2221/UDP" (mode 2), else null
    char* destination;        // new[] copy of the destination= value, else null (SETUP ignores it)
    unsigned ttl;             // ttl value, 0 when absent (SETUP ignores it)
    uint16_t clientRtpPort;   // host order; 0 when absent
    uint16_t clientRtcpPort;  // host order; 1 when absent, 0 for raw UDP with a single port
    uint8_t rtpChannelId;     // interleaved= channel ids, 255 when absent
    uint8_t rtcpChannelId;
    bool portsValid;          // false when a client_port= value is no port or pair of ports
    bool multicast;           // the one transport offered asks for multicast delivery
};

// Reads the value of a SETUP's Transport header, value[0, len) (null and 0
// when the request has none); nothing outside it is read. Parameters are
// the ';'-separated pieces of the value; unknown ones are ignored, and
// without the header the defaults stand (mode 0, no token, client ports
// 0-1, channel ids 255, ports valid). client_port= takes "N" or "N-M", each
// of 1 to 5 digits and 1 to 65535 (N alone: RTCP port N + 1, or none once a
// raw-UDP token came); any other value, or N = 65535 alone for RTP, clears
// portsValid and leaves the ports as they were. The caller releases the
// strings with releaseTransportSpec. `multicast` is set by a "multicast"
// parameter (any case) in a value that offers no alternatives: a list of
// transports (separated by commas) is served as unicast, which it offers
// too as players send them.
void scanTransportHeader(const char* value, size_t len, TransportSpec* out);
void releaseTransportSpec(TransportSpec* spec);
