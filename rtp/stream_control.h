// Stream control: everything the control plane (rtsp/) may ask of the
// streaming side (rtp/). PLAY starts a session's streams, PAUSE stops
// sending to it, and the back channel's bytes go to the two-way audio path.
// The streaming side owns the stream threads, the per-channel play state
// and the packetizers; none of that is visible from here.
#pragma once

#include <cstdint>

// Stream types: the `type` of play start and the index of the play state.
enum StreamType : int {
    kStreamMainVideo = 0,
    kStreamSubVideo = 1,
    kStreamThirdVideo = 2,
    kStreamLiveAudio = 3,
    kStreamAudioBack = 4,
    kStreamReplay = 5,
};

// Prepares session `user` for stream `type` after its PLAY was answered:
// sending socket, send-buffer size, isPlaying; starts the
// channel or asks the media manager for a key frame. 0, or -1 when refused.
int LWHandle_play_start(int user, int type);

// Where a track of a PLAY starts: what its first packet to the viewer
// carries.
struct TrackStartPoint {
    uint16_t seq;      // sequence number
    uint32_t rtptime;  // RTP timestamp, ticks of the track's clock
};

// Before the PLAY of session `user` is answered, for each track it starts
// (stream `type` 0, 1 or 3): fixes where the track starts and tells it in
// `out`. The track's next packet to the session carries exactly that
// sequence number and RTP time, and its timeline goes on from there: the
// first PLAY starts at a random RTP time, a later one where the track's
// last packet left off plus the time since. A video track then starts at
// a key frame, even on a PLAY while it plays. A track armed and not yet
// started keeps its point. False (nothing changes) for another type or a
// slot not in use.
bool LWHandle_track_start(int user, int type, TrackStartPoint* out);

// The viewer of session `user` reported a lost picture (a PLI or FIR in its
// RTCP): asks the camera for a key frame of the session's video channel,
// within the channel's limit (rtp/key_frame_requests.h); a request the limit
// holds back goes out once it may, unless a key frame came meanwhile.
// Nothing for a session that plays no video. Always 0.
int LWHandle_picture_loss(int user);

// PAUSE of session `user`: nothing more is sent to it until its next PLAY,
// which resumes live from the next key frame. Other sessions and the
// channel's reader are untouched. Always 0.
int LWHandle_session_pause(int user);

// Scans `len` received bytes for '$' frames and appends their audio
// payloads to the back-channel buffer. A frame the block does not complete
// (at most kBackAudioMaxFrame bytes) is kept and completed by the next call.
// 0 when scanned, -1 when refused: null data or len outside 1..8000 (a
// refused block of more than 8000 bytes also drops the kept frame start,
// which it would have continued), or the buffer would overflow (then
// everything waiting, the kept frame start included, is dropped with the
// block).
int RTSP_BufferDoubleAudioData(const unsigned char* data, int len);

// The ONVIF back channel: takes the payload of one RTP packet at
// packet[0, len) (its CSRC list, extension and padding taken off) into the
// same buffer, with the same limits and diagnostics as the blocks above.
// 0 when taken (an RTCP packet, an empty payload or one of another payload
// type than the description announced, 0 or 98, is passed over), -1 when
// refused: null, len <= 0, a header that does not fit the packet, a payload
// above 8000 bytes, or one the buffer cannot take (everything waiting is
// then dropped).
int RTSP_BufferBackAudioRtp(const unsigned char* packet, int len);

// Forwards every whole chunk waiting in the buffer with RCFGSendMsg; a chunk
// the queue refuses is dropped. Always 0.
int RTSP_SendDoubleAudioDataToDev();

// The table the control plane calls the entries above through: by
// default the entries themselves; a test puts stand-ins in it. Main thread.
struct StreamControl {
    int (*playStart)(int user, int type);                       // LWHandle_play_start
    int (*sessionPause)(int user);                              // LWHandle_session_pause
    int (*bufferBackAudio)(const unsigned char* data, int len);  // RTSP_BufferDoubleAudioData
    int (*forwardBackAudio)();                                  // RTSP_SendDoubleAudioDataToDev
    int (*bufferBackRtp)(const unsigned char* packet, int len);  // RTSP_BufferBackAudioRtp
    bool (*trackStart)(int user, int type, TrackStartPoint* out);  // LWHandle_track_start
    int (*pictureLoss)(int user);                               // LWHandle_picture_loss
};
extern StreamControl gStreamControl;
