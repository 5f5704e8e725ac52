// The RTSP/RTP client the end-to-end tests share: a raw connection for
// hand-made (and malformed) requests, a session driven request by request,
// and a player that records every RTP packet and sender report of what it
// plays (what ffmpeg does not show: SSRC, sequence numbers, the first
// packet's NAL type, where a stream starts).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// "<method> <url> RTSP/1.0", the CSeq, `headers` (each line ending in CRLF)
// and the blank line.
std::string rtspRequest(const std::string& method, const std::string& url, int cseq,
                        const std::string& headers = "");
// The value of header `name` in a response (after "CRLF<name>:" and its
// blanks, up to the line end); "" when absent.
std::string headerValue(const std::string& response, const std::string& name);

// A raw RTSP/TCP connection to 127.0.0.1.
class RtspConnection {
public:
    RtspConnection() = default;
    ~RtspConnection();
    RtspConnection(const RtspConnection&) = delete;
    RtspConnection& operator=(const RtspConnection&) = delete;
    RtspConnection(RtspConnection&& other) noexcept;
    // Retries until the port takes the connection or the time is up; rcvBuf
    // > 0 sets the receive buffer (bytes) before the connection is made;
    // `from` names the loopback address it comes from (another client host:
    // 127.0.0.2, ...), 127.0.0.1 when null.
    bool connectTo(uint16_t port, int timeoutMs = 2000, int rcvBuf = 0, const char* from = nullptr);
    bool sendAll(const std::string& bytes);
    // Writes what the connection takes without waiting more than 200 ms for
    // room (a client that does not read its answers); false when the
    // connection failed.
    bool sendSome(const std::string& bytes);
    // Reads one response (headers and Content-Length body); "" on timeout/close.
    std::string readResponse(int timeoutMs = 3000);
    // Reads whatever arrives within the time; "" when nothing does.
    std::string readSome(int timeoutMs);
    // True when the server closed the connection within the time.
    bool waitClosed(int timeoutMs);
    int fd() const { return fd_; }
    void close();

private:
    int fd_ = -1;
    std::string pending_;
};

// An RTSP session driven request by request: the CSeq counted, the Session
// header of the first answer that has one sent with every later request.
struct RtspSession {
    RtspConnection conn;
    std::string session;
    int cseq = 0;

    // Sends the request and returns its response ("" when none came within 5 s).
    std::string request(const std::string& method, const std::string& url, const std::string& extra = "");
    static bool ok(const std::string& response) { return response.rfind("RTSP/1.0 200 OK", 0) == 0; }
};

struct ReceivedPacket {
    uint16_t seq;
    uint32_t timestamp;  // RTP clock ticks
    uint32_t ssrc;
    uint8_t payloadType;
    bool marker;
    uint8_t nal;         // first payload byte (video: NAL or FU indicator)
    uint8_t fuHeader;    // second payload byte
    uint32_t size;       // payload bytes
    int64_t arrivalUs;   // monotonic clock
    std::vector<uint8_t> payload;
};

// An RTP packet's header fields and payload; false when `len` is shorter
// than the fixed header. arrivalUs is left to the caller.
bool parseRtp(const uint8_t* p, size_t len, ReceivedPacket* out);

// An RTCP sender report as it arrived, with the SDES CNAME that followed it.
struct ReceivedReport {
    uint32_t ssrc;
    uint32_t ntpSeconds, ntpFraction;
    uint32_t rtpTimestamp;
    uint32_t packetCount, octetCount;
    std::string cname;
    int64_t arrivalUs;     // monotonic clock
    size_t packetsBefore;  // RTP packets of the track received before it
    // Wall-clock microseconds (since 1970) of the report's NTP timestamp.
    int64_t wallUs() const;
};

// A player: DESCRIBE, SETUP of the video and/or audio track over UDP or
// interleaved TCP, PLAY, PAUSE, TEARDOWN, and a record of every RTP packet
// and sender report that arrives.
class RtpTestClient {
public:
    ~RtpTestClient();

    // Connects to 127.0.0.1:port and plays `stream` ("ch0.h264" ...): DESCRIBE,
    // SETUP trackID=1 (and trackID=2 when withAudio), PLAY. False on any
    // failure (see error()). rcvBuf > 0 sets the connection's receive
    // buffer (bytes) before it connects.
    bool start(uint16_t port, const std::string& stream, bool tcp, bool withAudio, int rcvBuf = 0);
    // Reads what arrives for `ms` milliseconds (RTP and responses).
    void pump(int ms);
    bool pause();
    bool play();
    void teardown();
    // Stops reading the connection (its own receive buffer then fills).
    void setReading(bool on) { reading_ = on; }

    // Sender reports per track (UDP: on the RTCP port after the RTP port;
    // interleaved: on the RTP channel + 1).
    const std::vector<ReceivedReport>& videoReports() const { return reports_[0]; }
    const std::vector<ReceivedReport>& audioReports() const { return reports_[1]; }
    // The answer to the last PLAY.
    const std::string& playResponse() const { return playResponse_; }
    // Sends an RTCP packet as the viewer's report on `track` (0 video, 1
    // audio): from the track's RTCP port to the server's (UDP), or on the
    // track's RTCP channel (interleaved). False when it could not be sent.
    bool sendRtcp(int track, const std::vector<uint8_t>& packet);
    // Realtime microseconds when the last PLAY request was sent.
    int64_t playSentWallUs() const { return playSentWallUs_; }
    int64_t playSentUs() const { return playSentUs_; }
    const std::vector<ReceivedPacket>& video() const { return track_[0]; }
    const std::vector<ReceivedPacket>& audio() const { return track_[1]; }
    void clearPackets() { track_[0].clear(); track_[1].clear(); }
    const std::string& error() const { return error_; }
    int rtspFd() const { return fd_; }

private:
    bool request(const std::string& method, const std::string& url, const std::string& extra, std::string* response);
    bool readFromConnection(int timeoutMs, std::string* response);
    void takePacket(int track, const uint8_t* p, size_t len);
    void takeReport(int track, const uint8_t* p, size_t len);

    int fd_ = -1;
    int udp_[2] = {-1, -1};
    int rtcp_[2] = {-1, -1};
    std::vector<ReceivedReport> reports_[2];
    int64_t playSentWallUs_ = 0;
    int64_t playSentUs_ = 0;
    bool tcp_ = false;
    bool reading_ = true;
    int cseq_ = 1;
    std::string session_;
    std::string base_;
    std::string inbox_;   // connection bytes not yet consumed
    int channelOf_[2] = {0, 2};  // interleaved channel of each track
    uint16_t serverRtcpPort_[2] = {0, 0};
    std::string playResponse_;
    std::vector<ReceivedPacket> track_[2];
    std::string error_;
};

// Reads for each of `clients` in turn, `stepMs` at a time, until `ms`
// milliseconds have passed: one thread serving several viewers.
void pumpAll(const std::vector<RtpTestClient*>& clients, int ms, int stepMs = 5);

// The video packets of a capture without the picture still arriving when it
// ended: its last packets, when the last one has no marker. A test stops
// reading at a moment of its own, which may fall inside a picture (a 1080p
// key frame takes a loaded server a while to send).
std::vector<ReceivedPacket> withoutPictureInFlight(std::vector<ReceivedPacket> packets);

// Video packets of a capture grouped into frames by timestamp; a frame is
// whole when its FU-A units are complete and its last packet has the marker.
// The picture in flight when the capture ended is neither: it is left out.
struct FrameSummary {
    int frames = 0;
    int broken = 0;
    int keyGroups = 0;      // frames beginning with an SPS (NAL type 7)
    bool inFlight = false;  // a picture in flight was left out
};
FrameSummary summarizeVideo(const std::vector<ReceivedPacket>& packets);

// The H.264 byte stream a receiver rebuilds from video packets (RFC 6184):
// every complete NAL unit behind a start code; incomplete FU-A units are
// left out, and so is the picture in flight, as summarizeVideo leaves it
// out, so that a decoder's count of the stream is the summary's.
std::string annexB(const std::vector<ReceivedPacket>& packets);

// The ADTS stream of AAC-hbr audio packets (one AU each), with an 8 kHz
// two-channel AAC-LC header in front of every frame.
std::string adtsFromAac(const std::vector<ReceivedPacket>& packets);

}  // namespace testsupport
