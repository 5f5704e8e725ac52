#include "app/usage.h"

#include <cstring>

#include "shm/media_ring.h"

bool asksForUsage(const char* arg) { return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0; }

void printUsage(FILE* out, const char* program) {
    fprintf(out,
            "Usage: %s [LEVEL [INDEX]]\n"
            "       %s --help | -h\n"
            "The camera's RTSP/RTP streaming server (media ring layout version %d). It waits for the\n"
            "camera application's status block, then serves the camera's streams until it is killed.\n"
            "\n"
            "Arguments:\n"
            "  LEVEL   diagnostic level, a decimal number (0). 0 prints requests, responses and the\n"
            "          life-cycle lines; 1 adds the parser, RTCP and digest traces; 2 and 3 trace every\n"
            "          read, session and poll (very verbose; connections then go without TCP_NODELAY)\n"
            "  INDEX   identifier index 0 to 4, printed at start-up (0)\n"
            "\n"
            "Streams: rtsp://<camera>[:port]/ch0.h264 main video with audio, ch1.h264 sub video with\n"
            "audio, ch3.aud audio, ch4.aud two-way audio (client to camera).\n"
            "\n"
            "Ports: RTSP on three TCP ports at once: 554 (follows the status block's rtspPort), 8554 and\n"
            "18554; each also takes RTSP tunnelled through HTTP and RTSP over WebSocket. RTP and RTCP\n"
            "over UDP leave from server ports 6970 upward. A build with TLS also serves RTSP over TLS\n"
            "(rtsps://) on port 322.\n"
            "\n"
            "Environment (each defaults to the camera's real value; tests move them):\n"
            "  RTSPD_STATUS_BLOCK   device status block file (/home/mmap_tmpfs/mmap.info)\n"
            "  RTSPD_MEDIA_RING     media ring file (/home/vurdal/view)\n"
            "  RTSPD_MQ_PREFIX      inserted after the '/' of every queue name, /<prefix>ipc_rsv (empty)\n"
            "  RTSPD_PORTS          the three listening ports (554,8554,18554)\n"
            "  RTSPD_CLOCK_RATE     seconds of the liveness clock per real second (1)\n"
            "  RTSPD_WALL_CLOCK_OFFSET_FILE\n"
            "                       a file holding seconds added to the wall clock, read once a second\n"
            "                       (none)\n"
            "  RTSPD_TLS_CERT       the TLS certificate, PEM (/etc/rtspd/cert.pem)\n"
            "  RTSPD_TLS_KEY        its private key, PEM, mode 0600 (/etc/rtspd/key.pem)\n"
            "  RTSPD_TLS_PORT       the RTSP-over-TLS port (322)\n",
            program, program, kRingLayoutVersion);
}
