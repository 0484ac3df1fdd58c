// The help screen, the prompt and menu lines, the entry line and the "Press any
// key" message, read back from the text cells on every screen size.
#include "frame/keys.h"
#include "frame/settings.h"
#include "logs/log.h"
#include "receiver/rcvr_state.h"
#include "screen/graph.h"
#include "screen/video.h"
#include "support/test_env.h"
#include "support/tsip_fields.h"
#include "ui/prompts.h"
#include "version.h"
#include <gtest/gtest.h>
#include <string>

namespace {

void use_size(char size)
{
    test_reset();
    screen_size = size;
    text_mode = size == 't' ? 2 : 0;
    set_layout();
}

// A row of a page without its trailing blanks.
std::string row_text(int page, int row)
{
    std::string s = page_cells(page, row, 0, text_cols);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

std::string title(const char* control, bool ems)
{
    return std::string("Quorvel's Disciplined Oscillator ") + control + "Program.  Rev " + QUORVEL_REVISION + " - " +
           QUORVEL_BUILD_DATE + (ems ? " - EMS" : "");
}

std::string pad(const std::string& s, size_t n) { return s + std::string(n > s.size() ? n - s.size() : 0, ' '); }

} // namespace

TEST(Help, RowsAndColumnsOnEverySize)
{
    const struct {
        char size;
        int title_row, first_row;
        bool press_line;
        const char* third; // first line of the third column, or "" for none
    } cases[] = {
        {'s', 23, 24, false, "HOME - scrl to start"},
        {'m', 27, 30, true, "HOME - scroll plot to beginning of data"},
        {'l', 27, 30, true, "HOME - scroll plot to beginning of data"},
        {'t', 0, 3, true, ""},
    };
    for (const auto& c : cases) {
        use_size(c.size);
        ems_use = 0;
        confirm_key('?');
        int page = c.size == 't' ? 1 : 0;
        EXPECT_EQ(row_text(page, c.title_row), title("Control ", false)) << c.size;
        EXPECT_EQ(row_text(page, c.title_row + 1),
                  c.press_line ? "Press any key to continue..." : pad("a - select adev type (a/h/m/t/o/p)", 40) + "r - Read in a log file" +
                                                                     std::string(18, ' ') + c.third)
            << c.size;
        std::string first = pad("a - select adev type (a/h/m/t/o/p)", 40) + "r - Read in a log file";
        if (c.third[0]) first = pad(first, 80) + c.third;
        EXPECT_EQ(row_text(page, c.first_row), first) << c.size;
        std::string last = pad("p - enable PPS signal", 40) + "! - do a Warm, Cold, or Hard reset";
        if (c.size == 's') last = pad(last, 80) + "& - set osc params";
        else if (c.third[0]) last = pad(last, 80) + "& - change oscillator parameters";
        EXPECT_EQ(row_text(page, c.first_row + 12), last) << c.size;
        EXPECT_EQ(row_text(page, c.first_row + 13), "") << c.size;
        EXPECT_EQ(screen_cell_colour(page, c.first_row, 0), GREY);
        if (c.size == 't') {
            EXPECT_EQ(display_page, 1);
            EXPECT_EQ(text_page, 0); // status updates keep going to page 0
        }
        // Any key closes it, "?" too, and neither beeps.
        EXPECT_EQ(confirm_key('?'), '?');
        EXPECT_EQ(pending_key, 0);
        EXPECT_EQ(display_page, 0);
        EXPECT_EQ(beep_count, 0u);
    }
}

TEST(Help, TitleWithPagedMemory)
{
    use_size('m');
    ems_use = 1;
    show_help();
    EXPECT_EQ(row_text(0, 27), title("Control ", true));
    use_size('t');
    ems_use = 1;
    show_help();
    EXPECT_EQ(row_text(1, 0), title("", true));
}

TEST(Help, LinesFollowTheState)
{
    struct line_case {
        void (*set)();
        int line, col;
        const char* text;
    };
    const line_case cases[] = {
        {[] {}, 8, 0, "j - Jam sync PPS to GPS time"},
        {[] { timing_mode = 3; }, 8, 0, "j - Jam sync PPS to UTC time"},
        {[] {}, 9, 0, "l - Log incomming data to file"},
        {[] { open_test_log(); }, 9, 0, "l - stop Logging data to file"},
        {[] {}, 11, 0, "o - calc non-Overlapping adevs"},
        {[] { adev_overlap = 0; }, 11, 0, "o - calculate Overlapping adevs"},
        {[] { pps_enabled = 1; }, 12, 0, "p - disable PPS signal"},
        {[] {}, 3, 40, "u - pause plot/adev queue Updates"},
        {[] { updates_paused = 1; }, 3, 40, "u - resume plot/adev queue Updates"},
        {[] {}, 6, 40, "x - view graphs at 1 hr/div"},
        {[] { view_stride = 60, queue_interval = 10; }, 6, 40, "x - view graphs at 10 min/div"},
        {[] {}, 7, 40, "y - view graphs at 24 hr/screen"},
        {[] { day_plot_hours = 12; }, 7, 40, "y - view graphs at 12 hr/screen"},
        {[] { day_plot_hours = 0; }, 7, 40, "y - view graphs at 24 hr/screen"},
        {[] { view_stride = 90, queue_interval = 5; }, 7, 40, "y - view graphs at 5 min/div"},
    };
    for (const line_case& c : cases) {
        use_size('m');
        c.set();
        show_help();
        std::string got = page_cells(0, 30 + c.line, c.col, 40);
        EXPECT_EQ(got.substr(0, got.find_last_not_of(' ') + 1), c.text);
    }
    test_reset();
}

TEST(Prompts, EveryPromptLine)
{
    const struct {
        int key;
        void (*set)();
        const char* line;
        const char* again; // nullptr for a menu
    } cases[] = {
        {27, [] {}, "This will exit the program", "Press 'ESC' again if you are sure..."},
        {'a', [] {}, "Select adev type: (A)dev  (H)dev  (M)dev  (T)dev  (O)sc all  (P)ps all", nullptr},
        {'c', [] {}, "This will Clear the adev and plot queues", "Press 'c' again if you are sure..."},
        {'d', [] {}, "Oscillator discipline:  E)nable   D)isable   S)et DAC voltage", nullptr},
        {'e', [] {}, "This will save the current configuration to EEPROM", "Press 'e' again if you are sure..."},
        {'f', [] {}, "Enter filter to toggle: (P)v  (S)tatic  (A)ltitude  (K)alman", nullptr},
        {'g', [] {}, "Select Graph: (A)dev  (C)ount  (D)ac  (O)sc  (P)ps  (R)edraw  (S)kips  (T)emp", nullptr},
        {'h', [] {}, "This will enter user Holdover mode", "Press 'h' again if you are sure..."},
        {'h', [] { manual_holdover = 1; }, "This will exit user Holdover mode", "Press 'h' again if you are sure..."},
        {'j', [] {}, "This will Jam sync the PPS output to GPS time", "Press 'j' again if you are sure..."},
        {'j', [] { timing_mode = 3; }, "This will Jam sync the PPS output to UTC time", "Press 'j' again if you are sure..."},
        {'m', [] {}, "(A)utoscale disable or Modify graph scale factor (D)ac (O)sc (P)ps (T)emp", nullptr},
        {'m', [] { autoscale = 0; }, "(A)utoscale enable or Modify graph scale factor (D)ac (O)sc (P)ps (T)emp", nullptr},
        {'p', [] {}, "This will enable the PPS signal", "Press 'p' again if you are sure..."},
        {'p', [] { pps_enabled = 1; }, "This will disable the PPS signal", "Press 'p' again if you are sure..."},
        {'s', [] {}, "This will start a Survey and save the results", "Press 's' again if you are sure..."},
        {'t', [] {}, "Select (G)PS or (U)TC time", nullptr},
        {'u', [] {}, "This will pause plot/adev queue Updates", "Press 'u' again if you are sure..."},
        {'u', [] { updates_paused = 1; }, "This will resume plot/adev queue Updates", "Press 'u' again if you are sure..."},
        {'w', [] {}, "Select data range to Write to log file: (A)ll  (S)creen", nullptr},
        {'z', [] {}, "Select graph to modify Zero line reference (D)ac  (O)sc  (P)ps  (T)emp", nullptr},
        {'&', [] {}, "D)amping  G)ain  max F)req  J)am thresh  T)ime const   DAC: I)initial  mi(N)  ma(X)", nullptr},
        {'!', [] {}, "W)arm reset  C)old reset  H)ard factory reset", nullptr},
        {'+', [] {}, "This will sync the PPS rising edge to the time signal", "Press '+' again if you are sure..."},
        {'-', [] {}, "This will sync the PPS falling edge to the time signal", "Press '-' again if you are sure..."},
        {'^', [] {}, "This will sync the OSC falling edge to the time signal", "Press '^' again if you are sure..."},
        {'^', [] { osc_polarity = 1; }, "This will sync the OSC rising edge to the time signal", "Press '^' again if you are sure..."},
    };
    for (char size : {'m', 't'}) {
        for (const auto& c : cases) {
            use_size(size);
            c.set();
            key_command((uint16_t)c.key);
            int page = size == 't' ? 1 : 0;
            // The text-only screen shows the first 80 characters.
            EXPECT_EQ(row_text(page, plot_row), std::string(c.line).substr(0, text_cols)) << size << " " << (char)c.key;
            EXPECT_EQ(screen_cell_colour(page, plot_row, 0), LCYAN);
            EXPECT_EQ(row_text(page, plot_row + 2), c.again ? c.again : "") << (char)c.key;
            EXPECT_EQ(row_text(page, plot_row + 3), "Press any other key to ignore...") << (char)c.key;
            EXPECT_EQ(pending_key, c.key);
            if (size == 't') {
                EXPECT_EQ(display_page, 1);
                EXPECT_EQ(text_page, 0);
            }
            key_command('?'); // any other key closes it
            EXPECT_EQ(pending_key, 0);
            EXPECT_EQ(display_page, 0);
            EXPECT_EQ(beep_count, 0u);
        }
    }
}

TEST(Prompts, SecondPressConfirmsWithABeep)
{
    use_size('m');
    EXPECT_EQ(confirm_key('c'), 0);
    EXPECT_EQ(confirm_key('c'), 'c');
    EXPECT_EQ(beep_count, 1u);
    EXPECT_EQ(confirm_key('c'), 0);
    EXPECT_EQ(confirm_key('x'), 0); // another key cancels
    EXPECT_EQ(pending_key, 0);
    EXPECT_EQ(beep_count, 1u);
    show_osc_params = 1;
    confirm_key('&');
    EXPECT_EQ(show_osc_params, 1);
    confirm_key('x');
    EXPECT_EQ(show_osc_params, 0);
}

TEST(Entry, EditingAndTheLineShown)
{
    for (char size : {'m', 't'}) {
        use_size(size);
        int page = size == 't' ? 1 : 0;
        edit_buf[0] = 0;
        start_entry('r', "Enter name of log file to read (ESC to abort):");
        EXPECT_EQ(row_text(page, plot_row), "Enter name of log file to read (ESC to abort):");
        EXPECT_EQ(row_text(page, plot_row + 1), ">_");
        EXPECT_EQ(edit_key('a'), 0);
        EXPECT_EQ(edit_key('b'), 0);
        EXPECT_EQ(edit_key('c'), 0);
        // Control characters (a tab, a Ctrl combination, DEL as a character) never enter the line.
        for (int ctl : {0x01, 0x09, 0x0A, 0x1F, 0x7F}) EXPECT_EQ(edit_key(ctl), 0) << ctl;
        EXPECT_EQ(row_text(page, plot_row + 1), ">abc_");
        EXPECT_EQ(edit_key(KEY_BACKSPACE), KEY_BACKSPACE);
        EXPECT_EQ(row_text(page, plot_row + 1), ">ab_");
        EXPECT_EQ(edit_key(KEY_ENTER), KEY_ENTER);
        EXPECT_STREQ(edit_buf, "ab");
        EXPECT_EQ(row_text(page, plot_row + 1), ">ab");
        EXPECT_EQ(screen_cell_colour(page, plot_row + 1, 0), GREY);
        EXPECT_EQ(edit_key(KEY_ESC), 0);
        EXPECT_EQ(edit_key(KEY_ESC), KEY_ESC);
    }
}

TEST(Entry, ScaleAndZeroPrompts)
{
    const struct {
        void (*set)();
        bool zero;
        const char* name;
        const char* prompt;
        const char* offered;
    } cases[] = {
        {[] {}, false, "DAC", "Enter scale factor for DAC graph (uV/div, 0=auto scale)", ">50_"},
        {[] { dac_scale = 20, dac_scale_fixed = 1; }, false, "DAC", "Enter scale factor for DAC graph (uV/div, 0=auto scale)", ">0_"},
        {[] {}, false, "OSC", "Enter scale factor for OSC graph (ppt/div, 0=auto scale)", ">25_"},
        {[] {}, false, "PPS", "Enter scale factor for PPS graph (nS/div, 0=auto scale)", ">2_"},
        {[] {}, false, "TEMP", "Enter scale factor for TEMP graph (milli degrees C/div, 0=auto scale)", ">100_"},
        {[] { temp_unit = 'F'; }, false, "TEMP", "Enter scale factor for TEMP graph (milli degrees F/div, 0=auto scale)", ">100_"},
        {[] { dac_zero = 0.25f; }, true, "DAC", "Enter center line reference for DAC graph (in V, <cr>=auto)", ">0.250000_"},
        {[] { osc_zero_auto = 1, osc_center = 0.0123f; }, true, "OSC", "Enter center line reference for OSC graph (in ppt, <cr>=auto)", ">12.300_"},
        {[] { pps_zero_auto = 1, pps_center = -7.25f; }, true, "PPS", "Enter center line reference for PPS graph (in nS, <cr>=auto)", ">-7.2_"},
        {[] {}, true, "PPS", "Enter center line reference for PPS graph (in nS, <cr>=auto)", ">_"},
        {[] { temp_unit = 'K', temp_zero = 310.5f; }, true, "TEMP", "Enter center line reference for TEMP graph (in degrees K, <cr>=auto)", ">310.500_"},
    };
    for (const auto& c : cases) {
        use_size('m');
        c.set();
        if (c.zero) ask_zero(c.name);
        else ask_scale(c.name);
        EXPECT_EQ(row_text(0, plot_row), c.prompt);
        EXPECT_EQ(row_text(0, plot_row + 1), c.offered) << c.prompt;
        EXPECT_EQ(entry_key, c.zero ? c.name[0] : c.name[0] + 32);
    }
    use_size('m');
    ask_scale("XYZ");
    ask_zero("xyz");
    EXPECT_EQ(entry_key, 0);
    EXPECT_EQ(pending_key, 0);
}

TEST(Entry, ShowAndWaitKeepsDecodingUntilAKey)
{
    use_size('m');
    static std::string seen;
    static uint32_t packets_seen;
    inject(primary_frame(primary_report()));
    int16_t k;
    {
        wait_answer w([] {
            seen = row_text(0, plot_row + 3) + "|" + row_text(0, plot_row + 4);
            packets_seen = packet_count;
        }, 'q');
        k = show_and_wait("Bad survey size");
    }
    EXPECT_EQ(k, 'q');
    EXPECT_EQ(seen, "Bad survey size|Press any key to continue...");
    EXPECT_EQ(packets_seen, 1u); // the report waiting in the ring was decoded meanwhile
    EXPECT_EQ(screen_cell_colour(0, plot_row + 4, 0), LCYAN);
}
