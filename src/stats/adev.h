// The deviation module owns the deviation tables of the OSC and PPS series and the
// schedule of their recomputation.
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
    int16_t count;                    // rows filled
    float plot_bottom;                // lower end of the curve's scale
    float plot_top;                   // upper end of the curve's scale
};

extern dev_table pps_table, osc_table;
extern uint8_t pps_recalc_count; // update_adevs calls since pps_table was computed
extern uint8_t osc_recalc_count; // calls since osc_table was computed
extern int16_t max_dev_rows;     // largest row count returned so far

void force_adevs();
// Per-second update of the deviations of type `type` (0 ADEV, 2 HDEV, 4 MDEV, 6 TDEV).
void update_adevs(int type);
void write_all_devs();

// Pending: built with stats
void show_dev_tables();
