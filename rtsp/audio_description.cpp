/*
 * Builds the audio part of the session description from the newest frame in the audio ring.
 * buildAudioLines fetches the frame and formatAudioLines reads its ADTS header. With no frame or
 * no readable header, the fixed default lines are written instead.
 */
#include "rtsp/audio_description.h"

#include <cstdio>
#include <cstring>

#include "common/adts_header.h"
#include "shm/media_ring.h"

namespace {

constexpr int kAudioRingChannel = 4;
constexpr size_t kAdtsFixedHeaderLen = 7;  // bytes
constexpr size_t kAdtsFrameMax = 8192;     // bytes: the ADTS frame length has 13 bits

// snprintf returns the length the whole text needs, without the terminator, so n equal to size
// already means a cut text: with 512 bytes, 511 fits and 512 does not.
bool fits(int n, size_t size) { return n >= 0 && size_t(n) < size; }

}  // namespace

const char kDefaultAudioLines[] =
    "m=audio 0 RTP/AVP 97\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:97 mpeg4-generic/8000/2\r\na=fmtp:97 "
    "streamtype=5;profile-level-id=1;cpresent=0;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
    "config=1590\r\na=control:trackID=2\r\n";

int formatAudioLines(char* out, size_t outSize, const uint8_t* frame, size_t len) {
    AdtsConfig c;
    // The length test comes first, so that no byte past a short frame is read. The mask 0xF6
    // ignores the MPEG version and CRC bits: 0xF1 and 0xF9 pass, while 0xF3 (layer not 0) fails.
    const bool readable = frame != nullptr && len >= kAdtsFixedHeaderLen && frame[0] == 0xFF &&
                          (frame[1] & 0xF6) == 0xF0 && parseAdtsHeader(frame, &c) == 0 &&
                          c.channelConfiguration != 0;
    int n;
    if (!readable) {
        n = snprintf(out, outSize, "%s", kDefaultAudioLines);
    } else {
        n = snprintf(out, outSize,
                     "m=audio 0 RTP/AVP 97\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:97 mpeg4-generic/%u/%d\r\na=fmtp:97 "
                     "streamtype=5;profile-level-id=1;cpresent=0;mode=AAC-hbr;sizelength=13;indexlength=3;"
                     "indexdeltalength=3;config=%02X%02X\r\na=control:trackID=2\r\n",
                     c.samplingFrequency, c.channelConfiguration, c.config[0], c.config[1]);
    }
    return fits(n, outSize) ? n : -1;
}

void buildAudioLines(char* out) {
    static uint8_t frame[kAdtsFrameMax];  // main thread only
    FrameInfo info;
    memset(&info, 0, sizeof info);
    int pos = 0;
    size_t len = 0;
    // Read only from a ring a stream thread has attached (they do within a
    // poll of the first request): attaching may wait, and this is the main
    // thread.
    if (gpMediaData.load() != nullptr &&
        MediaDataGetNewFrame(kAudioRingChannel, frame, int(sizeof frame), &pos, &info) == 0) {
        len = info.frameSize;
    }
    // A len still 0 means no frame was got.
    if (formatAudioLines(out, kAudioLinesSize, len > 0 ? frame : nullptr, len) < 0) {
        snprintf(out, kAudioLinesSize, "%s", kDefaultAudioLines);
    }
}
