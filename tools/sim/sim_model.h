// The simulated receiver: its clock (GPS time, UTC offset, leap second, timing
// mode), the life cycle from power-up to phase lock, the oscillator with its noise
// and disciplining loop, the self-survey, the alarms, and every setting the console
// can read and change. One instance, advanced one second at a time.
#pragma once
#include <cstdint>

enum disc_phase {
    PH_WARMUP,      // oven warming, DAC at its initial voltage
    PH_FREQ,        // frequency locking
    PH_PLACE,       // placing the PPS (also after a jam sync)
    PH_FILTER,      // initialising the loop filter
    PH_LOCK,        // phase locking: normal operation
    PH_HOLD_AUTO,   // holdover because no satellite is usable
    PH_HOLD_MANUAL, // holdover asked for by the console
    PH_RECOVERY,    // back from holdover or from disciplining switched off
    PH_DISABLED     // disciplining switched off; the DAC stays where it is set
};

enum reset_kind { RESET_WARM, RESET_COLD, RESET_FACTORY };

struct rcvr_sim {
    // Clock
    int64_t tick;           // simulated second now, counted from the first sent
    int64_t gps_s;          // s since the GPS epoch, this second
    int utc_offset;         // s, GPS minus UTC
    int64_t leap_gps;       // GPS second shown as second 60 of UTC; -1 none pending
    uint8_t timing_mode;    // bit 0 UTC time, bit 1 UTC PPS (0x8F-A2)

    // Life cycle
    int64_t power_tick;     // tick of the last power-up
    int reboot_left;        // silent seconds left after a reset
    bool power_pending;     // the next second is the first after a reset
    reset_kind reboot_kind;
    bool startup_done;      // phase lock was reached since the last power-up
    bool hello_due;         // version and health reports due after a power-up
    int t_time, t_fix, t_utc, t_alm; // s after power-up when time, fixes, UTC offset, almanac come
    bool time_known, utc_known, almanac;
    int64_t time_lost_until; // tick: --no-time keeps the time unknown before it
    int64_t tow_jump_s;      // s the reported time is off the true time (--tow-jump)
    int warmup_s;           // s of oven warm-up in this power-up
    bool cold_oven;         // the board starts cold (first power-up)

    // Status, as reported in 0x8F-AC
    uint8_t rcvr_mode, disc_mode, disc_activity, gps_status, survey_pct;
    uint32_t holdover_s;    // s
    uint16_t critical, minor;        // bits
    uint16_t inj_critical, inj_minor; // bits injected by --alarm
    int used_count, tracked_count;

    // Oscillator and loop
    disc_phase phase;
    int64_t phase_tick;     // tick the phase began
    double temp_c;          // C, reported
    double temp_ou;         // C, slow random part of the temperature
    double v_null;          // V, DAC voltage that nulls the oscillator at 40 C (ages slowly)
    double dac_v;           // V, control voltage
    double x_ns;            // ns, true phase of the PPS against GPS
    double f_ppb;           // ppb, true frequency offset of the oscillator
    double integ;           // ns*s, loop integrator
    double dac_hold;        // V, loop base voltage
    double pps_ns;          // ns, reported PPS offset
    double osc_ppb;         // ppb, reported oscillator offset

    // Survey and position
    bool survey_on;
    uint32_t survey_done;   // fixes
    bool pos_known, pos_saved;
    double true_lat, true_lon, true_alt; // rad, rad, m
    double lat, lon, alt;   // rad, rad, m, as reported

    // Configuration
    uint8_t pps_enable, pps_polarity;
    double pps_delay_s;     // s, cable delay
    float pps_threshold;    // bias uncertainty threshold, m
    uint8_t osc_edge;       // 0 rising, 1 falling
    uint8_t io[4];          // position, velocity, timing, auxiliary option bytes (0x55)
    uint8_t filt[4];        // PV, static, altitude, Kalman filter switches (0x70)
    float time_constant;    // s
    float damping;
    float osc_gain;         // Hz/V
    float min_dac, max_dac; // V
    float jam_thresh;       // ns
    float max_freq;         // ppb
    float initial_dac;      // V
    uint8_t survey_enable, survey_save;
    uint32_t survey_len;    // fixes
    uint16_t mask0, mask1;  // packet broadcast masks (0x8F-A5)
    bool sat_enabled[33];   // index PRN; 0x39 operations 1 and 2
    bool sat_heed[33];      // index PRN; 0x39 operations 4 and 5
};

extern rcvr_sim rx;

// Bits of packet broadcast mask 0 the simulator honours.
const uint16_t MASK_AB = 0x0001;   // 0x8F-AB primary timing
const uint16_t MASK_AC = 0x0004;   // 0x8F-AC supplemental timing
const uint16_t MASK_A7 = 0x0010;   // 0x8F-A7 satellite solutions
const uint16_t MASK_AUTO = 0x0040; // 0x47, 0x6D, 0x5C and the position reports

const double DAC_HW_MIN = -5.0;    // V, range of the 20-bit DAC
const double DAC_HW_MAX = 5.0;     // V

// From the options; `gps0` is the GPS second of tick 0.
void model_init(int64_t gps0);
// Advances to second `tick`; false while the receiver is silent (rebooting).
bool model_tick(int64_t tick);
// Resets (0x1E, 0x25): silence, then a power-up of that kind.
void model_reset(reset_kind kind);
// Discipline commands of 0x8E-A3.
void model_discipline(uint8_t cmd);
// 0x8E-A0: sets the control voltage.
void model_set_dac(double volts);
// 0x8E-A6: restarts the self-survey.
void model_start_survey();
// Factory settings of everything the console can change.
void model_factory_config();

// Date and time fields of 0x8F-AB for this second, in the timing mode (UTC or GPS).
struct ab_time {
    uint32_t tow;      // s, GPS time of week
    uint16_t week;     // GPS week
    int16_t utc_offset; // s, as reported (0 until it is known)
    uint8_t flags;
    uint8_t sec, min, hour, day, month;
    uint16_t year;
};
ab_time model_time();
double model_tow(); // s, GPS time of week now
