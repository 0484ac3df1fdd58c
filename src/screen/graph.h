// The graph module owns the traces' last drawn positions and draws the status
// fields, grid and plots of the sample history.
#pragma once
#include <cstdint>

extern int16_t osc_last_y, pps_last_y, dac_last_y, temp_last_y, sat_last_y; // pixels

void draw_grid();
// Full redraw of the graph area; the flag has no effect.
void draw_plots(int full = 1);
// Scroll the view so that it starts at queue entry `index`.
void scroll_to(int32_t index);
