// The graph: the full redraw, the grid with its status fields and labels, and the
// columns of the plot queue, one entry (or one in view_stride) per pixel column.
#include "screen/graph.h"
#include <cmath>
#include "frame/keys.h"
#include "frame/settings.h"
#include "queues/queues.h"
#include "receiver/model.h"
#include "receiver/rcvr_state.h"
#include "screen/video.h"
#include "stats/adev.h"
#include "screen/dev_tables.h"
#include <cstdio>
#include <initializer_list>

int16_t plot_column;
int32_t view_start, view_first, view_mark;
uint8_t view_held, view_at_oldest, off_scale;
int16_t osc_last_y, pps_last_y, dac_last_y, temp_last_y, sat_last_y;
float osc_center, pps_center;

// A queue index reduced into the ring (a view offset may run past its end).
static int32_t ring_index(int32_t i)
{
    if (plot_q_size <= 0) return 0;
    while (i >= plot_q_size) i -= plot_q_size;
    if (i < 0) i = plot_q_out;
    return i;
}

int32_t next_column(int32_t i)
{
    plot_column++;
    if (plot_column >= plot_width) return -2;
    // 64 bits: a huge stride must step past the newest entry, not wrap round to it.
    int64_t n = (int64_t)i + view_stride;
    if (i <= plot_q_in) {
        if (n >= plot_q_in) return -1;
    } else if (n >= plot_q_size) {
        while (n >= plot_q_size) n -= plot_q_size;
        if (n >= plot_q_in) return -1;
    }
    while (n >= plot_q_size) n -= plot_q_size;
    if (n == plot_q_out) return -1;
    return (int32_t)n;
}

// One analog trace of a column: its pixel row, clipped at the edges.
static int trace_y(float sum, float centre, float factor, float scale, uint8_t bit)
{
    // A damaged report's value near a float's limit would overflow a float on its way to
    // the clip below (and count as a math error): each step is first taken in double,
    // and one beyond a float's range is off the scale at once.
    double d = (double)sum / (double)queue_interval - (double)centre, dmost = 1e37;
    bool beyond = !(std::fabs(d) < dmost) || !(std::fabs(d * factor) < dmost) ||
                  !(std::fabs(d * factor / scale) < dmost) || !(std::fabs(d * factor / scale * vdiv_pixels) < dmost);
    float v;
    if (beyond) {
        v = d != d ? 0.0f : d > 0 ? (float)plot_mid : (float)-plot_mid;
    } else {
        v = ((sum / (float)queue_interval) - centre) * factor;
        v = v / scale;
        v = v * (float)vdiv_pixels;
    }
    if (v != v) v = 0.0f; // a value that is not a number stays on the centre line
    if (v >= plot_mid) {
        v = plot_mid;
        off_scale |= bit;
    }
    if (v <= -plot_mid) {
        v = (float)-plot_mid;
        off_scale |= bit;
    }
    return (int)((float)(plot_top + plot_mid) - v);
}

static void draw_trace(int shown, int first, int px, int x, int y, int16_t* last_y, int colour)
{
    if (shown) {
        if (first)
            plot_pixel(x, y, colour);
        else
            draw_line(px, *last_y, x, y, colour);
    }
    *last_y = (int16_t)y;
}

void draw_column(int32_t i)
{
    if (text_mode || pending_key || queue_interval <= 0) return;
    int x = plot_left + plot_column;
    int first = plot_column <= 0;
    int px = x - 1;
    plot_entry e = get_plot_q(i);

    if (graph_constel && (e.flags & flag_sats_changed)) {
        for (int y = plot_top + 1; y <= plot_top + 4; y++) plot_pixel(x, y, LCYAN);
        for (int y = plot_top + plot_height - 2; y >= plot_top + plot_height - 5; y--) plot_pixel(x, y, LCYAN);
        first = 1;
    }
    if (e.flags & flag_time_error) {
        if (skip_marks & 1)
            draw_line(x, plot_top, x, plot_top + 8, LRED);
        else if (skip_marks & 2)
            draw_line(x, plot_top, x, plot_top + plot_height - 1, LRED);
    }

    int h = vdiv_tick + sat_pixels * (e.flags & 0x0F);
    if (h > plot_height) h = plot_height;
    int y = plot_top + plot_height - h;
    if (graph_count) draw_line(x, sat_last_y, x, y, LCYAN);
    sat_last_y = (int16_t)y;

    y = trace_y(e.osc_sum, osc_center, 1000.0f, osc_scale, 1);
    draw_trace(graph_osc, first, px, x, y, &osc_last_y, GREY);
    y = trace_y(e.pps_sum, pps_center, 1.0f, pps_scale, 2);
    draw_trace(graph_pps, first, px, x, y, &pps_last_y, MAGENTA);
    if (dac_zero == 0.0f) dac_zero = last_dac_voltage;
    y = trace_y(e.dac_sum, dac_zero, 1000000.0f, dac_scale, 4);
    draw_trace(graph_dac, first, px, x, y, &dac_last_y, GREEN);
    if (temp_zero == 0.0f) temp_zero = last_temperature;
    y = trace_y(e.temp_sum, temp_zero, 1000.0f, temp_scale, 8);
    draw_trace(graph_temp, first, px, x, y, &temp_last_y, YELLOW);
}

void draw_plots(int)
{
    if (pending_key) return;
    if (text_mode) {
        draw_grid();
        if (adev_show) show_dev_tables();
        return;
    }
    scale_graphs();
    plot_column = 0;
    int32_t i = ring_index(plot_q_out + view_start);
    view_first = i;
    draw_grid();
    if (queue_interval <= 0) return;
    if (adev_show == 0) {
        while (i != plot_q_in) {
            draw_column(i);
            i = next_column(i);
            if (i < 0) break;
        }
        char t[4];
        if (i == plot_q_in || i == -2)
            snprintf(t, sizeof t, "%c", 0x1A);
        else
            snprintf(t, sizeof t, " ");
        vidstr(plot_row - 1, scr_width / 8 - 2, GREY, t);
    }
    show_dev_tables();
}

// A scale label: whole numbers from 1000 up, one decimal below.
static void scale_label(char* out, size_t size, const char* name, char mark, float scale, const char* unit)
{
    if (scale >= 1000.0f)
        snprintf(out, size, "%s%c(%ld %s/div)     ", name, mark, (long)scale, unit);
    else
        snprintf(out, size, "%s%c(%.1f %s/div)     ", name, mark, scale, unit);
}

static const char* dev_type_name()
{
    switch (adev_type) {
    case 0: case 1: return "ADEV";
    case 2: case 3: return "HDEV";
    case 4: case 5: return "MDEV";
    case 6: case 7: return "TDEV";
    default: return "????";
    }
}

void draw_labels()
{
    int L = plot_row - 1, Rr = plot_row - 2, S = plot_row - 3, c0 = plot_col;
    char t[96];

    int32_t stride = view_stride > 0 ? view_stride : 1;
    bool older = view_held ? !view_at_oldest : plot_q_count / stride >= plot_width;
    if (older)
        snprintf(t, sizeof t, "%c ", 0x1B);
    else
        snprintf(t, sizeof t, "  ");
    vidstr(L, c0, GREY, t);

    char mark = autoscale && !osc_scale_fixed ? '~' : '=';
    int colour = graph_osc ? GREY : DGREY;
    scale_label(t, sizeof t, osc_series_label(), mark, osc_scale, "ppt");
    vidstr(L, c0 + 2, colour, t);
    snprintf(t, sizeof t, "ref%c<%.1f ppt>     ", osc_zero_auto ? '~' : '=', osc_center * 1000.0f);
    vidstr(Rr, c0 + 2, colour, t);

    mark = autoscale && !pps_scale_fixed ? '~' : '=';
    colour = graph_pps ? MAGENTA : DGREY;
    scale_label(t, sizeof t, pps_series_label(), mark, pps_scale, "ns");
    vidstr(L, c0 + 22, colour, t);
    if (pps_center >= 1000.0f)
        snprintf(t, sizeof t, "ref%c<%ld ns>     ", pps_zero_auto ? '~' : '=', (long)pps_center);
    else
        snprintf(t, sizeof t, "ref%c<%.1f ns>     ", pps_zero_auto ? '~' : '=', pps_center);
    vidstr(Rr, c0 + 22, colour, t);

    mark = autoscale && !dac_scale_fixed ? '~' : '=';
    colour = graph_dac ? GREEN : DGREY;
    scale_label(t, sizeof t, "DAC", mark, dac_scale, "uV");
    vidstr(L, c0 + 40, colour, t);
    snprintf(t, sizeof t, "ref%c<%.6f V>     ", dac_zero_auto ? '~' : '=', dac_zero);
    vidstr(Rr, c0 + 40, colour, t);

    mark = autoscale && !temp_scale_fixed ? '~' : '=';
    colour = graph_temp ? YELLOW : DGREY;
    if (temp_scale >= 1000.0f)
        snprintf(t, sizeof t, "TEMP%c(%ld m%c%c/div)     ", mark, (long)temp_scale, 0xF8, temp_unit);
    else
        snprintf(t, sizeof t, "TEMP%c(%.1f m%c%c/div)     ", mark, temp_scale, 0xF8, temp_unit);
    vidstr(L, c0 + 59, colour, t);
    snprintf(t, sizeof t, " ref%c<%.3f %c%c>    ", temp_zero_auto ? '~' : '=', temp_zero, 0xF8, temp_unit);
    vidstr(Rr, c0 + 59, colour, t);

    if (view_held) {
        plot_entry e = get_plot_q(ring_index(plot_q_out + view_start));
        snprintf(t, sizeof t, "Scroll (DEL to stop): %02d:%02d:%02d  %02d %s %4d", e.hour, e.minute, e.second, e.day,
                 month_names[e.month <= 12 ? e.month : 0], e.year);
    } else {
        snprintf(t, sizeof t, "%63s", "");
    }
    vidstr(S, c0 + 2, GREY, t);

    if (scr_height >= 768) {
        const char* o = adev_overlap == 1 ? "O" : "";
        snprintf(t, sizeof t, "%s %s%s       ", pps_series_label(), o, dev_type_name());
        vidstr(L, c0 + 85, graph_adev ? LBLUE : DGREY, t);
        snprintf(t, sizeof t, "%s %s%s       ", osc_series_label(), o, dev_type_name());
        vidstr(L, c0 + 100, graph_adev ? BROWN : DGREY, t);
        vidstr(L, c0 + 115, graph_count ? LCYAN : DGREY, "Sat count");
    }
}

// The status fields at filter_col: pause, queue periods and the view span.
static void draw_status_fields()
{
    bool tall = scr_height >= 768;
    int b, r;
    if (text_mode) {
        b = filter_row + panel_top + 5;
        r = b - 1;
    } else {
        b = plot_row - 3 - (tall ? 2 : 0);
        r = (tall ? b + 2 : b) + (adev_show ? 2 : 0);
    }
    char t[64];
    vidstr(r, filter_col, YELLOW, updates_paused ? "UPDATES PAUSED" : "                     ");
    if (text_mode) return;

    if (tall) {
        if (adev_period > 0)
            snprintf(t, sizeof t, "ADEVQ: %ld.0 secs  ", (long)adev_period);
        else
            snprintf(t, sizeof t, "ADEVQ: OFF          ");
        vidstr(r - 2, filter_col, GREY, t);
        if (queue_interval > 0)
            snprintf(t, sizeof t, "PLOTQ: %ld.0 secs  ", (long)queue_interval);
        else
            snprintf(t, sizeof t, "PLOTQ: OFF          ");
        vidstr(r - 1, filter_col, GREY, t);
    }
    if (adev_show == 0) {
        // A 32-bit product, as the span always was (wrapped without overflow traps).
        int32_t span = (int32_t)((uint32_t)queue_interval * (uint32_t)view_stride * (uint32_t)plot_width);
        float hours = (float)span / 3600.0f;
        if (hours < 2.0f)
            snprintf(t, sizeof t, "VIEW: %.1f min     ", hours * 60.0f);
        else
            snprintf(t, sizeof t, "VIEW: %.1f hrs     ", hours);
        vidstr(b - 1, filter_col, view_stride != 1 ? LBLUE : GREY, t);
        draw_labels();
    }
}

// Grid dots, marks and borders of the plot area.
static void draw_grid_lines()
{
    int yc = plot_top + plot_mid, R = plot_left + plot_width - 1;
    int bottom = plot_top + plot_height - 1;
    // The borders' rows: nothing else below draws on them in another colour.
    draw_line(plot_left, plot_top, R, plot_top, GREY);
    draw_line(plot_left, bottom, R, bottom, GREY);
    for (int i = 0; i < plot_width; i++) {
        int x = plot_left + i;
        if (i % hdiv_pixels == 0) {
            for (int k = 1; k <= 3; k++) plot_pixel(x, plot_top + k, GREY);
            for (int k = 2; k <= 4; k++) plot_pixel(x, plot_top + plot_height - k, GREY);
            for (int s = 0; s <= plot_mid; s += vdiv_pixels) {
                for (int y : {yc - s, yc + s}) {
                    plot_pixel(x, y - 1, GREY);
                    plot_pixel(x, y, GREY);
                    plot_pixel(x, y + 1, GREY);
                    plot_pixel(x + 1, y, GREY);
                    if (x != 0) plot_pixel(x - 1, y, GREY);
                    if (s == 0) break;
                }
            }
            int c = i % (3 * hdiv_pixels) == 0 ? LCYAN : DGREY;
            for (int s = vdiv_tick; s <= plot_mid; s += vdiv_tick) {
                plot_pixel(x, yc + s, c);
                plot_pixel(x, yc - s, c);
            }
        } else if (i % hdiv_tick == 0) {
            plot_pixel(x, plot_top + 1, GREY);
            plot_pixel(x, yc, DGREY);
            plot_pixel(x, plot_top + plot_height - 2, GREY);
            int n = 1;
            for (int s = vdiv_pixels; s <= plot_mid; s += vdiv_pixels, n++) {
                int c = n & 1 ? LCYAN : DGREY;
                plot_pixel(x, yc + s, c);
                plot_pixel(x, yc - s, c);
            }
        }
    }
    for (int s = 0; s <= plot_mid; s++) {
        for (int y : {yc - s, yc + s}) {
            plot_pixel(plot_left, y, GREY);
            plot_pixel(R, y, GREY);
            if (s != 0 && s % vdiv_pixels == 0) {
                for (int k = 1; k <= 3; k++) {
                    plot_pixel(plot_left + k, y, GREY);
                    plot_pixel(R - k, y, GREY);
                }
            } else if (s % vdiv_tick == 0 && s != 0) {
                plot_pixel(plot_left + 1, y, GREY);
                plot_pixel(R - 1, y, GREY);
            }
        }
    }
    for (int k = 0; k <= 4; k++) {
        plot_pixel(R - k, yc - 5 + k, GREY);
        plot_pixel(R - k, yc + 5 - k, GREY);
    }
    plot_pixel(R - 5, yc, GREY);
    for (int k = 0; k <= 5; k++) {
        plot_pixel(plot_left + k, yc - 5 + k, GREY);
        plot_pixel(plot_left + k, yc + 5 - k, GREY);
    }
}

void draw_grid()
{
    if (pending_key) return;
    erase_plot_area();
    draw_status_fields();
    if (text_mode) return;
    draw_grid_lines();
}

void reset_graph()
{
    plot_column = 0;
    view_start = view_first = view_mark = 0;
    view_held = view_at_oldest = off_scale = 0;
    osc_center = pps_center = 0.0f;
    osc_last_y = pps_last_y = dac_last_y = temp_last_y = sat_last_y = 0;
}
