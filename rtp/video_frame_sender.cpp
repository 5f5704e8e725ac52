#include "rtp/video_frame_sender.h"

#include "common/log.h"
#include "rtp/h264_packetizer.h"
#include "rtp/rtp_sender.h"

namespace {

constexpr uint8_t kRtpPtH264 = 96;

}  // namespace

void sendVideoFrame(int ch, uint8_t* frame, const uint32_t* unitSizes, int unitCount, uint32_t rtpTimestamp) {
    if (unitCount <= 0) return;
    const int keyFlag = videoKeyFlag(frame[kH264StartCodeLen]);
    // A key-frame group goes out as three NAL units; any other frame is one.
    RTSP_BeginVideoFrame(uint8_t(ch));

    H264Packetizer packetizer(frame, unitSizes, unitCount);
    H264Payload payload;
    uint32_t badLen = 0;
    int r;
    while ((r = packetizer.next(&payload, &badLen)) == 1) {
        RTSP_SendRtpPacket(payload.data - kPacketHeadroom, payload.len, kRtpPtH264, payload.marker, rtpTimestamp,
                           uint8_t(ch), keyFlag);
        if (gPrintDebug == 3) logOut(" %dSnd-%d ", ch, payload.len);
    }
    if (r < 0) {
        logOut("\r\n[%x][RTSP]  %s %d get error condition, len %d ", logTime(), "LWReadVidFromMmap", 4702,
               int(badLen));
    }
}
