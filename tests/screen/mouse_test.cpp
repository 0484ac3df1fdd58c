// The mouse arrow on the test surface: drawn and restored pixel for pixel, lifted
// by the text and pixel writers, the readout of the entry under it, the click edge
// and the zoom it starts.
#include "frame/keys.h"
#include "frame/settings.h"
#include "platform/display/display.h"
#include "queues/queues.h"
#include "screen/panels.h"
#include "receiver/rcvr_state.h"
#include "screen/graph.h"
#include "screen/mouse.h"
#include "screen/video.h"
#include "support/test_env.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

class Mouse : public ::testing::Test {
  protected:
    void SetUp() override
    {
        test_reset();
        test_alloc_queues();
        has_mouse = 3;
        pointer_init();
        // A surface that is not one colour, so a lost or misplaced pixel shows.
        for (int y = 0; y < scr_height; y++)
            for (int x = 0; x < scr_width; x++) write_pixel(x, y, (x * 7 + y * 3) % 16);
    }
    void TearDown() override { test_reset(); }
};

std::vector<uint8_t> snapshot_pixels()
{
    std::vector<uint8_t> v;
    for (int y = 0; y < scr_height; y++)
        for (int x = 0; x < scr_width; x++) v.push_back((uint8_t)read_pixel(x, y));
    return v;
}

void point(int x, int y, int buttons = 0, int pressed = 0)
{
    window_pointer_x = x;
    window_pointer_y = y;
    window_pointer_buttons = buttons;
    window_pointer_pressed = pressed;
}

// The queue holds `count` entries from index 0 on.
void fill_queue(int32_t count)
{
    plot_q_out = 0;
    plot_q_in = count;
    plot_q_count = count;
}

void put_entry(int32_t i, float pps, float osc, float dac, float temp)
{
    plot_entry e = {};
    e.pps_sum = pps, e.osc_sum = osc, e.dac_sum = dac, e.temp_sum = temp;
    e.hour = 12, e.minute = 34, e.second = 56, e.day = 7, e.month = 3, e.year = 2024;
    e.flags = flag_utc;
    put_plot_q(i, e);
}

std::string row(int r, int c, int n) { return page_cells(0, r, c, n); }

} // namespace

TEST_F(Mouse, ArrowShapeAndExactRestore)
{
    const char* art[10] = {"#####.....", "####......", "####......", "#####.....", "#..###....",
                           "....###...", ".....###..", "......###.", ".......###", "........##"};
    std::vector<uint8_t> before = snapshot_pixels();
    point(200, 100);
    show_cursor();
    EXPECT_EQ(cursor_shown, 1);
    for (int r = 0; r < 10; r++)
        for (int c = 0; c < 10; c++) {
            int want = art[r][c] == '#' ? (int)LCYAN : before[(size_t)(100 + r) * scr_width + 200 + c];
            EXPECT_EQ(read_pixel(200 + c, 100 + r), want) << r << "," << c;
        }
    point(300, 50); // it follows the pointer, leaving nothing behind
    show_cursor();
    EXPECT_EQ(cursor_x, 300);
    EXPECT_EQ(read_pixel(300, 50), LCYAN);
    hide_cursor();
    EXPECT_EQ(snapshot_pixels(), before);
    // Clipped at the bottom-right corner, and still restored exactly.
    point(scr_width - 3, scr_height - 2);
    show_cursor();
    hide_cursor();
    EXPECT_EQ(snapshot_pixels(), before);
}

// The cells past the right and bottom edges are not exchanged: the arrow comes
// back whole after the pointer has been at each edge and the corner.
TEST_F(Mouse, ArrowSurvivesTheEdges)
{
    auto arrow_pixels = [] {
        int n = 0;
        for (int r = 0; r < 10; r++)
            for (int c = 0; c < 10; c++) n += cursor_mask[r * 10 + c] && read_pixel(200 + c, 100 + r) == LCYAN;
        return n;
    };
    std::vector<uint8_t> before = snapshot_pixels();
    point(200, 100);
    show_cursor();
    int whole = arrow_pixels();
    EXPECT_EQ(whole, 36);
    const int edges[][2] = {{scr_width - 1, 300}, {400, scr_height - 1}, {scr_width - 2, scr_height - 1}};
    for (const auto& e : edges) {
        point(e[0], e[1]);
        show_cursor();
        EXPECT_EQ(read_pixel(e[0], e[1]), LCYAN);
        point(200, 100);
        show_cursor();
        EXPECT_EQ(arrow_pixels(), whole) << e[0] << "," << e[1];
    }
    hide_cursor();
    EXPECT_EQ(snapshot_pixels(), before);
}

TEST_F(Mouse, TextAndPixelsDrawnUnderTheCursor)
{
    // What the writes give without a cursor...
    vidstr(6, 25, YELLOW, "AB");
    plot_pixel(203, 103, GREEN);
    std::vector<uint8_t> want = snapshot_pixels();
    SetUp();
    // ...they give with one over them, once it is taken away.
    point(198, 98);
    show_cursor();
    vidstr(6, 25, YELLOW, "AB"); // x 200..215, y 96..111
    EXPECT_EQ(cursor_shown, 1);
    EXPECT_EQ(read_pixel(198, 98), LCYAN);
    plot_pixel(203, 103, GREEN); // under the arrow's diagonal
    EXPECT_EQ(read_pixel(203, 103), LCYAN);
    hide_cursor();
    EXPECT_EQ(snapshot_pixels(), want);
}

TEST_F(Mouse, WhatCountsAsCovering)
{
    const struct {
        int cx, cy, x1, y1, x2, y2;
        bool covers;
    } cases[] = {
        {100, 100, 110, 110, 110, 110, true},  // the far corner of the 11 x 11 box
        {100, 100, 111, 100, 120, 100, false}, // one pixel right of it
        {100, 100, 90, 90, 99, 99, false},     // just above and left
        {100, 100, 90, 90, 100, 100, true},
        {100, 100, 100, 111, 100, 120, false},
        {1020, 100, 0, 96, 7, 111, true},  // right edge, same rows, rectangle at the left edge
        {1013, 100, 0, 96, 7, 111, false}, // not at the right edge
        {1020, 100, 10, 96, 17, 111, false}, // the rectangle starts at x 10
        {1020, 200, 0, 96, 7, 111, false}, // other rows
    };
    for (const auto& c : cases) {
        point(c.cx, c.cy);
        show_cursor();
        EXPECT_EQ(hide_cursor_over(c.x1, c.y1, c.x2, c.y2), c.covers) << c.cx << "," << c.cy << " " << c.x1;
        EXPECT_EQ(cursor_shown, c.covers ? 0 : 1);
        hide_cursor();
    }
    EXPECT_FALSE(hide_cursor_over(0, 0, 2000, 2000)); // nothing to lift while hidden
}

TEST_F(Mouse, ReadoutOfTheEntryUnderThePointer)
{
    fill_queue(2000);
    put_entry(500, 7.5f, 0.02f, 0.8894f, 42.75f);
    put_entry(530, -12345.6f, -0.5f, -1.25f, 30.5f);
    view_first = 500;
    view_stride = 10;
    plot_column = 100;
    int R = readout_row;
    ASSERT_EQ(R, 22);
    point(0, plot_top + 5);
    track_pointer();
    EXPECT_EQ(readout_on, 1);
    EXPECT_EQ(cursor_index, 500);
    EXPECT_EQ(row(R, 0, 54), "  Cursor time:  12:34:56  07 Mar 2024 UTC             ");
    // The Temp and PPS texts start on the last blank of the DAC and Osc texts.
    EXPECT_EQ(row(R + 1, 0, 21) + "|" + row(R + 1, 21, 24), "  DAC:  0.889400 V   |  Temp: 42.750000 \xF8" "C    ");
    EXPECT_EQ(row(R + 2, 0, 21) + "|" + row(R + 2, 21, 26), "  Osc:  0.020000 ppb |  PPS:   7.500000 ns      ");
    EXPECT_EQ(screen_cell_colour(0, R, 2), LCYAN);
    EXPECT_EQ(screen_cell_colour(0, R + 1, 2), GREEN);
    EXPECT_EQ(screen_cell_colour(0, R + 1, 23), YELLOW);
    EXPECT_EQ(screen_cell_colour(0, R + 2, 2), GREY);
    EXPECT_EQ(screen_cell_colour(0, R + 2, 23), MAGENTA);
    EXPECT_EQ(sat_rows, 8);
    point(3, plot_top + 5);
    track_pointer();
    EXPECT_EQ(cursor_index, 530);
    EXPECT_EQ(row(R + 2, 21, 26), "  PPS:-12345.5996 ns      ");
    // Near the end of the ring the column index wraps to its start.
    view_first = plot_q_size - 10;
    track_pointer();
    EXPECT_EQ(cursor_index, 20);

    // Right of the last drawn column, or above the plot: no readout, erased once.
    point(100 * 1 + 5, plot_top + 5);
    plot_column = 100;
    track_pointer();
    EXPECT_EQ(readout_on, 0);
    EXPECT_EQ(row(R, 0, 63), std::string(63, ' '));
    vidstr(R, 0, GREY, "other text");
    point(3, plot_top - 1);
    track_pointer();
    EXPECT_EQ(row(R, 0, 10), "other text");
}

TEST_F(Mouse, PpsFormatsKeepTheNumberInElevenCharacters)
{
    fill_queue(10);
    const struct {
        float pps;
        const char* text;
    } cases[] = {
        {-12345.6f, "  PPS:-12345.5996 ns      "}, {-10000.0f, "  PPS:-10000.0000 ns      "},
        {-2345.6f, "  PPS:-2345.60010 ns      "},  {-1000.0f, "  PPS:-1000.00000 ns      "},
        {-999.5f, "  PPS:-999.500000 ns      "},  {123.4f, "  PPS: 123.400002 ns      "},
        {9999.5f, "  PPS:9999.500000 ns      "},  {10000.0f, "  PPS: 10000.0000 ns      "},
        {23456.7f, "  PPS: 23456.6992 ns      "},
    };
    for (const auto& c : cases) {
        put_entry(3, c.pps, 0, 0, 0);
        show_readout(3);
        EXPECT_EQ(row(readout_row + 2, 21, 26), c.text) << c.pps;
    }
}

TEST_F(Mouse, ClickEdgeZoomsAndReturns)
{
    fill_queue(50000);
    view_first = 40000;
    plot_column = 1020;
    point(510, plot_top + 20);
    track_pointer();
    EXPECT_EQ(view_stride, 1) << "no button, no zoom";

    point(510, plot_top + 20, 0, 1); // pressed and released within one pass
    track_pointer();
    EXPECT_EQ(view_stride, 60); // one hour per 60-pixel division
    EXPECT_EQ(view_held, 1);
    EXPECT_EQ(view_start, 40510 - 510 * 60); // the clicked entry in the middle

    view_first = view_start; // as the redraw leaves it
    point(510, plot_top + 20);
    track_pointer();
    point(510, plot_top + 20, 1, 1);
    track_pointer();
    EXPECT_EQ(view_stride, 1);
    EXPECT_EQ(view_start, 40000);
    view_first = view_start;
    track_pointer(); // held: no second zoom
    track_pointer();
    EXPECT_EQ(view_stride, 1);
    point(510, plot_top + 20, 4, 4); // another button
    track_pointer();
    EXPECT_EQ(view_stride, 1);

    // The zoom of the view-time setting, and a prompt that the click only closes.
    view_stride_user = 85;
    point(510, plot_top + 20);
    track_pointer();
    point(510, plot_top + 20, 0, 1);
    track_pointer();
    EXPECT_EQ(view_stride, 85);
    view_stride = 1;
    key_command('j');
    point(510, plot_top + 20);
    track_pointer();
    point(510, plot_top + 20, 0, 1);
    track_pointer();
    EXPECT_EQ(pending_key, 0);
    EXPECT_EQ(view_stride, 1);
    // While a value is typed a click types nothing.
    key_command('r');
    point(510, plot_top + 20);
    track_pointer();
    point(510, plot_top + 20, 0, 1);
    track_pointer();
    EXPECT_STREQ(edit_buf, "");
}

TEST_F(Mouse, NothingWithoutAPointerOrAGraph)
{
    fill_queue(2000);
    plot_column = 100;
    std::vector<uint8_t> before = snapshot_pixels();
    has_mouse = 0;
    point(5, plot_top + 5, 0, 1);
    track_pointer();
    EXPECT_EQ(readout_on, 0);
    EXPECT_EQ(snapshot_pixels(), before);
    key_command('@');
    EXPECT_EQ(view_stride, 1);

    has_mouse = 3;
    queue_interval = 0;
    track_pointer();
    EXPECT_EQ(cursor_shown, 0);
    EXPECT_EQ(snapshot_pixels(), before);
}

// A twelve-row satellite table gives the readout its rows when the pointer comes
// onto the graph: every row the table no longer uses is blank at once, no
// satellite shows twice and no table value stays beside the readout's texts.
TEST_F(Mouse, TableShrinksUnderAnOpenReadout)
{
    ident_seen = 1;
    sat_rows = sat_rows_max = 12;
    memcpy(sig_units, "dB ", 4);
    for (int prn = 20; prn < 32; prn++) {
        sat_info[prn].tracked = 'G';
        sat_info[prn].used = (int16_t)prn;
        sat_info[prn].azimuth = 123.5f;
        sat_info[prn].elevation = 43.5f;
        sat_info[prn].sig_level = 43.5f;
        sat_info[prn].accu = 3.5f;
    }
    draw_sat_panel();
    const int first = 13, last = 24; // the table's rows below its header
    ASSERT_EQ(row(last, 0, 3), " 31");
    // Blank or never written, up to the table's widest row.
    auto tail_blank = [](int r, int from) {
        for (int c = from; c < 66; c++) {
            int ch = screen_cell_char(0, r, c);
            if (ch != ' ' && ch != 0) return false;
        }
        return true;
    };
    auto prns_shown = [&] {
        std::vector<std::string> v;
        for (int r = first; r <= last; r++)
            if (row(r, 0, 2) == " 2" || row(r, 0, 2) == " 3") v.push_back(row(r, 0, 3));
        return v;
    };
    fill_queue(2000);
    put_entry(500, 7.5f, 0.02f, 0.8894f, 42.75f);
    view_first = 500;
    view_stride = 1;
    plot_column = 100;
    const int R = readout_row;
    ASSERT_EQ(R, 22);
    for (int report = 0; report < 2; report++) {
        point(0, plot_top + 5);
        track_pointer();
        ASSERT_EQ(readout_on, 1);
        if (report) draw_sat_panel(); // a satellite report while the readout is up
        EXPECT_EQ(prns_shown(), (std::vector<std::string>{" 20", " 21", " 22", " 23", " 24", " 25", " 26", " 27"}));
        EXPECT_TRUE(tail_blank(R - 1, 0)) << report;
        EXPECT_EQ(row(R, 0, 15), "  Cursor time: ");
        EXPECT_TRUE(tail_blank(R, 54)) << report;
        EXPECT_TRUE(tail_blank(R + 1, 44)) << report;
        EXPECT_TRUE(tail_blank(R + 2, 47)) << report;
    }
    // The pointer leaves: the readout goes, and the next report fills the rows again.
    point(0, plot_top - 20);
    track_pointer();
    EXPECT_EQ(readout_on, 0);
    draw_sat_panel();
    EXPECT_EQ(prns_shown().size(), 12u);
    EXPECT_EQ(row(last, 0, 3), " 31");
}
