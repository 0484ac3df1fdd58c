// Placeholder until the graphs are built: the view does not move and nothing scales.
#include "screen/graph.h"

float pps_center, osc_center;
void scale_graphs() {}
void scroll_key(int) {}
void scroll_to_index(int32_t) {}
void end_scroll(int) {}
