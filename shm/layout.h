// Layout version selected by the build (-DRTSPD_RING_LAYOUT=1 or 2).
#pragma once

#ifndef RTSPD_RING_LAYOUT
#define RTSPD_RING_LAYOUT 2
#endif
#if RTSPD_RING_LAYOUT != 1 && RTSPD_RING_LAYOUT != 2
#error "RTSPD_RING_LAYOUT must be 1 or 2"
#endif
