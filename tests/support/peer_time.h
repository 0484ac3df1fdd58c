// The time_t of the chronyd and ntpd the console serves, as the tests' own layouts take
// it: 32 bits on a 32-bit target whose daemons predate its time64 transition, whatever
// this build's own time_t is; else the system's.
#pragma once
#include <cstdint>
#include <ctime>
#include <sys/time.h>

#if defined(QUORVEL_PEER_TIME_BITS) && QUORVEL_PEER_TIME_BITS == 32
typedef int32_t peer_time_t;
struct peer_timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};
#else
typedef time_t peer_time_t;
typedef struct timeval peer_timeval;
#endif
