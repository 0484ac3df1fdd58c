// Placeholder until the mouse readout is built: no pointer.
#include "screen/mouse.h"

int reset_mouse() { return 0; }
void track_pointer() {}
