// Placeholder until two-way audio lands.
#include "rtp/two_way_audio.h"

int RTSP_BufferDoubleAudioData(const unsigned char*, int) { return -1; }
int RTSP_SendDoubleAudioDataToDev() { return 0; }
