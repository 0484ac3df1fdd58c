// The mouse module owns the pointer as last read, the software-drawn arrow cursor
// (its shape, the pixels saved from under it and where it is drawn) and the readout
// of the plot entry under it.
#pragma once
#include <cstdint>

extern uint8_t has_mouse;                        // buttons of the pointer device; 0 = none
extern int16_t pointer_x, pointer_y;             // pixels, as last read
extern int16_t pointer_buttons, last_buttons;    // bit 0 left: this read and the one before
extern int16_t cursor_x, cursor_y;               // pixels: the hot spot (tip) as drawn
extern uint8_t cursor_shown;                     // flag: the cursor image is on the screen
extern uint8_t cursor_mask[100];                 // 10 x 10 shape, row-major; nonzero = cursor pixel
extern uint8_t cursor_image[100];                // colours to draw (hidden) / saved screen colours (shown)
extern uint8_t readout_on, readout_was_on;       // flags: over drawn data this pass / the last pass
extern int32_t cursor_index;                     // plot_q index under the pointer (while readout_on)

// The pointer device operations.
int reset_mouse(); // buttons, 0 when there is no pointer device
void set_pointer_xrange(int min_x, int max_x);
void set_pointer_yrange(int min_y, int max_y);
void set_pointer_ratio(int h, int v);
void set_pointer_pos(int x, int y);
void read_pointer();

void pointer_init();
void build_cursor();
// Exchanges the cursor image with the screen pixels under it: draws or restores.
void swap_cursor();
void show_cursor();
void hide_cursor();
// Lifts the mouse cursor off the screen when it covers the pixel rectangle
// (x1, y1)-(x2, y2); true when it did, and the caller then calls show_cursor.
bool hide_cursor_over(int x1, int y1, int x2, int y2);
// Whether the shown cursor reaches into pixel rows y1 to y2, which hide_cursor_over
// needs before it lifts it: inline, so a pixel away from the cursor costs no call.
inline bool cursor_over_rows(int y1, int y2) { return cursor_shown && cursor_y + 10 >= y1 && cursor_y <= y2; }
// One main-loop step: the cursor follows the pointer, the readout follows the
// entry under it, and a new left-button press zooms there.
void track_pointer();
void show_readout(int32_t i);
void erase_readout();
// The "@" command: a coarser view centred on the entry under the pointer, or back.
void zoom_to_cursor();
void reset_mouse_state();
