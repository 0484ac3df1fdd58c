// The queues module owns the plot queue (one entry per queue_interval seconds of
// summed samples) and the adev queue (one raw sample every adev_period seconds),
// their ring indices and the paged-memory window the plot queue may live in.
#pragma once
#include <cstddef>
#include <cstdint>

// One plot-queue entry: the sums of an interval's seconds and its last time stamp.
// The layout is fixed: 682 of them fill a 16384-byte page.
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
static_assert(sizeof(plot_entry) == 24, "plot_entry is a 24-byte record");
static_assert(offsetof(plot_entry, pps_sum) == 4 && offsetof(plot_entry, dac_sum) == 8 &&
                  offsetof(plot_entry, temp_sum) == 12 && offsetof(plot_entry, flags) == 16 &&
                  offsetof(plot_entry, hour) == 17 && offsetof(plot_entry, month) == 21 &&
                  offsetof(plot_entry, year) == 22,
              "plot_entry field offsets");
constexpr uint8_t flag_utc = 0x20;
constexpr uint8_t flag_time_error = 0x40;
constexpr uint8_t flag_sats_changed = 0x80;

// One adev-queue sample.
struct adev_entry {
    float osc_offset; // ppb
    float pps_offset; // ns
};
static_assert(sizeof(adev_entry) == 8, "adev_entry is an 8-byte record");

constexpr uint16_t ems_no_handle = 0xDEAD;
constexpr int32_t ems_page_records = 682; // plot entries per 16384-byte page

extern int32_t plot_q_in;      // index of the entry being accumulated
extern int32_t plot_q_out;     // index of the oldest entry
extern int32_t plot_q_count;   // completed entries, capped at plot_q_size
extern uint8_t plot_q_wrapped; // flag: the ring has filled once
extern int16_t plot_q_secs;    // seconds added to the current entry
extern int32_t stride_count;   // completed entries since the last drawn column

extern int32_t adev_q_in;      // next slot to write
extern int32_t adev_q_out;     // slot of the oldest sample
extern int32_t adev_q_count;   // samples held, at most adev_q_size - 1

extern uint16_t plot_q_handle;  // paged-memory handle; ems_no_handle = ordinary memory
extern int16_t ems_phys_page;   // physical page of the frame used for plot_q
extern int16_t ems_mapped_page; // logical page mapped there; -1 = none
extern int16_t ems_phys_count;  // physical pages taken so far; -1 = none
extern int16_t tau_rows;        // text rows each deviation table reserves

void alloc_queues();
void reset_queues();
// Returns the queues' memory; the next alloc_queues starts afresh (tests, restarts).
void free_queues();
plot_entry get_plot_q(int32_t i);
void put_plot_q(int32_t i, const plot_entry& e);
void clear_plot_entry(int32_t i);
// Adds the second's sample to the current plot entry; draw 1 also draws a completed column.
void update_plot_q(int draw);
void put_adev_q();
// Sample i from the oldest of a series: odd = PPS (seconds), even = OSC (osc_offset x 1e-7).
double get_adev_q(int series, int32_t i);
// tau_rows for a ring of `slots` adev slots.
int16_t tau_rows_for(int32_t slots);
