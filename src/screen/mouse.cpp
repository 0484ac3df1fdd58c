// Placeholder until the mouse readout is built: no cursor is drawn, so none is ever
// lifted; the pointer device is reported when a window gives one.
#include "screen/mouse.h"
#include "platform/display.h"

int reset_mouse() { return display_pointer_buttons(); }
void track_pointer() {}
bool hide_cursor_over(int, int, int, int) { return false; }
void show_cursor() {}
