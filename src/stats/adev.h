// The deviation module owns the deviation tables of the OSC and PPS series, the
// schedule of their recomputation and the keep-alive counter of the long loops.
#pragma once
#include <cstdint>

constexpr int max_dev_table_rows = 23;

// One deviation type of one series over the tau ladder.
struct dev_table {
    uint8_t dev_id;                   // bit 0 series (1 PPS), upper bits type
    uint8_t overlap;                  // flag: overlapping estimate
    int32_t tau[max_dev_table_rows];  // seconds
    float value[max_dev_table_rows];  // deviation
    int32_t n[max_dev_table_rows];    // terms summed
    int8_t alpha[max_dev_table_rows]; // dominant noise (2 white PM .. -2 random-walk FM); -99 none
    float lo[max_dev_table_rows];     // lower bound at a confidence factor of 0.683; NaN none
    float hi[max_dev_table_rows];     // upper bound; NaN none (the main loop's tables have none:
                                      // dev_bounds.h works them out)
    int16_t count;                    // rows filled
    float plot_bottom;                // lower end of the curve's scale
    float plot_top;                   // upper end of the curve's scale
};

extern dev_table pps_table, osc_table;
extern dev_table all_table;      // working table of the all-types view
extern uint8_t pps_recalc_count; // update_adevs calls since pps_table was computed
extern uint8_t osc_recalc_count; // calls since osc_table was computed
extern int16_t max_dev_rows;     // largest row count returned so far
extern uint32_t keepalive_count; // estimator terms since the pointer was last tracked

// Fills `table` with deviation `dev_id` (0-7) of the adev queue over the 1-2-5 tau
// ladder; returns the rows filled, without noise type or bounds. Any other dev_id ends
// the program (code 99).
int calc_adevs(int dev_id, int overlap, dev_table* table);
// The same rows over a copy of a series (x[0 .. N), the adev queue's singles in ns or
// ppb, oldest first, as copy_dev_series gives them) with period_s seconds per sample;
// touches no screen or queue state, so it may run on another thread. The same values
// as calc_adevs over the same samples, and each row's noise type and bounds.
int calc_dev_table(int dev_id, int overlap, const float* x, int32_t N, int32_t period_s, dev_table* table);
// Main thread: samples from .. from + count of dev_id's series (0 = the oldest) into x.
int32_t copy_dev_series(int dev_id, int32_t from, int32_t count, float* x);
// One estimate over the first N samples of the series of dev_id, averaging factor m
// (samples); *n gets the number of terms summed. Values are in the series' units
// (seconds), not yet divided by adev_period.
double adev_calc(int32_t N, int dev_id, int32_t m, int overlap, int32_t* n);
double hdev_calc(int32_t N, int dev_id, int32_t m, int overlap, int32_t* n);
double mdev_calc(int32_t N, int dev_id, int32_t m, int overlap, int32_t* n);
double tdev_calc(int32_t N, int dev_id, int32_t m, int overlap, int32_t* n);
// While held, the tables of one series over an unchanged queue share one copy of its
// samples (write_all_devs, show_all_devs); pairs nest.
void hold_dev_series();
void release_dev_series();
// The averaging factor after m on the 1-2-5 ladder.
int32_t next_tau(int32_t m);
// Keeps the pointer moving during long loops: `terms` (at most 16384) estimator
// terms have been summed since the last call.
void calc_keepalive(int32_t terms);

void force_adevs();
// Per-second update of the deviations of type `type` (0 ADEV, 2 HDEV, 4 MDEV, 6 TDEV).
void update_adevs(int type);

// "PPS" or "OSC" (the series' labels) and "ADEV" .. "TDEV" of a dev_id.
const char* dev_series_name(int dev_id);
const char* dev_type_name(int dev_id);
// The tables' blocks in the log (the screen draws them: screen/dev_tables.h).
void write_dev_table(const dev_table* table);
void write_all_devs();

// Clean tables and counters (the recomputation counters are reset_queues').
void reset_adevs();
