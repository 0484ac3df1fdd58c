// Status panels: text, row, column and colour of every field, read back from the
// screen's cells.
#include "frame/keys.h"
#include "frame/settings.h"
#include "screen/panels.h"
#include "receiver/rcvr_state.h"
#include "receiver/sample.h"
#include "screen/video.h"
#include "support/test_env.h"
#include "support/tsip_fields.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <string>

// Each test loads the receiver's global variables, calls one of the draw functions and compares
// the character cells it wrote, text and colour both. The fixture resets those globals and the
// screen before choosing the medium layout, and the tests that start over halfway repeat that pair
// in the same order. Within a test nothing is cleared between draws, so a later draw must cover
// what an earlier one left, and that is why the expected strings carry their trailing spaces.
// Cells that must stay untouched are checked for the value 0 or filled with marker text first.
class Panels : public ::testing::Test {
  protected:
    void SetUp() override
    {
        test_reset();
        layout_medium();
    }
    void TearDown() override { test_reset(); }
};

// The text is compared in one piece, the colour cell by cell, so one wrong cell inside a field is
// reported with its offset. Trailing spaces in text are checked too, which proves that a field
// pads over a longer predecessor.
static void expect_text(int row, int col, const std::string& text, int colour, const std::string& what = "")
{
    EXPECT_EQ(cells(row, col, (int)text.size()), text) << what << " at " << row << "," << col;
    for (size_t k = 0; k < text.size(); k++)
        EXPECT_EQ(screen_cell_colour(0, row, col + (int)k), colour) << what << " '" << text << "' colour at " << k;
}

// The braces pick the character-list constructor, giving exactly three bytes. With the 17
// characters of "Lat:  28.64788976" in front, the line is 20 wide.
static std::string deg(char side) { return std::string{(char)248, ' ', side}; }

TEST_F(Panels, CriticalAlarmsAndTheDacLine)
{
    // Bits 0 and 4 are ROM and OSC. The next value, 0x000E, holds the other three bits, so the two
    // draws show each of the five rows both as OK and as BAD.
    critical_alarms = 0x0011;
    dac_voltage = 0.8894f;
    draw_alarm_panel();
    expect_text(0, 66, "ROM:  BAD", LRED);
    expect_text(1, 66, "RAM:  OK ", GREEN);
    expect_text(2, 66, "Power:OK ", GREEN);
    expect_text(3, 66, "FPGA: OK ", GREEN);
    expect_text(4, 66, "OSC:  BAD", LRED);
    expect_text(1, 15, "DAC:   0.889400 V", LRED);

    critical_alarms = 0x000E;
    minor_alarms = 0x0001; // oscillator age
    draw_alarm_panel();
    expect_text(0, 66, "ROM:  OK ", GREEN);
    expect_text(1, 66, "RAM:  BAD", LRED);
    expect_text(2, 66, "Power:BAD", LRED);
    expect_text(3, 66, "FPGA: BAD", LRED);
    expect_text(4, 66, "OSC:  OK ", GREEN);
    expect_text(1, 15, "DAC:   0.889400 V", YELLOW);
    // critical_alarms still holds 0x000E here, so the grey also shows that RAM, power and FPGA
    // alarms leave the DAC colour alone.
    minor_alarms = 0;
    draw_alarm_panel();
    expect_text(1, 15, "DAC:   0.889400 V", GREY);
}

TEST_F(Panels, DisciplineActivity)
{
    // Codes 7 and 0xAB have no name and must appear as two hex digits in red. All texts are 14
    // characters wide, so each one covers the one drawn before it.
    struct {
        int code;
        const char* text;
        int colour;
    } cases[] = {{0, "Phase locked  ", GREEN},  {1, "Warming up    ", YELLOW}, {2, "Freq locking  ", YELLOW},
                 {3, "Placing PPS   ", YELLOW}, {4, "Filter init   ", YELLOW}, {5, "OCXO comp     ", YELLOW},
                 {6, "Discipline OFF", LRED},   {8, "Recovery mode ", YELLOW}, {7, "Discipline: 07", LRED},
                 {0xAB, "Discipline: AB", LRED}};
    for (auto& c : cases) {
        disc_activity = (uint8_t)c.code;
        draw_alarm_panel();
        expect_text(0, 15, c.text, c.colour, std::to_string(c.code));
    }
}

TEST_F(Panels, TemperatureClassesInEveryDirection)
{
    // The classes are set in Celsius: below 0 red, from 0 yellow, from 10 grey, from 50 yellow,
    // from 60 red. They must hold for whichever unit is displayed, and the 'C' and 'D' cases sit
    // right on the limits, where a rounded conversion could tip a value into the next class.
    struct {
        char unit;
        float celsius;
        int colour;
    } cases[] = {
        {'C', -0.5f, LRED}, {'C', 0.0f, YELLOW}, {'C', 9.9f, YELLOW}, {'C', 10.0f, GREY}, {'C', 49.9f, GREY},
        {'C', 50.0f, YELLOW}, {'C', 59.9f, YELLOW}, {'C', 60.0f, LRED},
        {'F', 55.0f, YELLOW}, {'F', 25.0f, GREY}, {'F', -1.0f, LRED},
        {'K', 10.0f, GREY}, {'K', 60.0f, LRED},
        {'D', 55.0f, YELLOW}, {'D', 25.0f, GREY}, {'D', -1.0f, LRED}, {'D', 0.0f, YELLOW}, {'D', 10.0f, GREY},
        {'D', 50.0f, YELLOW}, {'D', 60.0f, LRED}, {'D', 70.0f, LRED},
    };
    for (auto& c : cases) {
        temp_unit = c.unit;
        // temperature holds the value in the displayed unit, not in Celsius, so the unit is set
        // first and the reading converted after it.
        temperature = (float)convert_temp(c.celsius);
        draw_alarm_panel();
        EXPECT_EQ(screen_cell_colour(0, 2, 15), c.colour) << c.unit << " " << c.celsius;
    }
    temp_unit = 'F';
    // 55 C is 55 * 9 / 5 + 32 = 131 F: yellow by its Celsius value, although the number shown is
    // far above 60.
    temperature = (float)convert_temp(55.0f);
    draw_alarm_panel();
    expect_text(2, 15, std::string("Temp:131.000000 ") + (char)248 + "F", YELLOW);
}

TEST_F(Panels, OscillatorAndPpsLines)
{
    osc_offset = -0.011f;
    pps_offset = 6.3f;
    draw_alarm_panel();
    expect_text(3, 15, std::string("Osc") + (char)24 + "  -0.011000 ppb", GREY);
    expect_text(4, 15, std::string("PPS") + (char)24 + "   6.300000 ns", YELLOW); // PPS off
    // Polarity changes only the mark after the name, from character 24 to 25; the sign of the
    // value stays as it was.
    osc_polarity = 1;
    pps_polarity = 1;
    pps_enabled = 1;
    draw_alarm_panel();
    expect_text(3, 15, std::string("Osc") + (char)25 + "  -0.011000 ppb", GREY);
    expect_text(4, 15, std::string("PPS") + (char)25 + "   6.300000 ns", GREY);
    // osc_polarity is still 1, yet the mark gives way to a plain colon once ident_seen is set.
    ident_seen = 1;
    draw_alarm_panel();
    expect_text(3, 15, "Osc:  -0.011000 ppb", GREY);
}

TEST_F(Panels, ReceiverModeDisciplineAndGpsStatus)
{
    struct {
        // The pointer lets one table drive three different state variables.
        uint8_t* value;
        int code;
        int row, col;
        const char* text;
        int colour;
    } cases[] = {
        {&rcvr_mode, 0, 7, 0, "2D/3D positioning   ", GREEN}, {&rcvr_mode, 1, 7, 0, "Single satellite    ", GREEN},
        {&rcvr_mode, 3, 7, 0, "2D positioning      ", GREEN}, {&rcvr_mode, 4, 7, 0, "3D positioning      ", GREEN},
        {&rcvr_mode, 5, 7, 0, "DGPS reference      ", GREEN}, {&rcvr_mode, 6, 7, 0, "2D clock hold       ", GREEN},
        {&rcvr_mode, 7, 7, 0, "Overdetermined clock", GREEN}, {&rcvr_mode, 2, 7, 0, "Receiver mode ?02?  ", LRED},
        {&disc_mode, 0, 8, 40, "Normal          ", GREEN}, {&disc_mode, 1, 8, 40, "Power-up        ", YELLOW},
        {&disc_mode, 2, 8, 40, "Auto holdover   ", LRED}, {&disc_mode, 3, 8, 40, "Manual holdover ", YELLOW},
        {&disc_mode, 4, 8, 40, "Recovery        ", YELLOW}, {&disc_mode, 6, 8, 40, "Disabled        ", LRED},
        {&disc_mode, 0x5A, 8, 40, "Discipline ?5A? ", YELLOW},
        {&gps_status, 0, 10, 40, "Doing fixes     ", GREEN}, {&gps_status, 1, 10, 40, "No GPS time     ", LRED},
        {&gps_status, 3, 10, 40, "PDOP too high   ", LRED}, {&gps_status, 8, 10, 40, "No usable sats  ", LRED},
        {&gps_status, 9, 10, 40, "1 usable sat    ", LRED}, {&gps_status, 10, 10, 40, "2 usable sats   ", LRED},
        {&gps_status, 11, 10, 40, "3 usable sats   ", LRED}, {&gps_status, 12, 10, 40, "sat unusable    ", LRED},
        {&gps_status, 16, 10, 40, "TRAIM rejected  ", LRED}, {&gps_status, 0x11, 10, 40, "GPS status:?11? ", YELLOW},
    };
    for (auto& c : cases) {
        // The reset has to come before the write through the pointer: it clears the variable set
        // by the previous case, and after the write it would wipe this one.
        test_reset();
        layout_medium();
        *c.value = (uint8_t)c.code;
        draw_rcvr_panel();
        expect_text(c.row, c.col, c.text, c.colour, std::to_string(c.code));
    }
    expect_text(7, 40, "Discipline mode:", GREY);
    // The small screen starts the panel one row higher.
    test_reset();
    layout_medium();
    // Set after the layout call so that the layout cannot overwrite it. The mode line is drawn at
    // panel_top + 6, hence row 6 here and row 7 above.
    panel_top = 0;
    draw_rcvr_panel();
    expect_text(6, 0, "2D/3D positioning   ", GREEN);
}

TEST_F(Panels, HoldoverLineRemembersAHoldover)
{
    holdover_secs = 42;
    draw_rcvr_panel();
    expect_text(9, 40, "Holdover: 42 secs   ", GREEN);
    disc_mode = 2;
    draw_rcvr_panel();
    expect_text(9, 40, "Holdover: 42 secs   ", LRED);
    // The same 42 seconds have now been drawn in three colours: green before any holdover, red
    // during it, yellow afterwards. The yellow depends on state kept from the earlier draw, so the
    // draw in mode 2 cannot be left out.
    disc_mode = 0;
    draw_rcvr_panel();
    expect_text(9, 40, "Holdover: 42 secs   ", YELLOW);
    disc_mode = 3;
    // The largest 32-bit value makes "Holdover: 4294967295 secs", 25 characters. Only 20 fit,
    // columns 40 to 59, so column 60 must still be unwritten.
    holdover_secs = 4294967295u; // cut to 20 characters
    draw_rcvr_panel();
    expect_text(9, 40, "Holdover: 4294967295", LRED);
    EXPECT_EQ(screen_cell_char(0, 9, 60), 0);
}

TEST_F(Panels, SurveyBlock)
{
    survey_length = 2000;
    survey_progress = 37;
    minor_alarms = 0x0020;
    draw_rcvr_panel();
    expect_text(7, 24, "Doing Survey:", LRED);
    expect_text(8, 24, "Samples: 2000", YELLOW);
    expect_text(9, 24, "Progress: 37%", YELLOW);
    expect_text(10, 24, "Dont save pos", YELLOW);
    // With the survey bit cleared the block stays on screen but goes dark grey under a new title.
    // 100 fills the three-digit field that 37 left padded, so the width does not change.
    minor_alarms = 0;
    survey_save = 1;
    survey_progress = 100;
    draw_rcvr_panel();
    expect_text(7, 24, "Survey data: ", DGREY);
    expect_text(9, 24, "Progress:100%", DGREY);
    expect_text(10, 24, "Save position", DGREY);
}

TEST_F(Panels, MinorAlarmRows)
{
    const char* clear[10] = {"OSC age normal", "Antenna OK    ", "Tracking sats ", "Discipline OK ", "Position saved",
                             "No leap second", "Normal op mode", "Saved posn OK ", "EEPROM OK     ", "Almanac OK    "};
    struct {
        int row;
        const char* text;
        int colour;
    } set[10] = {{6, "OSC age alarm ", LRED},  {7, "Antenna open  ", YELLOW}, {8, "No sats usable", LRED},
                 {9, "Undisciplined ", LRED},  {10, "No saved posn ", LRED},  {11, "LEAP PENDING! ", YELLOW},
                 {12, "Test mode set ", LRED}, {13, "Saved posn BAD", LRED},  {14, "EEPROM corrupt", LRED},
                 {15, "No almanac    ", YELLOW}};
    draw_rcvr_panel();
    for (int k = 0; k < 10; k++) expect_text(6 + k, 66, clear[k], GREEN);
    expect_text(16, 66, "              ", GREY);
    // 0x0FDB leaves out bit 2 (antenna short) and bit 5 (survey). The ten bits left match the ten
    // rows of the table, one each.
    minor_alarms = 0x0FDB; // every named bit but antenna short and survey
    draw_rcvr_panel();
    for (auto& s : set) expect_text(s.row, 66, s.text, s.colour);

    minor_alarms = 0x0006; // open wins over short
    draw_rcvr_panel();
    expect_text(7, 66, "Antenna open  ", YELLOW);
    minor_alarms = 0x0004;
    draw_rcvr_panel();
    expect_text(7, 66, "Antenna short ", LRED);
    // Bits 12 and 15 have no row of their own, so they are reported in hex on row 16, which is
    // blank otherwise.
    minor_alarms = 0x9000;
    draw_rcvr_panel();
    expect_text(16, 66, "Alarm?: 9000  ", LRED);
    // Screens under 768 pixels have no room for the row.
    scr_height = 600;
    // minor_alarms still holds 0x9000, which would be printed here on a taller screen. The marker
    // text proves the row is left alone, not merely blanked.
    vidstr(16, 66, GREY, "xxxxxxxxxxxxxx");
    draw_rcvr_panel();
    expect_text(16, 66, "xxxxxxxxxxxxxx", GREY);
}

TEST_F(Panels, Position)
{
    // Angles are in radians: -0.5 * 180 / pi = -28.64788976, shown without its sign and with S
    // instead. Zero counts as north, as the second half checks.
    lat = -0.5;
    lon = 2.5329;
    alt = 157.55;
    draw_position();
    expect_text(8, 0, "Lat:  28.64788976" + deg('S'), GREY);
    expect_text(9, 0, "Lon: 145.12447993" + deg('E'), GREY);
    expect_text(10, 0, "Alt: 157.550000000 m ", GREY);
    lat = 0.0;
    lon = -0.1;
    // The expected feet follow from 3937/1200 feet to the metre, the US survey foot: 157.55 * 3937
    // / 1200 = 516.89529167. The international foot would give 516.89632546 and fail.
    alt_unit = 'f';
    minor_alarms = 0x0200; // saved position bad
    draw_position();
    expect_text(8, 0, "Lat:   0.00000000" + deg('N'), YELLOW);
    expect_text(9, 0, "Lon:   5.72957795" + deg('W'), YELLOW);
    expect_text(10, 0, "Alt: 516.89529167'   ", YELLOW);
}

TEST_F(Panels, ImplausiblePositionHidesAllThreeLines)
{
    // Each case has one bad value among good ones, and that alone must hide all three lines. NaN
    // needs its own case because every ordered comparison with it is false, so a check for "too
    // large or too small" would let it through.
    struct {
        double lat, lon, alt;
    } cases[] = {{0.1, 0.1, 11000.0}, {0.1, 0.1, -1000.5}, {3.15, 0.1, 0.0}, {0.1, -3.2, 0.0}, {NAN, 0.1, 0.0}};
    for (auto& c : cases) {
        test_reset();
        layout_medium();
        lat = c.lat;
        lon = c.lon;
        alt = c.alt;
        draw_position();
        for (int row = 8; row <= 10; row++) EXPECT_EQ(cells(row, 0, 20), std::string(20, ' ')) << c.lat << c.alt;
    }
    test_reset();
    layout_medium();
    alt = 10000.0; // the limits themselves are plausible
    // This is pi rounded to float, slightly above pi as a double, so a limit held in double
    // precision would reject it.
    lat = 3.1415927410125732;
    draw_position();
    EXPECT_EQ(cells(10, 0, 5), "Alt: ");
    adev_show = 1; // the deviation tables take the place
    // Wipes the label drawn a moment ago; if draw_position still wrote here, "Lat: " would come
    // back.
    vidstr(8, 0, GREY, "     ");
    draw_position();
    EXPECT_EQ(cells(8, 0, 5), "     ");
}

// The sign of used carries the state: the PRN itself when the satellite is in the fix, its
// negative when it is only tracked.
static void track(int prn, bool used, float az = 90.0f, float el = 45.0f)
{
    sat_info[prn].tracked = 'G';
    sat_info[prn].used = (int16_t)(used ? prn : -prn);
    sat_info[prn].azimuth = az;
    sat_info[prn].elevation = el;
    sat_info[prn].sig_level = 40.0f;
}

TEST_F(Panels, SatelliteTable)
{
    // Four bytes, so that the terminating zero is copied with the three characters.
    memcpy(sig_units, "dB ", 4);
    track(3, true, 123.4f, 56.7f);
    sat_info[3].doppler = -1234.5f;
    sat_info[3].carrier = 98765.4f;
    sat_info[3].clock_bias = 2.5e-9f;
    sat_info[3].accu = 3.25f;
    track(17, false, -1.0f, 361.0f); // outside their ranges: shown as 0.0
    // 10000 and -100000 must already fall outside their ranges, as both print as 0.00.
    sat_info[17].doppler = 10000.0f;
    sat_info[17].carrier = -100000.0f;
    sat_info[17].sig_level = 100.0f;
    sat_info[17].clock_bias = 2e-6f;
    sat_info[17].accu = -1.0f;
    draw_sat_panel();
    int r = 12; // panel_top + 10, one lower on 768-pixel screens
    expect_text(r, 0, "PRN  AZ     EL     DOPPLER   CARRIER    dB    CLOCK BIAS    ACCU", GREY);
    expect_text(r + 1, 0, " 03  123.4  56.7   -1234.50  98765.40   40.0       2.5e-09  3.25  ", GREEN);
    expect_text(r + 2, 0, " 17    0.0  0.0        0.00      0.00    0.0             0  0.00  ", YELLOW);
    for (int row = r + 3; row <= r + 8; row++) {
        expect_text(row, 0, " .." + std::string(63, ' '), GREY);
        // An unwritten cell reads 0 and a blanked one a space, so this proves the filler ends at
        // column 65.
        EXPECT_EQ(screen_cell_char(0, row, 66), 0);
    }
    EXPECT_EQ(screen_cell_char(0, r + 9, 1), 0);
    EXPECT_EQ(sat_count, 1);
    // PRN n has bit n - 1, so PRN 3 gives 1 << 2. PRN 17 is tracked but not used and enters
    // neither the mask nor the count.
    EXPECT_EQ(sats_used_mask, 1u << 2);
    // 0x80 marks a change and the low bits hold the new count, here 1; ten satellites give 0x8A
    // further down.
    EXPECT_EQ(sat_change, 0x81);

    ident_seen = 1; // identity reports drop the clock bias column
    // Cleared by hand so that the next draw shows whether an unchanged set of satellites raises it
    // again.
    sat_change = 0;
    draw_sat_panel();
    expect_text(r, 0, "PRN  AZ     EL     DOPPLER   CARRIER    dB    ACCU", GREY);
    expect_text(r + 1, 0, " 03  123.4  56.7   -1234.50  98765.40   40.0  3.25  ", GREEN);
    EXPECT_EQ(sat_change, 0); // the same satellites in use
    EXPECT_EQ(last_sats_used_mask, 1u << 2);
}

TEST_F(Panels, SatelliteRowsLimitShownAndCounted)
{
    // PRNs 3, 6, up to 30 are ten satellites for eight rows: the last row shown holds PRN 24, and
    // 27 and 30 wait until sat_rows grows.
    for (int prn = 1; prn <= 10; prn++) track(prn * 3, true);
    draw_sat_panel();
    EXPECT_EQ(sat_count, 8);
    EXPECT_EQ(cells(20, 0, 3), " 24");
    EXPECT_EQ(cells(21, 0, 3), "   ");
    EXPECT_EQ(sats_used_mask & (1u << 26), 0u); // PRN 27 neither shown nor counted
    sat_rows = 12;
    draw_sat_panel();
    EXPECT_EQ(sat_count, 10);
    EXPECT_EQ(cells(22, 0, 3), " 30");
    expect_text(23, 0, " ..", GREY);
    EXPECT_EQ(sat_change, 0x8A);
}

TEST_F(Panels, SatelliteTableBesideTheDeviationTables)
{
    track(5, true);
    adev_show = 1;
    draw_sat_panel(); // graphics, 1024 wide: at column 78 of row 0
    expect_text(0, 78, "PRN  AZ     EL     DOPPLER   CARRIER    ", GREY);
    EXPECT_EQ(cells(1, 78, 3), " 05");
    expect_text(8, 78, " ..", GREY);
    EXPECT_EQ(screen_cell_char(0, 9, 79), 0); // eight rows at most

    test_reset();
    layout_medium();
    track(5, true);
    adev_show = 1;
    // The table would start at column 78, beyond an 800-pixel screen, but the count and change
    // flag must still be kept up to date.
    scr_width = 800; // no room: only counted
    draw_sat_panel();
    EXPECT_EQ(sat_count, 1);
    EXPECT_EQ(sat_change, 0x81);
    EXPECT_EQ(screen_cell_char(0, 0, 78), 0);
}

TEST_F(Panels, OscillatorParametersReplaceTheTable)
{
    track(5, true);
    // A count that the single tracked satellite could not produce, so any recount while the
    // parameters are shown would be noticed.
    sat_count = 3;
    jam_sync_thresh = 300.0f;
    max_freq_offset = 50.0f;
    time_constant = 500.0f;
    damping = 1.2f;
    osc_gain = 0.5f;
    min_dac_volts = -5.0f;
    max_dac_volts = 5.0f;
    initial_dac = 1.25f;
    disc_enabled = 0;
    draw_sat_panel();
    const char* lines[8] = {"Jam sync thresh: 300.000000 ns    ", "Max freq offset: 50.000000 ppb    ",
                            "Time constant: 500.000000 secs    ", "Damping factor: 1.200000    ",
                            "Osc gain: 0.500000 Hz/V    ",       "Min DAC volts: -5.000000 V    ",
                            "Max DAC volts: 5.000000 V    ",     "Initial DAC voltage: 1.250000 V    "};
    for (int k = 0; k < 8; k++) expect_text(12 + k, 0, lines[k], GREY);
    EXPECT_EQ(sat_count, 3); // the counts are not touched
    disc_enabled = 1;
    // Either condition brings up the parameters: discipline off, or this flag with discipline on.
    // Only with both out of the way does the table return and recount to 1.
    show_osc_params = 1;
    draw_sat_panel();
    EXPECT_EQ(sat_count, 3);
    show_osc_params = 0;
    draw_sat_panel();
    EXPECT_EQ(sat_count, 1);
}

// The eight parameter lines take over a twelve-row table without a redraw (the
// discipline turned off): what is left of the table's rows is blank.
TEST_F(Panels, OscillatorParametersLeaveNoTableBehind)
{
    ident_seen = 1;
    sat_rows = sat_rows_max = 12;
    for (int prn = 1; prn <= 12; prn++) track(prn, true, 123.5f, 43.5f);
    draw_sat_panel();
    // Stops the test if the table never reached row 24, since the blank rows checked below would
    // then prove nothing.
    ASSERT_EQ(cells(24, 0, 3), " 12");
    disc_enabled = 0;
    draw_sat_panel();
    expect_text(12, 0, "Jam sync thresh: ", GREY);
    for (int row = 12; row <= 24; row++) {
        // Rows 12 to 19 hold parameter text, so only columns 36 to 65 are checked there, past the
        // 35 characters of the longest line in the test above. Rows 20 to 24 must be blank across
        // all 66 columns.
        std::string tail = cells(row, row < 20 ? 36 : 0, row < 20 ? 30 : 66);
        EXPECT_EQ(tail.find_first_not_of(' '), std::string::npos) << row << ": " << tail;
    }
    disc_enabled = 1; // and back: the table covers the parameter lines
    draw_sat_panel();
    EXPECT_EQ(cells(24, 0, 3), " 12");
    EXPECT_EQ(cells(13, 0, 20), " 01  123.5  43.5    ");
}
