// Placeholder screen: geometry only, nothing shown. Replaced by the screen module.
#include "screen/video.h"

int16_t gfx_mode, scr_width, scr_height, text_cols = 80, text_rows = 25, plot_left, plot_top;
int16_t plot_width, plot_height, plot_mid, vdiv_pixels, vdiv_tick, hdiv_pixels, hdiv_tick;
int16_t scroll_step, sat_pixels, plot_row, plot_col, readout_row, readout_col, filter_row,
    filter_col, panel_top = 1, display_page, text_page;
char blank_line[256];

void set_layout() {}
void screen_open() {}
void screen_close() {}
void vidstr(int, int, int, const char*) {}
void plot_pixel(int, int, int) {}
void draw_line(int, int, int, int, int) {}
void erase_plot_area() {}
void clear_text_screen() {}
void set_text_page(int page) { text_page = (int16_t)page; }
int key_waiting() { return 0; }
int16_t get_key() { return 0; }
