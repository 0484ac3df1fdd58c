// The screen geometry of every size and day grid, and the interval that follows
// the day grid.
#include "frame/settings.h"
#include "screen/video.h"
#include "support/test_env.h"
#include <cstring>
#include <gtest/gtest.h>

struct layout_case {
    char size;
    int16_t text, day, auto_iv;
    // expected
    int16_t mode, w, h, cols, rows, top, pw, ph, mid, hdiv, htick, sat, frow, prow, pcol, rrow, ptop, day_after;
    int32_t interval; // queue_interval afterwards (1234 = untouched)
};

static const layout_case cases[] = {
    // size text day auto | mode   w     h   cols rows top   pw   ph  mid hdiv tick sat frow prow pcol rrow ptop day | interval
    {'s', 0, 0, 1, 0x102, 800, 600, 100, 38, 408, 800, 192, 95, 60, 10, 15, 17, 25, 0, 19, 0, 0, 1234},
    {'m', 0, 0, 1, 0x104, 1024, 768, 128, 48, 468, 1020, 300, 149, 60, 10, 30, 18, 29, 0, 22, 1, 0, 1234},
    {'l', 0, 0, 1, 0x106, 1280, 960, 160, 60, 468, 1260, 480, 239, 60, 10, 30, 18, 29, 0, 22, 1, 0, 1234},
    {'t', 2, 0, 1, 0x104, 1024, 768, 80, 25, 468, 1020, 300, 149, 60, 10, 30, 18, 0, 0, 22, 1, 0, 1234},
    {'s', 0, 24, 1, 0x102, 800, 600, 100, 38, 408, 720, 192, 95, 30, 5, 15, 17, 25, 0, 19, 0, 24, 120},
    {'s', 0, 12, 1, 0x102, 800, 600, 100, 38, 408, 720, 192, 95, 60, 15, 15, 17, 25, 0, 19, 0, 12, 60},
    {'m', 0, 24, 1, 0x104, 1024, 768, 128, 48, 468, 960, 300, 149, 40, 10, 30, 18, 29, 0, 22, 1, 24, 90},
    {'m', 0, 12, 1, 0x104, 1024, 768, 128, 48, 468, 960, 300, 149, 80, 20, 30, 18, 29, 0, 22, 1, 12, 45},
    {'l', 0, 24, 1, 0x106, 1280, 960, 160, 60, 468, 1152, 480, 239, 48, 12, 30, 18, 29, 0, 22, 1, 24, 75},
    {'l', 0, 12, 1, 0x106, 1280, 960, 160, 60, 468, 1152, 480, 239, 96, 24, 30, 18, 29, 0, 22, 1, 12, 37},
    {'t', 2, 24, 1, 0x104, 1024, 768, 80, 25, 468, 960, 300, 149, 40, 10, 30, 18, 0, 0, 22, 1, 24, 90},
    // auto_interval off: the grid changes, the interval does not
    {'m', 0, 24, 0, 0x104, 1024, 768, 128, 48, 468, 960, 300, 149, 40, 10, 30, 18, 29, 0, 22, 1, 24, 1234},
    // any other day_plot is the normal grid
    {'m', 0, 6, 1, 0x104, 1024, 768, 128, 48, 468, 1020, 300, 149, 60, 10, 30, 18, 29, 0, 22, 1, 0, 1234},
    {'l', 0, -24, 1, 0x106, 1280, 960, 160, 60, 468, 1260, 480, 239, 60, 10, 30, 18, 29, 0, 22, 1, 0, 1234},
    // an unknown size letter is the medium screen
    {'x', 0, 0, 1, 0x104, 1024, 768, 128, 48, 468, 1020, 300, 149, 60, 10, 30, 18, 29, 0, 22, 1, 0, 1234},
};

TEST(Layout, EverySizeAndDayGrid)
{
    for (const layout_case& c : cases) {
        test_reset();
        screen_size = c.size;
        text_mode = c.text;
        day_plot = c.day;
        auto_interval = (uint8_t)c.auto_iv;
        queue_interval = 1234;
        set_layout();
        SCOPED_TRACE(testing::Message() << "size " << c.size << " day " << c.day << " auto " << c.auto_iv);
        EXPECT_EQ(gfx_mode, c.mode);
        EXPECT_EQ(scr_width, c.w);
        EXPECT_EQ(scr_height, c.h);
        EXPECT_EQ(text_cols, c.cols);
        EXPECT_EQ(text_rows, c.rows);
        EXPECT_EQ(plot_left, 0);
        EXPECT_EQ(plot_top, c.top);
        EXPECT_EQ(plot_width, c.pw);
        EXPECT_EQ(plot_height, c.ph);
        EXPECT_EQ(plot_mid, c.mid);
        EXPECT_EQ(vdiv_pixels, 30);
        EXPECT_EQ(vdiv_tick, 6);
        EXPECT_EQ(hdiv_pixels, c.hdiv);
        EXPECT_EQ(hdiv_tick, c.htick);
        EXPECT_EQ(scroll_step, 2 * c.hdiv);
        EXPECT_EQ(sat_pixels, c.sat);
        EXPECT_EQ(filter_row, c.frow);
        EXPECT_EQ(filter_col, 66);
        EXPECT_EQ(plot_row, c.prow);
        EXPECT_EQ(plot_col, c.pcol);
        EXPECT_EQ(readout_row, c.rrow);
        EXPECT_EQ(readout_col, 0);
        EXPECT_EQ(panel_top, c.ptop);
        EXPECT_EQ(day_plot, c.day_after);
        EXPECT_EQ(queue_interval, c.interval);
        EXPECT_EQ(strlen(blank_line), (size_t)c.cols);
        EXPECT_EQ(strspn(blank_line, " "), (size_t)c.cols);
    }
}

TEST(Layout, BlankLineShrinksWithTheScreen)
{
    test_reset();
    screen_size = 'l';
    set_layout();
    ASSERT_EQ(strlen(blank_line), 160u);
    screen_size = 's';
    set_layout();
    EXPECT_EQ(strlen(blank_line), 100u);
}
