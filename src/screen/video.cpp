// Placeholder screen: geometry only, nothing shown. Replaced by the screen module.
#include "screen/video.h"
#include <cstring>

int16_t gfx_mode, scr_width, scr_height, text_cols = 80, text_rows = 25, plot_left, plot_top;
int16_t plot_width, plot_height, plot_mid, vdiv_pixels, vdiv_tick, hdiv_pixels, hdiv_tick;
int16_t scroll_step, sat_pixels, plot_row, plot_col, readout_row, readout_col, filter_row,
    filter_col, panel_top = 1, display_page, text_page;
char blank_line[256];

void set_layout() {}
void screen_open() {}
void screen_close() {}
static uint8_t cell_ch[2][CELL_ROWS_MAX][CELL_COLS_MAX];
static uint8_t cell_co[2][CELL_ROWS_MAX][CELL_COLS_MAX];

void vidstr(int row, int col, int colour, const char* text)
{
    for (; *text; text++, col++) {
        if (row < 0 || row >= CELL_ROWS_MAX || col < 0 || col >= CELL_COLS_MAX) continue;
        cell_ch[text_page & 1][row][col] = (uint8_t)*text;
        cell_co[text_page & 1][row][col] = (uint8_t)colour;
    }
}
uint8_t screen_cell_char(int page, int row, int col)
{
    if (row < 0 || row >= CELL_ROWS_MAX || col < 0 || col >= CELL_COLS_MAX) return 0;
    return cell_ch[page & 1][row][col];
}
uint8_t screen_cell_colour(int page, int row, int col)
{
    if (row < 0 || row >= CELL_ROWS_MAX || col < 0 || col >= CELL_COLS_MAX) return 0;
    return cell_co[page & 1][row][col];
}
void screen_row_text(int page, int row, char* out, size_t size)
{
    size_t n = 0;
    for (int c = 0; c < text_cols && c < CELL_COLS_MAX && n + 1 < size; c++) {
        uint8_t ch = screen_cell_char(page, row, c);
        out[n++] = ch ? (char)ch : ' ';
    }
    if (size) out[n] = 0;
}
void reset_screen()
{
    memset(cell_ch, 0, sizeof cell_ch);
    memset(cell_co, 0, sizeof cell_co);
    text_page = display_page = 0;
}
void plot_pixel(int, int, int) {}
void draw_line(int, int, int, int, int) {}
void erase_plot_area() {}
void clear_text_screen() {}
void set_text_page(int page) { text_page = (int16_t)page; }
int key_waiting() { return 0; }
int16_t get_key() { return 0; }
