// The receiver subsystem owns rcvr_state: what the report decoders learned of the
// receiver (time, the second's sample, status, satellites, configuration), plus the
// packet bookkeeping shared with the TSIP codec.
#pragma once
#include <cstdint>

// Packet bookkeeping.
extern int16_t msg_id;           // token that opened the packet, then its id byte
extern uint8_t subcode;          // sub-code of the packet once read; 0 otherwise
extern uint32_t packet_count;    // packets started
extern uint32_t bad_packets;     // packets found faulty
extern uint32_t supplemental_count; // supplemental timing reports read to their end: seconds' samples taken

// Time of day.
extern uint32_t tow;             // seconds, GPS time of week of the last accepted report
extern int16_t utc_offset;       // seconds GPS-UTC; -32768 = none received
extern uint8_t time_flags;       // bits: 0 UTC, 2 no time, 3 no UTC offset, 4 user time
extern uint8_t last_time_flags;  // time_flags of the previous accepted report
extern uint8_t time_sec, time_min, time_hour; // 0-61, 0-60, 0-24
extern uint16_t time_day, time_month, time_year; // 1-31, 1-12, 2008-2100
extern uint8_t time_valid;       // flag: a report or log sample has supplied the time
extern uint8_t last_time_sec;    // seconds of the previous accepted report; 99 = none
extern uint8_t time_fresh;       // flag: the time fields came from a 0x8F-AB since the last 0x8F-AC
extern uint8_t time_reports_seen; // flag: the receiver sends 0x8F-AB (latched)
extern int64_t last_supp_ns;     // ns (host clock) the last 0x8F-AC's first byte was read; 0 unknown
extern uint8_t last_supp_fresh;  // flag: the last 0x8F-AC had its own 0x8F-AB
extern int64_t supp_gap_ns;      // ns between the last two 0x8F-ACs that both had their own; 0 unknown
extern uint32_t supp_com_errors; // com_errors (ring overruns) when the last 0x8F-AC was read
extern uint32_t seconds_unlabelled; // seconds left out of the log, queues and plots: their 0x8F-AB was lost
extern uint8_t leap_adjusted;    // flag: days_before_month adjusted for the year
extern int16_t days_before_month[13]; // days of the year before the first of month 1-12
extern const char* const month_names[13]; // "???", "Jan" ... "Dec"

// Per-second sample and receiver status.
extern uint8_t rcvr_mode;        // receiver (positioning) mode code
extern uint8_t disc_mode;        // discipline mode code
extern uint8_t survey_progress;  // percent
extern uint32_t holdover_secs;   // seconds
extern uint16_t critical_alarms; // bits, set = bad
extern uint16_t minor_alarms;    // bits
extern uint8_t gps_status;       // GPS decoding status code
extern uint8_t disc_activity;    // discipline activity code
extern float pps_offset;         // nanoseconds
extern float osc_offset;         // ppb
extern float dac_voltage;        // volts
extern float temperature;        // display unit (temp_unit)
extern double lat, lon;          // radians
extern double alt;               // metres
extern float last_pps_offset;    // nanoseconds, last good second
extern float last_osc_offset;    // ppb, last good second
extern float last_dac_voltage;   // volts, truncated to a multiple of dac_scale microvolts
extern float last_temperature;   // display unit, truncated to a multiple of temp_scale millidegrees
extern uint8_t last_rcvr_mode;   // at the last event check; initial 7
extern uint8_t last_gps_status, last_disc_mode, last_disc_activity;
extern uint16_t last_critical_alarms, last_minor_alarms;
extern uint8_t first_sample_seen;  // flag
extern uint8_t first_plot_pending; // flag; initial 1
extern uint8_t disc_enabled;     // flag: disciplining on
extern uint8_t manual_holdover;  // flag
extern uint8_t holdover_seen;    // flag
extern int32_t adev_count;       // seconds towards the next adev-queue entry (32 bits: adev_period is)
extern int32_t log_count;        // seconds towards the next log line
extern int32_t prev_stamp;       // seconds, time stamp of the previous sample
extern uint8_t prev_stamp_valid; // flag

// Satellites and configuration.
struct sat_record {
    uint8_t tracked;   // 'G' when in the latest signal-level report, else 0
    float sig_level;   // unit of sig_units
    float carrier;     // raw measurement, third single
    float doppler;     // raw measurement, fourth single
    float accu;        // ephemeris status, last single
    float elevation;   // degrees
    float azimuth;     // degrees
    int16_t used;      // PRN when used in the fix, -PRN when listed unused, else 0
    float clock_bias;  // seconds
};
constexpr int SAT_SLOTS = 256;        // one per PRN byte value
extern sat_record sat_info[SAT_SLOTS]; // index = PRN, 1-32 on the Thunderbolt; 0 absorbs PRNs out of range
// Constellation of each entry (0x5D numbering): 0 GPS, 1 GLONASS, 2 BeiDou, 3 Galileo, 5 QZSS, 9 SBAS.
extern uint8_t sat_gnss[SAT_SLOTS];
extern uint8_t sat_gnss_reported[SAT_SLOTS]; // flag: sat_gnss is the report's (0x5D), not guessed from the PRN
extern uint32_t sats_used_mask;      // bit PRN-1 per satellite used in the fix
extern uint32_t last_sats_used_mask;
extern int16_t sat_count;            // satellites used in the fix
extern uint8_t sat_change;           // sat_count | 0x80 when the used set changed
extern char sig_units[4];            // "dB ", "AMU" or three blanks
extern int16_t sat_rows;             // rows of the satellite table shown
extern int16_t sat_rows_max;         // 8 at start; 11 or 12 after an identity report
extern uint8_t pps_enabled;          // flag
extern uint8_t pps_polarity;         // 0 rising
extern double pps_delay;             // seconds
extern uint8_t osc_polarity;         // 0 rising
extern uint8_t timing_mode;          // UTC/GPS timing mode byte
extern float time_constant;          // seconds
extern float damping;                // factor
extern float osc_gain;               // Hz/V
extern float min_dac_volts, max_dac_volts; // volts
extern float jam_sync_thresh;        // ns
extern float max_freq_offset;        // ppb
extern float initial_dac;            // volts
extern uint8_t survey_save;          // flag
extern uint32_t survey_length;       // samples
extern uint8_t filter_pv, filter_static, filter_alt, filter_kalman; // flags
extern uint8_t ident_seen;           // flag
extern uint8_t ident_seen_drawn;     // flag: ident_seen when the identity layout last redrew the screen
extern uint32_t rollover_repairs;    // count of timing reports moved forward by 1024-week cycles
extern uint32_t rcvr_serial_number;  // serial number of 0x1C-83 or 0x8F-41; 0 = none yet
extern char rcvr_firmware[16];       // application version of 0x45 ("3.0"); "" = none yet

// UTC parameters (report 0x58 type 5, sent when asked for by the time service).
extern uint8_t utc_params_seen;      // flag: a report came whose offset agreed with the timing report's
extern int16_t utc_dt_ls;            // s, GPS-UTC now
extern int16_t utc_dt_lsf;           // s, GPS-UTC after the announced leap second
extern uint16_t utc_wn_lsf;          // GPS week of the leap second, as reported (perhaps modulo 256)
extern uint16_t utc_dn;              // day of that week, 1 (Sunday) to 7, at whose end it comes

// Zeroes every receiver variable and restores the initial values; set_defaults
// then gives the ones the settings own. Used by tests.
void reset_rcvr_state();
