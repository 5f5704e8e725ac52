#include "rtp/stream_threads.h"

#include <unistd.h>

void* vid_rtp_main(void*) {
    for (;;) usleep(20000);
}
void* subvid_rtp_main(void*) {
    for (;;) usleep(20000);
}
void* aud_rtp_main(void*) {
    for (;;) usleep(20000);
}
