// Allan, Hadamard, modified Allan and time deviations of the adev queue, and the
// schedule that recomputes the two shown tables every tenth second.
//
// A recomputation copies the series once into a contiguous array of the queue's own
// single-precision samples (ns or ppb): the sums then run over exact values and the
// scale to seconds is applied to each result. The loops themselves are in
// dev_kernels.inc.
#include "stats/adev.h"
#include "stats/dev_bounds.h"
#include "stats/dev_kernels.h"
#include "stats/stability.h"
#include "frame/settings.h"
#include "queues/queues.h"
#include "receiver/changes.h"
#include "receiver/rcvr_state.h"
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

dev_table pps_table, osc_table, all_table;
uint8_t pps_recalc_count, osc_recalc_count;
int16_t max_dev_rows;
uint32_t keepalive_count;

constexpr double sqrt3 = 1.732050808;

// Two copies of the samples: a calculation that the pointer step starts inside another
// one (a redraw of the all-types view) must not overwrite the outer one's.
static float* series_buf[2];   // samples of the series being computed, oldest first
static int32_t series_room[2]; // samples each copy has room for
static int calc_depth;         // calculations under way (2 = one inside another)
static int hold_depth;         // passes over several tables of one queue under way
static int held_series = -1;   // series in series_buf[0] while held; -1 = none
static int32_t held_count;     // samples of it
static uint8_t tracking;       // flag: the keep-alive's pointer step is running

// Copies the first N samples of dev_id's series; null when there is no room for them.
// get_adev_q's value times the inverse scale rounds back to the stored single exactly.
static const float* load_series(int dev_id, int32_t N)
{
    if (N <= 0) return nullptr;
    int b = calc_depth > 1 ? 1 : 0;
    if (b == 0 && hold_depth && held_series == (dev_id & 1) && held_count == N) return series_buf[0];
    if (N > series_room[b]) {
        float* p = (float*)realloc(series_buf[b], (size_t)N * sizeof(float));
        if (!p) return nullptr;
        series_buf[b] = p;
        series_room[b] = N;
    }
    double unscale = (dev_id & 1) ? 1e9 : 1e7;
    float* x = series_buf[b];
    for (int32_t k = 0; k < N; k++) x[k] = (float)(get_adev_q(dev_id, k) * unscale);
    if (b == 0) {
        held_series = hold_depth ? (dev_id & 1) : -1;
        held_count = N;
    }
    return x;
}

void hold_dev_series() { hold_depth++; }

void release_dev_series()
{
    if (hold_depth > 0 && --hold_depth == 0) held_series = -1;
}

static double series_scale(int dev_id) { return (dev_id & 1) ? 1e-9 : 1e-7; }

static double dev_estimate(int kind, const float* x, int32_t N, int32_t m, int overlap, int32_t* n)
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide ? dev_estimate_avx2(kind, x, N, m, overlap, n) : dev_estimate_plain(kind, x, N, m, overlap, n);
#else
    // Other processors take the plain loops: their four-lane vectors are NEON on arm64
    // (two 128-bit halves), so a kernel of its own would give the same instructions.
    return dev_estimate_plain(kind, x, N, m, overlap, n);
#endif
}

static int32_t held_samples(int32_t N)
{
    if (N > adev_q_count) N = adev_q_count;
    return N < 0 ? 0 : N;
}

static double public_estimate(int kind, int32_t N, int dev_id, int32_t m, int overlap, int32_t* n)
{
    N = held_samples(N);
    calc_depth++;
    double r = dev_estimate(kind, load_series(dev_id, N), N, m, overlap, n) * series_scale(dev_id);
    calc_depth--;
    return r;
}

double adev_calc(int32_t N, int dev_id, int32_t m, int overlap, int32_t* n)
{
    return public_estimate(0, N, dev_id, m, overlap, n);
}

double hdev_calc(int32_t N, int dev_id, int32_t m, int overlap, int32_t* n)
{
    return public_estimate(1, N, dev_id, m, overlap, n);
}

double mdev_calc(int32_t N, int dev_id, int32_t m, int overlap, int32_t* n)
{
    return public_estimate(2, N, dev_id, m, overlap, n);
}

double tdev_calc(int32_t N, int dev_id, int32_t m, int overlap, int32_t* n)
{
    return mdev_calc(N, dev_id, m, overlap, n) * m / sqrt3;
}

int32_t next_tau(int32_t m)
{
    if (m <= 0) return 1;
    int64_t d = m, p = 1;
    while (d >= 10) {
        d /= 10;
        p *= 10;
    }
    int64_t next = d == 2 ? 5 * p : 2 * d * p;
    return next > INT32_MAX ? INT32_MAX : (int32_t)next;
}

// Set while a table is computed for another thread: the long loops' keep-alive moves
// the pointer, which only the main thread may do.
static thread_local bool off_main_thread;

// Row c's noise type and bounds at a confidence factor of 0.683: the noise of the
// series decimated by m, the degrees of freedom of the row's estimator over N samples;
// avar, where known, the Allan variance at m in the series' units (NaN: not known).
static void row_bounds(int type, int overlap, const float* x, int32_t N, int32_t m, float value, double avar,
                       dev_table* table, int c)
{
    table->alpha[c] = (int8_t)alpha_unknown;
    table->lo[c] = table->hi[c] = NAN;
    if (!off_main_thread) return; // the main loop's tables get theirs from the worker
    int alpha = noise_alpha(x, N, m, type == 1 ? 3 : 2, avar);
    table->alpha[c] = (int8_t)alpha;
    table->lo[c] = table->hi[c] = NAN;
    if (alpha == alpha_unknown) return;
    double edf = greenhall_edf(alpha, type == 1 ? 3 : 2, m, N, overlap != 0, type >= 2);
    double lo, hi;
    dev_bounds(value, edf, 0.683, &lo, &hi);
    table->lo[c] = (float)lo;
    table->hi[c] = (float)hi;
}

// The rows of deviation dev_id (0-7) over x[0 .. N), the queue's singles oldest first.
static void fill_rows(int dev_id, int overlap, const float* x, int32_t N, int32_t period_s, dev_table* table)
{
    double scale = series_scale(dev_id);
    int type = dev_id >> 1; // 0 ADEV, 1 HDEV, 2 MDEV, 3 TDEV
    double period = period_s > 0 ? (double)period_s : 1.0;
    int32_t m = 1;
    while (table->count < max_dev_table_rows) {
        int32_t n;
        double r = dev_estimate(type == 3 ? 2 : type, x, N, m, overlap, &n) * scale;
        if (n < 4) break;
        int c = table->count;
        table->tau[c] = (int32_t)((int64_t)m * period_s);
        table->value[c] = (float)(type == 3 ? r * m / sqrt3 : r / period);
        table->n[c] = n;
        // The overlapping ADEV's row is the Allan variance the noise identification needs.
        double avar = type == 0 && overlap ? (r / scale * m) * (r / scale * m) : NAN;
        row_bounds(type, overlap, x, N, m, table->value[c], avar, table, c);
        table->count++;
        m = next_tau(m);
    }
}


int calc_dev_table(int dev_id, int overlap, const float* x, int32_t N, int32_t period_s, dev_table* table)
{
    *table = dev_table{};
    table->dev_id = (uint8_t)(dev_id & 7);
    table->overlap = (uint8_t)overlap;
    if (!x || N <= 0) return 0;
    off_main_thread = true;
    fill_rows(dev_id & 7, overlap, x, N, period_s, table);
    off_main_thread = false;
    return table->count;
}

int32_t copy_dev_series(int dev_id, int32_t from, int32_t count, float* x)
{
    double unscale = (dev_id & 1) ? 1e9 : 1e7;
    for (int32_t k = 0; k < count; k++) x[k] = (float)(get_adev_q(dev_id, from + k) * unscale);
    return count;
}

int calc_adevs(int dev_id, int overlap, dev_table* table)
{
    table->dev_id = (uint8_t)dev_id;
    table->overlap = (uint8_t)overlap;
    table->count = 0;
    if (dev_id < 0 || dev_id > 7) {
        printf("bad dev_id in calc_adevs: %d\n", dev_id);
        tell(ASK_END);
        exit(99);
    }

    int32_t N = held_samples(adev_q_count);
    calc_depth++;
    const float* x = load_series(dev_id, N);
    fill_rows(dev_id, overlap, x, N, adev_period, table);
    calc_depth--;

    tell(CHANGE_DEV_TABLE, 0, table);
    return table->count;
}

void calc_keepalive(int32_t terms)
{
    if (off_main_thread || tracking || !tell(ASK_KEEPALIVE)) return;
    keepalive_count += (uint32_t)terms;
    if (keepalive_count < (uint32_t)block_terms) return;
    keepalive_count %= (uint32_t)block_terms;
    // A redraw from the pointer step may compute again; it does not track again.
    tracking = 1;
    tell(CHANGE_KEEPALIVE);
    tracking = 0;
}

// Hands the samples the shown table was just computed over to the bounds worker.
static void post_shown_table(const dev_table* table)
{
    if (held_count > 0 && series_buf[0] && table->count > 0) post_dev_bounds(table, series_buf[0], held_count, adev_period);
}

void update_adevs(int type)
{
    if (adev_period <= 0) return;
    if (adev_show) {
        if (++pps_recalc_count >= 10) {
            pps_recalc_count = 0;
            tell(CHANGE_DEV_ALL_DUE);
        }
        return;
    }
    bool computed = false;
    if (++pps_recalc_count >= 10) {
        pps_recalc_count = 0;
        int r = calc_adevs(type | 1, adev_overlap, &pps_table);
        post_shown_table(&pps_table);
        if (r > max_dev_rows) {
            tell(CHANGE_DEV_ROWS);
            max_dev_rows = (int16_t)r;
        }
        computed = true;
    }
    if (++osc_recalc_count >= 10) {
        osc_recalc_count = 0;
        int r = calc_adevs(type & ~1, adev_overlap, &osc_table);
        post_shown_table(&osc_table);
        if (r > max_dev_rows) {
            tell(CHANGE_DEV_ROWS);
            max_dev_rows = (int16_t)r;
        }
        computed = true;
    }
    if (computed) tell(CHANGE_DEV_TABLES);
}

void force_adevs()
{
    time_valid = 0;
    pps_recalc_count = osc_recalc_count = 10;
    update_adevs(adev_type);
}

void reset_adevs()
{
    memset(&pps_table, 0, sizeof pps_table);
    memset(&osc_table, 0, sizeof osc_table);
    memset(&all_table, 0, sizeof all_table);
    keepalive_count = 0;
    reset_dev_bounds();
    tracking = 0;
    calc_depth = hold_depth = 0;
    held_series = -1;
}
