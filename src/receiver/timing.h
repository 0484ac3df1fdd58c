// The clock module decodes the primary timing report into rcvr_state's time. It
// owns the host-clock override used by the week-rollover repair.
#pragma once
#include <cstdint>

extern int64_t host_clock_fixed; // seconds since 1970-01-01 UTC used as the host's time; 0 = the real clock

void adjust_leap_year();
void log_leap_second();
void log_utc_offset_change(int16_t offset); // offset in seconds
void reset_timing();
