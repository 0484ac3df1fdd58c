// What goes out: reports framed and put through the byte faults (corruption, drops)
// into the line's queue, and the per-second schedule of reports with the packet
// faults (cut, extra bytes, stall, repeat, skip, burst).
#pragma once
#include "sim_wire.h"
#include <cstdint>

struct out_counters {
    uint64_t corrupted;  // bytes replaced by random ones
    uint64_t dropped;    // bytes left out
};
extern out_counters out_count;
// The simulated second being sent, for the record's notes of byte faults.
extern int64_t out_tick;

// Frames and queues one report.
void send_report(const tsip_pkt* p);
// Queues everything the receiver sends in second `tick` (the model has been advanced).
void send_second(int64_t tick);
