// The three stream threads: main video (ring channel 0), sub video (ring
// channel 1) and live audio (stream channel 3, ring channel 4). Each polls
// every 20 ms and sends at most one frame per poll.
#pragma once

void* vid_rtp_main(void*);
void* subvid_rtp_main(void*);
void* aud_rtp_main(void*);
