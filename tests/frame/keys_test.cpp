// Keyboard commands: what each key script sends the receiver, what it changes, and
// that a prompt always closes without acting on a key it did not ask for.
#include "frame/keys.h"
#include "frame/options.h"
#include "frame/settings.h"
#include "link/commands.h"
#include "logs/log.h"
#include "logs/log_fixture.h"
#include "queues/queues.h"
#include "receiver/rcvr_state.h"
#include "receiver/sample.h"
#include "screen/graph.h"
#include "screen/video.h"
#include "stats/adev.h"
#include "support/test_env.h"
#include "support/tsip_fields.h"
#include "ui/prompts.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

class Keys : public ::testing::Test {
  protected:
    void SetUp() override
    {
        test_reset();
        test_alloc_queues();
    }
    void TearDown() override { test_reset(); }
};

using packet = std::vector<uint8_t>; // id, then the data

std::vector<uint8_t> frames(const std::vector<packet>& packets)
{
    std::vector<uint8_t> out;
    for (const packet& p : packets) {
        std::vector<uint8_t> f = frame(p[0], packet(p.begin() + 1, p.end()));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// What request_config sends: a full redraw refreshes the configuration panels.
const std::vector<packet> config_requests = {{0x1F},       {0x8E, 0x41},       {0x8E, 0x42},       {0x1C, 0x01},
                                             {0x1C, 0x03}, {0x8E, 0x4A},       {0x8E, 0xA2},       {0x70},
                                             {0x8E, 0xA9}, {0x8E, 0xA8, 0x00}, {0x8E, 0xA8, 0x01}, {0x8E, 0xA8, 0x02},
                                             {0x8E, 0xA8, 0x03}};

packet pps_config(int enable, int polarity)
{
    fields f;
    f.u8(0x8E).u8(0x4A).u8(enable).u8(0).u8(polarity).f64(cable_delay).f32(300.0f);
    return f.b;
}

} // namespace

TEST_F(Keys, ScriptsSendTheirCommands)
{
    struct script {
        const char* keys;
        std::vector<packet> sent;
        bool redraw; // the command ends in a full redraw
    };
    packet dac5 = fields().u8(0x8E).u8(0xA0).u8(0).f32(5.0f).b;
    const script cases[] = {
        {"jj", {{0x8E, 0xA3, 0x00}}, false},
        {"jk", {}, false},
        {"jJ", {{0x8E, 0xA3, 0x00}}, false}, // upper case is the same key
        {"fs", {{0x70, 0x01, 0x00, 0x01, 0x00}}, false},
        {"fk", {{0x70, 0x01, 0x01, 0x01, 0x01}}, false},
        {"fx", {}, false},
        {"^^", {{0x8E, 0xA1, 0x01}}, false},
        {"ds\x1b" "7\r", {{0x8E, 0xA3, 0x04}, dac5}, true},
        {"dd", {{0x8E, 0xA3, 0x04}}, true},
        {"de", {{0x8E, 0xA3, 0x05}}, true},
        {"!w", {{0x25}}, true},
        {"!c", {{0x1E, 0x4B}}, true},
        {"!h", {{0x1E, 0x46}}, true},
        {"!!", {}, false},
        {"ee", {{0x8E, 0x4C, 0xFF}}, false},
        {"tu", {{0x8E, 0xA2, 0x03}, {0x8E, 0xA2}}, false},
        {"tg", {{0x8E, 0xA2, 0x00}, {0x8E, 0xA2}}, false},
        {"ss\x1b" "5000\r", {{0x8E, 0xA9, 0x01, 0x01, 0x00, 0x00, 0x13, 0x88, 0x00, 0x00, 0x00, 0x00}, {0x8E, 0xA6, 0x00}}, true},
        {"ss\r", {{0x8E, 0xA9, 0x01, 0x01, 0x00, 0x00, 0x07, 0xD0, 0x00, 0x00, 0x00, 0x00}, {0x8E, 0xA6, 0x00}}, true},
        {"ss\x1b\x1b", {}, false}, // ESC ESC abandons the entry
        {"pp", {pps_config(1, 0)}, false},
        {"++", {pps_config(1, 0)}, false},
        {"--", {pps_config(1, 1)}, false},
        {"hh", {{0x8E, 0xA3, 0x02}}, false},
        {"hhhh", {{0x8E, 0xA3, 0x02}, {0x8E, 0xA3, 0x03}}, false},
        {"hj", {}, false},
        {"\x1bj", {}, false},
    };
    for (const script& c : cases) {
        test_reset();
        test_alloc_queues();
        type_keys(c.keys);
        std::vector<packet> want = c.sent;
        if (c.redraw) want.insert(want.end(), config_requests.begin(), config_requests.end());
        EXPECT_EQ(hex(sent_bytes()), hex(frames(want))) << c.keys;
        EXPECT_EQ(pending_key, 0) << c.keys;
        EXPECT_EQ(entry_key, 0) << c.keys;
    }
}

TEST_F(Keys, PolarityKeysTouchOnlyTheirOwnSettings)
{
    pps_enabled = 1;
    pps_polarity = 1;
    type_keys("^^");
    EXPECT_EQ(osc_cfg_polarity, 1);
    EXPECT_EQ(pps_polarity, 1);
    EXPECT_EQ(pps_cfg_enable, 1);
    type_keys("pp"); // the receiver's PPS is on: this turns it off
    EXPECT_EQ(pps_cfg_enable, 0);
    type_keys("++");
    EXPECT_EQ(pps_polarity, 0);
    EXPECT_EQ(pps_cfg_enable, 1);
    type_keys("--");
    EXPECT_EQ(pps_polarity, 1);
    EXPECT_EQ(hex(sent_bytes()),
              hex(frames({{0x8E, 0xA1, 0x01}, pps_config(0, 1), pps_config(1, 0), pps_config(1, 1)})));
}

TEST_F(Keys, OscillatorParametersAreEditedFromTheReportedOnes)
{
    time_constant = 500.0f, damping = 1.2f, osc_gain = 3.5f, min_dac_volts = -5.0f, max_dac_volts = 5.0f;
    jam_sync_thresh = 300.0f, max_freq_offset = 50.0f, initial_dac = 0.25f;
    type_keys("&");
    EXPECT_EQ(show_osc_params, 1);
    EXPECT_EQ(page_cells(0, plot_row, 0, 24), "D)amping  G)ain  max F)r");
    type_keys("t");
    EXPECT_EQ(page_cells(0, plot_row + 1, 0, 13), ">500.000000_ ");
    clear_sent();
    type_keys("\x1b" "100\r");
    EXPECT_FLOAT_EQ(new_time_constant, 100.0f);
    std::vector<packet> want = {
        fields().u8(0x8E).u8(0xA8).u8(0).f32(100.0f).f32(1.2f).b,
        fields().u8(0x8E).u8(0xA8).u8(1).f32(3.5f).f32(-5.0f).f32(5.0f).b,
        fields().u8(0x8E).u8(0xA8).u8(2).f32(300.0f).f32(50.0f).b,
        fields().u8(0x8E).u8(0xA8).u8(3).f32(0.25f).b,
        {0x8E, 0xA8, 0x00}, {0x8E, 0xA8, 0x01}, {0x8E, 0xA8, 0x02}, {0x8E, 0xA8, 0x03}};
    want.insert(want.end(), config_requests.begin(), config_requests.end());
    EXPECT_EQ(hex(sent_bytes()), hex(frames(want)));
    // Each choice edits its own parameter.
    const char* choices = "tdgnxjfi";
    float* params[] = {&new_time_constant, &new_damping, &new_osc_gain, &new_min_dac_volts,
                       &new_max_dac_volts, &new_jam_sync_thresh, &new_max_freq_offset, &new_initial_dac};
    for (int n = 0; n < 8; n++) {
        type_keys(std::string("&") + choices[n] + "\x1b" "7\r");
        EXPECT_FLOAT_EQ(*params[n], 7.0f) << choices[n];
    }
    // "&" again closes the panel.
    type_keys("&");
    EXPECT_EQ(show_osc_params, 1);
    type_keys("&");
    EXPECT_EQ(show_osc_params, 0);
    EXPECT_EQ(pending_key, 0);
}

TEST_F(Keys, QueueIntervalEntry)
{
    for (int k = 0; k < 5; k++) update_plot_q(0);
    ASSERT_GT(plot_q_count, 0);
    vidstr(3, 0, GREY, "marker");
    type_keys("i2.6\r");
    EXPECT_EQ(queue_interval, 3);
    EXPECT_EQ(plot_q_count, 0);
    EXPECT_FLOAT_EQ(dac_zero, 1.0f);
    EXPECT_FLOAT_EQ(last_dac_voltage, 1.0f);
    EXPECT_FLOAT_EQ(temp_zero, (float)convert_temp(30.0f));
    EXPECT_EQ(page_cells(0, 3, 0, 6), "      "); // the whole screen was redrawn
    EXPECT_EQ(hex(sent_bytes()), hex(frames(config_requests)));

    static std::string seen;
    for (const char* bad : {"i0.5\r", "i-3\r", "iabc\r", "inan\r"}) {
        test_reset();
        test_alloc_queues();
        for (int k = 0; k < 5; k++) update_plot_q(0);
        int32_t count = plot_q_count;
        {
            wait_answer w([] { seen = page_cells(0, plot_row + 3, 0, 25) + "|" + page_cells(0, plot_row + 4, 0, 28); }, ' ');
            type_keys(bad);
        }
        EXPECT_EQ(seen, "Bad queue update interval|Press any key to continue...") << bad;
        EXPECT_EQ(queue_interval, 1) << bad;
        EXPECT_EQ(plot_q_count, count) << bad;
        EXPECT_EQ(pending_key, 0);
        EXPECT_EQ(entry_key, 0);
    }
}

TEST_F(Keys, BadSurveyAndViewValuesChangeNothing)
{
    static std::string seen;
    const struct {
        const char* keys;
        const char* message;
    } cases[] = {{"ss\x1b" "0.5\r", "Bad survey size"}, {"v\x1b-1\r", "Bad show interval"}};
    for (const auto& c : cases) {
        test_reset();
        test_alloc_queues();
        {
            wait_answer w([] { seen = page_cells(0, plot_row + 3, 0, 40); }, 'x');
            type_keys(c.keys);
        }
        EXPECT_EQ(seen.substr(0, seen.find_last_not_of(' ') + 1), c.message);
        EXPECT_EQ(view_stride, 1);
        EXPECT_EQ(hex(sent_bytes()), hex(frames(config_requests))) << "no survey command";
    }
}

TEST_F(Keys, ScaleAndZeroEntries)
{
    type_keys("md");
    EXPECT_EQ(page_cells(0, plot_row + 1, 0, 4), ">50_");
    type_keys("\x1b-20\r");
    EXPECT_FLOAT_EQ(dac_scale, 20.0f);
    EXPECT_EQ(dac_scale_fixed, 1);
    type_keys("md");
    EXPECT_EQ(page_cells(0, plot_row + 1, 0, 3), ">0_"); // a fixed scale offers 0
    type_keys("\r");
    EXPECT_FLOAT_EQ(dac_scale, 20.0f);
    EXPECT_EQ(dac_scale_fixed, 0);
    type_keys("md\b\b\r"); // an empty scale line closes without a change
    EXPECT_EQ(dac_scale_fixed, 0);

    temp_zero_auto = 0;
    type_keys("zt");
    EXPECT_EQ(entry_key, 'T');
    EXPECT_EQ(page_cells(0, plot_row + 1, 0, 3), ">_ ");
    type_keys("\r");
    EXPECT_EQ(temp_zero_auto, 1);
    type_keys("zp12.5\r"); // a fixed zero line offers an empty line
    EXPECT_EQ(pps_zero_auto, 0);
    EXPECT_FLOAT_EQ(pps_zero, 12.5f);
    EXPECT_FLOAT_EQ(pps_center, 12.5f);
    EXPECT_EQ(sent_bytes().size(), 0u);
}

TEST_F(Keys, ViewTimeEntryOffersTheCurrentSpan)
{
    type_keys("v");
    const std::string first = "Enter the plot view time in hours: (ESC ESC to abort):";
    EXPECT_EQ(page_cells(0, plot_row, 0, (int)first.size() + 1), first + " ");
    EXPECT_EQ(page_cells(0, plot_row + 1, 0, 7), ">5.67_ ");
    type_keys("\x1b" "24\r"); // 24 h over 1020 columns of 1 s entries
    EXPECT_EQ(view_stride, 85);
    EXPECT_EQ(view_stride_user, 85);
    type_keys("v");
    const std::string held = "Enter the plot view time in hours: (0=normal,  ESC ESC to abort):";
    EXPECT_EQ(page_cells(0, plot_row, 0, (int)held.size()), held);
    EXPECT_EQ(page_cells(0, plot_row + 1, 0, 3), ">0_");
    type_keys("\r");
    EXPECT_EQ(view_stride, 1);
    EXPECT_EQ(view_stride_user, 0);
    type_keys("v\x1b" "1e30\r"); // an absurd span is held to the whole queue
    EXPECT_EQ(view_stride, plot_q_size);
}

TEST_F(Keys, MenusAndToggles)
{
    type_keys("ao");
    EXPECT_EQ(adev_show, 1);
    type_keys("ap");
    EXPECT_EQ(adev_show, 2);
    type_keys("am");
    EXPECT_EQ(adev_type, 4);
    EXPECT_EQ(adev_show, 0);
    type_keys("aT");
    EXPECT_EQ(adev_type, 6);
    type_keys("gp");
    EXPECT_EQ(graph_pps, 0);
    type_keys("gx");
    EXPECT_EQ(graph_pps, 0);
    EXPECT_EQ(graph_osc, 0);
    EXPECT_EQ(graph_dac, 1);
    type_keys("gb");
    EXPECT_EQ(skip_marks, 2);
    type_keys("gs");
    EXPECT_EQ(skip_marks, 1);
    type_keys("ge");
    EXPECT_EQ(skip_marks, 0);
    type_keys("o");
    EXPECT_EQ(adev_overlap, 0);
    type_keys("uu");
    EXPECT_EQ(updates_paused, 1);
    type_keys("uu");
    EXPECT_EQ(updates_paused, 0);
    dac_zero = 0.5f, temp_zero = 40.0f;
    type_keys("ma");
    EXPECT_EQ(autoscale, 0);
    EXPECT_FLOAT_EQ(last_dac_voltage, 0.5f);
    EXPECT_FLOAT_EQ(last_temperature, 40.0f);
    type_keys("wa");
    EXPECT_EQ(dump_range, 'a');
    std::string offered = std::string(">") + dump_name + "_ "; // DUMP.LOG, in the tests' own directory
    EXPECT_EQ(page_cells(0, plot_row + 1, 0, (int)offered.size()), offered);
    type_keys("\x1b\x1b");
    type_keys("ws");
    EXPECT_EQ(dump_range, 's');
    type_keys("\x1b\x1b");
    // An extended key with a menu open only closes it.
    type_keys("g");
    key_command(KEY_LEFT);
    EXPECT_EQ(pending_key, 0);
    EXPECT_EQ(graph_pps, 0);
}

TEST_F(Keys, ClearQueuesAndLogging)
{
    for (int k = 0; k < 5; k++) update_plot_q(0);
    updates_paused = 1;
    type_keys("cx");
    EXPECT_GT(plot_q_count, 0);
    type_keys("cc");
    EXPECT_EQ(plot_q_count, 0);
    EXPECT_EQ(updates_paused, 0);

    open_test_log();
    type_keys("l");
    EXPECT_EQ(log_file, nullptr);
}

TEST_F(Keys, DayGridAndViewToggle)
{
    type_keys("x");
    EXPECT_EQ(view_stride, 60); // one hour per 60-pixel division
    type_keys("x");
    EXPECT_EQ(view_stride, 1);
    type_keys("y");
    EXPECT_EQ(day_plot, 24);
    EXPECT_EQ(plot_width, 960);
    EXPECT_EQ(view_stride, 90); // 40-pixel divisions of an hour
    type_keys("y");
    EXPECT_EQ(day_plot, 0);
    EXPECT_EQ(plot_width, 1020);
    EXPECT_EQ(view_stride, 1);
}

TEST_F(Keys, KeyboardLocks)
{
    kbd_lock = 1;
    type_keys("jjaa");
    EXPECT_EQ(pending_key, 0);
    EXPECT_EQ(sent_bytes().size(), 0u);
    type_keys("\x1bj"); // another key closes the exit prompt
    EXPECT_EQ(pending_key, 0);
    EXPECT_EQ(key_command(27), 0);
    EXPECT_EQ(page_cells(0, plot_row + 2, 0, 38), "Press 'ESC' again if you are sure...  ");
    EXPECT_EQ(key_command(27) & 0xFF, 1);
    EXPECT_EQ(page_cells(0, plot_row + 4, 0, 10), "Exiting...");
    EXPECT_EQ(screen_cell_colour(0, plot_row + 4, 0), LRED);

    kbd_lock = 2;
    pending_key = 0;
    EXPECT_EQ(key_command(27), 0);
    EXPECT_EQ(key_command(27), 0);
    EXPECT_EQ(pending_key, 0);

    kbd_lock = 0;
    EXPECT_EQ(key_command(27), 0);
    EXPECT_EQ(key_command(27) & 0xFF, 1);
}

TEST_F(Keys, EntryLineEditing)
{
    type_keys("r");
    EXPECT_EQ(entry_key, 'r');
    EXPECT_EQ(pending_key, 'r');
    type_keys("abc\b");
    EXPECT_STREQ(edit_buf, "ab");
    EXPECT_EQ(page_cells(0, plot_row + 1, 0, 4), ">ab_");
    key_command(KEY_LEFT); // other extended keys do not edit
    key_command(KEY_F1);
    EXPECT_STREQ(edit_buf, "ab");
    EXPECT_EQ(beep_count, 0u);
    type_keys("\x1b"); // ESC on a non-empty line empties it
    EXPECT_STREQ(edit_buf, "");
    EXPECT_EQ(entry_key, 'r');
    type_keys("\b");
    EXPECT_EQ(beep_count, 1u);
    type_keys(std::string(85, 'x'));
    EXPECT_EQ(strlen(edit_buf), 80u);
    EXPECT_EQ(beep_count, 6u);
    key_command(KEY_DEL);
    EXPECT_STREQ(edit_buf, "");
    key_command(KEY_DEL); // DEL on an empty line abandons it like ESC
    EXPECT_EQ(entry_key, 0);
    EXPECT_EQ(pending_key, 0);
}

TEST_F(Keys, EscapeReturnsAHeldViewToLiveBeforeItAsksToExit)
{
    view_held = 1;
    EXPECT_EQ(key_command(27), 0);
    EXPECT_EQ(pending_key, 0);
    EXPECT_EQ(view_held, 0);
    EXPECT_EQ(key_command(27), 0);
    EXPECT_EQ(pending_key, 27);
    key_command('x');
    // With updates paused a held view stays held, and ESC asks at once.
    view_held = 1;
    updates_paused = 1;
    EXPECT_EQ(key_command(27), 0);
    EXPECT_EQ(pending_key, 27);
    EXPECT_EQ(key_command(27) & 0xFF, 1);
}

TEST_F(Keys, LogKeyOpensAndClosesTheLog)
{
    auto status = [] { return page_cells(0, 5, 38, 17); };
    type_keys("l");
    ASSERT_NE(log_file, nullptr);
    EXPECT_EQ(status(), "Log:     1 sec   ");
    EXPECT_EQ(access(log_name, F_OK), 0);
    type_keys("L");
    EXPECT_EQ(log_file, nullptr);
    EXPECT_EQ(status(), "Log: OFF         ");

    // A log opened by /l at start-up: the key closes it, and opens the same name again
    // with the interval the option gave.
    std::string other = test_path("OTHER.LOG");
    remove(other.c_str());
    std::string w = "/w=" + other;
    ASSERT_EQ(parse_option(w.c_str()), 0);
    ASSERT_EQ(parse_option("/l=30"), 0);
    ASSERT_NE(log_file, nullptr);
    type_keys("l");
    EXPECT_EQ(log_file, nullptr);
    EXPECT_EQ(status(), "Log: OFF         ");
    type_keys("l");
    ASSERT_NE(log_file, nullptr);
    EXPECT_EQ(status(), "Log:    30 sec   ");
    EXPECT_STREQ(log_name, other.c_str());
    EXPECT_EQ(pending_key, 0);
    EXPECT_EQ(sent_bytes().size(), 0u);
    remove(other.c_str());
}

TEST_F(Keys, FileNamesThatCannotBeOpenedAreSaidAndLeaveTheConsoleAsItWas)
{
    const std::string missing = test_path("no/such.log");
    const struct {
        std::string keys;
        std::string name;
    } cases[] = {
        {"r" + missing + "\r", missing},
        {"r" + test_dir() + "\r", test_dir()},          // a directory opens but reads nothing
        {"wa\x1b" + missing + "\r", missing},
        {"ws\x1b" + test_dir() + "\r", test_dir()},
    };
    static std::string seen;
    for (const auto& c : cases) {
        test_reset();
        test_alloc_queues();
        fill_queue(50, 9, 0, 0);
        open_test_log();
        FILE* live = log_file;
        std::string live_name = log_name;
        {
            wait_answer w([] { seen = page_cells(0, plot_row + 3, 0, 100); }, 'j');
            type_keys(c.keys);
        }
        std::string want = "Cannot open log file: " + c.name;
        EXPECT_EQ(seen.substr(0, seen.find_last_not_of(' ') + 1), want) << c.keys;
        EXPECT_EQ(pending_key, 0) << c.keys;
        EXPECT_EQ(entry_key, 0) << c.keys;
        EXPECT_EQ(plot_q_count, 50) << c.keys;
        EXPECT_EQ(updates_paused, 0) << c.keys;
        EXPECT_EQ(log_file, live) << c.keys;
        EXPECT_EQ(log_name, live_name) << c.keys;
        // The key that answered the message did nothing else; only the redraw's requests went out.
        EXPECT_EQ(hex(sent_bytes()), hex(frames(config_requests))) << c.keys;
        clear_sent();
        type_keys("jj");
        EXPECT_EQ(hex(sent_bytes()), hex(frames({{0x8E, 0xA3, 0x00}}))) << "still usable after " << c.keys;
    }
}

TEST_F(Keys, DumpWrittenByTheKeysReadsBack)
{
    for (int pause : {0, 1}) {
        test_reset();
        test_alloc_queues();
        pause_opt = (uint8_t)pause;
        fill_queue(300, 10, 0, 0);
        std::vector<plot_entry> dumped = queue_entries();
        type_keys("wa\r");
        std::string text = file_text(dump_name);
        ASSERT_EQ(data_lines(text_lines(text)).size(), 300u);
        EXPECT_EQ(updates_paused, 0);
        type_keys("cc");
        ASSERT_EQ(plot_q_count, 0);
        view_at_oldest = 0;
        clear_sent();

        type_keys(std::string("r") + dump_name + "\r");
        std::vector<plot_entry> read = queue_entries();
        ASSERT_EQ(read.size(), dumped.size());
        for (size_t k = 0; k < read.size(); k++) {
            EXPECT_EQ(read[k].hour * 3600 + read[k].minute * 60 + read[k].second,
                      dumped[k].hour * 3600 + dumped[k].minute * 60 + dumped[k].second) << k;
            EXPECT_EQ(read[k].day, dumped[k].day) << k;
            EXPECT_EQ(read[k].month, dumped[k].month) << k;
            EXPECT_EQ(read[k].year, dumped[k].year) << k;
            EXPECT_EQ(read[k].flags & 0x0F, dumped[k].flags & 0x0F) << k;
            EXPECT_NEAR(read[k].pps_sum, dumped[k].pps_sum, 1e-4) << k;
            EXPECT_NEAR(read[k].osc_sum, dumped[k].osc_sum, 1e-6) << k;
            EXPECT_NEAR(read[k].dac_sum, dumped[k].dac_sum, 1e-6) << k;
            EXPECT_NEAR(read[k].temp_sum, dumped[k].temp_sum, 1e-6) << k;
        }
        // The view goes to the oldest entry, the deviations are recomputed at once,
        // and live samples are held off unless /u asked for them.
        EXPECT_EQ(view_start, 0);
        EXPECT_EQ(view_held, 1);
        EXPECT_EQ(view_at_oldest, 1);
        EXPECT_EQ(time_valid, 0) << "force_adevs ran";
        EXPECT_GT(pps_table.count, 0);
        EXPECT_GT(osc_table.count, 0);
        EXPECT_EQ(updates_paused, pause ^ 1);
        EXPECT_EQ(page_cells(0, 5, 38, 17), "Log: loaded      ");
        EXPECT_EQ(pending_key, 0);
        EXPECT_EQ(entry_key, 0);
        EXPECT_EQ(hex(sent_bytes()), hex(frames(config_requests)));
    }
}


// Whatever is typed, the receiver gets a command only from the key that confirms it:
// a first key with nothing open, or another key at a confirmation, sends no more than
// a redraw's requests, and whatever it opened closes with ESC and one more key.
TEST_F(Keys, NoCommandWithoutItsConfirmation)
{
    request_config();
    const std::vector<uint8_t> round = sent_bytes();
    auto only_requests = [&] {
        const std::vector<uint8_t>& s = sent_bytes();
        for (size_t at = 0; at < s.size(); at += round.size())
            if (s.size() - at < round.size() || !std::equal(round.begin(), round.end(), s.begin() + at)) return false;
        return true;
    };
    auto use_text_screen = [] {
        test_reset();
        test_alloc_queues();
        screen_size = 't';
        text_mode = 2;
        set_layout();
    };
    std::vector<int> keys;
    for (int k = 1; k < 128; k++) keys.push_back(k);
    for (int k : {KEY_LEFT, KEY_HOME, KEY_DEL, KEY_F1}) keys.push_back(k);
    for (int k : keys) {
        use_text_screen();
        key_command((uint16_t)k);
        EXPECT_TRUE(only_requests()) << k << ": " << hex(sent_bytes());
        for (int n = 0; n < 2 && entry_key; n++) key_command(27);
        if (pending_key) key_command('?');
        EXPECT_EQ(pending_key, 0) << k;
        EXPECT_EQ(entry_key, 0) << k;
        EXPECT_EQ(display_page, 0) << k;
    }
    use_text_screen();
    for (char confirm : std::string("\x1b" "cehjpsu+-^"))
        for (int k : keys) {
            if (k == confirm || k == confirm - 32) continue;
            clear_sent();
            key_command((uint16_t)confirm);
            key_command((uint16_t)k);
            EXPECT_TRUE(only_requests()) << confirm << " then " << k << ": " << hex(sent_bytes());
            EXPECT_EQ(pending_key, 0) << confirm << " then " << k;
        }
}
