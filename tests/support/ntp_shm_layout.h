// ntpd's shmTime, written out again from its declaration, so that the tests read the
// segment the console writes through a layout of their own, not the console's.
#pragma once
#include "support/peer_time.h"

struct ntp_shm_time {
    int mode;
    volatile int count;
    peer_time_t clockTimeStampSec;
    int clockTimeStampUSec;
    peer_time_t receiveTimeStampSec;
    int receiveTimeStampUSec;
    int leap;
    int precision;
    int nsamples;
    volatile int valid;
    unsigned clockTimeStampNSec;
    unsigned receiveTimeStampNSec;
    int dummy[8];
};
