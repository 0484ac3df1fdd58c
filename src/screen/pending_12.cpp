// Placeholder until the graphs are built: nothing scales; the zoom's target is held
// as the view's start and any scroll key returns the view to live.
#include "screen/graph.h"
#include "queues/queues.h"

float pps_center, osc_center;
void scale_graphs() {}
// Every key ends scrolling: the view goes back to live.
void scroll_key(int) { end_scroll(1); }
void scroll_to_index(int32_t i)
{
    int32_t d = i - plot_q_out;
    if (d >= plot_q_count) d -= plot_q_count;
    if (d < 0) d = 0;
    view_mark = d;
    view_held = 1;
    view_start = d;
    draw_plots();
}
void end_scroll(int)
{
    view_held = 0;
    view_mark = plot_q_count;
}
