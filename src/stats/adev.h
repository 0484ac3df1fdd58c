// The deviation module owns the deviation tables of the OSC and PPS series.
#pragma once
#include <cstdint>

// One deviation table: the rows of one type of one series.
struct dev_table {
    uint8_t dev_id;      // bit 0 series (1 PPS, 0 OSC), upper bits the type (0 ADEV, 2 HDEV, 4 MDEV, 6 TDEV)
    uint8_t overlap;     // 1 overlapping estimate, 0 non-overlapping
    int32_t tau[23];     // seconds, averaging time of each row
    float value[23];     // deviation of each row
    int32_t n[23];       // terms each row's estimate summed
    int16_t count;       // rows filled, 0-23
    float plot_bottom;   // lower end of the deviation graph scale
    float plot_top;      // upper end of the deviation graph scale
};
extern dev_table pps_table; // the PPS table shown and logged
extern dev_table osc_table; // the OSC table shown and logged

void force_adevs();
// Per-second update of the deviations of type `type` (0 ADEV, 2 HDEV, 4 MDEV, 6 TDEV).
void update_adevs(int type);
void write_all_devs();
