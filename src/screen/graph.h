// The graph module owns the view of the sample history (the column being drawn,
// where the view starts, whether it is held) and the traces' last drawn positions.
#pragma once
#include <cstdint>

extern int16_t plot_column;    // plot column at which the next column is drawn
extern int32_t view_start;     // entries: offset from plot_q_out of the entry in column 0
extern int32_t view_first;     // plot_q index of column 0 at the last full redraw
extern uint8_t view_held;      // flag: a scroll command holds the view
extern int32_t view_mark;      // entries: offset last chosen while held; plot_q_count while live
extern uint8_t view_at_oldest; // flag: the last scroll_to went to offset 0
extern uint8_t off_scale;      // bits 1 OSC, 2 PPS, 4 DAC, 8 TEMP clipped since last cleared
extern int16_t osc_last_y, pps_last_y, dac_last_y, temp_last_y, sat_last_y; // pixels

void draw_grid();
// Full redraw of the graph area; the flag has no effect.
void draw_plots(int full = 1);
// Draws the column of plot-queue entry i at plot_column.
void draw_column(int32_t i);
// Scroll the view so that it starts at queue entry offset `offset`.
void scroll_to(int32_t offset);
void reset_graph();

// Pending: built with graphs
extern float pps_center; // ns on the PPS centre line
extern float osc_center; // ppb on the OSC centre line
void scale_graphs();
// The scroll keys; any other key (0 included) ends scrolling.
void scroll_key(int key);
void scroll_to_index(int32_t i);
void end_scroll(int redraw);
