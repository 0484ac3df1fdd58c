// Status panels: fixed-format texts with trailing blanks, so that a shorter value
// overwrites a longer one in place.
#include "screen/panels.h"
#include "frame/keys.h"
#include "frame/settings.h"
#include "receiver/model.h"
#include "receiver/rcvr_state.h"
#include "receiver/sample.h"
#include "screen/video.h"
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Turns receiver state into coloured text at fixed character cells, writing through vidstr
// directly or by way of draw_text. The text functions map a code or alarm bit to a text and a
// colour, and the draw functions choose the cells and the model-dependent variants. The satellite
// panel also keeps state between drawings: its origin and row count are recorded each time it
// settles, so the next drawing at the same place can blank what it no longer covers. Drawing has
// effects beyond the screen, because draw_sat_panel recounts the satellites in use and
// draw_rcvr_panel latches holdover_seen.
static const double rad_to_deg = 57.29577951308238;
static const int DEGREE = 248, ARROW_UP = 24, ARROW_DOWN = 25; // CP437

static void draw_text(int row, int col, int colour, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
static void draw_text(int row, int col, int colour, const char* fmt, ...)
{
    // vsnprintf cuts a longer line at 159 characters, so an extreme value in a %f field cannot run
    // past the array.
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    vidstr(row, col, colour, text);
}

// Picks red, yellow or grey by converting the limits 0, 10, 50 and 60 to the display unit and
// comparing them with the stored temperature. Yellow covers 0 up to but not including 10 and 50 up
// to but not including 60; below 0 or from 60 up is red.
static int temperature_colour()
{
    // Thresholds in the precision the temperature is kept in, so that a value at a
    // threshold falls on the same side in every unit.
    float t = temperature;
    float t0 = (float)convert_temp(0.0f), t10 = (float)convert_temp(10.0f);
    float t50 = (float)convert_temp(50.0f), t60 = (float)convert_temp(60.0f);
    // The order of the converted limits is reversed here (t0 > t10 > t50 > t60), so each
    // comparison is mirrored. The same side stays inclusive: a value equal to t60 is red and one
    // equal to t10 is grey, as in the other units.
    if (temp_unit == 'D') { // Delisle numbers fall as the temperature rises
        if (t > t0 || t <= t60) return LRED;
        if ((t > t10 && t <= t0) || (t > t60 && t <= t50)) return YELLOW;
        return GREY;
    }
    if (t < t0 || t >= t60) return LRED;
    if ((t >= t0 && t < t10) || (t >= t50 && t < t60)) return YELLOW;
    return GREY;
}

// A set bit means the fault is present and selects the BAD text. Both texts of a pair have nine
// characters, so either one fully covers the other; a bit outside 0 to 4 gives an empty string.
const char* critical_alarm_text(int bit, int set)
{
    static const char* const names[5][2] = {{"ROM:  BAD", "ROM:  OK "}, {"RAM:  BAD", "RAM:  OK "},
                                            {"Power:BAD", "Power:OK "}, {"FPGA: BAD", "FPGA: OK "},
                                            {"OSC:  BAD", "OSC:  OK "}};
    return (bit >= 0 && bit < 5) ? names[bit][set ? 0 : 1] : "";
}

// Known codes return string constants, while the default case returns buf, so the result must not
// be used after buf is gone. Every text is 14 characters, the formatted one included (code 7 gives
// "Discipline: 07"), so buf needs 15 bytes to hold it whole.
const char* disc_activity_panel_text(uint8_t code, char* buf, size_t size, int* colour)
{
    *colour = YELLOW;
    switch (code) {
    case 0: *colour = GREEN; return "Phase locked  ";
    case 1: return "Warming up    ";
    case 2: return "Freq locking  ";
    case 3: return "Placing PPS   ";
    case 4: return "Filter init   ";
    case 5: return "OCXO comp     ";
    case 6: *colour = LRED; return "Discipline OFF";
    case 8: return "Recovery mode ";
    default: *colour = LRED; snprintf(buf, size, "Discipline: %02X", code); return buf;
    }
}

// Texts are 20 characters wide, so buf needs 21 bytes for an unlisted code such as 2, which gives
// "Receiver mode ?02?" and two blanks.
const char* rcvr_mode_panel_text(uint8_t code, char* buf, size_t size, int* colour)
{
    *colour = GREEN;
    switch (code) {
    case 0: return "2D/3D positioning   ";
    case 1: return "Single satellite    ";
    case 3: return "2D positioning      ";
    case 4: return "3D positioning      ";
    case 5: return "DGPS reference      ";
    case 6: return "2D clock hold       ";
    case 7: return "Overdetermined clock";
    default: *colour = LRED; snprintf(buf, size, "Receiver mode ?%02X?  ", code); return buf;
    }
}

// An unlisted code keeps the yellow set at the top, unlike the activity and receiver mode texts,
// where it turns red. Texts are 16 characters wide.
const char* disc_mode_panel_text(uint8_t code, char* buf, size_t size, int* colour)
{
    *colour = YELLOW;
    switch (code) {
    case 0: *colour = GREEN; return "Normal          ";
    case 1: return "Power-up        ";
    case 2: *colour = LRED; return "Auto holdover   ";
    case 3: return "Manual holdover ";
    case 4: return "Recovery        ";
    case 6: *colour = LRED; return "Disabled        ";
    default: snprintf(buf, size, "Discipline ?%02X? ", code); return buf;
    }
}

// Red is the starting colour, so each listed code other than 0 is red; an unlisted one is yellow,
// since its meaning is not known here.
const char* gps_status_panel_text(uint8_t code, char* buf, size_t size, int* colour)
{
    *colour = LRED;
    switch (code) {
    case 0: *colour = GREEN; return "Doing fixes     ";
    case 1: return "No GPS time     ";
    case 3: return "PDOP too high   ";
    case 8: return "No usable sats  ";
    case 9: return "1 usable sat    ";
    case 10: return "2 usable sats   ";
    case 11: return "3 usable sats   ";
    case 12: return "sat unusable    ";
    case 16: return "TRAIM rejected  ";
    default: *colour = YELLOW; snprintf(buf, size, "GPS status:?%02X? ", code); return buf;
    }
}

// The table maps a panel row to its alarm bit, with 14-character texts for both states. Bit 0x0020
// has no row because draw_rcvr_panel shows it as the survey state, and the bits from 0x1000 up are
// drawn there as well.
const char* minor_alarm_text(int row, uint16_t alarms, int* colour)
{
    struct minor_row {
        uint16_t bit;
        const char* set;
        int set_colour;
        const char* clear;
    };
    static const minor_row rows[] = {
        {0x0001, "OSC age alarm ", LRED, "OSC age normal"}, {0x0002, "Antenna open  ", YELLOW, "Antenna OK    "},
        {0x0008, "No sats usable", LRED, "Tracking sats "}, {0x0010, "Undisciplined ", LRED, "Discipline OK "},
        {0x0040, "No saved posn ", LRED, "Position saved"}, {0x0080, "LEAP PENDING! ", YELLOW, "No leap second"},
        {0x0100, "Test mode set ", LRED, "Normal op mode"}, {0x0200, "Saved posn BAD", LRED, "Saved posn OK "},
        {0x0400, "EEPROM corrupt", LRED, "EEPROM OK     "}, {0x0800, "No almanac    ", YELLOW, "Almanac OK    "},
    };
    if (row < 0 || row >= 10) {
        *colour = GREY;
        return "";
    }
    // Row 1 stands for two bits. Short is reported only while the open bit is clear: alarms 0x0004
    // gives "Antenna short", but 0x0006 falls through to the table and gives "Antenna open".
    if (row == 1 && !(alarms & 0x0002) && (alarms & 0x0004)) {
        *colour = LRED;
        return "Antenna short ";
    }
    if (alarms & rows[row].bit) {
        *colour = rows[row].set_colour;
        return rows[row].set;
    }
    *colour = GREEN;
    return rows[row].clear;
}

// The clock bias of a free-running receiver clock goes from nanoseconds to
// milliseconds: shown in the unit that keeps three decimals in ten places.
const char* clock_bias_text(float ns, char* buf, size_t size)
{
    // Below 1e5 the value stays in ns, below 1e8 it is shown in us, and from there in ms: 123456
    // ns becomes 123.456 us and 2.5e8 ns becomes 250.000 ms. The negated test sends a NaN into the
    // first branch, and the self-comparison further down then replaces that text with dashes.
    double v = ns, a = fabs(v);
    if (!(a < 1.0e5))
        snprintf(buf, size, "Bias:%10.3f %s", a < 1.0e8 ? v / 1.0e3 : v / 1.0e6, a < 1.0e8 ? "us" : "ms");
    else
        snprintf(buf, size, "Bias:%10.3f ns", v);
    if (!(a == a)) snprintf(buf, size, "%s", "Bias:       --   ");
    return buf;
}

void draw_model_name()
{
    // Without this return the name would overwrite the ROM alarm, which draw_alarm_panel puts in
    // the same cell.
    if (!model_other()) return;
    char text[24];
    snprintf(text, sizeof text, "%-15s", model().name);
    vidstr(0, 66, WHITE, text);
}

// Another model than the Thunderbolt: its name where the critical alarms it does not
// have would be, the fields it reports under their own names, the others absent.
static void draw_other_alarm_panel()
{
    const model_traits& m = model();
    char text[40];
    draw_model_name();
    // Starts at bit 1 because row 0 of this column holds the model name. An alarm outside the
    // model's critical_mask is blanked over its nine characters.
    for (int bit = 1; bit < 5; bit++) {
        if (m.critical_mask & (1u << bit)) {
            int bad = (critical_alarms >> bit) & 1;
            vidstr(bit, 66, bad ? LRED : GREEN, critical_alarm_text(bit, bad));
        } else {
            vidstr(bit, 66, GREY, "         ");
        }
    }

    // The DAC value steering an outside oscillator, under the model's name.
    if (m.dac_value) draw_text(1, 66, GREY, "DAC value:%10lu", (unsigned long)dac_value);

    int colour;
    if (m.discipline) {
        // Activity code 9 has a text for this model alone; for others it reaches the default case
        // of disc_activity_panel_text. The comma expression sets the colour before yielding the
        // text, so colour is assigned on both paths.
        const char* t = (rcvr_model == MODEL_TBOLT_E && disc_activity == 9)
                            ? (colour = YELLOW, "Calibrating   ")
                            : disc_activity_panel_text(disc_activity, text, sizeof text, &colour);
        vidstr(0, 15, colour, t);
    } else {
        vidstr(0, 15, DGREY, "Discipline: --");
    }

    // One cell serves three kinds of model: DAC voltage with an oscillator, otherwise the
    // quantisation error if a clock bias is reported, otherwise dashes.
    if (m.oscillator) {
        // Bit 0x10 is the alarm critical_alarm_text calls OSC, and minor bit 0x01 is the
        // oscillator age alarm; the critical one takes precedence.
        colour = (critical_alarms & 0x10) ? LRED : (minor_alarms & 0x01) ? YELLOW : GREY;
        draw_text(1, 15, colour, "DAC:%11.6f V", dac_voltage);
    } else if (m.clock_bias) {
        draw_text(1, 15, GREY, "Qerr:%10.3f ns", quant_error_ns);
    } else {
        vidstr(1, 15, DGREY, "DAC:       --    ");
    }
    draw_text(2, 15, temperature_colour(), "Temp:%10.6f %c%c", temperature, DEGREE, temp_unit);
    // Models reporting a clock bias show its rate and value in the rows where the others show
    // oscillator and PPS offsets. In both cases yellow in the last row means the PPS output is
    // disabled.
    if (m.clock_bias) {
        draw_text(3, 15, GREY, "Rate:%10.3f ppb", bias_rate_ppb);
        vidstr(4, 15, pps_enabled ? GREY : YELLOW, clock_bias_text(clock_bias_ns, text, sizeof text));
    } else {
        draw_text(3, 15, GREY, "Osc:%11.6f ppb", osc_offset);
        draw_text(4, 15, pps_enabled ? GREY : YELLOW, "PPS%c%11.6f ns", pps_polarity ? ARROW_DOWN : ARROW_UP,
                  pps_offset);
    }
}

void draw_alarm_panel()
{
    // Other models are handled completely by their own function; continuing would draw the ROM
    // alarm over the name.
    if (model_other()) {
        draw_other_alarm_panel();
        return;
    }
    for (int bit = 0; bit < 5; bit++) {
        int bad = (critical_alarms >> bit) & 1;
        vidstr(bit, 66, bad ? LRED : GREEN, critical_alarm_text(bit, bad));
    }

    char buf[24];
    int colour;
    const char* text = disc_activity_panel_text(disc_activity, buf, sizeof buf, &colour);
    vidstr(0, 15, colour, text);

    colour = (critical_alarms & 0x10) ? LRED : (minor_alarms & 0x01) ? YELLOW : GREY;
    draw_text(1, 15, colour, "DAC:%11.6f V", dac_voltage);
    draw_text(2, 15, temperature_colour(), "Temp:%10.6f %c%c", temperature, DEGREE, temp_unit);
    // Once ident_seen is set a plain colon takes the place of the polarity arrow; both are one
    // character, so the number keeps its column.
    int marker = ident_seen ? ':' : osc_polarity ? ARROW_DOWN : ARROW_UP;
    draw_text(3, 15, GREY, "Osc%c%11.6f ppb", marker, osc_offset);
    draw_text(4, 15, pps_enabled ? GREY : YELLOW, "PPS%c%11.6f ns", pps_polarity ? ARROW_DOWN : ARROW_UP,
              pps_offset);
}

// Fills the four rows from panel_top + 6 in three columns: mode and position at 0, survey at 24,
// discipline and GPS status at 40. The minor alarms go down column 66 from the absolute row 6,
// independent of panel_top.
void draw_rcvr_panel()
{
    int r = panel_top;

    char buf[24];
    int colour;
    const char* text = rcvr_mode_panel_text(rcvr_mode, buf, sizeof buf, &colour);
    vidstr(r + 6, 0, colour, text);

    draw_position();

    // Minor alarm bit 0x20 means a survey is running. When it is clear the same figures stay
    // visible, but dimmed.
    int surveying = minor_alarms & 0x20;
    vidstr(r + 6, 24, surveying ? LRED : DGREY, surveying ? "Doing Survey:" : "Survey data: ");
    colour = surveying ? YELLOW : DGREY;
    draw_text(r + 7, 24, colour, "Samples:%5lu", (unsigned long)survey_length);
    draw_text(r + 8, 24, colour, "Progress:%3u%%", survey_progress);
    vidstr(r + 9, 24, colour, survey_save ? "Save position" : "Dont save pos");

    const model_traits& m = model();
    if (!m.discipline) {
        // Nothing disciplined, nothing held over: absent, not zero.
        vidstr(r + 6, 40, DGREY, "Discipline mode:");
        vidstr(r + 7, 40, DGREY, "--              ");
        vidstr(r + 8, 40, DGREY, "Holdover: --        ");
    } else {
        vidstr(r + 6, 40, GREY, "Discipline mode:");
        text = disc_mode_panel_text(disc_mode, buf, sizeof buf, &colour);
        vidstr(r + 7, 40, colour, text);

        // holdover_seen is a latch: it is set on drawing modes 2 and 3 and not cleared in this
        // function, so after a holdover ends the line is yellow rather than green.
        if (disc_mode == 2 || disc_mode == 3) {
            holdover_seen = 1;
            colour = LRED;
        } else {
            colour = holdover_seen ? YELLOW : GREEN;
        }
        char hold[48];
        snprintf(hold, sizeof hold, "Holdover: %lu secs            ", (unsigned long)holdover_secs);
        // Cuts the line to the 20 characters of the field. The blanks in the format make the text
        // at least 28 long, so the cut always falls inside it: 125 seconds gives "Holdover: 125
        // secs" plus two blanks, and a ten-digit count loses the unit.
        hold[20] = 0;
        vidstr(r + 8, 40, colour, hold);
    }

    text = gps_status_panel_text(gps_status, buf, sizeof buf, &colour);
    vidstr(r + 9, 40, colour, text);

    // The bits of each row; a row whose bits the model does not define stays blank.
    static const uint16_t row_bits[10] = {0x0001, 0x0006, 0x0008, 0x0010, 0x0040,
                                          0x0080, 0x0100, 0x0200, 0x0400, 0x0800};
    for (int k = 0; k < 10; k++) {
        text = minor_alarm_text(k, minor_alarms, &colour);
        // Any one defined bit is enough to keep a row, which matters for the antenna row with its
        // two bits. Blanks are drawn instead of skipping the row, so a text from before does not
        // remain.
        if (!(m.minor_mask & row_bits[k])) {
            text = "              ";
            colour = GREY;
        }
        vidstr(6 + k, 66, colour, text);
    }

    // Row 16 is used only on screens at least 768 pixels high. Where the model names the PPS
    // alarm, 0x1000 has its own text and takes precedence over the remaining high bits.
    if (scr_height >= 768 && model_names_pps_alarm()) {
        if (minor_alarms & 0x1000)
            vidstr(16, 66, LRED, "PPS not generated");
        else if (minor_alarms & 0xE000)
            draw_text(16, 66, LRED, "Alarm?: %04X     ", minor_alarms & 0xE000);
        else
            vidstr(16, 66, GREY, "                 ");
    } else if (scr_height >= 768) {
        // Without a name for them, all four high bits are shown in hexadecimal: alarms 0x2041
        // gives "Alarm?: 2000".
        if (minor_alarms & 0xF000)
            draw_text(16, 66, LRED, "Alarm?: %04X  ", minor_alarms & 0xF000);
        else
            vidstr(16, 66, GREY, "              ");
    }
}

void draw_position()
{
    // The deviation display suppresses the position entirely; nothing is blanked here.
    if (adev_show) return;
    // Written so that values that are not numbers are implausible too.
    const double lo = -3.14159265358979, hi = 3.1415927410125732;
    // One implausible coordinate stops all three lines, leaving on the screen what was drawn
    // before.
    if (!(lat >= lo && lat <= hi) || !(lon >= lo && lon <= hi) || !(alt <= 10000.0 && alt >= -1000.0)) return;

    // Yellow marks a position still being surveyed (0x0020) or a bad saved position (0x0200).
    int colour = (minor_alarms & 0x0220) ? YELLOW : GREY;
    // The sign is carried by the letter and the number is printed without it: a latitude of -0.5
    // radians shows as 28.64788976 with S. The longitude line reuses the array, changing only the
    // letter.
    char suffix[4] = {(char)DEGREE, ' ', lat >= 0.0 ? 'N' : 'S', 0};
    draw_text(panel_top + 7, 0, colour, "Lat: %12.8lf%s", fabs(lat * rad_to_deg), suffix);
    suffix[2] = lon >= 0.0 ? 'E' : 'W';
    draw_text(panel_top + 8, 0, colour, "Lon: %12.8lf%s", fabs(lon * rad_to_deg), suffix);
    // Altitude is held in metres and converted at 39.37 inches to the metre, so 100 m shows as
    // 328.08333333 feet.
    if (alt_unit == 'f')
        draw_text(panel_top + 9, 0, colour, "Alt:%13.8lf'   ", alt * 39.37 / 12.0);
    else
        draw_text(panel_top + 9, 0, colour, "Alt: %13.9lf m ", alt);
}

// Returns the value if it lies in the range and 0 otherwise, which keeps wild numbers from
// upsetting the table's columns. The flags say whether each limit itself counts: a signal level of
// exactly 100 is shown as 0, an azimuth of exactly 360 stays. A NaN fails every comparison and
// gives 0.
static double shown(float v, double lo, double hi, bool lo_inclusive, bool hi_inclusive)
{
    double d = v;
    bool ok = (lo_inclusive ? d >= lo : d > lo) && (hi_inclusive ? d <= hi : d < hi);
    return ok ? d : 0.0;
}

int16_t sat_panel_row, sat_panel_col, sat_panel_rows;
uint8_t sat_panel_params;

void reset_sat_panel()
{
    // With a row count of 0 the next drawing finds nothing to blank, which suits a screen on which
    // no earlier panel remains.
    sat_panel_row = sat_panel_col = sat_panel_rows = 0;
    sat_panel_params = 0;
}

static void sat_panel_origin(int* row, int* col)
{
    // Normally the panel starts below the last row of draw_rcvr_panel, panel_top + 9, one row
    // lower on tall screens. With the deviation tables up it moves to the last eight text rows,
    // exactly enough for the parameter lines, or to column 78 at the top in graphics mode.
    if (adev_show == 0) {
        *col = 0;
        *row = panel_top + 10 + (scr_height >= 768 ? 1 : 0);
    } else if (text_mode) {
        *col = 0;
        *row = text_rows - 8;
    } else {
        *col = 78;
        *row = 0;
    }
}

// True when the deviation tables leave no space for the satellite table. The parameter lines are
// not affected, since both callers test for them first.
static bool sat_panel_counts_only() { return adev_show && (text_mode || scr_width < 1024); }

// Rows the panel now takes: eight parameter lines, or the header and the table.
static int sat_panel_needs()
{
    // These tests must match the branches of draw_sat_panel, which passes this result to
    // settle_sat_panel as the rows it drew. With sat_rows at 12 the answer is 13, or 9 beside the
    // deviation tables.
    if (show_osc_params || disc_enabled == 0) return 8;
    if (sat_panel_counts_only()) return 0;
    int limit = sat_rows;
    if (adev_show && limit > 8) limit = 8;
    return 1 + limit;
}

// The widest row of the table: the blanks of an unused row.
static const char* sat_row_blanks()
{
    // Points at the last 66 characters of blank_line, or at all of it if shorter. The widest
    // satellite row is exactly 66 characters, so from column 0 the blanks end just before the
    // minor alarms at column 66.
    size_t len = strlen(blank_line);
    return blank_line + (len > 66 ? len - 66 : 0);
}

// Rows the last drawing at this origin used beyond `rows` are left over from a
// larger table (or one redrawn elsewhere since): blank them, or a satellite shows
// twice, or a stale value stays on the screen.
static void settle_sat_panel(int row, int col, int rows)
{
    // Only a drawing at the same origin can have leftovers here. Going from 13 rows to 9 blanks
    // rows 9 to 12; a larger count blanks none. The new extent is recorded afterwards, since the
    // loop needs the old one.
    if (row == sat_panel_row && col == sat_panel_col)
        for (int r = rows; r < sat_panel_rows; r++) vidstr(row + r, col, GREY, sat_row_blanks());
    sat_panel_row = (int16_t)row;
    sat_panel_col = (int16_t)col;
    sat_panel_rows = (int16_t)rows;
}

void trim_sat_panel()
{
    int row, col;
    sat_panel_origin(&row, &col);
    int rows = sat_panel_needs();
    // Acts only when the panel shrinks in place. Recording a larger count here would claim rows
    // that have not been drawn yet.
    if (row == sat_panel_row && col == sat_panel_col && rows < sat_panel_rows) settle_sat_panel(row, col, rows);
}

void draw_sat_panel()
{
    int col, row;
    sat_panel_origin(&row, &col);
    // row advances while drawing, so the origin is kept separately for settle_sat_panel.
    const int row0 = row, rows = sat_panel_needs();

    if (show_osc_params || disc_enabled == 0) {
        // The parameter lines are shorter than the table's rows they take over.
        if (!sat_panel_params && row0 == sat_panel_row && col == sat_panel_col)
            for (int r = 0; r < 8 && r < sat_panel_rows; r++) vidstr(row0 + r, col, GREY, sat_row_blanks());
        // Set after the blanking, so the table is cleared once on the change to parameters and not
        // at each later redraw.
        sat_panel_params = 1;
        draw_text(row++, col, GREY, "Jam sync thresh: %f ns    ", jam_sync_thresh);
        draw_text(row++, col, GREY, "Max freq offset: %f ppb    ", max_freq_offset);
        draw_text(row++, col, GREY, "Time constant: %f secs    ", time_constant);
        draw_text(row++, col, GREY, "Damping factor: %f    ", damping);
        draw_text(row++, col, GREY, "Osc gain: %f Hz/V    ", osc_gain);
        draw_text(row++, col, GREY, "Min DAC volts: %f V    ", min_dac_volts);
        draw_text(row++, col, GREY, "Max DAC volts: %f V    ", max_dac_volts);
        draw_text(row++, col, GREY, "Initial DAC voltage: %f V    ", initial_dac);
        settle_sat_panel(row0, col, rows);
        // Returns before the recount, so sat_count and both masks keep their values while the
        // parameters are shown.
        return;
    }

    sat_count = 0;
    // The old mask has to be saved before it is cleared, because the comparison at the end depends
    // on it.
    last_sats_used_mask = sats_used_mask;
    sats_used_mask = 0;
    // Table rows are as wide as the blanks of a row: they cover parameter lines.
    sat_panel_params = 0;

    if (sat_panel_counts_only()) {
        // The deviation tables take the room: only count.
        int n = 0;
        for (int prn = 1; prn <= sat_prn_last(); prn++) {
            if (!sat_info[prn].tracked) continue;
            // Stops at sat_rows tracked satellites although nothing is drawn, so the count covers
            // no more of them than the full table would.
            if (++n > sat_rows) break;
            if (sat_info[prn].used > 0) {
                // The mask has one bit for each PRN from 1 to 32, PRN 5 being 0x10. Higher PRNs
                // would shift beyond its width, so they enter only sat_count.
                if (prn <= 32) sats_used_mask |= 1u << (prn - 1);
                sat_count++;
            }
        }
    } else {
        if (adev_show)
            draw_text(row++, col, GREY, "PRN  AZ     EL     DOPPLER   CARRIER    %s", sig_units);
        else if (ident_seen)
            draw_text(row++, col, GREY, "PRN  AZ     EL     DOPPLER   CARRIER    %s   ACCU", sig_units);
        else
            draw_text(row++, col, GREY, "PRN  AZ     EL     DOPPLER   CARRIER    %s   CLOCK BIAS    ACCU",
                      sig_units);

        int limit = sat_rows;
        if (adev_show && limit > 8) limit = 8;
        int n = 0;
        for (int prn = 1; prn <= sat_prn_last(); prn++) {
            const sat_record& s = sat_info[prn];
            if (!s.tracked) continue;
            // A satellite beyond the limit ends the loop with n at limit + 1, which the filler
            // loop below has to correct.
            if (++n > limit) break;
            double az = shown(s.azimuth, 0.0, 360.0, true, true);
            double el = shown(s.elevation, 0.0, 360.0, true, true);
            double dop = shown(s.doppler, -10000.0, 10000.0, false, false);
            double car = shown(s.carrier, -100000.0, 100000.0, false, false);
            double sig = shown(s.sig_level, 0.0, 100.0, true, false);
            double bias = shown(s.clock_bias, -0.000001, 0.000001, true, true);
            double accu = shown(s.accu, 0.0, 100.0, true, false);
            // Yellow is tracked only; green is used in the solution.
            int colour = YELLOW;
            if (s.used > 0) {
                colour = GREEN;
                if (prn <= 32) sats_used_mask |= 1u << (prn - 1);
                sat_count++;
            }
            if (model_other()) {
                // The constellation's letter before a PRN that may have three digits.
                char id[16];
                // Four characters plus the blank in the row format take the same five columns as
                // the plain PRN field, so the values stay under the headings.
                snprintf(id, sizeof id, "%c%3d", s.tracked, prn);
                if (adev_show)
                    draw_text(row++, col, colour, "%s %5.1f  %-5.1f  %8.2f  %8.2f  %5.1f", id, az, el, dop, car, sig);
                else
                    draw_text(row++, col, colour, "%s %5.1f  %-5.1f  %8.2f  %8.2f  %5.1f  %-6.2f", id, az, el, dop,
                              car, sig, accu);
            } else if (adev_show)
                draw_text(row++, col, colour, " %02d  %5.1f  %-5.1f  %8.2f  %8.2f  %5.1f", prn, az, el, dop, car, sig);
            else if (ident_seen)
                draw_text(row++, col, colour, " %02d  %5.1f  %-5.1f  %8.2f  %8.2f  %5.1f  %-6.2f", prn, az, el, dop,
                          car, sig, accu);
            else
                draw_text(row++, col, colour, " %02d  %5.1f  %-5.1f  %8.2f  %8.2f  %5.1f  %12.5g  %-6.2f", prn, az,
                          el, dop, car, sig, bias, accu);
        }

        // Fills the table up to the limit, so that header and rows always add up to what
        // sat_panel_needs returned. With a limit of 8, five tracked satellites leave three filler
        // rows; ten leave n at 9, which is brought back to 8 and adds none.
        for (n = n > limit ? limit : n; n < limit; n++) {
            // The full-width blanks go first to clear the old row, then the short mark is written
            // over their start.
            vidstr(row, col, GREY, sat_row_blanks());
            vidstr(row, col, GREY, " ..");
            row++;
        }
    }
    settle_sat_panel(row0, col, rows);

    // Bit 7 flags a change and the low bits carry the new count, so six satellites in use give
    // 0x86. Comparing masks rather than counts also catches one satellite replacing another.
    if (sats_used_mask != last_sats_used_mask) sat_change = (uint8_t)(sat_count | 0x80);
}
