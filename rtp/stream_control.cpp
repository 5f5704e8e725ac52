#include "rtp/stream_control.h"

StreamControl gStreamControl = {LWHandle_play_start, LWHandle_session_pause, RTSP_BufferDoubleAudioData,
                                RTSP_SendDoubleAudioDataToDev, RTSP_BufferBackAudioRtp, LWHandle_track_start,
                                LWHandle_picture_loss};
