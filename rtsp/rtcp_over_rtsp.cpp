#include "rtsp/rtcp_over_rtsp.h"

#include <cstdint>
#include <cstring>

#include "common/log.h"
#include "rtsp/rtcp_scan.h"
#include "rtsp/request_buffer.h"
#include "session/session.h"

void handleRTCPoverRTSP(int index) {
    SessionRecord& s = guser[index];
    uint8_t* buf = reinterpret_cast<uint8_t*>(s.requestBuffer);
    size_t len = s.fRequestBytesAlreadySeen;
    RtcpScan r = scanInterleavedRtcp(buf, len);

    if (gPrintDebug > 0) {
        // The consumed frames are complete and their first packet is an SR
        // or an RR (type in the payload's second byte).
        for (size_t at = 0; at < r.consumed; at += 4 + size_t(buf[at + 2] << 8 | buf[at + 3])) {
            logErr(buf[at + 5] == 200 ? "RTCP SR\n" : "RTCP RR\n");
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

    if (r.consumed == len) {
        clearRequestBuffer(index);
    } else if (r.consumed > 0) {
        size_t rest = len - r.consumed;
        memmove(buf, buf + r.consumed, rest);
        logRtsp(" handleRTCPoverRTSP: copy %d to the beginning! ", int(rest));
        // The whole request-buffer state follows the move, so the next read
        // lands right after the kept bytes.
        s.fRequestBytesAlreadySeen = uint32_t(rest);
        s.requestSpaceLeft = kRequestBufferSize - uint32_t(rest);
        dumpmem(buf, int(rest));
    }
}
