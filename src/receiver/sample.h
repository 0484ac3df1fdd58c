// The per-second sample: the supplemental timing report and what it drives each
// second. Its state is rcvr_state's sample, event-check copies and counters.
#pragma once
#include <cstdint>

// Degrees Celsius into the unit of temp_unit.
double convert_temp(float celsius);
// Time-stamp check of the current time: log_flag 0 live data, 1 a log file's
// samples; interval = seconds expected between two samples.
void check_time_stamp(uint16_t log_flag, uint16_t interval);
// The "#!" lines of the receiver's state changes since the last check.
void log_state_changes();
