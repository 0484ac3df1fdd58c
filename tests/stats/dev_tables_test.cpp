// The deviation tables on the screen (compact and wide forms, blanking, the
// all-types view), the decade scale and a curve's pixels, and the log blocks.
#include "frame/keys.h"
#include "frame/settings.h"
#include "logs/log.h"
#include "platform/display/surface.h"
#include "queues/queues.h"
#include "receiver/rcvr_state.h"
#include "screen/video.h"
#include "stats/adev.h"
#include "screen/dev_tables.h"
#include "support/test_env.h"
#include "support/tsip_fields.h"
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

void use_size(char size)
{
    test_reset();
    screen_size = size;
    text_mode = size == 't' ? 2 : 0;
    set_layout();
    reset_screen();
    pending_key = 0;
}

// A table of `rows` rows: tau 1, 2, 5, ..., values 1.2345e-9 / tau, n = 32998, 32996, ...
dev_table made_table(int dev_id, int overlap, int rows)
{
    dev_table t = {};
    t.dev_id = (uint8_t)dev_id;
    t.overlap = (uint8_t)overlap;
    int32_t m = 1;
    for (int i = 0; i < rows; i++) {
        t.tau[i] = m;
        t.value[i] = (float)(1.2345e-9 / m);
        t.n[i] = 33000 - 2 * m;
        m = next_tau(m);
    }
    t.count = (int16_t)rows;
    t.plot_top = 1e-8f;
    t.plot_bottom = 1e-13f;
    return t;
}

void fill_queue(int32_t samples, unsigned seed = 3)
{
    adev_q_size = samples + 10;
    adev_q_size_set = 1;
    test_alloc_queues();
    srand(seed);
    double phase = 0.0;
    for (int32_t k = 0; k < samples; k++) {
        phase += (rand() / (double)RAND_MAX - 0.5);
        pps_offset = (float)phase;
        osc_offset = (float)(phase * 0.1);
        put_adev_q();
    }
}

std::string trim(std::string s)
{
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

} // namespace

TEST(DevTables, CompactFormOnTheSmallScreen)
{
    use_size('s');
    adev_q_count = 1234;
    tau_rows = 8;
    dev_table t = made_table(1, 1, 3);
    show_dev_table(&t, 0, 80, LBLUE);
    EXPECT_EQ(trim(cells(0, 80, 20)), "PPS OADEV: 1234 pts");
    EXPECT_EQ(trim(cells(1, 80, 20)), "     1 t 1.2345e-09");
    EXPECT_EQ(trim(cells(3, 80, 20)), "     5 t 2.4690e-10");
    EXPECT_EQ(screen_cell_colour(0, 1, 80), LBLUE);
    t.overlap = 0;
    t.dev_id = 4;
    show_dev_table(&t, 9, 80, BROWN);
    EXPECT_EQ(trim(cells(9, 80, 20)), "OSC  MDEV: 1234 pts");
    EXPECT_EQ(screen_cell_colour(0, 9, 80), BROWN);
}

TEST(DevTables, WideFormOnTheMediumScreen)
{
    use_size('m');
    adev_q_count = 33000;
    tau_rows = 13;
    dev_table t = made_table(1, 1, 2);
    show_dev_table(&t, 0, 80, LBLUE);
    EXPECT_EQ(trim(cells(0, 80, 48)), "       PPS OADEV over 33000 points");
    EXPECT_EQ(trim(cells(1, 80, 48)), "           1 tau  1.2345e-09 (n=32998)");
    EXPECT_EQ(trim(cells(2, 84, 44)), "       2 tau  6.1725e-10 (n=32996)");
    t.dev_id = 2;
    t.overlap = 0;
    show_dev_table(&t, 14, 80, BROWN);
    EXPECT_EQ(trim(cells(14, 87, 40)), "OSC  HDEV over 33000 points");
}

// Rows past the table, up to tau_rows, are blanked; nothing reaches the row above
// the scale labels.
TEST(DevTables, OlderRowsAreBlanked)
{
    for (char size : {'s', 'm'}) {
        use_size(size);
        adev_q_count = 500;
        tau_rows = 13;
        std::string xs(48, 'X');
        for (int r = 0; r < 16; r++) vidstr(r, 80, GREY, xs.c_str());
        dev_table t = made_table(1, 1, 5);
        show_dev_table(&t, 0, 80, LBLUE);
        int first = size == 's' ? 80 : 87, width = size == 's' ? 20 : 35;
        for (int r = 6; r <= 13; r++) EXPECT_EQ(cells(r, first, width), std::string(width, ' ')) << size << r;
        EXPECT_EQ(cells(14, first, width), std::string(width, 'X')) << size;
    }
    // plot_top 468: the lowest row a table may use is 27.
    use_size('m');
    tau_rows = 13;
    std::string xs(48, 'X');
    for (int r = 0; r < 30; r++) vidstr(r, 80, GREY, xs.c_str());
    dev_table t = made_table(1, 1, 13);
    show_dev_table(&t, 20, 80, LBLUE);
    EXPECT_NE(cells(27, 84, 40).find(" 100 tau "), std::string::npos) << cells(27, 84, 40);
    EXPECT_EQ(cells(28, 80, 48), xs);
}

TEST(DevTables, NotShownWithoutRowsOrInTextMode)
{
    use_size('t');
    dev_table t = made_table(1, 1, 3);
    vidstr(0, 0, GREY, std::string(80, 'X').c_str());
    show_dev_table(&t, 0, 60, LBLUE);
    EXPECT_EQ(cells(0, 0, 80), std::string(80, 'X'));
    use_size('m');
    vidstr(0, 80, GREY, std::string(48, 'X').c_str());
    t.count = 0;
    show_dev_table(&t, 0, 80, LBLUE);
    EXPECT_EQ(cells(0, 80, 48), std::string(48, 'X'));
}

// The four types side by side at columns 0, w, 2w, 3w in their colours, with the
// term counts on the medium screen.
TEST(DevTables, AllTypesView)
{
    use_size('m');
    fill_queue(2000);
    adev_show = 2;
    show_dev_tables();
    const char* heads[4] = {"PPS OADEV: 2000 pts", "PPS OHDEV: 2000 pts", "PPS OMDEV: 2000 pts",
                            "PPS OTDEV: 2000 pts"};
    const int colours[4] = {LBLUE, GREEN, MAGENTA, YELLOW};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(trim(cells(10, 32 * k, 32)), heads[k]);
        EXPECT_EQ(screen_cell_colour(0, 10, 32 * k), colours[k]);
        EXPECT_EQ(screen_cell_colour(0, 11, 32 * k), colours[k]);
    }
    EXPECT_NE(cells(11, 0, 32).find(" t "), std::string::npos);
    EXPECT_NE(cells(11, 0, 32).find("(n=1998)"), std::string::npos) << cells(11, 0, 32);
    EXPECT_EQ(all_table.dev_id, 7);

    use_size('s');
    fill_queue(2000);
    adev_show = 1;
    adev_overlap = 0;
    show_dev_tables();
    EXPECT_EQ(trim(cells(7, 0, 25)), "OSC  ADEV: 2000 pts");
    EXPECT_EQ(screen_cell_colour(0, 7, 0), BROWN);
    EXPECT_EQ(trim(cells(7, 75, 25)), "OSC  TDEV: 2000 pts");
    EXPECT_EQ(cells(8, 0, 25).find("(n="), std::string::npos);
}

TEST(DevTables, DecadeScale)
{
    const struct {
        double v, y;
    } cases[] = {{2e-12, -11.8}, {1e-20, -20.0}, {3e-5, -6.0},  {1e-9, -8.9},   {5e-9, -8.5},
                 {9.9e-9, -8.01}, {1e-8, -7.9},  {1e-6, -6.0},  {1e-19, -18.9}, {4e-7, -6.6}};
    for (const auto& c : cases) EXPECT_NEAR(dev_to_y(c.v), c.y, 1e-12) << c.v;
    EXPECT_NEAR(dev_to_y(1e-8f), -8.0, 1e-7); // single-precision 1e-8 lies below 1e-8
    EXPECT_NEAR(fabs(dev_to_y(1e-8f) - dev_to_y(1e-12f)), 4.0, 1e-6);
    EXPECT_EQ(dev_to_y(NAN), -20.0);
    EXPECT_EQ(dev_to_y(INFINITY), -6.0);
}

// Points one grid division apart, y on the table's scale; clipped to the plot area;
// nothing while a prompt is up or the curves are off.
TEST(DevTables, CurvePixels)
{
    use_size('m');
    dev_table t = made_table(1, 1, 4);
    t.value[0] = 1.234e-9f;   // y 468 + 52.6
    t.value[1] = 2.345e-11f;  // 468 + 165.9
    t.value[2] = 3.21e-12f;   // 468 + 220.7
    t.value[3] = 1e-20f;      // below the scale: clipped to 768
    plot_dev_curve(&t, LBLUE);
    EXPECT_EQ(read_pixel(0, 520), LBLUE);
    EXPECT_EQ(read_pixel(0, 519), 0);
    EXPECT_EQ(read_pixel(60, 633), LBLUE);
    EXPECT_EQ(read_pixel(120, 688), LBLUE);
    EXPECT_EQ(read_pixel(179, 767), LBLUE);
    EXPECT_EQ(read_pixel(61, 633), 0);
    int lit = 0;
    for (int y = 0; y < scr_height; y++) lit += read_pixel(30, y) == LBLUE;
    EXPECT_GE(lit, 1);

    for (int k = 0; k < 2; k++) {
        use_size('m');
        if (k == 0)
            pending_key = 'x';
        else
            graph_adev = 0;
        plot_dev_curve(&t, LBLUE);
        EXPECT_EQ(read_pixel(0, 520), 0) << k;
        pending_key = 0;
    }
    // A NaN row lands at the bottom instead of anywhere.
    use_size('m');
    t.value[1] = NAN;
    plot_dev_curve(&t, LBLUE);
    EXPECT_EQ(read_pixel(60, 767), LBLUE);
}

TEST(DevTables, BlockText)
{
    test_reset();
    open_test_log();
    adev_q_count = 33000;
    dev_table t = made_table(1, 1, 2);
    write_dev_table(&t);
    t = made_table(2, 0, 0);
    adev_period = 10;
    write_dev_table(&t);
    EXPECT_EQ(test_log_text(), "#\n"
                               "#  PPS OADEV over 33000 points - sample period=1.0 secs\n"
                               "#        1 tau  1.2345e-09 (n=32998)\n"
                               "#        2 tau  6.1725e-10 (n=32996)\n"
                               "#\n"
                               "#  OSC HDEV over 33000 points - sample period=10.0 secs\n");
}

TEST(DevTables, TwelveBlocksInOrder)
{
    test_reset();
    fill_queue(1000);
    open_test_log();
    write_all_devs();
    std::string text = test_log_text();
    const char* heads[12] = {"PPS OADEV", "PPS ADEV", "PPS OHDEV", "PPS HDEV", "PPS MDEV", "PPS TDEV",
                             "OSC OADEV", "OSC ADEV", "OSC OHDEV", "OSC HDEV", "OSC MDEV", "OSC TDEV"};
    const int ids[12] = {1, 1, 3, 3, 5, 7, 0, 0, 2, 2, 4, 6};
    const int overlaps[12] = {1, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0};
    size_t at = 0;
    for (int b = 0; b < 12; b++) {
        std::string head = std::string("#\n#  ") + heads[b] + " over 1000 points - sample period=1.0 secs\n";
        size_t p = text.find(head, at);
        ASSERT_EQ(p, at) << b << "\n" << text;
        at = p + head.size();
        dev_table t;
        int rows = calc_adevs(ids[b], overlaps[b], &t);
        for (int i = 0; i < rows; i++) {
            char line[80];
            snprintf(line, sizeof line, "# %8ld tau  %.4e (n=%ld)\n", (long)t.tau[i], (double)t.value[i],
                     (long)t.n[i]);
            ASSERT_EQ(text.compare(at, strlen(line), line), 0) << b << " row " << i;
            at += strlen(line);
        }
    }
    EXPECT_EQ(at, text.size());
    EXPECT_EQ(pps_table.dev_id, 7);
    EXPECT_EQ(osc_table.dev_id, 6);
}

// Each pass takes the queue as it is then: a refilled queue of the same length gives
// new blocks, and the shown tables afterwards are computed afresh.
TEST(DevTables, BlocksFollowTheQueue)
{
    test_reset();
    fill_queue(500, 1);
    open_test_log();
    write_all_devs();
    std::string first = test_log_text();
    test_reset();
    fill_queue(500, 2);
    open_test_log();
    write_all_devs();
    dev_table t;
    calc_adevs(0, 0, &t);
    char line[80];
    snprintf(line, sizeof line, "# %8ld tau  %.4e (n=%ld)\n", (long)t.tau[2], (double)t.value[2], (long)t.n[2]);
    std::string second = test_log_text();
    EXPECT_NE(second, first);
    EXPECT_NE(second.find(line), std::string::npos);
    EXPECT_EQ(first.find(line), std::string::npos);
}

TEST(DevTables, NothingWrittenWithoutPeriodOrLog)
{
    test_reset();
    fill_queue(100);
    write_all_devs(); // no log open
    open_test_log();
    adev_period = 0;
    write_all_devs();
    EXPECT_EQ(test_log_text(), "");
}

// A NaN sample prints as the C library prints it, in the tables and the blocks.
TEST(DevTables, NanRowsPrint)
{
    use_size('m');
    fill_queue(100);
    pps_offset = NAN;
    put_adev_q();
    open_test_log();
    write_all_devs();
    EXPECT_NE(test_log_text().find("nan (n=98)"), std::string::npos) << test_log_text();
    force_adevs();
    EXPECT_NE(cells(1, 84, 40).find("nan"), std::string::npos) << cells(1, 84, 40);
}
