// Placeholder until the graphs are built: nothing is drawn.
#include "screen/graph.h"

int16_t plot_column;
int32_t view_start, view_first, view_mark;
uint8_t view_held, view_at_oldest, off_scale;
int16_t osc_last_y, pps_last_y, dac_last_y, temp_last_y, sat_last_y;

void draw_grid() {}
void draw_plots(int) {}
void draw_column(int32_t) {}
void scroll_to(int32_t) {}
void reset_graph()
{
    plot_column = 0;
    view_start = view_first = view_mark = 0;
    view_held = view_at_oldest = off_scale = 0;
}
