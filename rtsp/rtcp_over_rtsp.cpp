#include "rtsp/rtcp_over_rtsp.h"

#include "common/log.h"
#include "rtp/stream_control.h"
#include "rtsp/rtcp_scan.h"
#include "session/session.h"

size_t handleRTCPoverRTSP(int index, const uint8_t* buf, size_t len) {
    RtcpScan r = scanInterleavedRtcp(buf, len);

    if (gPrintDebug > 0) {
        // The consumed frames are complete and their first packet is an SR
        // or an RR (type in the payload's second byte).
        for (size_t at = 0; at < r.consumed; at += 4 + size_t(buf[at + 2] << 8 | buf[at + 3])) {
            logErr(buf[at + 5] == 200 ? "RTCP SR\n" : buf[at + 5] == 201 ? "RTCP RR\n" : "RTCP PSFB\n");
        }
    }
    switch (r.stop) {
    case RtcpStop::BadChannel:
        logRtsp(" handleRTCPoverRTSP: streamChannelId %d > %d error! ", int(r.value),
                kRtcpMaxChannelId + 1);
        break;
    case RtcpStop::TooLong:
        logRtsp(" handleRTCPoverRTSP: payloadLen %d > %d error! ", int(r.value),
                int(kRtcpMaxPayload));
        break;
    case RtcpStop::BadHeader:
        logErr("rejected bad RTCP packet: header 0x%08x\n", r.value);
        break;
    case RtcpStop::End:
    case RtcpStop::Incomplete:
        break;
    }
    if (r.frames > 0) logRtsp("  index %d: %2d RTCP!  ", index, r.frames);
    // A picture loss reported on the video track's channels asks for a key
    // frame, within the channel's limit.
    const TrackRecord& video = guser[index].videoTrack();
    const uint32_t videoChannels = 3u << (video.interleavedChannel & 0x1F);
    if (video.setUp != 0 && (r.keyFrameChannels & videoChannels) != 0) gStreamControl.pictureLoss(index);

    if (r.consumed > 0 && r.consumed < len) {
        // What follows the reports heads the request bytes now; it moves to
        // the buffer's head with the rest of the pass.
        size_t rest = len - r.consumed;
        logRtsp(" handleRTCPoverRTSP: copy %d to the beginning! ", int(rest));
        dumpmem(buf + r.consumed, int(rest));
    }
    return r.consumed;
}
