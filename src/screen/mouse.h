// The mouse module owns the pointer state shown over the graph.
#pragma once

// Non-zero when a pointer device is present (buttons reported).
int reset_mouse();
void track_pointer();
