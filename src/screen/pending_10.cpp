// Placeholder until the mouse cursor is drawn: it is never on the screen.
#include "screen/mouse.h"

uint8_t cursor_shown;
