// The queues module owns the plot queue and the adev queue of samples.
#pragma once
#include <cstdint>

// One plot-queue entry: the sums of an interval's seconds and its last time stamp.
#pragma pack(push, 1)
struct plot_entry {
    float osc_sum;     // ppb, summed over the entry's seconds
    float pps_sum;     // ns
    float dac_sum;     // volts
    float temp_sum;    // display unit
    uint8_t flags;     // bits 0-3 sat count, 0x20 UTC, 0x40 time error, 0x80 sats changed
    uint8_t hour, minute, second, day, month;
    uint16_t year;
};
#pragma pack(pop)
constexpr uint8_t flag_utc = 0x20;
constexpr uint8_t flag_time_error = 0x40;
constexpr uint8_t flag_sats_changed = 0x80;

extern uint16_t plot_q_handle; // paged-memory handle; 0xDEAD = none
extern int32_t plot_q_in;      // index of the entry being accumulated
extern int32_t plot_q_out;     // index of the oldest entry
extern int32_t plot_q_count;   // completed entries, capped at plot_q_size

int ems_detect();
uint32_t ems_free_pages();
void ems_release(uint16_t handle);
void alloc_queues();
void reset_queues();
void put_adev_q();
// Adds the second's sample to the current plot entry; draw 1 also draws a completed column.
void update_plot_q(int draw);
plot_entry get_plot_q(int32_t i);
void put_plot_q(int32_t i, const plot_entry& e);
