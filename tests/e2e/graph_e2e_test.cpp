// The graph of a whole run against the simulator: after two simulated hours the
// traces are in the picture and the labels on the screen, and a plot queue of one
// hour wraps while the graph keeps scrolling.
#include "e2e/harness.h"
#include "support/png_image.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Medium screen: the plot area and its palette colours.
constexpr int plot_top = 468, plot_height = 300;
const uint32_t grey = 0xAAAAAA, magenta = 0xAA00AA, green = 0x00AA00, yellow = 0xFFFF55, light_cyan = 0x55FFFF;

// Pixels of colour c inside the plot area, in columns x0..x1 that carry no grid
// pixels but the grey borders (away from the 10-pixel marks and the crosses around
// each division), so that every one counted belongs to a trace. The top row counts:
// a trace clipped at the top is drawn on it.
int trace_pixels(const rgb_image& img, uint32_t c, int x0, int x1)
{
    int n = 0;
    for (int x = x0; x <= x1; x++) {
        int m = x % 10;
        if (m == 0 || m == 1 || m == 9) continue;
        for (int y = plot_top; y < plot_top + plot_height - 1; y++) n += img.at(x, y) == c;
    }
    return n;
}

std::string snapshot_path(const std::string& dir, const std::string& name) { return dir + "/" + name; }

} // namespace

TEST(GraphWithSim, TracesAndLabelsAfterTwoHours)
{
    e2e_case c;
    c.sim_args = {"--locked", "--speed=200", "--seconds=7200", "--seed=9"};
    c.console_args = {"/go"}; // the OSC trace too (off by default)
    c.snapshot = "screen.txt";
    c.timeout_ms = 240000;
    e2e_result r = run_console_with_sim(c);
    ASSERT_TRUE(r.ok) << r.error << r.sim_err;
    std::vector<std::string> rows = e2e_lines(r.snapshot);
    ASSERT_GE(rows.size(), 48u) << r.snapshot;
    const std::string& scale = rows[28];
    for (const char* label : {"OSC~(", "ppt/div)", "PPS~(", "ns/div)", "DAC~(", "uV/div)", "TEMP~(", "\u00B0C/div)",
                              "PPS OADEV", "OSC OADEV", "Sat count"})
        EXPECT_NE(scale.find(label), std::string::npos) << label << "\n" << r.snapshot;
    EXPECT_EQ(scale.rfind("\u2190 ", 0), 0u) << "older data lies left of the screen\n" << scale;
    const std::string& ref = rows[27];
    for (const char* label : {"ref=<", "ppt>", "ns>", "ref~<", " V>", "\u00B0C>"})
        EXPECT_NE(ref.find(label), std::string::npos) << label << "\n" << ref;
    EXPECT_NE(rows[23].find("VIEW: 17.0 min"), std::string::npos) << rows[23];
    EXPECT_NE(rows[24].find("ADEVQ: 1.0 secs"), std::string::npos) << rows[24];
    EXPECT_NE(rows[25].find("PLOTQ: 1.0 secs"), std::string::npos) << rows[25];
}

TEST(GraphWithSim, OneHourQueueWrapsAndTheGraphKeepsScrolling)
{
    e2e_case c;
    c.sim_args = {"--locked", "--speed=200", "--seconds=7200", "--seed=10"};
    c.console_args = {"/q=3600", "/go"};
    c.snapshot = "screen.png";
    c.timeout_ms = 240000;
    // The picture is read before the run's directory goes: keep it by name.
    std::string keep = e2e_make_dir();
    e2e_result r = run_console_with_sim(c);
    ASSERT_TRUE(r.ok) << r.error << r.sim_err;
    ASSERT_FALSE(r.snapshot.empty()) << r.err;
    std::string path = snapshot_path(keep, "screen.png");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(r.snapshot.data(), 1, r.snapshot.size(), f);
    fclose(f);
    rgb_image img = read_png(path);
    e2e_remove_dir(keep);
    ASSERT_EQ(img.w, 1024);
    ASSERT_EQ(img.h, 768);
    // Every trace is drawn over the screen, also in the columns drawn after the ring
    // wrapped and the graph scrolled on (the newest column stays at 900 or beyond).
    for (auto [colour, name] : std::vector<std::pair<uint32_t, const char*>>{
             {grey, "OSC"}, {magenta, "PPS"}, {green, "DAC"}, {yellow, "TEMP"}, {light_cyan, "sat count"}}) {
        EXPECT_GT(trace_pixels(img, colour, 12, 500), 100) << name;
        EXPECT_GT(trace_pixels(img, colour, 850, 898), 10) << name;
    }
    EXPECT_NE(r.out.find("\nDone..."), std::string::npos) << r.out;
}

TEST(GraphWithSim, HomeKeyHoldsTheViewAtTheOldestData)
{
    e2e_case c;
    c.sim_args = {"--locked", "--speed=200", "--seconds=600", "--seed=11", "--start=2024-05-01T12:00:00"};
    c.keys = key_ext(0x47); // HOME, before the first sample
    c.snapshot = "screen.txt";
    e2e_result r = run_console_with_sim(c);
    ASSERT_TRUE(r.ok) << r.error << r.sim_err;
    std::vector<std::string> rows = e2e_lines(r.snapshot);
    ASSERT_GE(rows.size(), 48u) << r.snapshot;
    EXPECT_EQ(rows[26].substr(0, 24), "  Scroll (DEL to stop): ") << rows[26];
    EXPECT_NE(rows[26].find(" 01 May 2024"), std::string::npos) << rows[26];
    EXPECT_EQ(rows[28].rfind("  OSC", 0), 0u) << "held at the oldest: no older-data arrow\n" << rows[28];
}
