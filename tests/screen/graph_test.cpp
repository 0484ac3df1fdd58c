// The graph on the test surface: grid and borders of each size (with a golden
// picture each), trace columns and their clipping, the satellite step and the marks,
// the label rows and status fields, the column walk, autoscale and the scroll keys.
#include "frame/keys.h"
#include "frame/settings.h"
#include "platform/display/font.h"
#include "platform/display/snapshot.h"
#include "platform/display/surface.h"
#include "queues/queues.h"
#include "receiver/rcvr_state.h"
#include "screen/graph.h"
#include "screen/video.h"
#include "support/png_image.h"
#include "support/test_env.h"
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

// A clean screen of `size` with an ordinary-memory plot queue of `q_size` entries
// and the traces started on the centre line, as start-up leaves them.
static void graph_setup(char size, int32_t q_size = 20000)
{
    test_reset();
    screen_size = size;
    text_mode = size == 't' ? 2 : 0;
    set_layout();
    ems_use = 0;
    plot_q_size = q_size;
    plot_q_size_set = 1;
    testing::internal::CaptureStdout();
    alloc_queues();
    testing::internal::GetCapturedStdout();
    osc_last_y = pps_last_y = dac_last_y = temp_last_y = (int16_t)(plot_top + plot_mid);
    sat_last_y = (int16_t)(plot_top + plot_height - vdiv_tick);
    char err[128];
    ASSERT_TRUE(load_font("/usr/share/consolefonts/Uni2-VGA16.psf.gz", err, sizeof err)) << err;
}

// One completed one-second entry (queue_interval 1), not drawn.
static void add_entry(float osc, float pps, float dac, float temp, int sats = 6, int second = 0)
{
    osc_offset = osc;
    pps_offset = pps;
    dac_voltage = dac;
    temperature = temp;
    sat_count = (uint8_t)sats;
    time_hour = 13;
    time_min = 14;
    time_sec = (uint8_t)second;
    time_day = 9;
    time_month = 5;
    time_year = 2024;
    update_plot_q(0);
}

static void add_entries(int n)
{
    for (int k = 0; k < n; k++) add_entry(0.0f, 0.0f, 0.0f, 0.0f);
}

static std::string row_text(int row)
{
    char buf[200];
    screen_row_text(0, row, buf, sizeof buf);
    return buf;
}

static std::string text_at(int row, int col, size_t len) { return row_text(row).substr((size_t)col, len); }

static int colour_at(int row, int col) { return screen_cell_colour(0, row, col); }

static int count_colour(int c, int x0, int y0, int x1, int y1)
{
    int n = 0;
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) n += read_pixel(x, y) == c;
    return n;
}

// ---- Grid

TEST(Grid, BordersDivisionsAndMarksOfEachSize)
{
    for (char size : {'s', 'm', 'l'}) {
        graph_setup(size);
        draw_grid();
        int yc = plot_top + plot_mid, R = plot_left + plot_width - 1, bottom = plot_top + plot_height - 1;
        SCOPED_TRACE(std::string("size ") + size);
        // Top and bottom borders, side borders.
        EXPECT_EQ(read_pixel(33, plot_top), GREY);
        EXPECT_EQ(read_pixel(33, bottom), GREY);
        EXPECT_EQ(read_pixel(0, yc + 7), GREY);
        EXPECT_EQ(read_pixel(R, yc - 7), GREY);
        EXPECT_EQ(read_pixel(R + 1, yc - 7), 0);
        // A major division: ticks at both borders, crosses, a dotted line (light cyan
        // every third division, dark grey otherwise; the dot wins over the cross centre).
        for (int k = 1; k <= 3; k++) EXPECT_EQ(read_pixel(60, plot_top + k), GREY);
        EXPECT_EQ(read_pixel(61, plot_top + 2), 0);
        for (int k = 2; k <= 4; k++) EXPECT_EQ(read_pixel(60, plot_top + plot_height - k), GREY);
        EXPECT_EQ(read_pixel(60, yc), GREY);
        EXPECT_EQ(read_pixel(59, yc), GREY);
        EXPECT_EQ(read_pixel(61, yc), GREY);
        EXPECT_EQ(read_pixel(60, yc + 1), GREY);
        EXPECT_EQ(read_pixel(62, yc), 0);
        EXPECT_EQ(read_pixel(60, yc + 6), DGREY);
        EXPECT_EQ(read_pixel(60, yc + 30), DGREY);
        EXPECT_EQ(read_pixel(60, yc + 31), GREY);
        EXPECT_EQ(read_pixel(61, yc - 30), GREY);
        EXPECT_EQ(read_pixel(180, yc - 6), LCYAN);
        EXPECT_EQ(read_pixel(180, yc + 3), 0);
        // A minor mark: border ticks, a dark centre dot, alternating division dots.
        EXPECT_EQ(read_pixel(10, plot_top + 1), GREY);
        EXPECT_EQ(read_pixel(10, plot_top + 2), 0);
        EXPECT_EQ(read_pixel(10, bottom - 1), GREY);
        EXPECT_EQ(read_pixel(10, yc), DGREY);
        EXPECT_EQ(read_pixel(10, yc + 30), LCYAN);
        EXPECT_EQ(read_pixel(10, yc - 60), DGREY);
        EXPECT_EQ(read_pixel(10, yc + 6), 0);
        // Side ticks: three pixels at divisions, one at minor marks.
        EXPECT_EQ(read_pixel(3, yc + 30), GREY);
        EXPECT_EQ(read_pixel(4, yc + 30), 0);
        EXPECT_EQ(read_pixel(R - 3, yc - 30), GREY);
        EXPECT_EQ(read_pixel(1, yc + 12), GREY);
        EXPECT_EQ(read_pixel(2, yc + 12), 0);
        EXPECT_EQ(read_pixel(R - 1, yc + 12), GREY);
        // Centre-line chevrons.
        EXPECT_EQ(read_pixel(R - 5, yc), GREY);
        EXPECT_EQ(read_pixel(R - 4, yc - 1), GREY);
        EXPECT_EQ(read_pixel(R - 4, yc + 1), GREY);
        EXPECT_EQ(read_pixel(5, yc), GREY);
        EXPECT_EQ(read_pixel(4, yc - 1), GREY);
        EXPECT_EQ(read_pixel(6, yc), 0);
        // Empty plot.
        EXPECT_EQ(read_pixel(33, yc + 15), 0);
    }
}

// A scene with every kind of mark, drawn on each size and compared with its committed
// picture. QUORVEL_REBUILD_GOLDEN=1 (scripts/rebuild_golden.sh) rewrites the pictures.
TEST(Grid, MatchesTheGoldenPictureOfEachSize)
{
    for (char size : {'s', 'm', 'l'}) {
        graph_setup(size);
        graph_osc = 1;
        graph_constel = 1;
        for (int k = 0; k < 400; k++) {
            float t = (float)k;
            if (k == 100) sat_change = 0x80;
            add_entry(0.02f + 0.01f * std::sin(t / 40.0f), 5.0f * std::cos(t / 25.0f), 0.9f + 0.0002f * std::sin(t / 70.0f),
                      40.0f + 0.001f * t, 4 + (k / 50) % 6, k % 60);
            if (k == 200 || k == 300) {
                plot_entry e = get_plot_q(k);
                e.flags |= flag_time_error;
                put_plot_q(k, e);
            }
        }
        skip_marks = 1;
        draw_plots(1);
        std::string name = std::string(QUORVEL_SOURCE_DIR) + "/tests/screen/golden/graph_" + size + ".png";
        if (getenv("QUORVEL_REBUILD_GOLDEN")) {
            char err[128];
            ASSERT_TRUE(write_snapshot(name.c_str(), err, sizeof err)) << err;
            continue;
        }
        rgb_image img = read_png(name);
        ASSERT_EQ(img.w, scr_width) << name << ": scripts/rebuild_golden.sh writes it";
        ASSERT_EQ(img.h, scr_height);
        int diffs = 0, first_x = -1, first_y = -1;
        for (int y = 0; y < scr_height; y++)
            for (int x = 0; x < scr_width; x++) {
                const uint8_t* c = vga_palette[read_pixel(x, y)];
                uint32_t want = (uint32_t)c[0] << 16 | c[1] << 8 | c[2];
                if (img.at(x, y) != want && diffs++ == 0) first_x = x, first_y = y;
            }
        EXPECT_EQ(diffs, 0) << name << " differs first at " << first_x << "," << first_y;
    }
    if (getenv("QUORVEL_REBUILD_GOLDEN")) GTEST_SKIP() << "the pictures were rewritten, nothing was compared";
}

// ---- Columns

TEST(Columns, TraceIsClippedAtBothEdgesAndFlagged)
{
    struct clip_case {
        float pps;
        int y;
        uint8_t off;
    };
    graph_setup('m');
    int yc = plot_top + plot_mid;
    const clip_case cases[] = {
        {2.0f, yc - 60, 0},                          // two divisions up
        {-1.5f, yc + 45, 0},
        {1000.0f, plot_top, 2},                      // top border row
        {-1000.0f, plot_top + plot_height - 2, 2},   // one above the bottom border
        {4.5f, plot_top + 14, 0},                    // 135 pixels up
    };
    for (const clip_case& c : cases) {
        graph_setup('m');
        graph_dac = graph_temp = graph_count = 0;
        pps_scale = 1.0f;
        add_entry(0, c.pps, 0, 0);
        off_scale = 0;
        plot_column = 0;
        draw_column(0);
        EXPECT_EQ(read_pixel(0, c.y), MAGENTA) << c.pps;
        EXPECT_EQ(pps_last_y, c.y) << c.pps;
        EXPECT_EQ(off_scale, c.off) << c.pps;
        EXPECT_EQ(count_colour(MAGENTA, 0, plot_top, 5, plot_top + plot_height), 1) << "a first column is one point";
    }
}

// A damaged report's value at a float's limit is drawn off the scale, as any value
// beyond it, and raises no floating overflow on its way (each is a math error of the
// console's pass): neither in the entry's sum of its seconds, nor in the scales and
// traces of entries already holding such sums.
TEST(Columns, ValuesAtAFloatsLimitAreOffTheScaleWithoutAMathError)
{
    graph_setup('m');
    queue_interval = 2;
    feclearexcept(FE_ALL_EXCEPT);
    for (int k = 0; k < 2; k++) add_entry(3.4e38f, -3.4e38f, 3.4e38f, -3.4e38f);
    EXPECT_EQ(fetestexcept(FE_DIVBYZERO | FE_OVERFLOW), 0) << "in the sums";
    EXPECT_TRUE(std::isfinite(get_plot_q(0).osc_sum));

    graph_setup('m');
    autoscale = 1;
    add_entry(0.0f, 0.0f, 0.2f, 40.0f);
    for (int32_t i = 1; i <= 3; i++) {
        add_entry(0.0f, 0.0f, 0.2f, 40.0f);
        plot_entry e = get_plot_q(i);
        float v = i == 2 ? -3.4e38f : 3.4e38f;
        e.osc_sum = e.pps_sum = e.dac_sum = e.temp_sum = v;
        put_plot_q(i, e);
    }
    feclearexcept(FE_ALL_EXCEPT);
    draw_plots(1);
    for (int32_t i = 0; i < 4; i++) {
        plot_column = (int16_t)i;
        draw_column(i);
    }
    EXPECT_EQ(fetestexcept(FE_DIVBYZERO | FE_OVERFLOW), 0) << "in the scales and traces";
    EXPECT_TRUE(std::isfinite(osc_scale) && std::isfinite(pps_scale) && std::isfinite(dac_scale) &&
                std::isfinite(temp_scale));
    EXPECT_TRUE(pps_last_y >= plot_top && pps_last_y < plot_top + plot_height) << pps_last_y;
}

TEST(Columns, LaterColumnsJoinTheirPointsAndHiddenTracesKeepTheirRow)
{
    graph_setup('m');
    graph_dac = graph_temp = graph_count = 0;
    pps_scale = 1.0f;
    add_entry(0, 0.0f, 0, 0);
    add_entry(0, 2.0f, 0, 0);
    int yc = plot_top + plot_mid;
    plot_column = 0;
    draw_column(0);
    plot_column = 1;
    draw_column(1);
    EXPECT_EQ(count_colour(MAGENTA, 0, yc - 60, 1, yc), 61) << "one pixel a row from the previous point";
    EXPECT_EQ(read_pixel(1, yc - 60), MAGENTA);
    EXPECT_EQ(read_pixel(0, yc), MAGENTA);
    // The OSC trace is off by default but its row is still followed.
    EXPECT_EQ(count_colour(GREY, 0, yc - 100, 1, yc - 1), 0);
    EXPECT_EQ(osc_last_y, yc);
}

TEST(Columns, SatelliteLevelStepsFromThePreviousLevel)
{
    graph_setup('m');
    graph_pps = graph_dac = graph_temp = 0;
    int base = plot_top + plot_height;
    add_entry(0, 0, 0, 0, 4);
    add_entry(0, 0, 0, 0, 8);
    add_entry(0, 0, 0, 0, 15);
    plot_column = 0;
    draw_column(0);
    EXPECT_EQ(sat_last_y, base - (6 + 30 * 4));
    EXPECT_EQ(count_colour(LCYAN, 0, plot_top, 0, base), (30 * 4) + 1) << "column 0 steps up from the start level";
    plot_column = 7;
    draw_column(1);
    int y8 = base - (6 + 30 * 8);
    EXPECT_EQ(sat_last_y, y8);
    EXPECT_EQ(read_pixel(7, y8), LCYAN);
    EXPECT_EQ(read_pixel(7, base - (6 + 30 * 4)), LCYAN);
    EXPECT_NE(read_pixel(7, y8 - 1), LCYAN);
    EXPECT_NE(read_pixel(6, y8), LCYAN);
    plot_column = 8;
    draw_column(2);
    EXPECT_EQ(sat_last_y, plot_top) << "a level above the plot is cut at its height";
}

TEST(Columns, SkipMarksInBothStyles)
{
    struct mark_case {
        uint8_t style;
        int last_y; // offset below plot_top of the mark's last pixel; -1 = none
    };
    for (mark_case c : {mark_case{1, 8}, mark_case{2, -2}, mark_case{3, 8}, mark_case{0, -1}}) {
        graph_setup('m');
        graph_pps = graph_dac = graph_temp = graph_count = 0;
        skip_marks = c.style;
        add_entry(0, 0, 0, 0);
        plot_entry e = get_plot_q(0);
        e.flags |= flag_time_error;
        put_plot_q(0, e);
        plot_column = 20;
        draw_column(0);
        int end = c.last_y == -2 ? plot_height - 1 : c.last_y;
        int n = count_colour(LRED, 20, 0, 20, scr_height - 1);
        if (c.last_y == -1) {
            EXPECT_EQ(n, 0);
            continue;
        }
        EXPECT_EQ(n, end + 1) << "style " << (int)c.style;
        EXPECT_EQ(read_pixel(20, plot_top), LRED);
        EXPECT_EQ(read_pixel(20, plot_top + end), LRED);
    }
}

TEST(Columns, ConstellationMarkBreaksTheTraces)
{
    graph_setup('m');
    graph_dac = graph_temp = graph_count = 0;
    pps_scale = 1.0f;
    add_entry(0, 3.0f, 0, 0);
    plot_entry e = get_plot_q(0);
    e.flags |= flag_sats_changed;
    put_plot_q(0, e);
    pps_last_y = (int16_t)(plot_top + plot_mid); // the previous point, 90 pixels lower
    plot_column = 40;
    for (uint8_t constel : {0, 1}) {
        graph_constel = constel;
        reset_screen();
        set_layout();
        draw_column(0);
        int marks = count_colour(LCYAN, 40, plot_top + 1, 40, plot_top + 4) +
                    count_colour(LCYAN, 40, plot_top + plot_height - 5, 40, plot_top + plot_height - 2);
        EXPECT_EQ(marks, constel ? 8 : 0);
        int trace = count_colour(MAGENTA, 39, plot_top, 40, plot_top + plot_height);
        EXPECT_EQ(trace, constel ? 1 : 91) << "with the mark the point is not joined";
        pps_last_y = (int16_t)(plot_top + plot_mid);
    }
}

TEST(Columns, NothingOnTheTextScreenUnderAPromptOrWithoutAnInterval)
{
    for (int which = 0; which < 3; which++) {
        graph_setup(which == 0 ? 't' : 'm');
        add_entry(0, 1000.0f, 0, 0, 12);
        off_scale = 0;
        if (which == 1) pending_key = 'r';
        if (which == 2) queue_interval = 0;
        int16_t sat = sat_last_y;
        draw_column(0);
        pending_key = 0;
        EXPECT_EQ(off_scale, 0) << which;
        EXPECT_EQ(sat_last_y, sat) << which;
        if (which) {
            EXPECT_EQ(count_colour(LCYAN, 0, plot_top, 3, plot_top + plot_height), 0);
        }
    }
}

// ---- The column walk

TEST(Walk, NextColumnOnAWrappedRingStopsAtTheNewest)
{
    struct walk_case {
        int32_t entries; // completed into a ring of 100
        int32_t from;
        int32_t stride;
        std::vector<int32_t> want; // indices returned until the walk ends
        int32_t end;
    };
    const walk_case cases[] = {
        // plot_q_in 3, just after the ring's end: the walk must not run into the oldest data.
        {103, 4, 10, {14, 24, 34, 44, 54, 64, 74, 84, 94}, -1},
        {150, 51, 10, {61, 71, 81, 91, 1, 11, 21, 31, 41}, -1},
        {150, 95, 3, {98, 1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 37, 40, 43, 46, 49}, -1},
        {40, 0, 7, {7, 14, 21, 28, 35}, -1},
        {40, 38, 1, {39}, -1},
    };
    for (const walk_case& c : cases) {
        graph_setup('m', 100);
        add_entries(c.entries);
        view_stride = c.stride;
        plot_column = 0;
        std::vector<int32_t> got;
        int32_t i = c.from, r;
        while ((r = next_column(i)) >= 0 && got.size() < 200) got.push_back(i = r);
        EXPECT_EQ(got, c.want) << c.entries << " from " << c.from;
        EXPECT_EQ(r, c.end);
    }
    graph_setup('m', 20000);
    add_entries(5000);
    plot_column = (int16_t)(plot_width - 1);
    EXPECT_EQ(next_column(10), -2) << "the screen is full";
}

TEST(Walk, FullRedrawStartsAtTheViewAndShowsTheNewerDataArrow)
{
    struct arrow_case {
        int32_t entries, start;
        const char* arrow;
        int16_t column; // plot_column after the redraw
    };
    const arrow_case cases[] = {
        {0, 0, "\x1A", 0},      // an empty queue: the walk stops at once
        {10, 0, " ", 10},       // reached the newest entry
        {5000, 0, "\x1A", 1020}, // the screen filled first
        {5000, 4500, " ", 500},
    };
    for (const arrow_case& c : cases) {
        graph_setup('m');
        add_entries(c.entries);
        view_start = c.start;
        draw_plots(1);
        EXPECT_EQ(text_at(plot_row - 1, scr_width / 8 - 2, 1), c.arrow) << c.entries;
        EXPECT_EQ(view_first, c.start);
        EXPECT_EQ(plot_column, c.column) << c.entries;
    }
}

// ---- Labels and status fields

TEST(Labels, ScaleAndReferenceTexts)
{
    graph_setup('m');
    struct label_case {
        const char* what;
        void (*set)();
        int row, col; // row offset from plot_row
        std::string want;
        int colour;
    };
    const label_case cases[] = {
        {"osc auto scale", [] { osc_scale = 2500.0f; }, -1, 2, "OSC~(2500 ppt/div)     ", DGREY},
        {"osc below 1000", [] { osc_scale = 25.0f; graph_osc = 1; }, -1, 2, "OSC~(25.0 ppt/div)     ", GREY},
        {"osc at 1000", [] { osc_scale = 1000.0f; }, -1, 2, "OSC~(1000 ppt/div)     ", DGREY},
        {"osc just below", [] { osc_scale = 999.9f; }, -1, 2, "OSC~(999.9 ppt/div)     ", DGREY},
        {"osc fixed", [] { osc_scale_fixed = 1; }, -1, 2, "OSC=(25.0 ppt/div)     ", DGREY},
        {"autoscale off", [] { autoscale = 0; }, -1, 22, "PPS=(2.0 ns/div)     ", MAGENTA},
        {"osc ref", [] { osc_center = 0.0123f; }, -2, 2, "ref=<12.3 ppt>     ", DGREY},
        {"osc ref auto", [] { osc_zero_auto = 1; osc_center = -0.5f; }, -2, 2, "ref~<-500.0 ppt>     ", DGREY},
        {"pps", [] { pps_scale = 20000.0f; }, -1, 22, "PPS~(20000 ns/div)     ", MAGENTA},
        {"pps ref", [] { pps_center = 12.5f; }, -2, 22, "ref=<12.5 ns>     ", MAGENTA},
        {"pps ref large", [] { pps_center = 1500.0f; pps_zero_auto = 1; }, -2, 22, "ref~<1500 ns>     ", MAGENTA},
        {"pps off", [] { graph_pps = 0; }, -1, 22, "PPS~(2.0 ns/div)     ", DGREY},
        {"dac", [] {}, -1, 40, "DAC~(50.0 uV/div)     ", GREEN},
        {"dac ref", [] { dac_zero = 1.234567f; }, -2, 40, "ref~<1.234567 V>     ", GREEN},
        {"dac ref fixed", [] { dac_zero = 0.5f; dac_zero_auto = 0; }, -2, 40, "ref=<0.500000 V>     ", GREEN},
        {"temp", [] {}, -1, 59, "TEMP~(100.0 m\xF8" "C/div)     ", YELLOW},
        {"temp large", [] { temp_scale = 2000.0f; temp_unit = 'F'; }, -1, 59, "TEMP~(2000 m\xF8" "F/div)     ", YELLOW},
        {"temp ref", [] { temp_zero = 41.5f; }, -2, 59, " ref~<41.500 \xF8" "C>    ", YELLOW},
        {"temp off", [] { graph_temp = 0; temp_zero = 41.5f; }, -2, 59, " ref~<41.500 \xF8" "C>    ", DGREY},
        {"dev labels", [] {}, -1, 85, "PPS OADEV       ", LBLUE},
        {"dev osc", [] { adev_type = 4; adev_overlap = 0; }, -1, 100, "OSC MDEV       ", BROWN},
        {"dev unknown", [] { adev_type = 9; graph_adev = 0; }, -1, 100, "OSC O????       ", DGREY},
        {"sat count", [] {}, -1, 115, "Sat count", LCYAN},
        {"sat count off", [] { graph_count = 0; }, -1, 115, "Sat count", DGREY},
    };
    for (const label_case& c : cases) {
        graph_setup('m');
        c.set();
        draw_labels();
        // The next label overwrites a label's trailing blanks.
        std::string want = c.want.substr(0, c.want.find_last_not_of(' ') + 1);
        EXPECT_EQ(text_at(plot_row + c.row, c.col, want.size()), want) << c.what;
        EXPECT_EQ(colour_at(plot_row + c.row, c.col), c.colour) << c.what;
    }
    graph_setup('s');
    draw_labels();
    EXPECT_EQ(text_at(plot_row - 1, 85, 9), "         ") << "the small screen has no deviation labels";
}

TEST(Labels, OlderDataArrowAndScrollMessage)
{
    graph_setup('m');
    add_entries(1019);
    draw_labels();
    EXPECT_EQ(text_at(plot_row - 1, 0, 2), "  ") << "live, less than a screen";
    add_entries(1);
    draw_labels();
    EXPECT_EQ(text_at(plot_row - 1, 0, 2), "\x1B ") << "live, a screenful";
    view_stride = 2;
    draw_labels();
    EXPECT_EQ(text_at(plot_row - 1, 0, 2), "  ") << "a screen at stride 2 holds 2040";
    view_stride = 1;
    EXPECT_EQ(text_at(plot_row - 3, 2, 63), std::string(63, ' '));

    scroll_to(100);
    EXPECT_EQ(text_at(plot_row - 1, 0, 2), "\x1B ") << "held away from the oldest";
    std::string scroll = "Scroll (DEL to stop): 13:14:00  09 May 2024";
    EXPECT_EQ(text_at(plot_row - 3, 2, scroll.size() + 1), scroll + " ");
    scroll_to(0);
    EXPECT_EQ(text_at(plot_row - 1, 0, 2), "  ") << "held at the oldest";
}

TEST(Status, ViewSpanQueueFieldsAndPause)
{
    struct status_case {
        char size;
        void (*set)();
        int row, col;
        std::string want;
        int colour;
    };
    const status_case cases[] = {
        {'m', [] {}, 23, 66, "VIEW: 17.0 min     ", GREY},
        {'m', [] { queue_interval = 10; }, 23, 66, "VIEW: 2.8 hrs     ", GREY},
        {'m', [] { view_stride = 7; }, 23, 66, "VIEW: 119.0 min     ", LBLUE},
        {'m', [] { view_stride = 8; }, 23, 66, "VIEW: 2.3 hrs     ", LBLUE},
        {'m', [] {}, 24, 66, "ADEVQ: 1.0 secs  ", GREY},
        {'m', [] { adev_period = 0; }, 24, 66, "ADEVQ: OFF          ", GREY},
        {'m', [] {}, 25, 66, "PLOTQ: 1.0 secs  ", GREY},
        {'m', [] { queue_interval = 0; }, 25, 66, "PLOTQ: OFF          ", GREY},
        {'m', [] { updates_paused = 1; }, 26, 66, "UPDATES PAUSED", YELLOW},
        {'m', [] { updates_paused = 1; adev_show = 1; }, 28, 66, "UPDATES PAUSED", YELLOW},
        {'l', [] { updates_paused = 1; }, 26, 66, "UPDATES PAUSED", YELLOW},
        {'l', [] {}, 23, 66, "VIEW: 21.0 min     ", GREY},
        {'s', [] { updates_paused = 1; }, 22, 66, "UPDATES PAUSED", YELLOW},
        {'s', [] {}, 21, 66, "VIEW: 13.3 min     ", GREY},
        {'t', [] { updates_paused = 1; }, 23, 66, "UPDATES PAUSED", YELLOW},
    };
    for (const status_case& c : cases) {
        graph_setup(c.size);
        c.set();
        draw_plots(1);
        EXPECT_EQ(text_at(c.row, c.col, c.want.size()), c.want) << c.size << " row " << c.row;
        EXPECT_EQ(colour_at(c.row, c.col), c.colour) << c.want;
    }
    graph_setup('s');
    draw_grid();
    EXPECT_EQ(text_at(20, 66, 6), "      ") << "no queue fields on the small screen";
    graph_setup('m');
    adev_show = 2;
    draw_grid();
    EXPECT_EQ(text_at(23, 66, 5), "     ") << "no view span while the deviations fill the area";
    EXPECT_EQ(text_at(plot_row - 1, 2, 4), "    ");
}

TEST(Status, TextScreenShowsOnlyThePauseField)
{
    graph_setup('t');
    add_entries(50);
    updates_paused = 1;
    draw_plots(1);
    EXPECT_EQ(text_at(23, 66, 14), "UPDATES PAUSED");
    for (int r = 0; r < 25; r++) {
        EXPECT_EQ(row_text(r).find("VIEW"), std::string::npos) << r;
        EXPECT_EQ(row_text(r).find("PLOTQ"), std::string::npos) << r;
    }
    updates_paused = 0;
    draw_plots(1);
    EXPECT_EQ(text_at(23, 66, 14), std::string(14, ' '));
}

TEST(Status, NothingIsDrawnUnderAPrompt)
{
    graph_setup('m');
    add_entries(10);
    pending_key = 'q';
    draw_plots(1);
    pending_key = 0;
    EXPECT_EQ(read_pixel(33, plot_top), 0);
    EXPECT_EQ(text_at(23, 66, 4), "    ");
}

// ---- Autoscale

TEST(Autoscale, NiceScaleAtTheTableEdges)
{
    const double cases[][2] = {{-5, 1}, {0.3, 1}, {1, 1},     {1.5, 2},       {2.0, 2},       {2.01, 5},
                               {21, 25}, {26, 50}, {260, 500}, {25000, 25000}, {49999, 50000}, {50000, 50000},
                               {50001, 50001}, {60000, 60000}};
    for (const auto& c : cases) EXPECT_EQ(nice_scale(c[0]), c[1]) << c[0];
}

TEST(Autoscale, CentresAndScalesFollowTheDataInView)
{
    // OSC 0.010 .. 0.030 ppb on the medium screen: centre 0.020, span 0.010, 4 half
    // divisions, step 2.5 ppt, scale 5 ppt; the centre is 4 steps.
    graph_setup('m');
    osc_zero_auto = 1;
    pps_zero_auto = 1;
    for (int k = 0; k <= 20; k++) {
        float temp = k == 0 ? 40.0f : k == 20 ? 40.25f : 40.1f;
        add_entry(0.010f + 0.001f * k, 11.0f + k / 20.0f, 0.5f, temp);
    }
    scale_graphs();
    EXPECT_NEAR(osc_center, 0.020f, 1e-6);
    EXPECT_EQ(osc_scale, 5.0f);
    // PPS 11 .. 12 ns: centre 11.5, step 0.125 -> scale 1, centre moved to the grid: 11.
    EXPECT_EQ(pps_scale, 1.0f);
    EXPECT_EQ(pps_center, 11.0f);
    // DAC all equal: span 0, the smallest scale; the centre also becomes the last voltage.
    EXPECT_EQ(dac_scale, 1.0f);
    EXPECT_FLOAT_EQ(dac_zero, 0.5f);
    EXPECT_FLOAT_EQ(last_dac_voltage, 0.5f);
    // TEMP 40.0 .. 40.25: centre 40.125, step 31.25 -> 50 millidegrees; the last
    // temperature takes the centre, the centre line moves to the grid: 40.100.
    EXPECT_EQ(temp_scale, 50.0f);
    EXPECT_FLOAT_EQ(temp_zero, 40.1f);
    EXPECT_FLOAT_EQ(last_temperature, 40.125f);
    // The same 0 .. 1/64 ppb over 2, 4 and 7 half divisions.
    for (auto [size, want] : {std::pair<char, float>{'s', 5.0f}, {'m', 2.0f}, {'l', 2.0f}}) {
        graph_setup(size);
        osc_zero_auto = 1;
        add_entry(0.0f, 0, 0.5f, 40.0f);
        add_entry(0.015625f, 0, 0.5f, 40.0f);
        scale_graphs();
        EXPECT_EQ(osc_scale, want) << size;
    }
}

TEST(Autoscale, FixedScalesAndCentresStay)
{
    graph_setup('m');
    osc_zero_auto = 0;
    osc_zero = 100.0f; // ppt
    pps_scale_fixed = 1;
    pps_scale = 7.0f;
    pps_zero_auto = 1;
    for (int k = 0; k <= 20; k++) add_entry(0.010f + 0.001f * k, 100.0f + k, 0.5f, 40.0f);
    scale_graphs();
    EXPECT_FLOAT_EQ(osc_center, 0.1f);
    EXPECT_EQ(osc_scale, 25.0f) << "0.090 ppb from the fixed centre over 4: 22.5 -> 25";
    EXPECT_EQ(pps_scale, 7.0f);
    EXPECT_EQ(pps_center, 105.0f) << "trunc(110 / 7) x 7";

    // Autoscale off: scales stay and following centres take the entry before the last in view.
    graph_setup('m');
    autoscale = 0;
    pps_zero_auto = 1;
    for (int k = 0; k < 30; k++) add_entry(0, 3.0f * k, 0.5f, 40.0f);
    scale_graphs();
    EXPECT_EQ(pps_scale, 2.0f);
    EXPECT_EQ(pps_center, 84.0f) << "entry 28 (84 ns) on the 2 ns grid";
    EXPECT_EQ(dac_scale, 50.0f);

    // No interval: nothing changes.
    graph_setup('m');
    for (int k = 0; k < 30; k++) add_entry(0, 3.0f * k, 0.5f, 40.0f);
    queue_interval = 0;
    pps_zero_auto = 1;
    scale_graphs();
    EXPECT_EQ(pps_scale, 2.0f);
    EXPECT_EQ(pps_center, 0.0f);
}

TEST(Autoscale, ATraceLeavingTheGraphRescalesIt)
{
    graph_setup('m');
    queue_interval = 1;
    for (int k = 0; k < 20; k++) {
        pps_offset = 1.0f;
        sat_count = 5;
        time_valid = 1;
        update_plot_q(1);
    }
    pps_zero_auto = 1;
    pps_offset = 500.0f;
    update_plot_q(1);
    EXPECT_EQ(off_scale, 0) << "cleared after the redraw";
    // The redraw comes before the entry joins the ring, so it scales the earlier ones;
    // the next entry off the graph brings the first one into view.
    EXPECT_EQ(pps_scale, 1.0f);
    update_plot_q(1);
    EXPECT_EQ(pps_scale, 100.0f) << "249.5 ns either side over 4 half divisions";
    EXPECT_EQ(pps_center, 200.0f);
}

// ---- Scrolling

class Scroll : public ::testing::Test {
protected:
    void SetUp() override
    {
        graph_setup('m');
        add_entries(5000);
        beep_count = 0;
    }
};

TEST_F(Scroll, EveryKeyMovesTheHeldViewWithinTheData)
{
    struct key_case {
        int key;
        int32_t from, to;
        uint32_t beeps;
    };
    const key_case cases[] = {
        {KEY_HOME, 3000, 0, 0},
        {KEY_END, 0, 3981, 0},               // 5000 - 1020 + 1
        {KEY_LEFT, 3000, 3060, 0},
        {KEY_RIGHT, 3000, 2940, 0},
        {KEY_PGUP, 3000, 4020, 0},
        {KEY_PGDN, 3000, 1980, 0},
        {KEY_UP, 1000, 4600, 0},
        {KEY_DOWN, 4600, 1000, 0},
        {KEY_PGUP, 4000, 4990, 1},           // past the end: 5000 - 10 x 1, a beep
        {KEY_UP, 2000, 4990, 1},
        {'<', 100, 4990, 1},
        {KEY_RIGHT, 30, 0, 1},               // before the oldest: 0, a beep
        {KEY_DOWN, 3599, 0, 1},
        {'>', 4000, 0, 1},
    };
    for (const key_case& c : cases) {
        scroll_to(c.from);
        beep_count = 0;
        scroll_key(c.key);
        EXPECT_EQ(view_mark, c.to) << std::hex << c.key << std::dec << " from " << c.from;
        EXPECT_EQ(view_start, c.to);
        EXPECT_EQ(view_held, 1);
        EXPECT_EQ(beep_count, c.beeps) << std::hex << c.key;
    }
}

TEST_F(Scroll, StridesIntervalsAndTheLiveView)
{
    view_stride = 3;
    scroll_to(1000);
    scroll_key(KEY_LEFT);
    EXPECT_EQ(view_mark, 1180);
    scroll_key(KEY_PGDN);
    EXPECT_EQ(view_mark, 0);
    view_stride = 1;

    queue_interval = 10;
    scroll_to(1000);
    scroll_key(KEY_UP);
    EXPECT_EQ(view_mark, 1360);
    scroll_key('>');
    EXPECT_EQ(view_mark, 0) << "a day back is 8640 entries";
    queue_interval = 0;
    scroll_to(1000);
    beep_count = 0;
    for (int key : std::vector<int>{KEY_UP, KEY_DOWN, '<', '>'}) scroll_key(key);
    EXPECT_EQ(view_mark, 1000) << "no interval: the hour and day keys do nothing";
    EXPECT_EQ(beep_count, 0u);
    queue_interval = 1;

    // While live, the moving keys first hold the newest screenful.
    for (int key : std::vector<int>{KEY_LEFT, KEY_RIGHT, KEY_PGUP, KEY_PGDN, KEY_UP, KEY_DOWN, '<', '>'}) {
        end_scroll(0);
        scroll_key(key);
        EXPECT_EQ(view_held, 1) << std::hex << key;
        EXPECT_EQ(view_mark, 3981) << std::hex << key;
    }
}

TEST_F(Scroll, ScrollToPastTheEndAndToAnIndex)
{
    scroll_to(5000);
    EXPECT_EQ(view_start, 4990);
    EXPECT_EQ(beep_count, 1u);
    EXPECT_EQ(view_at_oldest, 0);
    scroll_to(-3);
    EXPECT_EQ(view_start, 0);
    EXPECT_EQ(beep_count, 2u);
    EXPECT_EQ(view_at_oldest, 0) << "only an asked-for 0 is the oldest";

    scroll_to_index(1234);
    EXPECT_EQ(view_start, 1234);
    EXPECT_EQ(beep_count, 2u);
    scroll_to_index(5100);
    EXPECT_EQ(view_start, 100);
    EXPECT_EQ(beep_count, 3u);
    scroll_to_index(-7);
    EXPECT_EQ(view_start, 0);
    EXPECT_EQ(beep_count, 4u);
}

TEST_F(Scroll, EndScrollGoesLiveAndResumesUpdates)
{
    scroll_to(200);
    updates_paused = 1;
    scroll_key(KEY_DEL);
    EXPECT_EQ(view_held, 0);
    EXPECT_EQ(view_mark, 5000);
    EXPECT_EQ(view_start, 5000 - 900) << "the newest column two divisions from the right edge";
    EXPECT_EQ(updates_paused, 0);
    scroll_to(200);
    scroll_key(0); // ESC while held arrives as key 0
    EXPECT_EQ(view_held, 0);
    scroll_to(200);
    scroll_key(KEY_F1);
    EXPECT_EQ(view_held, 0);

    // Little data: the view starts at the oldest.
    graph_setup('m');
    add_entries(300);
    end_scroll(1);
    EXPECT_EQ(view_start, 0);
    // A wrapped ring: the start counts round the ring.
    graph_setup('m', 2000);
    add_entries(2500); // plot_q_in 500, plot_q_out 501
    end_scroll(1);
    EXPECT_EQ(view_start, 500 - 900 - 501 + 2000);
    EXPECT_EQ(view_first, (501 + 1099) % 2000);
}

TEST_F(Scroll, NewDataWhileHeldAndWhileLive)
{
    // Live: the mark follows the count and each entry draws a column.
    end_scroll(1);
    int16_t col = plot_column;
    time_valid = 1;
    update_plot_q(1);
    EXPECT_EQ(view_mark, 5000);
    EXPECT_EQ(plot_column, col + 1);
    // Held: the mark stays; columns are added only until one short of the right edge.
    scroll_to(4000); // the walk shows entries 4000 .. 5000: 1001 columns
    int32_t held_mark = view_mark;
    for (int k = 0; k < 30; k++) update_plot_q(1);
    EXPECT_EQ(view_mark, held_mark);
    EXPECT_EQ(plot_column, plot_width - 1);
    EXPECT_EQ(view_start, 4000) << "a held view does not scroll";
}

TEST(LiveDrawing, AFullGraphScrollsByTwoDivisions)
{
    graph_setup('m');
    time_valid = 1;
    for (int k = 0; k < 1019; k++) update_plot_q(1);
    EXPECT_EQ(plot_column, 1019);
    EXPECT_EQ(view_start, 0);
    update_plot_q(1); // the 1020th column fills the graph
    EXPECT_EQ(view_start, 1019 - 900);
    EXPECT_EQ(plot_column, 900);
    EXPECT_EQ(view_first, 119);
}
