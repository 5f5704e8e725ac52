#include "rtp/play_control.h"

ChannelPlayState gChannelPlay[5];

void resetChannelPlayState() {
    for (ChannelPlayState& c : gChannelPlay) {
        c.ifplay = 0;
        c.synced = 0;
    }
}

int LWHandle_play_start(int, int) { return 0; }
int _LWHandle_play_start(int) { return 0; }
int LWHandle_play_stop(int) { return 0; }
int LWHandle_session_pause(int) { return 0; }
