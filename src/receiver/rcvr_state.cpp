#include "receiver/rcvr_state.h"
#include "receiver/changes.h"
#include "receiver/model.h" // reset with the state
#include "receiver/reports.h"
#include <cstring>

int16_t msg_id;
uint8_t subcode;
uint32_t packet_count;
uint32_t supplemental_count;
uint32_t bad_packets;

uint32_t tow;
int16_t utc_offset = -32768;
uint8_t time_flags;
uint8_t last_time_flags;
uint8_t time_sec, time_min, time_hour;
uint16_t time_day, time_month, time_year;
uint8_t time_valid;
uint8_t time_fresh;
uint8_t time_reports_seen;
int64_t last_supp_ns;
uint8_t last_supp_fresh;
int64_t supp_gap_ns;
uint32_t supp_com_errors;
uint32_t seconds_unlabelled;
uint8_t last_time_sec = 99;
uint8_t leap_adjusted;
int16_t days_before_month[13];
const char* const month_names[13] = {"???", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

uint8_t rcvr_mode;
uint8_t disc_mode;
uint8_t survey_progress;
uint32_t holdover_secs;
uint16_t critical_alarms;
uint16_t minor_alarms;
uint8_t gps_status;
uint8_t disc_activity;
float pps_offset, osc_offset, dac_voltage, temperature;
double lat, lon, alt;
float last_pps_offset, last_osc_offset, last_dac_voltage, last_temperature;
uint8_t last_rcvr_mode = 7;
uint8_t last_gps_status, last_disc_mode, last_disc_activity;
uint16_t last_critical_alarms, last_minor_alarms;
uint8_t first_sample_seen;
uint8_t first_plot_pending = 1;
uint8_t disc_enabled = 1;
uint8_t manual_holdover;
uint8_t holdover_seen;
int32_t adev_count;
int32_t log_count;
int32_t prev_stamp;
uint8_t prev_stamp_valid;

sat_record sat_info[SAT_SLOTS];
uint8_t sat_gnss[SAT_SLOTS];
uint8_t sat_gnss_reported[SAT_SLOTS];
uint32_t sats_used_mask;
uint32_t last_sats_used_mask;
int16_t sat_count;
uint8_t sat_change;
char sig_units[4] = "   ";
int16_t sat_rows = 8;
int16_t sat_rows_max = 8;
uint8_t pps_enabled;
uint8_t pps_polarity;
double pps_delay;
uint8_t osc_polarity;
uint8_t timing_mode;
float time_constant, damping, osc_gain, min_dac_volts, max_dac_volts;
float jam_sync_thresh, max_freq_offset, initial_dac;
uint8_t survey_save;
uint32_t survey_length;
uint8_t filter_pv = 1, filter_static = 1, filter_alt = 1, filter_kalman;
uint8_t ident_seen;
uint8_t ident_seen_drawn;
uint32_t rollover_repairs;
uint32_t rcvr_serial_number;
char rcvr_firmware[16];
uint8_t utc_params_seen;
int16_t utc_dt_ls, utc_dt_lsf;
uint16_t utc_wn_lsf, utc_dn;

static const int16_t month_starts[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

void reset_rcvr_state()
{
    reset_model();
    msg_id = 0;
    subcode = 0;
    packet_count = bad_packets = 0;
    supplemental_count = 0;
    tow = 0;
    utc_offset = -32768;
    time_flags = last_time_flags = 0;
    time_sec = time_min = time_hour = 0;
    time_day = time_month = time_year = 0;
    time_valid = 0;
    time_fresh = time_reports_seen = last_supp_fresh = 0;
    last_supp_ns = supp_gap_ns = 0;
    supp_com_errors = 0;
    seconds_unlabelled = 0;
    last_time_sec = 99;
    leap_adjusted = 0;
    memcpy(days_before_month, month_starts, sizeof days_before_month);
    rcvr_mode = disc_mode = survey_progress = 0;
    holdover_secs = 0;
    critical_alarms = minor_alarms = 0;
    gps_status = disc_activity = 0;
    pps_offset = osc_offset = dac_voltage = temperature = 0.0f;
    lat = lon = alt = 0.0;
    last_pps_offset = last_osc_offset = last_dac_voltage = last_temperature = 0.0f;
    last_rcvr_mode = 7;
    last_gps_status = last_disc_mode = last_disc_activity = 0;
    last_critical_alarms = last_minor_alarms = 0;
    first_sample_seen = 0;
    first_plot_pending = 1;
    disc_enabled = 1;
    manual_holdover = holdover_seen = 0;
    tell(CHANGE_RESET);
    adev_count = 0;
    log_count = 0;
    prev_stamp = 0;
    prev_stamp_valid = 0;
    memset(sat_info, 0, sizeof sat_info);
    memset(sat_gnss, 0, sizeof sat_gnss);
    memset(sat_gnss_reported, 0, sizeof sat_gnss_reported);
    sats_used_mask = last_sats_used_mask = 0;
    sat_count = 0;
    sat_change = 0;
    memcpy(sig_units, "   ", 4);
    sat_rows = sat_rows_max = 8;
    pps_enabled = pps_polarity = 0;
    pps_delay = 0.0;
    osc_polarity = 0;
    timing_mode = 0;
    time_constant = damping = osc_gain = min_dac_volts = max_dac_volts = 0.0f;
    jam_sync_thresh = max_freq_offset = initial_dac = 0.0f;
    survey_save = 0;
    survey_length = 0;
    filter_pv = filter_static = filter_alt = 1;
    filter_kalman = 0;
    ident_seen = ident_seen_drawn = 0;
    rollover_repairs = 0;
    rcvr_serial_number = 0;
    rcvr_firmware[0] = 0;
    utc_params_seen = 0;
    utc_dt_ls = utc_dt_lsf = 0;
    utc_wn_lsf = utc_dn = 0;
}

// days_before_month needs its table before the first report, tests or not.
static struct days_init {
    days_init() { memcpy(days_before_month, month_starts, sizeof days_before_month); }
} days_init_once;
