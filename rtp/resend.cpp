// Placeholder until the resend buffer lands.
#include "rtp/resend.h"

int resend_pkt(int, const unsigned char*, int, int, int) { return -1; }
