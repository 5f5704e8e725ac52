#include "rtsp/describe.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

#include "common/strings.h"
#include "common/log.h"
#include "rtsp/audio_description.h"
#include "rtsp/publishing_watch.h"
#include "rtsp/require.h"
#include "rtsp/responses.h"
#include "rtsp/sdp.h"
#include "session/session.h"
#include "rtsp/stream_name.h"
#include "rtsp/text_scan.h"
#include "shm/status_block.h"

namespace {

constexpr size_t kContentBaseSize = 200;  // bytes, terminator included
constexpr size_t kNameLimit = 200;        // urlPreSuffix + urlSuffix + 2

void logTimestamps(int index, const StreamNameResult& r) {
    for (int i = 0; i < r.stampCount; i++) {
        const StreamTimestamp& t = r.stamps[i];
        if (!t.valid) {
            logRtsp("  handleCmd_DESCRIBE: index %d start %04d-%02d-%02d %02d:%02d:%02d error!", index, t.year, t.month,
                    t.day, t.hour, t.minute, t.second);
            continue;
        }
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        tm.tm_year = t.year - 1900;
        tm.tm_mon = t.month - 1;
        tm.tm_mday = t.day;
        tm.tm_hour = t.hour;
        tm.tm_min = t.minute;
        tm.tm_sec = t.second;
        tm.tm_isdst = 0;
        time_t start = mktime(&tm);
        logRtsp("  handleCmd_DESCRIBE: index %d start %04d-%02d-%02d %02d:%02d:%02d, 0x%x", index, t.year, t.month,
                t.day, t.hour, t.minute, t.second, unsigned(start));
    }
}

// The client family: a User-Agent header, and "Client v" in the value of
// that or any other header.
bool fromTarvelloClient(const ParsedRequest& request) {
    if (requestHeader(request, "User-Agent") == nullptr) return false;
    for (size_t h = 0; h < request.headerCount; h++) {
        const TextSpan& v = request.headers[h].value;
        if (findText(v.p, v.n, "Client v") >= 0) return true;
    }
    return false;
}

}  // namespace

char* buildRtspUrl(int, int sock) {
    struct sockaddr_in local;
    socklen_t len = sizeof local;
    memset(&local, 0, sizeof local);
    uint32_t addr = statusDevIpAddr();
    if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
        addr = local.sin_addr.s_addr;
    }
    char host[16];
    ipText(addr, host);
    unsigned short port = static_cast<unsigned short>(statusRtspPort());
    char url[64];
    if (port == 554 || port == 0) {
        snprintf(url, sizeof url, "rtsp://%s/", host);
    } else {
        snprintf(url, sizeof url, "rtsp://%s:%hu/", host, port);
    }
    return dupString(url);
}

RequestOutcome handleCmd_DESCRIBE(int index, const ParsedRequest& request) {
    SessionRecord& s = guser[index];
    const char* cseq = request.cseq;
    // "ch0.h264/" names the same stream as "ch0.h264".
    const char* streamName = urlLastElement(request.urlPreSuffix, request.urlSuffix);
    StreamNameResult r = decodeStreamName(streamName, strlen(streamName));
    logTimestamps(index, r);
    if (!r.legal) {
        // A wrong URL, told apart from a refused transport.
        logRtsp("  handleCmd_DESCRIBE: streamName %s is illegal, flag %d, chn %d, subChn %d! \r\n",
                streamName, r.matched, r.chn, r.subChn);
        return respondNotFound(index, cseq);
    }
    // The ONVIF back channel rides along a live stream's session; the
    // ch4.aud session is a back channel already, and a replay has none.
    const bool liveStream = !r.replay && (r.effective == 0 || r.effective == 1 || r.effective == 3);
    // A live stream the camera is not publishing (its application gone or
    // stalled, its ring left behind) would be described and set up and never
    // play: refused until frames come again, so that players ask again.
    if (liveStream) {
        const int ringChannel = r.effective == 3 ? 4 : r.effective;
        if (!gChannelPublishing(ringChannel)) {
            logRtsp("  handleCmd_DESCRIBE: streamName %s, ring channel %d published nothing for %d s, 503",
                    streamName, ringChannel, int(kSilentChannelMs / 1000));
            return respondServiceUnavailable(index, cseq);
        }
    }
    const bool backChannel = liveStream && readRequiredOptions(request).backChannel;
    if (backChannel && audioBackOwner >= 0 && audioBackOwner != index) {
        logRtsp("  handleCmd_DESCRIBE: user %d, ip 0x%x already audioback!", audioBackOwner,
                ntohl(guser[audioBackOwner].clientAddr()));
        return respondUnsupportedTransport(index, cseq);
    }
    s.chn = uint8_t(r.effective);
    s.subChn = uint8_t(r.effective);
    s.backChannelOffered = backChannel ? 1 : 0;

    if (r.replay) {
        if (replayOwner >= 0) {
            logRtsp("  handleCmd_DESCRIBE: user %d, ip 0x%x already replay!", replayOwner,
                    ntohl(guser[replayOwner].clientAddr()));
            return respondUnsupportedTransport(index, cseq);
        }
        s.isReplay = 1;
    } else if (r.effective == 4) {
        if (audioBackOwner >= 0) {
            logRtsp("  handleCmd_DESCRIBE: user %d, ip 0x%x already audioback!", audioBackOwner,
                    ntohl(guser[audioBackOwner].clientAddr()));
            return respondUnsupportedTransport(index, cseq);
        }
        s.isAudioBack = 1;
    }
    logRtsp("  handleCmd_DESCRIBE: index %d streamName %s, chn %d, subChn %d! \r\n", index,
            streamName, int(s.chn), int(s.subChn));

    if (fromTarvelloClient(request)) {
        s.isTarvelloClient = 1;
        logRtsp("  handleCmd_DESCRIBE: detect tarvello client ");
    }

    if (strlen(request.urlPreSuffix) + strlen(streamName) + 2 > kNameLimit) {
        return respondBadRequest(index);
    }
    // A Content-Base or a description that would not fit its buffer is
    // refused with 400 rather than sent cut short: a truncated SDP or base
    // URL would mislead the client. Checked before the ring is read.
    char contentBase[kContentBaseSize];
    char* url = buildRtspUrl(index, s.clientSocket);
    int baseLen = snprintf(contentBase, sizeof contentBase, "%s%s", url, streamName);
    delete[] url;
    if (baseLen < 0 || size_t(baseLen) >= sizeof contentBase) {
        return respondBadRequest(index);
    }

    // Audio-only and back-channel descriptions have no video block, so
    // only video channels are probed for their picture size.
    int width = 0, height = 0;
    char fmtp[kFmtpSize] = "";
    bool video = r.effective == 0 || r.effective == 1;
    if (video) {
        uint8_t probe[kSpsBufferSize];
        FrameInfo info;
        readNewestParameterSet(r.effective, 7, probe, int(sizeof probe), &info);
        width = info.picWidth;
        height = info.picHeight;
        logRtsp("  handleCmd_DESCRIBE: %d(w) x %d(h)", width, height);
        buildH264Fmtp(fmtp, sizeof fmtp, r.effective);
    }

    // The audio lines follow the camera's AAC stream; the back channel's
    // keep the fixed description.
    char audioLines[kAudioLinesSize];
    if (r.effective == 4) {
        snprintf(audioLines, sizeof audioLines, "%s", kDefaultAudioLines);
    } else {
        buildAudioLines(audioLines);
    }

    char sdp[kSdpSize];
    SdpParams params;
    params.audioLines = audioLines;
    params.openedSec = s.openedSec;
    params.openedUsec = s.openedUsec;
    params.devIpAddr = statusDevIpAddr();
    params.streamName = streamName;
    params.channel = r.effective;
    params.fmtpLine = fmtp;
    params.width = width;
    params.height = height;
    if (backChannel) params.backChannelLines = backChannelLines(statusAudAlgorithm());
    int sdpLen = buildSessionDescription(sdp, params);
    if (sdpLen < 0) {
        return respondBadRequest(index);
    }
    snprintf(s.responseBuffer, kResponseBufferSize,
             "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sContent-Base: %s/\r\nContent-Type: application/sdp\r\n"
             "Content-Length: %d\r\n\r\n%s",
             cseq, formatDateHeader(), contentBase, sdpLen, sdp);
    return RequestOutcome::kKeep;
}
