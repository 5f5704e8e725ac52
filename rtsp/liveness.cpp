#include "rtsp/liveness.h"

void CheckLiveness() {}
