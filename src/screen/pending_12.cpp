// Placeholder until the graphs are built: the view does not scroll or scale; the
// zoom's target is held as the view's start so that the view follows it.
#include "screen/graph.h"
#include "queues/queues.h"

float pps_center, osc_center;
void scale_graphs() {}
void scroll_key(int) {}
void scroll_to_index(int32_t i)
{
    int32_t d = i - plot_q_out;
    if (d >= plot_q_count) d -= plot_q_count;
    if (d < 0) d = 0;
    view_mark = d;
    view_held = 1;
    view_start = d;
}
void end_scroll(int) {}
