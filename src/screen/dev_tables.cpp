#include "screen/dev_tables.h"
#include "frame/keys.h"
#include "frame/settings.h"
#include "queues/queues.h"
#include "receiver/model.h"
#include "screen/graph.h"
#include "screen/mouse.h"
#include "screen/video.h"
#include "stats/adev.h"
#include <cmath>
#include <cstdio>
#include <cstring>

// The last n characters of blank_line: n blanks.
static const char* blanks(int n)
{
    int len = (int)strlen(blank_line);
    if (n > len) n = len;
    return blank_line + len - n;
}

void show_dev_tables()
{
    if (adev_show) {
        show_all_devs();
        return;
    }
    show_dev_table(&pps_table, 0, 80, LBLUE);
    plot_dev_curve(&pps_table, LBLUE);
    show_dev_table(&osc_table, tau_rows + 1, 80, BROWN);
    plot_dev_curve(&osc_table, BROWN);
}

void show_all_devs()
{
    int row = (text_mode || scr_height < 768) ? 7 : 10;
    int w = text_cols / 4;
    int first = adev_show - 1;
    const int ids[4] = {first, first + 2, first + 4, first + 6};
    const int colours[4] = {(first & 1) ? LBLUE : BROWN, GREEN, MAGENTA, YELLOW};
    hold_dev_series();
    for (int k = 0; k < 4; k++) {
        calc_adevs(ids[k], adev_overlap, &all_table);
        show_dev_table(&all_table, row, k * w, colours[k]);
        plot_dev_curve(&all_table, colours[k]);
    }
    release_dev_series();
}

void show_dev_table(const dev_table* table, int row, int col, int colour)
{
    if (text_mode && !adev_show) return;
    if (table->count <= 0) return;
    if (scr_width < 800 && !adev_show) return;

    int stop_row = plot_top / char_height - 1; // no table row reaches this one
    char line[96];
    const char* mark = table->overlap ? "O" : " ";
    unsigned long points = (unsigned long)adev_q_count;
    bool compact = adev_show || scr_width < 1024;

    if (compact) {
        snprintf(line, sizeof line, "%s %s%s: %lu pts", dev_series_name(table->dev_id), mark, dev_type_name(table->dev_id),
                 points);
        vidstr(row, col, colour, line);
    } else {
        snprintf(line, sizeof line, "%s %s%s over %lu points", dev_series_name(table->dev_id), mark,
                 dev_type_name(table->dev_id), points);
        vidstr(row, 87, colour, line);
    }

    bool with_n = adev_show && scr_width >= 1024 && !text_mode;
    int i = 0;
    for (; i < table->count && i < max_dev_table_rows; i++) {
        int r = row + 1 + i;
        if (r >= stop_row) return;
        if (compact) {
            if (with_n)
                snprintf(line, sizeof line, "%6ld t %.4le (n=%ld)", (long)table->tau[i], (double)table->value[i],
                         (long)table->n[i]);
            else
                snprintf(line, sizeof line, "%6ld t %.4le", (long)table->tau[i], (double)table->value[i]);
            vidstr(r, col, colour, line);
        } else {
            vidstr(r, col + 7, colour, blanks(35));
            snprintf(line, sizeof line, "%8ld tau  %.4le (n=%ld)", (long)table->tau[i], (double)table->value[i],
                     (long)table->n[i]);
            vidstr(r, col + 4, colour, line);
        }
    }
    // Rows an older, longer table left.
    for (; i < tau_rows; i++) {
        int r = row + 1 + i;
        if (r >= stop_row) return;
        if (compact)
            vidstr(r, col, colour, blanks(20));
        else
            vidstr(r, col + 7, colour, blanks(35));
    }
}

double dev_to_y(double v)
{
    static const double decade[14] = {1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13,
                                      1e-12, 1e-11, 1e-10, 1e-9,  1e-8,  1e-7,  1e-6};
    if (v > 1e-6) return -6.0;
    if (v < 1e-19) return -20.0;
    // k = -7 covers [1e-7, 1e-6] inclusive.
    for (int j = 12; j >= 0; j--)
        if (v >= decade[j]) return (j - 19) + v / decade[j + 1];
    return -20.0; // not a number: off the bottom of the scale
}

void plot_dev_curve(const dev_table* table, int colour)
{
    if (pending_key || text_mode || !graph_adev) return;
    double top = dev_to_y(table->plot_top);
    double span = fabs(top - dev_to_y(table->plot_bottom));
    if (span == 0.0 || vdiv_pixels <= 0) return;
    int divs = plot_height / (2 * vdiv_pixels);
    int h = divs * 2 * vdiv_pixels;
    int o = (plot_height - h) / 2;
    if (divs % 2 == 0) o += vdiv_pixels;

    int last_x = 0, last_y = 0;
    for (int j = 0; j < table->count && j < max_dev_table_rows; j++) {
        int x = plot_left + j * hdiv_pixels;
        double y = (top - dev_to_y(table->value[j])) / span * h + plot_top + o;
        if (y < plot_top) y = plot_top;
        if (y > plot_top + plot_height) y = plot_top + plot_height;
        if (j > 0) draw_line(last_x, last_y, x, (int)y, colour);
        last_x = x;
        last_y = (int)y;
    }
}

void set_dev_plot_scale(dev_table* table)
{
    // The curve's scale follows the number of grid divisions, never the values.
    int g = vdiv_pixels > 0 ? plot_height / vdiv_pixels : 0;
    double top = 1e-8, bottom;
    if (g <= 6) {
        top = 1e-9;
        bottom = 1e-12;
    } else if (g <= 8) {
        bottom = 1e-12;
    } else if (g <= 10) {
        bottom = 1e-13;
    } else if (g <= 12) {
        bottom = 1e-14;
    } else if (g <= 14) {
        bottom = 1e-15;
    } else if (g <= 16) {
        bottom = 1e-16;
    } else if (g <= 18) {
        bottom = 1e-17;
    } else {
        bottom = 1e-18;
    }
    if (g & 1) {
        top /= 2.0;
        bottom *= 5.0;
    }
    table->plot_top = (float)top;
    table->plot_bottom = (float)bottom;
}
