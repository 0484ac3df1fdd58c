// The window presenter of the headless build (the quorvel package): it has none, so
// that a server installs no display or audio stack. The window is quorvel-gui's.
#include "platform/display/display.h"
#include "platform/display/keyboard.h"
#include <cstdio>

bool window_no_driver;

int sdl_key_code(int, int) { return 0; }
int sdl_text_code(const char*) { return 0; }

bool window_open(int, int, char* err, size_t err_size)
{
    window_no_driver = true;
    snprintf(err, err_size, "this quorvel has no window: the quorvel-gui package's quorvel-gui has it");
    return false;
}

bool window_open_offscreen(int, int) { return false; }
void window_resize(int, int) {}
bool window_present() { return false; }
bool window_pump() { return false; }
void window_close() {}
