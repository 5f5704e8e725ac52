#include "rtsp/sdp.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "rtsp/audio_description.h"
#include "common/base64.h"

namespace {

const char kSessionName[] = "H.264 Program Stream, streamed by the VELMORA Media Server";
// Every media section names its connection address (none is given at
// session level); a viewer that lost a picture may ask for a key frame
// with a picture loss indication.
const char kVideoLines[] =
    "m=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:4000\r\na=rtpmap:96 H264/90000\r\na=rtcp-fb:96 pli\r\n"
    "a=control:trackID=1\r\n";

bool fits(int n, size_t size) { return n >= 0 && size_t(n) < size; }

const char kBackChannelG711[] =
    "m=audio 0 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=3\r\na=sendonly\r\n";
const char kBackChannelG726[] =
    "m=audio 0 RTP/AVP 98\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:98 G726-16/8000\r\na=control:trackID=3\r\na=sendonly\r\n";

}  // namespace

const char* backChannelLines(int audAlgorithm) { return audAlgorithm == 100 ? kBackChannelG726 : kBackChannelG711; }

int formatH264Fmtp(char* out, size_t outSize, const uint8_t* sps, size_t spsLen, const uint8_t* pps, size_t ppsLen) {
    unsigned profileLevelId = 0;
    if (sps != nullptr && spsLen >= 4) profileLevelId = unsigned(sps[1]) << 16 | unsigned(sps[2]) << 8 | sps[3];
    static const unsigned char kNone[1] = {0};
    char* spsText = encodeBase64(spsLen > 0 ? sps : kNone, spsLen);
    char* ppsText = encodeBase64(ppsLen > 0 ? pps : kNone, ppsLen);
    int n = snprintf(out, outSize, "a=fmtp:96 packetization-mode=1;profile-level-id=%06X;sprop-parameter-sets=%s,%s\r\n",
                     profileLevelId, spsText, ppsText);
    delete[] spsText;
    delete[] ppsText;
    return fits(n, outSize) ? n : -1;
}

namespace {

// The newest parameter set of each type and ring channel read so far: a
// key-frame group may lie any distance behind the writer, and a read that
// meets the writer reclaiming it falls back to the copy kept here, so a
// channel that ever had a set is never described without one. Main thread.
struct KeptParameterSet {
    uint8_t bytes[kPpsBufferSize];
    FrameInfo info;  // frameSize 0: none kept
};
KeptParameterSet gKept[2][kRingChannels];

int readOrKept(int ch, int nalType, uint8_t* buf, int bufSize, int* pos, FrameInfo* info) {
    if (ch < 0 || ch >= kRingChannels) return -1;
    KeptParameterSet& k = gKept[nalType == 7 ? 0 : 1][ch];
    if (MediaDataCopyNewestOfType(ch, nalType, buf, bufSize, pos, info) == 0) {
        if (info->frameSize <= sizeof k.bytes) {
            memcpy(k.bytes, buf, info->frameSize);
            k.info = *info;
        }
        return 0;
    }
    if (k.info.frameSize == 0 || int64_t(k.info.frameSize) > int64_t(bufSize)) return -1;
    memcpy(buf, k.bytes, k.info.frameSize);
    *info = k.info;
    return 0;
}

int newestSps(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info) {
    return readOrKept(ch, 7, buf, bufSize, pos, info);
}
int newestPps(int ch, uint8_t* buf, int bufSize, int* pos, FrameInfo* info) {
    return readOrKept(ch, 8, buf, bufSize, pos, info);
}

}  // namespace

ParameterSetReader gParameterSetReader = {newestSps, newestPps};

bool readNewestParameterSet(int ch, int nalType, uint8_t* buf, int bufSize, FrameInfo* info) {
    // One read: a channel without a readable set is described without it
    // rather than retried on the main thread, which no client may hold.
    memset(info, 0, sizeof *info);
    int pos = 0;
    int r = nalType == 7 ? gParameterSetReader.sps(ch, buf, bufSize, &pos, info)
                         : gParameterSetReader.pps(ch, buf, bufSize, &pos, info);
    if (r >= 0) return info->frameSize != 0;
    logRtsp("  handleCmd_DESCRIBE: get new sps fail ");
    memset(info, 0, sizeof *info);
    return false;
}

char* buildH264Fmtp(char* out, size_t outSize, int ch) {
    uint8_t sps[kSpsBufferSize] = {0};
    uint8_t pps[kPpsBufferSize] = {0};
    FrameInfo spsInfo, ppsInfo;
    readNewestParameterSet(ch, 7, sps, int(sizeof sps), &spsInfo);
    readNewestParameterSet(ch, 8, pps, int(sizeof pps), &ppsInfo);
    // Each frame starts with its 4-byte start code; a set that was not read
    // (or is no longer than the start code) is left out.
    size_t spsLen = spsInfo.frameSize > 4 && spsInfo.frameSize <= sizeof sps ? spsInfo.frameSize - 4 : 0;
    size_t ppsLen = ppsInfo.frameSize > 4 && ppsInfo.frameSize <= sizeof pps ? ppsInfo.frameSize - 4 : 0;
    if (spsLen > 0) dumpmem(sps + 4, int(spsLen));
    if (ppsLen > 0) dumpmem(pps + 4, int(ppsLen));
    if (formatH264Fmtp(out, outSize, sps + 4, spsLen, pps + 4, ppsLen) < 0 && outSize > 0) out[0] = '\0';
    return out;
}

int buildSessionDescription(char* out, const SdpParams& p) {
    char media[kMediaBlockSize];
    const char* kAudioLines = p.audioLines != nullptr ? p.audioLines : kDefaultAudioLines;
    // With a back channel the client learns which way each track goes.
    const char* recv = p.backChannelLines != nullptr ? "a=recvonly\r\n" : "";
    const char* back = p.backChannelLines != nullptr ? p.backChannelLines : "";
    int n;
    if (p.channel == 0 || p.channel == 1) {
        n = snprintf(media, sizeof media, "%s%sa=framesize:96 %d-%d\r\na=cliprect:0,0,%d,%d\r\n%s%s%s%s", kVideoLines,
                     p.fmtpLine, p.width, p.height, p.width, p.height, recv, kAudioLines, recv, back);
    } else {
        n = snprintf(media, sizeof media, "%s%s%s", kAudioLines, recv, back);
    }
    if (!fits(n, sizeof media)) return -1;
    struct in_addr origin;
    origin.s_addr = p.devIpAddr;
    char originText[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &origin, originText, sizeof originText) == nullptr) strcpy(originText, "0.0.0.0");
    memset(out, 0, kSdpSize);
    n = snprintf(out, kSdpSize,
                     "v=0\r\no=- %ld%06ld %d IN IP4 %s\r\ns=%s\r\ni=%s\r\nt=0 0\r\na=DevVer:pusher2\r\n"
                     "a=GroupName:IPCAM\r\na=NickName:CIF\r\na=CfgSection:PROG_CHN0\r\na=tool:%s%s\r\n"
                     "a=type:broadcast\r\na=control:*\r\n%s%sa=x-qt-text-nam:%s\r\na=x-qt-text-inf:%s\r\n%s",
                     p.openedSec, p.openedUsec, 1, originText, kSessionName, p.streamName,
                     "VELMORA Streaming Media v", "2011.08.13", "", "a=range:npt=0-\r\n", kSessionName, p.streamName,
                     media);
    return fits(n, kSdpSize) ? n : -1;
}
