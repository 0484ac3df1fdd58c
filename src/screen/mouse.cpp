// The mouse cursor is drawn by exchanging its pixels with the screen's, so drawing
// it twice restores the screen exactly; every drawing primitive lifts it first when
// it covers what is about to change.
#include "screen/mouse.h"
#include "frame/keys.h"
#include "frame/settings.h"
#include "platform/display/display.h"
#include "queues/queues.h"
#include "screen/panels.h"
#include "receiver/rcvr_state.h"
#include "screen/graph.h"
#include "screen/video.h"
#include <cstdio>
#include <cstring>

uint8_t has_mouse;
int16_t pointer_x, pointer_y, pointer_buttons, last_buttons;
int16_t cursor_x, cursor_y;
uint8_t cursor_shown;
uint8_t cursor_mask[100], cursor_image[100];
uint8_t readout_on, readout_was_on;
int32_t cursor_index;

static int x_min, x_max, y_min, y_max; // pixels: the pointer's range

int reset_mouse() { return display_pointer_buttons(); }

void set_pointer_xrange(int min_x, int max_x) { x_min = min_x, x_max = max_x; }
void set_pointer_yrange(int min_y, int max_y) { y_min = min_y, y_max = max_y; }
// The window's pointer is in pixels already: there is no motion ratio to set.
void set_pointer_ratio(int, int) {}

void set_pointer_pos(int x, int y)
{
    display_set_pointer(x, y);
    cursor_x = (int16_t)x;
    cursor_y = (int16_t)y;
}

static int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

static void read_position()
{
    int x, y;
    display_read_pointer(&x, &y, nullptr);
    pointer_x = (int16_t)clamp(x, x_min, x_max);
    pointer_y = (int16_t)clamp(y, y_min, y_max);
}

void read_pointer()
{
    int x, y, b;
    last_buttons = pointer_buttons;
    display_read_pointer(&x, &y, &b);
    pointer_buttons = (int16_t)b;
    pointer_x = (int16_t)clamp(x, x_min, x_max);
    pointer_y = (int16_t)clamp(y, y_min, y_max);
}

void pointer_init()
{
    build_cursor();
    set_pointer_xrange(0, scr_width - 1);
    set_pointer_yrange(0, scr_height - 1);
    set_pointer_pos(scr_width / 2, scr_height / 2);
    set_pointer_ratio(8, 8);
}

void build_cursor()
{
    memset(cursor_mask, 0, sizeof cursor_mask);
    for (int r = 0; r < 5; r++)
        for (int c = 0; c <= 4 - r; c++) cursor_mask[r * 10 + c] = LCYAN;
    for (int k = 0; k < 10; k++)
        for (int c = k - 1; c <= k + 1; c++)
            if (c >= 0 && c <= 9) cursor_mask[k * 10 + c] = LCYAN;
    memcpy(cursor_image, cursor_mask, sizeof cursor_image);
    cursor_shown = 0;
}

void swap_cursor()
{
    for (int r = 0; r < 10; r++)
        for (int c = 0; c < 10; c++) {
            int n = r * 10 + c;
            if (!cursor_mask[n]) continue;
            int x = cursor_x + c, y = cursor_y + r;
            // Off the surface a read gives 0 and a write is dropped: swapping such a
            // cell would lose the arrow's own colour there for good.
            if ((unsigned)x >= (unsigned)pixel_width || (unsigned)y >= (unsigned)pixel_height) continue;
            uint8_t colour = cursor_image[n];
            cursor_image[n] = (uint8_t)read_pixel(x, y);
            write_pixel(x, y, colour);
        }
    cursor_shown ^= 1;
}

// The buttons are read once a pass by track_pointer; the redraws that lift and
// put back the cursor in between only follow its position, so that they cannot
// swallow the press that track_pointer is to see.
void show_cursor()
{
    if (!has_mouse) return;
    read_position();
    if (cursor_shown && cursor_x == pointer_x && cursor_y == pointer_y) return;
    if (cursor_shown) swap_cursor();
    cursor_x = pointer_x;
    cursor_y = pointer_y;
    swap_cursor();
}

void hide_cursor()
{
    if (cursor_shown) swap_cursor();
}

bool hide_cursor_over(int x1, int y1, int x2, int y2)
{
    if (!cursor_over_rows(y1, y2)) return false;
    bool covers = !(cursor_x + 10 < x1 || cursor_x > x2);
    // A cursor at the right edge on a surface whose rows run on into the next one.
    if (!covers && x1 < 10 && cursor_x >= scr_width - 10) covers = true;
    if (!covers) return false;
    hide_cursor();
    return true;
}

void track_pointer()
{
    if (no_mouse || queue_interval <= 0) return;
    readout_on = 0;
    sat_rows = sat_rows_max;
    if (!has_mouse) return;
    read_pointer();
    show_cursor();
    int dx = cursor_x - plot_left;
    int32_t i = 0;
    if (dx >= 0 && dx < plot_column && cursor_y >= plot_top && cursor_y < plot_top + plot_height) {
        int64_t at = (int64_t)dx * view_stride + view_first;
        if (plot_q_size > 0 && at >= plot_q_size) at %= plot_q_size;
        i = (int32_t)at;
        readout_on = 1;
        sat_rows = 8;
        cursor_index = i;
        // A click while a value is being typed would type "@" into it.
        if (pointer_buttons == 1 && last_buttons == 0 && entry_key == 0) key_command('@');
    }
    if (readout_on) {
        // The table gives up the readout's rows now, not at its next report.
        trim_sat_panel();
        show_readout(i);
    } else if (readout_was_on) erase_readout();
    readout_was_on = readout_on;
}

// The readout is rewritten every pass while the pointer rests on the graph; only
// the cells that differ are drawn again.
static void readout_text(int row, int col, int colour, const char* text)
{
    for (int n = 0; text[n]; n++)
        if (screen_cell_char(text_page, row, col + n) != (uint8_t)text[n] ||
            screen_cell_colour(text_page, row, col + n) != colour) {
            vidstr(row, col + n, colour, text + n);
            return;
        }
}

void show_readout(int32_t i)
{
    plot_entry e = get_plot_q(i);
    double q = queue_interval;
    double dac = e.dac_sum / q, temp = e.temp_sum / q, osc = e.osc_sum / q, pps = e.pps_sum / q;
    int R = readout_row, C = readout_col;
    char t[96];
    snprintf(t, sizeof t, "  Cursor time:  %02d:%02d:%02d  %02d %s %4d %s             ", e.hour, e.minute, e.second,
             e.day, month_names[e.month <= 12 ? e.month : 0], e.year, (e.flags & flag_utc) ? "UTC" : "GPS");
    readout_text(R, C, LCYAN, t);
    snprintf(t, sizeof t, "  DAC:%10.6f V    ", dac);
    readout_text(R + 1, C, GREEN, t);
    snprintf(t, sizeof t, "  Temp:%10.6f %c%c    ", temp, 0xF8, temp_unit);
    readout_text(R + 1, C + 21, YELLOW, t);
    snprintf(t, sizeof t, "  Osc:%10.6f ppb  ", osc);
    readout_text(R + 2, C, GREY, t);
    const char* f = "  PPS:%11.6f ns      ";
    if (pps <= -10000.0 || pps >= 10000.0) f = "  PPS:%11.4f ns      ";
    else if (pps <= -1000.0) f = "  PPS:%11.5f ns      ";
    snprintf(t, sizeof t, f, pps);
    readout_text(R + 2, C + 21, MAGENTA, t);
}

void erase_readout()
{
    for (int r = 0; r < 3; r++) vidstr(readout_row + r, readout_col, GREY, blank_line + text_cols - 63);
}

void zoom_to_cursor()
{
    if (pending_key != 0) {
        if (text_mode) set_display_page(0);
        pending_key = 0;
        draw_plots();
        return;
    }
    if (!readout_on) return;
    if (view_stride == 1 && queue_interval > 0) {
        view_stride = view_stride_user ? view_stride_user : ((int32_t)3600 / hdiv_pixels) / queue_interval;
        if (view_stride < 1) view_stride = 1;
    } else {
        day_plot = 0;
        view_stride = 1;
    }
    int64_t start = (int64_t)cursor_index - (int64_t)(plot_width / 2) * view_stride;
    if (cursor_index < plot_q_out) start += plot_q_size;
    if (start < -2147483647) start = -2147483647;
    scroll_to_index((int32_t)start);
}

void reset_mouse_state()
{
    has_mouse = 0;
    pointer_x = pointer_y = pointer_buttons = last_buttons = 0;
    cursor_x = cursor_y = 0;
    cursor_shown = 0;
    memset(cursor_mask, 0, sizeof cursor_mask);
    memset(cursor_image, 0, sizeof cursor_image);
    readout_on = readout_was_on = 0;
    cursor_index = 0;
    x_min = y_min = 0;
    x_max = y_max = 32767;
}
