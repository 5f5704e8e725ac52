/*
 * Plans one frame's NAL units into RTP payloads, converts the plan to batch packets and passes
 * them to the RTP sender in a single call. The scratch arrays are per thread, so channels served
 * by different threads do not overwrite each other's plan. A frame the planner refuses never
 * reaches the sender.
 */
#include "rtp/video_frame_sender.h"

#include <vector>

#include "common/log.h"
#include "rtp/h264_packetizer.h"
#include "rtp/packet_batch.h"
#include "rtp/rtp_sender.h"

namespace {

constexpr uint8_t kRtpPtH264 = 96;

// The planned packets of the frame being sent; one frame at a time per
// stream thread.
struct FrameScratch {
    std::vector<H264PlannedPacket> planned;
    std::vector<BatchPacket> packets;
};
thread_local FrameScratch tFrame;

}  // namespace

void sendVideoFrame(int ch, uint8_t* frame, const uint32_t* unitSizes, int unitCount, uint32_t rtpTimestamp,
                    bool endsPicture, bool continuesPicture) {
    if (unitCount <= 0) return;
    // Read before any length is checked, so this byte must be readable even in a frame the planner
    // then refuses.
    const int keyFlag = videoKeyFlag(frame[kH264StartCodeLen]);
    uint32_t total = 0;
    for (int u = 0; u < unitCount; u++) total += unitSizes[u];
    FrameScratch& x = tFrame;
    const size_t cap = size_t(h264PlanCapacity(total, unitCount));
    // Both arrays grow together and never shrink, so the size of one stands for both.
    if (x.planned.size() < cap) {
        x.planned.resize(cap);
        x.packets.resize(cap);
    }
    uint32_t badLen = 0;
    // A key-frame group goes out as three NAL units; any other frame is one.
    const int count = planH264Frame(frame, unitSizes, unitCount, x.planned.data(), int(cap), &badLen);
    if (count < 0) {
        logRtsp("  %s %d get error condition, len %d ", "LWReadVidFromMmap", 4702,
                int(badLen));
        return;
    }
    for (int k = 0; k < count; k++) {
        const H264PlannedPacket& p = x.planned[size_t(k)];
        // A part sent with endsPicture false carries no marker on any packet, whatever the plan
        // says.
        x.packets[size_t(k)] = BatchPacket{p.data, p.len, {p.fu[0], p.fu[1]}, p.fuLen, p.marker && endsPicture};
    }
    if (!continuesPicture) RTSP_BeginVideoFrame(uint8_t(ch));
    RTSP_SendRtpBatch(x.packets.data(), count, kRtpPtH264, rtpTimestamp, uint8_t(ch), keyFlag);
    if (gPrintDebug == 3) {
        for (int k = 0; k < count; k++) logOut(" %dSnd-%d ", ch, int(batchPayloadLen(x.packets[size_t(k)])));
    }
}
