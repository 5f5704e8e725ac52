// The three stream threads: main video (ring channel 0), sub video (ring
// channel 1) and live audio (stream channel 3, ring channel 4). Each wakes
// when its channel's next frame is due (frame_wait.h) and sends what the
// camera published since its last poll.
#pragma once

void* vid_rtp_main(void*);
void* subvid_rtp_main(void*);
void* aud_rtp_main(void*);
