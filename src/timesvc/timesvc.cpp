// The time service: the gate over rcvr_state, the checks of each timing report, the
// second's sample (label and host time), the PPS pairing and its sawtooth correction,
// the holdover error estimate, the leap field, and the hand-over to the platform's
// outputs.
#include "timesvc/timesvc.h"
#include "timesvc/nmea_out.h"
#include "timesvc/ptp_quality.h"
#include "frame/settings.h"
#include "link/commands.h"
#include "link/tsip.h"
#include "logs/log.h"
#include "platform/time/refclock.h"
#include "receiver/changes.h"
#include "receiver/model.h"
#include "receiver/rcvr_state.h"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

char ts_chrony_path[256];
int ts_shm_unit = -1;
char ts_pps_device[256];
uint32_t ts_max_holdover_s = 3600;
uint8_t ts_pps_clear;
double ts_max_holdover_error_s = 1e-6;

int ts_state = TS_OFF;
const char* ts_reason;
uint32_t ts_samples_sent;
uint32_t ts_unpaired;
uint32_t ts_send_failures;
uint32_t ts_pps_bad;
double ts_last_offset_s;
int ts_last_leap;
uint8_t ts_position_ok;
uint32_t ts_refused_inconsistent;
uint32_t ts_refused_backwards;
uint32_t ts_refused_late;
const char* ts_last_refusal;
double ts_lag_median_s = NAN;
double ts_lag_spread_s = NAN;
double ts_holdover_error_s;
uint32_t ts_own_holdover_s;

static int64_t steady_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
int64_t (*ts_steady_ns)() = steady_now_ns;
static int64_t real_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
int64_t (*ts_real_ns)() = real_now_ns;

static bool label_pending;       // a timing report of this second waits for its gate
static int64_t label_unix;       // s, UTC of the pending label
static int64_t label_host_ns;    // ns, host time of the pending label's event
static int64_t last_sent_unix;   // s, label of the last sample sent (labels only go forward)
static int last_leap;            // leap field of the previous label
static bool sock_failing;        // the last datagram was refused (said once)
static int64_t last_second_ns;   // ns (ts_steady_ns) of the last whole supplemental report
constexpr int EDGES_MAX = 8;
static int64_t edges[EDGES_MAX]; // ns, PPS edges not yet paired, oldest first
static int edge_n;
static uint32_t utc_ask_wait;     // seconds until the UTC parameters are asked for again
constexpr int64_t SILENCE_NS = 3000000000; // without a supplemental report this long the service is held

// The report checks' memory.
static const char* report_hold;   // why the last timing report labelled nothing (a fixed text); null: it did
static bool chain_known;          // a timeline of believed labels exists
static int64_t chain_gps;         // s since the GPS epoch of the last believed report
static int64_t ref_gps;           // s, the last report whose arrival was sound
static int64_t ref_host_ns;       // ns, its first byte's arrival (0 none)
static int16_t chain_offset;      // s, its UTC offset (-32768 none)
static int resync_n;              // consecutive consistent reports of a new timeline
static int64_t resync_gps;        // s, the last of them
static int16_t resync_offset = -32768;     // s, their UTC offset (-32768 none): they must agree on it too
// A UTC offset other than the believed one: believed once it persists (a receiver
// learning its UTC parameters after a cold start), never from one report.
static int16_t cand_offset = -32768;       // s, the other offset (-32768 none)
static int cand_offset_n;         // consecutive reports carrying it
static int64_t cand_offset_gps;   // s, the last of them
static int64_t leap_day = -1;          // day (since 1970) a leap second was announced to end; -1 none
static int leap_day_dir;          // its leap field: 1 insert, 2 delete
// The last good sample against the host's monotonic clock: a label that contradicts
// the host's own progress since then is never served.
static bool anchor_known;
static int64_t anchor_unix;       // s, its UTC label
static int64_t anchor_gps;        // s, its GPS second
static int64_t anchor_mono_ns;    // ns, its arrival on the monotonic clock
static double anchor_lag_s;       // s, its lag
static int jump_n;                // consecutive contradicting reports that agree among themselves
static double jump_dev_s;         // s, their deviation from the host's progress
static bool jump_held;            // the service is held on a label jump
static int64_t prev_host_ns;      // ns, arrival of the previous timing report, whatever became of it
constexpr int LAGS_MAX = 32;      // the running distribution: the last believed lags
static double lags[LAGS_MAX];     // s
static int lag_n, lag_in;
static bool lags_settled;         // a lag has been judged sound since the start
constexpr int LAGS_MIN = 2;       // lags needed before one can be judged
constexpr int RELEVEL_N = 8;      // this many agreeing lags away from the median make the new median
static double off_lags[RELEVEL_N]; // s, consecutive lags refused as far from the median
static int off_n;
static int64_t leap_until_gps = -1; // s: up to this GPS second a leap second has just passed
static int64_t sound_edge_ns;     // ns, the PPS edge of the last second served; 0 none
static int64_t sound_gps;         // s, its GPS second
constexpr int64_t PPS_NUMBER_S = 4; // s: edges this close to the last served one number themselves
int (*ts_pps_take)(int64_t* edges, int max) = plat_pps_take;

// Sawtooth: the quantization error of the pulse that marks GPS second quant_gps.
static bool quant_known;
static int64_t quant_gps;
static double quant_ns;
// Which pulse a 0x8F-AC's quantization error belongs to: the Resolution family
// reports, with second N, the error of the pulse that will mark second N + 1.
constexpr int QUANT_PULSE_AHEAD = 1;

// Holdover: minute means of the disciplined frequency (ppb), for its drift.
constexpr int FREQ_MINUTES = 240;
static double freq_min[FREQ_MINUTES]; // ppb, oldest first
static int freq_min_n;
static double freq_acc;               // ppb, sum over the minute being filled
static int freq_acc_n;
static double osc_recent_ppb;         // ppb, smoothed frequency offset while locked (about 10 minutes)
static double pps_recent_ns;          // ns, the last phase offset while locked
static bool disciplined_seen;         // a locked second has been seen
static double drift_ppb_s;            // ppb/s, drift from the minute means

bool timesvc_wanted() { return ts_chrony_path[0] || ts_shm_unit >= 0 || nmea_target[0] || ptp_uds_path[0]; }

// Messages go where a person or the service's journal sees them (the program knows
// where: never over a terminal screen).
static void note(const char* text) { tell(CHANGE_SERVICE_NOTE, 0, text); }

bool timesvc_start()
{
    ts_state = TS_OFF;
    if (!timesvc_wanted() && !ts_pps_device[0]) return true;
    char err[160];
    if (ts_chrony_path[0] && plat_sock_check(ts_chrony_path, err, sizeof err) != 0) {
        printf("*** ERROR: --chrony=%.200s: %s\n", ts_chrony_path, err);
        fflush(stdout);
        return false;
    }
    if (ts_shm_unit >= 0 && !plat_shm_open(ts_shm_unit, err, sizeof err)) {
        printf("*** ERROR: --ntp-shm=%d: %s\n", ts_shm_unit, err);
        fflush(stdout);
        plat_refclock_close();
        return false;
    }
    if (ts_pps_device[0] && !plat_pps_open(ts_pps_device, ts_pps_clear != 0, err, sizeof err)) {
        printf("*** ERROR: --pps=%.200s: %s\n", ts_pps_device, err);
        fflush(stdout);
        plat_refclock_close();
        return false;
    }
    if (!timesvc_wanted()) {
        plat_refclock_close(); // a device with nothing to serve to: checked, not used
        return true;
    }
    ts_state = TS_HELD;
    ts_reason = "waiting for the receiver";
    report_hold = "waiting for the receiver";
    last_second_ns = ts_steady_ns();
    return true;
}

void timesvc_stop() { plat_refclock_close(); }

// ---- Time arithmetic

static int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Month (1-12) and day of month of a day counted from 1970-01-01.
static void month_day(int64_t z, int* month, int* day)
{
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    *day = (int)(doy - (153 * mp + 2) / 5 + 1);
    *month = (int)(mp < 10 ? mp + 3 : mp - 9);
}

bool timesvc_label_utc(int64_t* unix_s)
{
    if (!time_valid || time_sec > 59 || time_month < 1 || time_month > 12) return false;
    int64_t s = days_from_civil(time_year, time_month, time_day) * 86400 + time_hour * 3600 + time_min * 60 + time_sec;
    if (!(time_flags & 0x01)) {
        if (utc_offset == -32768 || (time_flags & 0x08)) return false;
        s -= utc_offset;
    }
    *unix_s = s;
    return true;
}

int timesvc_leap(int64_t unix_s)
{
    int64_t day = unix_s >= 0 ? unix_s / 86400 : (unix_s - 86399) / 86400;
    if (utc_params_seen && utc_dt_ls == utc_offset && utc_dt_lsf != utc_dt_ls) {
        // The receiver's UTC parameters name the day and the direction. Their week may
        // come modulo 256: the one nearest the label's is meant.
        const int64_t gps_epoch_day = 3657; // 1980-01-06
        int64_t week_now = (day - gps_epoch_day) / 7;
        int64_t wn = week_now + (((int64_t)utc_wn_lsf - week_now) % 256 + 384) % 256 - 128;
        int64_t leap_day = gps_epoch_day + wn * 7 + utc_dn - 1;
        if (day != leap_day) return 0;
        return utc_dt_lsf > utc_dt_ls ? 1 : 2;
    }
    if (!(minor_alarms & 0x0080)) return 0;
    // Without them: every leap second so far ended June 30 or December 31, and the
    // daemons act on the flag during that day; any other day it would be a lie.
    int month, mday;
    month_day(day, &month, &mday);
    return (month == 6 && mday == 30) || (month == 12 && mday == 31) ? 1 : 0;
}

int timesvc_pair_edge(const int64_t* e, int n, int64_t report_ns)
{
    int found = -1;
    for (int i = 0; i < n; i++) {
        int64_t d = report_ns - e[i];
        if (d <= 0 || d > TS_PPS_WINDOW_NS) continue;
        if (found >= 0) return -1; // two edges for one label: neither can be trusted
        found = i;
    }
    return found;
}

// ---- The gate

// A receiver without discipline fields has a good fix now: doing fixes, tracking.
static bool sats_seen; // a satellite count above 0 has been seen (the count is then believed)
static bool own_fix()
{
    if (sat_count > 0) sats_seen = true;
    return gps_status == 0 && !(minor_alarms & 0x0008) && !(sats_seen && sat_count == 0);
}

const char* timesvc_gate()
{
    if (!time_valid || (time_flags & 0x04)) return "time not valid";
    if (time_flags & 0x08) return "no UTC offset";
    if (time_flags & 0x10) return "user set time";
    const model_traits& m = model();
    if (m.discipline ? critical_alarms != 0 : (critical_alarms & m.critical_mask) != 0) return "critical alarm";
    if (!ts_position_ok) return "no position yet";
    if (m.discipline) {
        bool holdover = disc_mode == 2 || disc_mode == 3;
        if (holdover) {
            if (holdover_secs > ts_max_holdover_s) return "holdover too long";
            if (ts_holdover_error_s > ts_max_holdover_error_s) return "holdover error too large";
        } else if (disc_activity != 0) {
            return "not locked";
        }
        return nullptr;
    }
    // No oscillator of its own to hold the time: the receiver's own state decides.
    if (minor_alarms & 0x0006) return "antenna fault";
    if (minor_alarms & 0x1000) return "PPS not generated";
    if (!own_fix()) {
        if (!disciplined_seen) return "no fix";
        if (ts_own_holdover_s > ts_max_holdover_s) return "holdover too long";
        if (ts_holdover_error_s > ts_max_holdover_error_s) return "holdover error too large";
    }
    return nullptr;
}

static void set_state(int state, const char* reason)
{
    if (state == ts_state && (reason == ts_reason || (reason && ts_reason && !strcmp(reason, ts_reason)))) return;
    ts_state = state;
    ts_reason = reason;
    if (!event_log) return;
    char line[96];
    if (state == TS_SERVING)
        snprintf(line, sizeof line, "#! time service serving\n");
    else
        snprintf(line, sizeof line, "#! time service held: %s\n", reason ? reason : "?");
    write_log_event(line, EVENT_TIME);
}

const char* timesvc_state_text()
{
    switch (ts_state) {
    case TS_SERVING: return "serving";
    case TS_HELD: return "held";
    default: return "off";
    }
}

// ---- Holdover

double timesvc_holdover_error(double t)
{
    // A floor for the drift where none was measured: an aged OCXO, or a TCXO.
    double floor_ppb_s = model().oscillator ? 1e-6 : 1e-3;
    double d = std::fabs(drift_ppb_s) > floor_ppb_s ? std::fabs(drift_ppb_s) : floor_ppb_s;
    double ns = std::fabs(pps_recent_ns) + std::fabs(osc_recent_ppb) * t + 0.5 * d * t * t;
    return ns * 1e-9;
}

// Least-squares slope (per minute) of the minute means.
static double minute_slope()
{
    int n = freq_min_n;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < n; i++) {
        sx += i, sy += freq_min[i], sxx += (double)i * i, sxy += i * freq_min[i];
    }
    double den = n * sxx - sx * sx;
    return den > 0 ? (n * sxy - sx * sy) / den : 0.0;
}

// One whole second: what a locked receiver teaches about its frequency, and where a
// holdover has got to.
static void holdover_second()
{
    const model_traits& m = model();
    bool locked, holdover;
    if (m.discipline) {
        holdover = disc_mode == 2 || disc_mode == 3;
        locked = !holdover && disc_mode == 0 && disc_activity == 0;
    } else {
        bool fix = own_fix();
        holdover = !fix;
        locked = fix;
        ts_own_holdover_s = fix ? 0 : ts_own_holdover_s + 1;
    }
    if (locked) {
        // The frequency the oscillator needs: the control voltage times the gain (the
        // loop keeps the measured offset near 0); a receiver on its own clock reports it.
        double f = NAN;
        if (m.clock_bias) f = bias_rate_ppb;
        else if (m.oscillator && osc_gain != 0.0f) f = (double)dac_voltage * osc_gain * 100.0; // 1 Hz at 10 MHz is 100 ppb
        if (std::isfinite(f)) {
            freq_acc += f;
            if (++freq_acc_n == 60) {
                if (freq_min_n == FREQ_MINUTES) {
                    memmove(freq_min, freq_min + 1, sizeof freq_min[0] * (FREQ_MINUTES - 1));
                    freq_min_n--;
                }
                freq_min[freq_min_n++] = freq_acc / 60.0;
                freq_acc = 0, freq_acc_n = 0;
                drift_ppb_s = freq_min_n >= 10 ? minute_slope() / 60.0 : 0.0;
            }
        }
        if (m.discipline && std::isfinite(osc_offset) && std::isfinite(pps_offset)) {
            osc_recent_ppb = disciplined_seen ? osc_recent_ppb + (osc_offset - osc_recent_ppb) / 600.0 : osc_offset;
            pps_recent_ns = pps_offset;
        }
        disciplined_seen = true;
    }
    if (holdover) {
        double t = m.discipline ? (double)holdover_secs : (double)ts_own_holdover_s;
        ts_holdover_error_s = timesvc_holdover_error(t);
    } else {
        ts_holdover_error_s = 0;
    }
}

// ---- The report checks

constexpr int64_t GPS_EPOCH_UNIX = 315964800;
static bool second_believed;   // this second's timing report was believed
static int64_t second_gps;     // s, its GPS second
bool (*ts_host_synced)() = plat_host_clock_synced;
bool timesvc_host_unsynced() { return false; }

static void refuse(const char* state_reason, const char* what, uint32_t* counter)
{
    if (counter) (*counter)++;
    ts_last_refusal = what;
    report_hold = state_reason;
}

static double median(double* v, int n)
{
    std::sort(v, v + n);
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

static void lag_stats()
{
    double v[LAGS_MAX];
    memcpy(v, lags, sizeof v[0] * (size_t)lag_n);
    double med = median(v, lag_n);
    for (int i = 0; i < lag_n; i++) v[i] = std::fabs(lags[i] - med);
    ts_lag_median_s = med;
    ts_lag_spread_s = 1.4826 * median(v, lag_n);
}

static void add_lag(double lag)
{
    lags[lag_in] = lag;
    lag_in = (lag_in + 1) % LAGS_MAX;
    if (lag_n < LAGS_MAX) lag_n++;
    lag_stats();
}

// How far a lag may be from the median: the distribution's own spread, at least what
// a sound line jitters, at most what keeps a served second within 50 ms.
static double lag_tolerance()
{
    double tol = std::isfinite(ts_lag_spread_s) ? 5.0 * ts_lag_spread_s : 0.0;
    return tol < 0.015 ? 0.015 : tol > 0.040 ? 0.040 : tol;
}

// The latest a sound report of this model arrives after its second, serial line included.
static double model_lag_max_s() { return model().clock_bias ? 0.5 : 0.1; }
constexpr double LAG_MARGIN_S = 0.1;

static void time_event(const char* text)
{
    if (!event_log) return;
    write_log_event(text, EVENT_TIME);
}

// ns on the monotonic clock of a host (CLOCK_REALTIME) time a moment ago: a step of
// the host clock since then does not move it.
static int64_t mono_of(int64_t host_ns)
{
    return host_ns + (ts_steady_ns() - ts_real_ns());
}

// How far (s) a label `s_since` seconds after the anchor's is from the host's progress
// `mono_ns` since it, its arrival expected at the lag median (the anchor came at its
// own lag); *allowed: the lag tolerance, plus what a host oscillator 100 ppm off gains.
static double anchor_dev(int64_t s_since, int64_t mono_ns, double* allowed)
{
    double host_s = (double)(mono_ns - anchor_mono_ns) * 1e-9;
    *allowed = lag_tolerance() + 1e-4 * std::fabs(host_s);
    double expect_s = std::isfinite(ts_lag_median_s) ? ts_lag_median_s - anchor_lag_s : 0.0;
    return (double)s_since + expect_s - host_s;
}

// The UTC offset changed by `step` and is believed: the labels step with it, and so do
// the anchor and (unless the host clock stepped too: a leap second decides that later)
// the lags.
static void offset_stepped(int step, bool shift_lags)
{
    if (anchor_known) anchor_unix -= step;
    if (shift_lags && lag_n > 0) {
        for (int i = 0; i < lag_n; i++) lags[i] += step;
        lag_stats();
        anchor_lag_s += step;
    }
}

// Checks the fields against each other and the label against the believed timeline;
// true when the report is believed (and the timeline advanced).
static bool report_consistent(int64_t gps_s, int64_t host_ns)
{
    bool offset_known = !(time_flags & 0x08) && utc_offset != -32768;
    int64_t cal = days_from_civil(time_year, time_month, time_day) * 86400 + time_hour * 3600 + time_min * 60 +
                  time_sec - GPS_EPOCH_UNIX;
    bool agree = (time_flags & 0x01) ? (!offset_known || cal + utc_offset == gps_s) : cal == gps_s;
    if (!agree) {
        refuse("report inconsistent", "week and time of week disagree with the date", &ts_refused_inconsistent);
        return false;
    }
    if (offset_known && (utc_offset < 10 || utc_offset > 60)) {
        refuse("report inconsistent", "UTC offset implausible", &ts_refused_inconsistent);
        return false;
    }
    int16_t off_now = offset_known ? utc_offset : (int16_t)-32768;
    int offset_step = 0;       // a believed change of the offset by this report
    bool offset_leap = false;  // at an announced leap second
    if (offset_known && chain_known && utc_offset != chain_offset) {
        int64_t utc_s = gps_s + GPS_EPOCH_UNIX - utc_offset;
        int64_t sod = ((utc_s % 86400) + 86400) % 86400;
        int64_t today = (utc_s - sod) / 86400;
        int step = chain_offset == -32768 ? 0 : utc_offset - chain_offset;
        // A leap second steps it by one, in the first minute after the day the
        // receiver announced it for, in the announced direction.
        if (step != 0 && sod < 60 && leap_day >= 0 && today == leap_day + 1 && step == (leap_day_dir == 1 ? 1 : -1)) {
            offset_step = step;
            offset_leap = true;
            leap_until_gps = gps_s + 10;
        } else {
            // Any other change is believed only once it persists.
            bool same = cand_offset == utc_offset && cand_offset_n > 0 && gps_s == cand_offset_gps + 1;
            cand_offset_n = same ? cand_offset_n + 1 : 1;
            cand_offset = utc_offset;
            cand_offset_gps = gps_s;
            if (cand_offset_n < TS_RESYNC_REPORTS) {
                refuse("report inconsistent", "UTC offset changed", &ts_refused_inconsistent);
                return false;
            }
            offset_step = step;
            char line[96];
            if (step != 0)
                snprintf(line, sizeof line, "#! time service: UTC offset %d s believed (was %d s)\n", utc_offset,
                     chain_offset);
            else
                snprintf(line, sizeof line, "#! time service: UTC offset %d s believed\n", utc_offset);
            time_event(line);
        }
    }
    if (offset_step == 0 && offset_known) cand_offset_n = 0;
    bool step_ok = false;
    if (chain_known) {
        int64_t d = gps_s - chain_gps;
        if (d == 1) step_ok = true;
        // Seconds lost on the line: the arrival gap since the last sound arrival says how many.
        else if (d > 1 && host_ns && ref_host_ns && host_ns > ref_host_ns)
            step_ok = gps_s - ref_gps == (host_ns - ref_host_ns + 500000000) / 1000000000;
    }
    if (!step_ok && anchor_known && host_ns && gps_s > anchor_gps) {
        // The timeline the host's own clock has followed since the last good sample:
        // after a jump, the old timeline is believed again at its first report.
        double allowed;
        step_ok = std::fabs(anchor_dev(gps_s - anchor_gps, mono_of(host_ns), &allowed)) <= allowed;
    }
    if (!step_ok) {
        // A new timeline (or the first): believed after consecutive consistent reports
        // that agree on the UTC offset too.
        resync_n = resync_n > 0 && gps_s == resync_gps + 1 && off_now == resync_offset ? resync_n + 1 : 1;
        resync_gps = gps_s;
        resync_offset = off_now;
        if (resync_n < TS_RESYNC_REPORTS) {
            if (!chain_known)
                report_hold = "waiting for the receiver";
            else if (gps_s <= chain_gps)
                refuse("report inconsistent", "label backwards", &ts_refused_backwards);
            else
                refuse("report inconsistent", "label jumped", &ts_refused_inconsistent);
            return false;
        }
    }
    resync_n = 0;
    chain_known = true;
    chain_gps = gps_s;
    // A report without its offset does not make the believed one forgotten.
    if (offset_known) {
        if (offset_step) offset_stepped(offset_step, !offset_leap);
        chain_offset = utc_offset;
        cand_offset_n = 0;
    }
    return true;
}

constexpr int JUMP_AGREE_REPORTS = 60; // a new timeline the host's clock contradicts is believed after this many

// Whether label u (arriving mono_ns) follows the host's own progress since the last
// good sample. After a jump the service holds until the old timeline returns, or a
// new one has agreed with itself for JUMP_AGREE_REPORTS reports: then the anchor and
// the lag distribution start again from it.
static bool anchor_agrees(int64_t u, int64_t mono_ns)
{
    double allowed;
    double dev = anchor_dev(u - anchor_unix, mono_ns, &allowed);
    if (std::fabs(dev) <= allowed) {
        if (jump_held) {
            jump_held = false;
            time_event("#! time service: the old timeline returned\n");
        }
        jump_n = 0;
        return true;
    }
    jump_n = jump_n > 0 && std::fabs(dev - jump_dev_s) <= allowed ? jump_n + 1 : 1;
    jump_dev_s = dev;
    if (jump_n < JUMP_AGREE_REPORTS) {
        // Less than half a second: the report came late (or early); more: its label jumped.
        if (std::fabs(dev) < 0.5) {
            refuse("late report", "lag far from the median", &ts_refused_late);
        } else {
            jump_held = true;
            refuse("label jumped: held until the old timeline returns or 60 reports agree",
                   "label contradicts the host clock's progress", &ts_refused_inconsistent);
        }
        return false;
    }
    char line[120];
    snprintf(line, sizeof line, "#! time service: a new timeline (%+.3f s) believed after %d agreeing reports\n", dev,
             JUMP_AGREE_REPORTS);
    time_event(line);
    jump_held = false;
    jump_n = 0;
    anchor_known = false;
    lag_n = lag_in = off_n = 0;
    lags_settled = false;
    return true;
}

// Checks the arrival (lag s, after the label's second or the paired edge); true when
// it is in the distribution and its label (UTC s, arriving mono_ns) follows the host's
// own progress since the last good sample.
static bool arrival_sound(double lag, int64_t host_ns, bool pps, int64_t u, int64_t mono_ns)
{
    const char* late = nullptr;
    bool far = false;
    if (!lags_settled && lag_n >= LAGS_MIN && std::fabs(lag - ts_lag_median_s) > lag_tolerance()) {
        // Start-up: the first reports may come at another pace than the line settles
        // to. The distribution starts again from this lag; nothing is served meanwhile.
        lag_n = lag_in = 0;
    }
    if (lag_n < LAGS_MIN) {
        add_lag(lag);
        report_hold = "waiting for the receiver";
        return false;
    }
    // Sound reports come a second apart; bytes held and let go come in one read.
    if (prev_host_ns && host_ns - prev_host_ns < 250000000) late = "arrived with the previous report";
    if (!late && (lag < -LAG_MARGIN_S || lag > model_lag_max_s() + LAG_MARGIN_S) && (pps || ts_host_synced()))
        late = "later than the receiver sends";
    if (!late && anchor_known) {
        if (!anchor_agrees(u, mono_ns)) return false;
        if (lag_n < LAGS_MIN) {
            // A new timeline believed: its lags are learnt again.
            add_lag(lag);
            report_hold = "waiting for the receiver";
            return false;
        }
    }
    if (!late && lag_n >= LAGS_MIN && std::fabs(lag - ts_lag_median_s) > lag_tolerance()) {
        late = "lag far from the median";
        far = true;
    }
    if (far && second_gps <= leap_until_gps) {
        // Just after a leap second the labels step by it and the host clock may or may
        // not have: a lag a whole second off the median moves the distribution with it.
        double step = std::round(lag - ts_lag_median_s);
        if (std::fabs(step) == 1.0 && std::fabs(lag - ts_lag_median_s - step) <= lag_tolerance()) {
            for (int i = 0; i < lag_n; i++) lags[i] += step;
            lag_stats();
            late = nullptr;
            far = false;
        }
    }
    if (far) {
        // A lasting change (the host clock stepped, another line): once enough
        // consecutive lags agree among themselves, they are the distribution.
        off_lags[off_n++] = lag;
        if (off_n == RELEVEL_N) {
            double v[RELEVEL_N];
            memcpy(v, off_lags, sizeof v);
            double med = median(v, RELEVEL_N);
            bool agree = true;
            for (int i = 0; i < RELEVEL_N; i++) agree = agree && std::fabs(off_lags[i] - med) <= 0.015;
            off_n = 0;
            if (agree) {
                lag_n = lag_in = 0;
                for (int i = 0; i < RELEVEL_N - 1; i++) add_lag(off_lags[i]);
                late = nullptr;
            }
        }
    } else {
        off_n = 0;
    }
    if (late) {
        refuse("late report", late, &ts_refused_late);
        return false;
    }
    add_lag(lag);
    lags_settled = true;
    return true;
}

// ---- Once a second

void timesvc_timing_report(int64_t host_ns, uint16_t week)
{
    if (ts_state == TS_OFF) return;
    label_pending = false;
    second_believed = false;
    bool pps = ts_pps_device[0] != 0;
    if (pps) {
        int64_t got[EDGES_MAX];
        int n = ts_pps_take(got, EDGES_MAX);
        ts_pps_bad = plat_pps_bad();
        for (int i = 0; i < n; i++) {
            if (edge_n == EDGES_MAX) {
                memmove(edges, edges + 1, sizeof edges[0] * (EDGES_MAX - 1));
                edge_n--;
            }
            edges[edge_n++] = got[i];
        }
    }
    int64_t gps_s = (int64_t)week * 604800 + tow;
    bool believed = report_consistent(gps_s, host_ns);
    int64_t prev = prev_host_ns;
    if (host_ns) prev_host_ns = host_ns;
    int64_t u;
    if (!believed) {
        // The reports a start-up synchronises on give the first lags.
        if (!chain_known && !pps && host_ns && timesvc_label_utc(&u)) add_lag((double)(host_ns - u * 1000000000) * 1e-9);
        return;
    }
    second_believed = true;
    second_gps = gps_s;
    if (host_ns == 0 || !timesvc_label_utc(&u)) return;
    int lf = timesvc_leap(u);
    if (lf) {
        leap_day = u >= 0 ? u / 86400 : (u - 86399) / 86400;
        leap_day_dir = lf;
    }
    int64_t mono_ns = mono_of(host_ns);
    int64_t at = host_ns;
    if (pps) {
        int k = timesvc_pair_edge(edges, edge_n, host_ns);
        at = k >= 0 ? edges[k] : 0;
        // Every edge before this report belonged to it or to no report.
        int keep = 0;
        for (int i = 0; i < edge_n; i++)
            if (edges[i] >= host_ns) edges[keep++] = edges[i];
        edge_n = keep;
        if (k < 0) {
            // Nothing is served: the state says so.
            refuse("no single PPS edge", "no single PPS edge", &ts_unpaired);
            return;
        }
    }
    // An edge's lag is ambiguous by whole seconds: a report a second late pairs with
    // the next edge at the usual lag. The edges, a second apart, number themselves.
    if (pps && sound_edge_ns && gps_s > sound_gps && gps_s - sound_gps < PPS_NUMBER_S) {
        int64_t n = (at - sound_edge_ns + 500000000) / 1000000000;
        if (n != gps_s - sound_gps) {
            refuse("late report", "report numbers another PPS edge", &ts_refused_late);
            return;
        }
    }
    double lag = (double)(host_ns - (pps ? at : u * 1000000000)) * 1e-9;
    int64_t keep_prev = prev_host_ns;
    prev_host_ns = prev;
    bool sound = arrival_sound(lag, host_ns, pps, u, mono_ns);
    prev_host_ns = keep_prev;
    if (!sound) return;
    // A believed timeline behind the seconds already served is still never served.
    if (u < last_sent_unix) {
        refuse("report inconsistent", "label backwards", &ts_refused_backwards);
        return;
    }
    ref_gps = gps_s;
    ref_host_ns = host_ns;
    anchor_known = true;
    anchor_unix = u;
    anchor_gps = gps_s;
    anchor_mono_ns = mono_ns;
    anchor_lag_s = lag;
    if (pps) {
        sound_edge_ns = at;
        sound_gps = gps_s;
    }
    // The pulse came its quantization error after the true second (the receiver said so
    // with an earlier second's report).
    if (pps && model().clock_bias && quant_known && quant_gps == gps_s) at -= (int64_t)std::llround(quant_ns);
    report_hold = nullptr;
    label_pending = true;
    label_unix = u;
    label_host_ns = at;
}

// True when the label passed the checks of a sample (whether or not a daemon took it).
static bool send_sample()
{
    int leap = timesvc_leap(label_unix);
    // The second after a leap second may still carry the old offset: it is not served.
    bool after_leap = last_leap && label_unix % 86400 == 0;
    last_leap = leap;
    if (label_unix <= last_sent_unix || after_leap) return false;
    int64_t true_ns = label_unix * 1000000000;
    double offset = (double)(true_ns - label_host_ns) * 1e-9;
    bool sent = false;
    if (ts_chrony_path[0]) {
        uint8_t buf[64];
        size_t n = plat_sock_build(buf, sizeof buf, label_host_ns, offset, leap);
        char err[160], line[480];
        if (plat_sock_send(ts_chrony_path, buf, n, err, sizeof err)) {
            sent = true;
            if (sock_failing) {
                sock_failing = false;
                snprintf(line, sizeof line, "the chrony socket %.200s takes the samples again", ts_chrony_path);
                note(line);
            }
        } else {
            ts_send_failures++;
            if (!sock_failing) {
                sock_failing = true;
                snprintf(line, sizeof line, "cannot send to the chrony socket %.200s: %s (retried each second)",
                         ts_chrony_path, err);
                note(line);
            }
        }
    }
    if (ts_shm_unit >= 0) {
        plat_shm_write(true_ns, label_host_ns, leap, ts_pps_device[0] ? TS_PRECISION_PPS : TS_PRECISION_SERIAL);
        sent = true;
    }
    last_sent_unix = label_unix;
    if (!sent) return true;
    ts_samples_sent++;
    ts_last_offset_s = offset;
    ts_last_leap = leap;
    return true;
}

void timesvc_second()
{
    if (ts_state == TS_OFF) return;
    bool pending = label_pending;
    label_pending = false;
    bool believed = second_believed;
    second_believed = false;
    if (tsip_error) return; // the gate cannot be read from a damaged report
    last_second_ns = ts_steady_ns();
    if (!(minor_alarms & 0x0020) && (rcvr_mode == 7 || gps_status == 0)) ts_position_ok = 1;
    // While a leap second is pending, the receiver's UTC parameters say when and which way.
    if (minor_alarms & 0x0080) {
        if (utc_ask_wait == 0) {
            request_utc_params();
            utc_ask_wait = 600;
        }
        utc_ask_wait--;
    } else {
        utc_ask_wait = 0;
    }
    holdover_second();
    if (model().clock_bias && quant_reported && believed) {
        quant_known = true;
        quant_gps = second_gps + QUANT_PULSE_AHEAD;
        quant_ns = quant_error_ns;
    }
    const char* why = timesvc_gate();
    if (!why) why = report_hold;
    set_state(why ? TS_HELD : TS_SERVING, why);
    bool served = !why && pending && send_sample();
    // The NMEA time of day and the PTP clock quality follow this very decision.
    nmea_out_second(served, pending ? label_unix : -1, pending ? label_host_ns : 0);
    ptp_quality_second(served);
}

void timesvc_poll()
{
    if (ts_state != TS_SERVING) return;
    if (ts_steady_ns() - last_second_ns > SILENCE_NS) set_state(TS_HELD, "no timing reports");
}

void reset_timesvc()
{
    plat_refclock_close();
    ts_chrony_path[0] = 0;
    ts_shm_unit = -1;
    ts_pps_device[0] = 0;
    ts_max_holdover_s = 3600;
    ts_pps_clear = 0;
    ts_max_holdover_error_s = 1e-6;
    ts_state = TS_OFF;
    ts_reason = nullptr;
    ts_samples_sent = ts_unpaired = ts_send_failures = ts_pps_bad = 0;
    ts_refused_inconsistent = ts_refused_backwards = ts_refused_late = 0;
    ts_last_refusal = nullptr;
    ts_lag_median_s = ts_lag_spread_s = NAN;
    ts_holdover_error_s = 0;
    ts_own_holdover_s = 0;
    ts_steady_ns = steady_now_ns;
    ts_real_ns = real_now_ns;
    ts_host_synced = plat_host_clock_synced;
    ts_last_offset_s = 0;
    ts_last_leap = 0;
    ts_position_ok = 0;
    label_pending = false;
    label_unix = label_host_ns = last_sent_unix = 0;
    last_leap = 0;
    sock_failing = false;
    edge_n = 0;
    utc_ask_wait = 0;
    report_hold = "waiting for the receiver";
    chain_known = false;
    chain_gps = ref_gps = ref_host_ns = 0;
    chain_offset = -32768;
    resync_n = 0;
    resync_gps = 0;
    resync_offset = -32768;
    cand_offset = -32768;
    cand_offset_n = 0;
    cand_offset_gps = 0;
    leap_day = -1;
    leap_day_dir = 0;
    anchor_known = false;
    anchor_unix = anchor_gps = anchor_mono_ns = 0;
    anchor_lag_s = 0;
    jump_n = 0;
    jump_dev_s = 0;
    jump_held = false;
    prev_host_ns = 0;
    lag_n = lag_in = off_n = 0;
    lags_settled = false;
    sound_edge_ns = sound_gps = 0;
    leap_until_gps = -1;
    ts_pps_take = plat_pps_take;
    quant_known = false;
    quant_gps = 0;
    quant_ns = 0;
    freq_min_n = freq_acc_n = 0;
    freq_acc = 0;
    osc_recent_ppb = pps_recent_ns = 0;
    disciplined_seen = false;
    drift_ppb_s = 0;
    sats_seen = false;
    second_believed = false;
    second_gps = 0;
}
