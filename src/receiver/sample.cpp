// Supplemental timing report 0x8F-AC: the second's sample, protected against damaged
// or absurd values, and the once-a-second steps it drives, in their fixed order.
#include "receiver/sample.h"
#include "frame/settings.h"
#include "link/tsip.h"
#include "logs/log.h"
#include "link/com.h"
#include "queues/queues.h"
#include "receiver/changes.h"
#include "receiver/dispatch.h"
#include "receiver/model.h"
#include "receiver/rcvr_state.h"
#include "receiver/reports.h"
#include "stats/adev.h"
#include <cmath>
#include <cstdio>
#include <cstring>

double convert_temp(float celsius)
{
    double c = celsius;
    switch (temp_unit) {
    case 'F': return c * 1.8 + 32.0;
    case 'R': return (c + 273.15) * 1.8;
    case 'K': return c + 273.15;
    case 'D': return (100.0 - c) * 1.5;
    case 'N': return c * 0.33;
    case 'O':
    case 'E': return c * 0.525 + 7.5;
    default: return c;
    }
}

// Truncates toward zero to a multiple of `scale` / `per` units, every step in single
// precision as the graphs' reference lines are.
static float truncate_to(float value, float per, float scale)
{
    if (!(scale > 0.0f)) return value;
    float t = value * per;
    t = t / scale;
    t = truncf(t);
    t = t * scale;
    return t / per;
}

// The report's fields, read whole before any of them is taken.
struct supplemental_fields {
    uint8_t rcvr_mode, disc_mode, survey_progress;
    uint32_t holdover_secs;
    uint16_t critical_alarms, minor_alarms;
    uint8_t gps_status, disc_activity;
    float pps_offset, osc_offset; // ns, ppb (clock bias and bias rate on the Resolution family)
    uint32_t dac_value;           // DAC counts
    float dac_voltage, temperature; // volts, degrees Celsius
    double lat, lon, alt;         // radians, radians, metres
    float quant_error;            // ns, Resolution family
};

// The PPS and OSC series begin again: the queues, their deviation tables and the
// graph are emptied, and the log starts a new block under a fresh header.
static void restart_series()
{
    series_restarts++;
    reset_queues();
    reset_adevs();
    reopen_log();
    tell(CHANGE_SERIES);
}

// Whether this second has a label of its own. A second whose timing report was lost
// still holds the previous second's: it takes the next one when the arrival gap since
// the previous report matches the line's pace, no bytes were lost from the ring since
// (they may have held seconds) and no minute ends (a leap second could make it second
// 60); else it is left out (a gap): never a second labelled twice.
static bool second_labelled()
{
    int64_t at = packet_start_q >= 0 ? com_q_time[packet_start_q & (COM_Q_SIZE - 1)] : 0;
    bool fresh = time_fresh != 0;
    bool labelled = true;
    uint32_t overruns = com_errors.load();
    if (!fresh && time_reports_seen && time_valid) {
        int64_t gap = at && last_supp_ns ? at - last_supp_ns : 0;
        int64_t off = gap - supp_gap_ns;
        bool one_second = last_supp_fresh && supp_gap_ns > 0 && gap > 0 && (off < 0 ? -off : off) < supp_gap_ns / 4 &&
                          overruns == supp_com_errors;
        if (one_second && time_sec < 59) {
            time_sec++;
            tow = tow + 1 < 604800 ? tow + 1 : 0;
        } else {
            labelled = false;
            seconds_unlabelled++;
        }
    }
    // The pace: the gap between the last two reports that had their own label; bytes
    // read in one burst (a gap of 0) leave it unknown, and the arrival says nothing.
    if (fresh && last_supp_fresh && at && last_supp_ns) supp_gap_ns = at - last_supp_ns;
    last_supp_fresh = fresh;
    last_supp_ns = at;
    supp_com_errors = overruns;
    time_fresh = 0;
    return labelled;
}

void decode_supplemental_timing()
{
    supplemental_fields f;
    f.rcvr_mode = (uint8_t)(tsip_byte() & 0xFF);
    f.disc_mode = (uint8_t)(tsip_byte() & 0xFF);
    f.survey_progress = (uint8_t)(tsip_byte() & 0xFF);
    f.holdover_secs = tsip_dword();
    f.critical_alarms = tsip_word();
    f.minor_alarms = tsip_word();
    f.gps_status = (uint8_t)(tsip_byte() & 0xFF);
    f.disc_activity = (uint8_t)(tsip_byte() & 0xFF);
    (void)tsip_byte(); // spare status
    (void)tsip_byte();
    f.pps_offset = (float)tsip_single();
    f.osc_offset = (float)tsip_single();
    f.dac_value = tsip_dword();
    f.dac_voltage = (float)tsip_single();
    f.temperature = (float)tsip_single();
    f.lat = tsip_double();
    f.lon = tsip_double();
    f.alt = tsip_double();
    f.quant_error = 0.0f;
    const model_traits& m = model();
    if (m.clock_bias) {
        f.quant_error = (float)tsip_single();
        for (int k = 0; k < 4; k++) (void)tsip_byte(); // reserved
    } else {
        for (int k = 0; k < 8; k++) (void)tsip_byte(); // spare
    }
    tsip_end();

    // A damaged report changes no state: its modes, alarms and position may be
    // bytes of another packet.
    if (!tsip_error) {
        rcvr_mode = f.rcvr_mode;
        disc_mode = f.disc_mode;
        survey_progress = f.survey_progress;
        holdover_secs = f.holdover_secs;
        critical_alarms = f.critical_alarms;
        minor_alarms = f.minor_alarms;
        gps_status = f.gps_status;
        disc_activity = f.disc_activity;
        pps_offset = f.pps_offset;
        osc_offset = f.osc_offset;
        dac_voltage = f.dac_voltage;
        temperature = f.temperature;
        lat = f.lat;
        lon = f.lon;
        alt = f.alt;
        if (m.clock_bias) quant_error_ns = f.quant_error;
        if (m.dac_value) dac_value = f.dac_value;
        if (model_other()) {
            // Bits a model does not define mean nothing there.
            critical_alarms &= m.critical_mask;
            minor_alarms &= m.minor_mask;
        }
    }
    if (m.clock_bias && !tsip_error) {
        // The receiver's own clock, not a disciplined oscillator: the PPS series is the
        // pulse's quantization error once the receiver reports one, else the clock bias.
        clock_bias_ns = pps_offset;
        bias_rate_ppb = osc_offset;
        if (!quant_reported && quant_error_ns != 0.0f && quant_error_ns == quant_error_ns) {
            quant_reported = 1;
            tell(CHANGE_SERIES); // the series' names change
        }
        if (quant_reported) pps_offset = quant_error_ns;
    }

    bool unlabelled = !second_labelled();

    // The samples of another quantity start their series afresh.
    int kind = series_kind_now();
    bool other_kind = series_fed >= 0 && kind != series_fed;
    if (!tsip_error && kind != series_fed) {
        if (other_kind) restart_series();
        series_fed = kind;
        other_kind = false;
    }

    if (tsip_error) {
        pps_offset = last_pps_offset;
        osc_offset = last_osc_offset;
        dac_voltage = last_dac_voltage;
        temperature = last_temperature;
    } else {
        // Written so that a value that is not a number fails too.
        if (!(dac_voltage >= -10.0f && dac_voltage <= 10.0f)) dac_voltage = last_dac_voltage;
        if (temperature >= -55.0f && temperature <= 100.0f)
            temperature = (float)convert_temp(temperature);
        else
            temperature = last_temperature; // already in the display unit
    }

    // A damaged second's stand-ins are the last sound second's: of another quantity
    // when the series has changed since, so they are not queued.
    if (adev_period > 0 && !other_kind && !unlabelled) {
        adev_count++;
        if (adev_count >= adev_period) {
            put_adev_q();
            adev_count = 0;
        }
    }
    if (!unlabelled) {
        check_time_stamp(0, 1);
        log_count++;
        if (log_count >= log_interval) write_log_line();
    }

    // A damaged report still gave the adev queue and the log the previous values.
    if (tsip_error) return;

    last_pps_offset = pps_offset;
    last_osc_offset = osc_offset;
    last_dac_voltage = truncate_to(dac_voltage, 1000000.0f, dac_scale);
    last_temperature = truncate_to(temperature, 1000.0f, temp_scale);

    if (!first_sample_seen) {
        // The alarms the receiver starts with are not changes.
        first_sample_seen = 1;
        last_critical_alarms = critical_alarms;
        last_minor_alarms = minor_alarms;
    }

    if (!updates_paused) update_adevs(adev_type);
    tell(CHANGE_SECOND);
    log_state_changes();

    if (!time_valid || unlabelled) return;
    if (updates_paused) return;
    update_plot_q(adev_show == 0 ? 1 : 0);

    if (!first_plot_pending) return;
    disc_enabled = !model().discipline || disc_mode != 6;
    manual_holdover = disc_mode == 3;
    tell(CHANGE_FIRST_PLOT);
    first_plot_pending = 0;
}

void check_time_stamp(uint16_t log_flag, uint16_t interval)
{
    if (!event_log) return;

    // The day table has 13 entries; a month outside 1-12 counts as no month.
    int16_t before = time_month <= 12 ? days_before_month[time_month] : 0;
    uint32_t days = (uint32_t)(uint16_t)(time_year - 2009) * 365u + (uint32_t)(int32_t)before + time_day;
    uint32_t stamp = days * 86400u + time_hour * 3600u + time_min * 60u + time_sec;

    int kind = 0;
    if (prev_stamp_valid) {
        int32_t d = (int32_t)(stamp - (uint32_t)prev_stamp);
        if (d == 0)
            kind = 1;
        else if (log_flag == 0 && d != 1)
            kind = 2;
        else if (log_flag == 1 && d != (int32_t)interval)
            kind = 3;
    }

    if (kind) {
        plot_entry e = get_plot_q(plot_q_in);
        e.flags |= flag_time_error;
        put_plot_q(plot_q_in, e);
        static const char* const texts[4] = {"", "#! time stamp duplicated.\n", "#! time stamp skipped.\n",
                                              "#! time stamp skipped in log file\n"};
        write_log_event(texts[kind], EVENT_STAMP);
        if (log_flag == 1) {
            char text[96];
            snprintf(text, sizeof text, "#! time stamp skip in log.  interval=%u  prev=%ld this=%ld",
                     (unsigned)interval, (long)prev_stamp, (long)(int32_t)stamp);
            tell(CHANGE_STAMP_SKIP, 0, text);
        }
    }

    prev_stamp = (int32_t)stamp;
    prev_stamp_valid = time_valid;
}

// Appends formatted text to a bounded line.
static void add(char* line, size_t size, const char* text)
{
    size_t n = strlen(line);
    if (n + 1 < size) snprintf(line + n, size - n, "%s", text);
}

static const char* rcvr_mode_text(uint8_t code, char* buf, size_t size)
{
    switch (code) {
    case 0: return "2D/3D";
    case 1: return "Single satellite";
    case 3: return "2D";
    case 4: return "3D";
    case 5: return "DGPS reference";
    case 6: return "2D clock hold";
    case 7: return "Overdetermined clock";
    default: snprintf(buf, size, "?%u?", code); return buf;
    }
}

static const char* gps_status_text(uint8_t code, char* buf, size_t size)
{
    switch (code) {
    case 0: return "Doing fixes";
    case 1: return "No GPS time";
    case 3: return "PDOP too high";
    case 8: return "No usable sats";
    case 9: return "1 usable sat";
    case 10: return "2 usable sats";
    case 11: return "3 usable sats";
    case 12: return "chosen sat unusable";
    case 16: return "TRAIM rejected fix";
    default: snprintf(buf, size, "?%02X?", code); return buf;
    }
}

static const char* disc_mode_text(uint8_t code, char* buf, size_t size)
{
    switch (code) {
    case 0: return "Normal";
    case 1: return "Power-up";
    case 2: return "Auto holdover";
    case 3: return "Manual holdover";
    case 4: return "Recovery mode";
    case 6: return "Disabled";
    default: snprintf(buf, size, "?%u?", code); return buf;
    }
}

static const char* disc_activity_text(uint8_t code, char* buf, size_t size)
{
    switch (code) {
    case 0: return "Phase locking";
    case 1: return "Warming up";
    case 2: return "Frequency locking";
    case 3: return "Placing PPS";
    case 4: return "Initializing loop filter";
    case 5: return "Compensating OCXO";
    case 6: return "Inactive";
    case 8: return "Recovery";
    case 9:
        if (rcvr_model == MODEL_TBOLT_E) return "Calibration";
        snprintf(buf, size, "?%02X?", code);
        return buf;
    default: snprintf(buf, size, "?%02X?", code); return buf;
    }
}

typedef const char* (*code_text_fn)(uint8_t, char*, size_t);

static void log_code_change(uint8_t value, uint8_t* copy, const char* head, code_text_fn text_of)
{
    if (value != *copy) {
        char code_buf[16], line[128];
        snprintf(line, sizeof line, "%s%s: at tow %lu\n", head, text_of(value, code_buf, sizeof code_buf),
                 (unsigned long)tow);
        write_log_event(line, EVENT_MODE);
    }
    *copy = value;
}

struct bit_texts {
    uint16_t bit;
    const char* set;
    const char* clear;
};

static const bit_texts critical_texts[] = {
    {0x0001, "  ROM:BAD", "  ROM:OK"},   {0x0002, "  RAM:BAD", "  RAM:OK"},
    {0x0004, "  Power:BAD", "  Power:OK "}, {0x0008, "  FPGA:BAD", "  FPGA:OK "},
    {0x0010, "  OSC: BAD", "  OSC: OK "},
};

// Bit 5 (survey) and bits 12-15 have no text; bits 1 and 2 share the antenna text.
static const bit_texts minor_texts[] = {
    {0x0001, "OSC age alarm   ", "OSC age normal   "}, {0x0008, "No sats usable   ", "Tracking sats   "},
    {0x0010, "Undisciplined   ", "Discipline OK   "},  {0x0040, "No saved posn   ", "Position saved   "},
    {0x0080, "LEAP PENDING!    ", "No leap second   "}, {0x0100, "Test mode set    ", "Normal op mode   "},
    {0x0200, "Saved posn BAD   ", "Saved posn OK    "}, {0x0400, "EEPROM corrupt   ", "EEPROM data OK   "},
    {0x0800, "No almanac    ", "Almanac OK    "},
};

static void add_bit_texts(char* line, size_t size, const bit_texts* t, size_t n, uint16_t value, uint16_t changed)
{
    for (size_t k = 0; k < n; k++) {
        if (changed & t[k].bit) add(line, size, (value & t[k].bit) ? t[k].set : t[k].clear);
    }
}

void log_state_changes()
{
    if (!log_events_wanted() || !event_log) return;

    log_code_change(rcvr_mode, &last_rcvr_mode, "#! new reciever mode: ", rcvr_mode_text);
    log_code_change(gps_status, &last_gps_status, "#! new gps status: ", gps_status_text);
    // A receiver without disciplining reports nothing there that could change.
    const model_traits& m = model();
    if (m.discipline) {
        log_code_change(disc_mode, &last_disc_mode, "#! new discipline mode: ", disc_mode_text);
        log_code_change(disc_activity, &last_disc_activity, "#! new discipline state: ", disc_activity_text);
    }

    char line[512], tail[48];
    snprintf(tail, sizeof tail, ": at tow %lu\n", (unsigned long)tow);

    uint16_t changed = critical_alarms ^ last_critical_alarms;
    if (changed) {
        snprintf(line, sizeof line, "#! new critical alarm state %04X:  ", critical_alarms);
        add_bit_texts(line, sizeof line, critical_texts, sizeof critical_texts / sizeof critical_texts[0],
                      critical_alarms, changed);
        add(line, sizeof line, tail);
        write_log_event(line, EVENT_ALARM);
    }
    last_critical_alarms = critical_alarms;

    changed = minor_alarms ^ last_minor_alarms;
    if (changed) {
        snprintf(line, sizeof line, "#! new minor alarm state %04X:  ", minor_alarms);
        add_bit_texts(line, sizeof line, minor_texts, 1, minor_alarms, changed);
        if (changed & 0x0006) {
            if (minor_alarms & 0x0002)
                add(line, sizeof line, "Antenna open   ");
            else if (minor_alarms & 0x0004)
                add(line, sizeof line, "Antenna short   ");
            else
                add(line, sizeof line, "Antenna OK   ");
        }
        add_bit_texts(line, sizeof line, minor_texts + 1, sizeof minor_texts / sizeof minor_texts[0] - 1,
                      minor_alarms, changed);
        if (model_names_pps_alarm() && (changed & 0x1000))
            add(line, sizeof line, (minor_alarms & 0x1000) ? "PPS not generated   " : "PPS generated   ");
        add(line, sizeof line, tail);
        write_log_event(line, EVENT_ALARM);
    }
    last_minor_alarms = minor_alarms;
}
