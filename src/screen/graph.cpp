// Placeholder until the graphs are built: nothing is drawn.
#include "screen/graph.h"

int16_t osc_last_y, pps_last_y, dac_last_y, temp_last_y, sat_last_y;

void draw_grid() {}
void draw_plots(int) {}
void scroll_to(int32_t) {}
