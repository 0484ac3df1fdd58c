// The graph module owns the view of the sample history (the column being drawn,
// where the view starts, whether it is held), the traces' last drawn positions and
// the OSC and PPS centre values in use; it draws the graph, scales it and scrolls it.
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
extern float osc_center;       // ppb on the OSC centre line
extern float pps_center;       // ns on the PPS centre line

// Status fields, labels and grid.
void draw_grid();
// The label rows above the plot.
void draw_labels();
// Full redraw of the graph area; the flag has no effect.
void draw_plots(int full = 1);
// Draws the column of plot-queue entry i at plot_column.
void draw_column(int32_t i);
// Advances plot_column; the next index to draw, -1 at the newest data, -2 when the screen is full.
int32_t next_column(int32_t i);

// Autoscaled scales and centre values from the entries in view.
void scale_graphs();
// The smallest scale step not below x; x itself above the table, 1 for x <= 1.
double nice_scale(double x);
// HOME, END, the arrows, PG UP, PG DN, "<", ">"; any other key ends scrolling.
void scroll_key(int key);
// Hold the view so that it starts at entry offset `offset` from the oldest.
void scroll_to(int32_t offset);
// Hold the view so that it starts at plot_q index i.
void scroll_to_index(int32_t i);
// Back to the live view; redraw 1 also redraws the graph.
void end_scroll(int redraw);
void reset_graph();

