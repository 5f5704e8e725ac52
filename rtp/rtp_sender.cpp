// Placeholder until the RTP sender lands.
#include "rtp/rtp_sender.h"

int RTSP_SendRtpPacket(uint8_t*, int, uint8_t, bool, uint32_t, uint8_t, int) { return 0; }
