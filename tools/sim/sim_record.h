// The record of what the console sent: one line per packet received, de-stuffed,
// with the simulated time it arrived; "#" lines carry the simulator's own events and
// its summary. Also the counters of what was received.
#pragma once
#include <cstdint>

struct recv_counters {
    uint64_t packets;   // packets received whole
    uint64_t bad;       // packets broken off or too long
};
extern recv_counters recv_count;

bool record_open(const char* path); // empty path: no record
void record_packet(double sim_s, const uint8_t* b, int len, bool ok);
// A "#" line with the simulated time: "# 12.000 text".
void record_event(double sim_s, const char* text);
// The summary line, also written on standard error.
void record_summary(int64_t seconds_run);
void record_close();
