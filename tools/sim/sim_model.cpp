#include "sim_model.h"
#include "sim_clock.h"
#include "sim_family.h"
#include "sim_opts.h"
#include "sim_rand.h"
#include "sim_sats.h"
#include <cmath>
#include <cstring>

rcvr_sim rx;
static int64_t gps_base; // s, GPS second of tick 0

static const double OSC_PPB_PER_V = 350.0;  // ppb/V, the oscillator's own control gain (3.5 Hz/V at 10 MHz)
static const double TEMPCO_V_PER_C = 0.004; // V/C, DAC change that holds the frequency as the oven moves
static const double WHITE_PHASE_NS = 1.0;   // ns, white noise of the PPS measurement
static const double WHITE_FREQ_PPB = 0.003; // ppb, white noise of the frequency measurement
static const double FREQ_NOISE_PPB = 0.002; // ppb, oscillator frequency noise per second (a phase random walk)
static const double AGING_RW_V = 2e-7;      // V, random walk of the null voltage per second
static const double COLD_EXCESS_PPB = 30.0; // ppb, a cold oven runs fast by this much at power-up
static const int RESET_PAUSE_S = 3;         // s of silence after a reset
static const int RECOVERY_S = 10;           // s in recovery before normal operation
static const double EARTH_R_M = 6371000.0;  // m, for survey noise in radians

void model_factory_config()
{
    rx.pps_enable = 1;
    rx.pps_polarity = 0;
    rx.pps_delay_s = 0.0;
    rx.pps_threshold = 300.0f;
    rx.osc_edge = 0;
    static const uint8_t io_default[4] = {0x12, 0x02, 0x00, 0x00};
    memcpy(rx.io, io_default, 4);
    static const uint8_t filt_default[4] = {1, 1, 1, 0};
    memcpy(rx.filt, filt_default, 4);
    rx.time_constant = 100.0f;
    rx.damping = 1.2f;
    rx.osc_gain = 3.5f;
    rx.min_dac = -5.0f;
    rx.max_dac = 5.0f;
    rx.jam_thresh = 300.0f;
    rx.max_freq = 50.0f;
    rx.initial_dac = 0.2f;
    rx.survey_enable = 1;
    rx.survey_save = 1;
    rx.survey_len = opts.survey_len;
    rx.mask0 = 0x0055;
    rx.mask1 = 0x0000;
    rx.timing_mode = 0;
    for (int i = 0; i <= 32; i++) rx.sat_enabled[i] = rx.sat_heed[i] = true;
}

static void power_up(reset_kind kind, bool first)
{
    rx.power_tick = rx.tick;
    rx.hello_due = true;
    rx.phase = PH_WARMUP;
    rx.phase_tick = rx.tick;
    rx.startup_done = false;
    rx.time_known = rx.utc_known = false;
    rx.holdover_s = 0;
    if (kind == RESET_FACTORY) {
        model_factory_config();
        rx.pos_saved = false;
    }
    if (kind != RESET_WARM) rx.almanac = false;
    if (first || kind != RESET_WARM) {
        rx.t_time = 6;
        rx.t_fix = 15;
        rx.t_utc = 20;
        rx.t_alm = 40;
    } else {
        // A warm start knows the almanac, and with it the UTC offset.
        rx.t_time = 3;
        rx.t_fix = 6;
        rx.t_utc = 3;
        rx.t_alm = 0;
    }
    rx.cold_oven = first;
    rx.warmup_s = first ? opts.warmup_s : (opts.warmup_s < 5 ? opts.warmup_s : 5);
    rx.dac_v = rx.initial_dac;
    rx.integ = 0.0;
    rx.pos_known = rx.pos_saved;
    rx.survey_on = !rx.pos_known && rx.survey_enable;
    rx.survey_done = 0;
    for (int i = 0; i < sky_n; i++) sky[i].tracked_since = -1;
}

void model_init(int64_t gps0)
{
    memset(&rx, 0, sizeof rx);
    gps_base = gps0;
    rx.tick = 0;
    rx.gps_s = gps0;
    model_factory_config();
    rx.timing_mode = opts.utc ? 3 : 0;
    rx.utc_offset = opts.utc_offset;
    rx.leap_gps = -1;
    if (opts.leap_tick >= 0) {
        // The leap second ends the UTC minute of that tick: it takes the place of the
        // next minute's second 0, which comes one GPS second later.
        int64_t utc = gps0 + opts.leap_tick + GPS_EPOCH_UNIX - rx.utc_offset;
        int64_t next_minute = (utc / 60 + 1) * 60;
        rx.leap_gps = next_minute - GPS_EPOCH_UNIX + rx.utc_offset;
    }
    rx.true_lat = opts.lat_deg * M_PI / 180.0;
    rx.true_lon = opts.lon_deg * M_PI / 180.0;
    rx.true_alt = opts.alt_m;
    rx.v_null = 0.2 + 0.002 * rng_gauss(&model_rng);
    rx.temp_c = 40.0;
    sats_init(opts.sats, opts.sbas);
    if (opts.locked) {
        rx.power_tick = -100000;
        rx.t_time = rx.t_fix = rx.t_utc = rx.t_alm = 0;
        rx.time_known = rx.utc_known = rx.almanac = true;
        rx.warmup_s = 0;
        rx.phase = PH_LOCK;
        rx.phase_tick = -100000;
        rx.startup_done = true;
        rx.pos_known = rx.pos_saved = true;
        rx.dac_v = rx.dac_hold = rx.v_null;
        rx.x_ns = 0.0;
        rx.lat = rx.true_lat;
        rx.lon = rx.true_lon;
        rx.alt = rx.true_alt;
        for (int i = 0; i < sky_n; i++) sky[i].tracked_since = -100000;
    } else {
        power_up(RESET_COLD, true);
    }
}

void model_reset(reset_kind kind)
{
    if (rx.reboot_left > 0 || rx.power_pending) {
        if (kind > rx.reboot_kind) rx.reboot_kind = kind;
        return;
    }
    rx.reboot_left = RESET_PAUSE_S;
    rx.reboot_kind = kind;
}

static void start_recovery()
{
    rx.phase = PH_RECOVERY;
    rx.phase_tick = rx.tick;
    rx.dac_hold = rx.dac_v;
    rx.integ = 0.0;
    if (std::fabs(rx.x_ns) > rx.jam_thresh) rx.x_ns = rng_gauss(&model_rng) * 2.0;
}

static void set_phase(disc_phase p)
{
    rx.phase = p;
    rx.phase_tick = rx.tick;
}

void model_discipline(uint8_t cmd)
{
    disc_phase p = rx.phase;
    bool running = p == PH_LOCK || p == PH_RECOVERY;
    switch (cmd) {
    case 0: // jam sync: the PPS is placed again, the loop filter starts again
        if (running) {
            rx.x_ns = rng_gauss(&model_rng);
            set_phase(PH_PLACE);
        }
        break;
    case 2:
        if (running || p == PH_HOLD_AUTO || (rx.startup_done && (p == PH_PLACE || p == PH_FILTER))) {
            if (p != PH_HOLD_AUTO) rx.holdover_s = 0;
            set_phase(PH_HOLD_MANUAL);
        }
        break;
    case 3:
        if (p == PH_HOLD_MANUAL) {
            if (rx.used_count > 0)
                start_recovery();
            else
                set_phase(PH_HOLD_AUTO);
        }
        break;
    case 4:
        if (p != PH_DISABLED) set_phase(PH_DISABLED);
        break;
    case 5:
        if (p == PH_DISABLED) {
            if (rx.startup_done)
                start_recovery();
            else
                set_phase(PH_FREQ);
        }
        break;
    default:
        break;
    }
}

void model_set_dac(double volts)
{
    if (volts < DAC_HW_MIN) volts = DAC_HW_MIN;
    if (volts > DAC_HW_MAX) volts = DAC_HW_MAX;
    rx.dac_v = volts;
    rx.dac_hold = volts;
    rx.integ = 0.0;
}

void model_start_survey()
{
    rx.survey_on = true;
    rx.survey_done = 0;
    rx.pos_known = false;
}

static double clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

static void update_temperature(int64_t t)
{
    double base = 40.0;
    double tau = rx.warmup_s > 3 ? rx.warmup_s / 3.0 : 1.0;
    if (rx.cold_oven) base -= 15.0 * std::exp(-(double)t / tau);
    rx.temp_ou = rx.temp_ou * 0.998 + 0.0009 * rng_gauss(&model_rng);
    rx.temp_c = base + 0.02 * std::sin(2.0 * M_PI * (double)rx.tick / 1800.0) + rx.temp_ou;
}

// One second of the oscillator: returns the measured phase (ns) and frequency (ppb).
static void run_oscillator(int64_t t, double* mx, double* mf)
{
    // Ageing: the frequency moves by --drift a day, so the voltage that nulls it moves
    // the other way; a random walk on top.
    rx.v_null += AGING_RW_V * rng_gauss(&model_rng) - opts.drift_ppb_day / (86400.0 * OSC_PPB_PER_V);
    double vn = rx.v_null + TEMPCO_V_PER_C * (rx.temp_c - 40.0);
    double tau = rx.warmup_s > 3 ? rx.warmup_s / 3.0 : 1.0;
    double warm = rx.cold_oven ? COLD_EXCESS_PPB * std::exp(-(double)t / tau) : 0.0;
    rx.f_ppb = OSC_PPB_PER_V * (rx.dac_v - vn) + warm + FREQ_NOISE_PPB * rng_gauss(&model_rng);
    rx.x_ns += rx.f_ppb; // ppb over one second is ns
    *mx = rx.x_ns + WHITE_PHASE_NS * rng_gauss(&model_rng);
    *mf = rx.f_ppb + WHITE_FREQ_PPB * rng_gauss(&model_rng);
}

static void run_loop(double mx, double mf)
{
    double g = rx.osc_gain * 100.0; // ppb/V as the loop believes it (1 Hz is 100 ppb at 10 MHz)
    if (std::fabs(g) < 1.0) g = g < 0 ? -1.0 : 1.0;
    double lo = rx.min_dac > DAC_HW_MIN ? rx.min_dac : DAC_HW_MIN;
    double hi = rx.max_dac < DAC_HW_MAX ? rx.max_dac : DAC_HW_MAX;
    if (lo >= hi) {
        lo = DAC_HW_MIN;
        hi = DAC_HW_MAX;
    }
    int64_t in_phase = rx.tick - rx.phase_tick;
    switch (rx.phase) {
    case PH_WARMUP:
        rx.dac_v = rx.initial_dac;
        if (in_phase >= rx.warmup_s && rx.used_count > 0) set_phase(PH_FREQ);
        break;
    case PH_FREQ:
        if (rx.used_count == 0) break;
        rx.dac_v = clamp(rx.dac_v - 0.3 * mf / g, lo, hi);
        if (in_phase >= 8 && std::fabs(mf) < 1.0) set_phase(PH_PLACE);
        break;
    case PH_PLACE:
        if (in_phase >= 3) {
            rx.x_ns = 2.0 * rng_gauss(&model_rng);
            set_phase(PH_FILTER);
        }
        break;
    case PH_FILTER:
        rx.dac_hold = rx.dac_v;
        rx.integ = 0.0;
        if (in_phase >= 3) {
            set_phase(PH_LOCK);
            rx.startup_done = true;
        }
        break;
    case PH_LOCK:
    case PH_RECOVERY: {
        if (rx.used_count == 0) {
            rx.holdover_s = 0;
            set_phase(PH_HOLD_AUTO);
            break;
        }
        // Second-order loop: natural period from the time constant, damping as set.
        double tc = rx.time_constant > 10.0f ? rx.time_constant : 10.0;
        double z = clamp(rx.damping, 0.2, 3.0);
        double kp = 2.0 * z / tc, ki = 1.0 / (tc * tc);
        rx.integ += mx;
        rx.dac_v = clamp(rx.dac_hold - (kp * mx + ki * rx.integ) / g, lo, hi);
        if (rx.phase == PH_RECOVERY && in_phase >= RECOVERY_S) set_phase(PH_LOCK);
        break;
    }
    case PH_HOLD_AUTO:
        rx.holdover_s++;
        if (rx.used_count > 0) start_recovery();
        break;
    case PH_HOLD_MANUAL:
        rx.holdover_s++;
        break;
    case PH_DISABLED:
        break;
    }
}

static void update_tracking(int64_t t)
{
    bool antenna = (rx.inj_minor & 0x0006) != 0;
    rx.used_count = rx.tracked_count = 0;
    for (int i = 0; i < sky_n; i++) {
        sim_sat* s = &sky[i];
        // After power-up the channels lock on one satellite a second.
        bool tracked = !antenna && t >= 2 + i && (s->prn > 32 || rx.sat_enabled[s->prn]);
        if (tracked && s->tracked_since < 0) s->tracked_since = rx.tick;
        if (!tracked) s->tracked_since = -1;
        s->tracked = tracked;
        s->used = tracked && s->el_deg >= 10.0 && t >= rx.t_fix;
        rx.tracked_count += tracked;
        rx.used_count += s->used;
    }
}

static void update_survey_and_position()
{
    bool fix = rx.used_count >= 4;
    if (rx.survey_on && fix) {
        rx.survey_done++;
        if (rx.survey_done >= rx.survey_len) {
            rx.survey_on = false;
            rx.pos_known = true;
            if (rx.survey_save) rx.pos_saved = true;
        }
    }
    if (rx.pos_known && !rx.survey_on)
        rx.survey_pct = 100;
    else if (rx.survey_on)
        rx.survey_pct = (uint8_t)((uint64_t)rx.survey_done * 100 / (rx.survey_len ? rx.survey_len : 1));
    else
        rx.survey_pct = 0;

    if (rx.pos_known && !rx.survey_on) {
        rx.lat = rx.true_lat;
        rx.lon = rx.true_lon;
        rx.alt = rx.true_alt;
    } else if (fix) {
        // Single fixes scatter by metres; the survey's average closes in on the truth.
        double sd = 5.0 / std::sqrt(1.0 + rx.survey_done);
        rx.lat = rx.true_lat + sd * rng_gauss(&model_rng) / EARTH_R_M;
        rx.lon = rx.true_lon + sd * rng_gauss(&model_rng) / (EARTH_R_M * std::cos(rx.true_lat));
        rx.alt = rx.true_alt + 1.5 * sd * rng_gauss(&model_rng);
    }
}

static void update_status()
{
    switch (rx.phase) {
    case PH_WARMUP: rx.disc_mode = 1; rx.disc_activity = 1; break;
    case PH_FREQ: rx.disc_mode = 1; rx.disc_activity = 2; break;
    case PH_PLACE: rx.disc_mode = rx.startup_done ? 0 : 1; rx.disc_activity = 3; break;
    case PH_FILTER: rx.disc_mode = rx.startup_done ? 0 : 1; rx.disc_activity = 4; break;
    case PH_LOCK: rx.disc_mode = 0; rx.disc_activity = 0; break;
    case PH_HOLD_AUTO: rx.disc_mode = 2; rx.disc_activity = 5; break;
    case PH_HOLD_MANUAL: rx.disc_mode = 3; rx.disc_activity = 5; break;
    case PH_RECOVERY: rx.disc_mode = 4; rx.disc_activity = 8; break;
    case PH_DISABLED: rx.disc_mode = 6; rx.disc_activity = 6; break;
    }
    if (!rx.time_known)
        rx.gps_status = 1;
    else if (rx.used_count == 0)
        rx.gps_status = 8;
    else if (rx.used_count < 4)
        rx.gps_status = (uint8_t)(8 + rx.used_count);
    else
        rx.gps_status = 0;
    rx.rcvr_mode = rx.pos_known && !rx.survey_on ? 7 : 0;
    if (opts.unknown_codes) {
        // Codes no table of the console knows, for its fall-back texts.
        rx.rcvr_mode = 9;
        rx.disc_mode = 9;
        rx.disc_activity = 12;
        rx.gps_status = 0x30;
    }

    uint16_t minor = 0;
    if (rx.used_count == 0) minor |= 0x0008;
    bool undisciplined = rx.phase == PH_DISABLED ||
                         (!rx.startup_done && (rx.phase == PH_WARMUP || rx.phase == PH_FREQ ||
                                               rx.phase == PH_PLACE || rx.phase == PH_FILTER));
    if (undisciplined) minor |= 0x0010;
    if (rx.survey_on) minor |= 0x0020;
    if (!rx.pos_saved) minor |= 0x0040;
    if (rx.leap_gps >= 0) minor |= 0x0080;
    if (!rx.almanac) minor |= 0x0800;
    rx.minor = minor | rx.inj_minor;
    rx.critical = rx.inj_critical;
}

bool model_tick(int64_t tick)
{
    rx.tick = tick;
    rx.gps_s = gps_base + tick;
    sats_tick(tick, opts.sat_change_s);
    if (rx.leap_gps >= 0 && rx.gps_s == rx.leap_gps + 1) {
        rx.utc_offset++;
        rx.leap_gps = -1;
    }
    double mx, mf;
    if (rx.reboot_left > 0) {
        // Rebooting: the oscillator runs on at its last control voltage; nothing is sent.
        run_oscillator(tick - rx.power_tick, &mx, &mf);
        if (--rx.reboot_left == 0) rx.power_pending = true;
        return false;
    }
    if (rx.power_pending) {
        rx.power_pending = false;
        power_up(rx.reboot_kind, false);
    }
    int64_t t = tick - rx.power_tick;
    rx.time_known = t >= rx.t_time && tick >= rx.time_lost_until;
    rx.utc_known = t >= rx.t_utc;
    if (t >= rx.t_alm) rx.almanac = true;
    update_tracking(t);
    update_temperature(t);
    run_oscillator(t, &mx, &mf);
    run_loop(mx, mf);
    update_survey_and_position();
    update_status();
    rx.pps_ns = mx;
    rx.osc_ppb = mf;
    return true;
}

double model_tow() { return (double)(rx.gps_s % SECS_PER_WEEK); }

ab_time model_time()
{
    ab_time a{};
    int64_t g = rx.gps_s + rx.tow_jump_s;
    int64_t week = g / SECS_PER_WEEK;
    a.tow = (uint32_t)(g % SECS_PER_WEEK);
    int off = rx.utc_known ? rx.utc_offset : 0;
    a.flags = (uint8_t)(rx.timing_mode & 0x03);
    if (!rx.time_known) a.flags |= 0x04;
    if (!rx.utc_known) a.flags |= 0x08;
    if (opts.user_time) a.flags |= 0x10;
    a.utc_offset = (int16_t)off;
    int64_t shown = g + GPS_EPOCH_UNIX;
    bool leap60 = false;
    if (rx.timing_mode & 0x01) {
        shown -= off;
        if (rx.utc_known && rx.leap_gps >= 0 && g == rx.leap_gps) {
            shown -= 1; // the extra second belongs to the minute that is ending
            leap60 = !family().leap_as_59;
        }
    }
    if (opts.rollover && week >= 1024) {
        shown -= ROLLOVER_SECS;
        week -= 1024;
    }
    civil_time c = civil_from_unix(shown);
    if (leap60) c.sec = 60;
    a.week = (uint16_t)week;
    a.sec = (uint8_t)c.sec;
    a.min = (uint8_t)c.min;
    a.hour = (uint8_t)c.hour;
    a.day = (uint8_t)c.day;
    a.month = (uint8_t)c.month;
    a.year = (uint16_t)c.year;
    return a;
}
