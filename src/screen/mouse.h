// The mouse module owns the pointer state shown over the graph.
#pragma once

// Number of buttons of the pointer device; 0 = none (no window to point into).
int reset_mouse();
void track_pointer();
// Lifts the mouse cursor off the screen when it covers the pixel rectangle
// (x1, y1)-(x2, y2); true when it did, and the caller then calls show_cursor.
bool hide_cursor_over(int x1, int y1, int x2, int y2);
void show_cursor();

// Pending: built with mouse
#include <cstdint>
extern uint8_t cursor_shown;         // flag: the cursor image is on the screen
