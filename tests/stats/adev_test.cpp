// The deviation estimators against published and independently computed values,
// against plain double-precision loops written here, the tau ladder and its limits,
// the recomputation schedule, and bad samples in the queue.
#include "frame/settings.h"
#include "queues/queues.h"
#include "receiver/rcvr_state.h"
#include "screen/mouse.h"
#include "screen/video.h"
#include "stats/adev.h"
#include "stats/dev_kernels.h"
#include "support/test_env.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

enum { ADEV, HDEV, MDEV, TDEV };

// A queue holding `pps` (ns) and `osc` (ppb) samples, oldest first.
void fill(const std::vector<double>& pps, const std::vector<double>& osc = {}, int32_t size = 0)
{
    test_reset();
    adev_q_size = size ? size : (int32_t)pps.size() + 10;
    adev_q_size_set = 1;
    test_alloc_queues();
    for (size_t k = 0; k < pps.size(); k++) {
        pps_offset = (float)pps[k];
        osc_offset = osc.empty() ? 0.0f : (float)osc[k];
        put_adev_q();
    }
}

// Random-walk frequency plus white phase noise, deterministic.
std::vector<double> noisy(size_t n, unsigned seed, double offset = 0.0)
{
    srand(seed);
    std::vector<double> x(n);
    double phase = offset, freq = 0.0;
    for (size_t k = 0; k < n; k++) {
        freq += (rand() / (double)RAND_MAX - 0.5) * 0.01;
        phase += freq;
        x[k] = phase + (rand() / (double)RAND_MAX - 0.5);
    }
    return x;
}

struct ref_result {
    double value;
    int32_t n;
};

// The estimators written plainly over get_adev_q, in seconds; the non-overlapping
// MDEV as whole windows of m second differences at j = 0, m, 2m, ...
ref_result reference(int type, int series, int32_t N, int32_t m, int overlap)
{
    auto x = [&](int64_t k) { return get_adev_q(series, (int32_t)k); };
    int64_t s = overlap ? 1 : m;
    double S = 0.0;
    int32_t n = 0;
    if (type == ADEV || type == HDEV) {
        int64_t span = type == ADEV ? 2 * m : 3 * m;
        for (int64_t i = 0; i + span < N; i += s) {
            double d = type == ADEV ? x(i + 2 * m) - 2 * x(i + m) + x(i)
                                    : x(i + 3 * m) - 3 * x(i + 2 * m) + 3 * x(i + m) - x(i);
            S += d * d;
            n++;
        }
        if (n == 0) return {0.0, 0};
        return {sqrt((S / (type == ADEV ? 2.0 : 6.0)) / n) / m, n};
    }
    if (overlap) {
        for (int64_t i = 0; i + 3 * m <= N; i++) {
            double v = 0.0;
            for (int64_t j = i; j < i + m; j++) v += x(j + 2 * m) - 2 * x(j + m) + x(j);
            S += v * v;
            n++;
        }
    } else {
        for (int64_t j = 0; j + 3 * m <= N; j += m) {
            double v = 0.0;
            for (int64_t i = j; i < j + m; i++) v += x(i + 2 * m) - 2 * x(i + m) + x(i);
            S += v * v;
            n++;
        }
    }
    if (n == 0) return {0.0, 0};
    double mdev = sqrt((S / (2.0 * m * m)) / n) / m;
    return {type == TDEV ? mdev * m / 1.732050808 : mdev, n};
}

double estimate(int type, int series, int32_t N, int32_t m, int overlap, int32_t* n)
{
    int id = type * 2 + series;
    switch (type) {
    case ADEV: return adev_calc(N, id, m, overlap, n);
    case HDEV: return hdev_calc(N, id, m, overlap, n);
    case MDEV: return mdev_calc(N, id, m, overlap, n);
    default: return tdev_calc(N, id, m, overlap, n);
    }
}

double rel(double a, double b) { return fabs(a - b) / fabs(b); }

std::vector<double> read_column(const std::string& path)
{
    std::ifstream in(path);
    std::vector<double> v;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') v.push_back(atof(line.c_str()));
    return v;
}

// Significant digits of a value as written in expected.csv.
int digits(const std::string& text)
{
    std::string mant = text.substr(0, text.find_first_of("eE"));
    std::string d;
    for (char c : mant)
        if (isdigit((unsigned char)c)) d += c;
    while (!d.empty() && d.back() == '0') d.pop_back();
    while (!d.empty() && d.front() == '0') d.erase(0, 1);
    return (int)d.size();
}

} // namespace

// Published and Stable32 values (allantools' where neither has one), and every row's
// term count; the table holds exactly the ladder rows listed.
TEST(Deviations, ReferenceDataSets)
{
    std::string dir = std::string(QUORVEL_SHARED_DIR) + "/stability/";
    struct set {
        const char* name;
        const char* file;
        double to_ns; // phase unit to the queue's ns
        double storage; // relative change of single-precision storage
    };
    const set sets[] = {{"nbs14_10", "nbs14_10/nbs14_10_phase.txt", 1.0, 1e-7},
                        {"nbs14_1000", "nbs14_1000/PHASE.DAT", 1.0, 1e-7},
                        {"tic53230a", "tic53230a/tic_phase.txt", 1e9, 3e-5}};
    std::ifstream csv(dir + "expected.csv");
    ASSERT_TRUE(csv.good()) << dir;
    std::map<std::string, std::vector<std::vector<std::string>>> rows;
    std::string line;
    std::getline(csv, line);
    while (std::getline(csv, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) f.push_back(cell);
        ASSERT_EQ(f.size(), 7u) << line;
        rows[f[0]].push_back(f);
    }
    const std::map<std::string, int> types = {{"ADEV", ADEV}, {"HDEV", HDEV}, {"MDEV", MDEV}, {"TDEV", TDEV}};
    int checked = 0;
    for (const set& s : sets) {
        std::vector<double> x = read_column(dir + s.file);
        ASSERT_GT(x.size(), 9u) << s.name;
        for (double& v : x) v *= s.to_ns;
        fill(x);
        double unit = 1e-9 * s.to_ns; // the queue's PPS series in the data set's unit
        std::map<std::pair<int, int>, int> listed;
        for (const auto& f : rows[s.name]) {
            int type = types.at(f[1]), overlap = atoi(f[2].c_str());
            int32_t m = atoi(f[4].c_str()), n_expected = atoi(f[5].c_str());
            double expected = atof(f[6].c_str());
            int d = digits(f[6]);
            double tol = (d <= 5 ? 6e-5 : d <= 7 ? 1e-6 : 1e-9) + s.storage;
            int32_t n = -1;
            double got = estimate(type, 1, (int32_t)x.size(), m, overlap, &n) / unit;
            EXPECT_EQ(n, n_expected) << s.name << " " << f[1] << " overlap " << overlap << " m " << m;
            EXPECT_LT(rel(got, expected), tol)
                << s.name << " " << f[1] << " overlap " << overlap << " m " << m << ": " << got << " vs " << expected;
            listed[{type, overlap}]++;
            checked++;
        }
        for (const auto& [key, count] : listed) {
            dev_table t;
            int r = calc_adevs(key.first * 2 + 1, key.second, &t);
            EXPECT_EQ(r, count) << s.name << " type " << key.first << " overlap " << key.second;
            for (int i = 0; i < r; i++) {
                int32_t n;
                double v = estimate(key.first, 1, (int32_t)x.size(), t.tau[i], key.second, &n);
                EXPECT_EQ(t.n[i], n);
                EXPECT_LT(rel(t.value[i], v), 1e-7);
            }
        }
    }
    EXPECT_EQ(checked, 135);
}

// Every type, both series and both overlaps against the plain loops, over a series
// long enough for many blocks and a large constant offset that cancels.
TEST(Deviations, EqualPlainLoops)
{
    const int32_t N = 70001;
    fill(noisy(N, 3, 1e4), noisy(N, 4));
    for (int type : {ADEV, HDEV, MDEV, TDEV})
        for (int series : {0, 1})
            for (int overlap : {1, 0})
                for (int32_t m = 1; m * 3 <= N; m = next_tau(m)) {
                    if (type >= MDEV && !overlap && m > 2000) continue; // the plain window sums get slow
                    if (type >= MDEV && overlap && m > 200) continue;
                    ref_result want = reference(type, series, N, m, overlap);
                    int32_t n = -1;
                    double got = estimate(type, series, N, m, overlap, &n);
                    ASSERT_EQ(n, want.n) << type << series << overlap << " m " << m;
                    EXPECT_LT(rel(got, want.value), 1e-9) << type << series << overlap << " m " << m;
                }
}

// Both builds of the loops (the wide one only where the processor has it) agree with
// the plain loops on the stored singles, including short tails of every block size.
TEST(Deviations, BothKernelBuildsAgree)
{
    const int32_t N = 16384 * 2 + 4096 + 13;
    std::vector<double> x = noisy(N, 5);
    fill(x);
    std::vector<float> f(N);
    for (int32_t k = 0; k < N; k++) f[k] = (float)x[k];
#if defined(__x86_64__) || defined(__i386__)
    bool wide = __builtin_cpu_supports("avx2");
#else
    bool wide = true; // the wide entry is the plain loops here: it must still agree
#endif
    for (int kind : {ADEV, HDEV, MDEV})
        for (int overlap : {1, 0})
            for (int32_t m : {1, 2, 3, 7, 50, 1000, 5000}) {
                if (kind == MDEV && overlap && m > 1000) continue;
                ref_result want = reference(kind, 1, N, m, overlap);
                int32_t n = -1;
                double plain = dev_estimate_plain(kind, f.data(), N, m, overlap, &n) * 1e-9;
                EXPECT_EQ(n, want.n);
                EXPECT_LT(rel(plain, want.value), 1e-9) << kind << overlap << " m " << m;
                if (!wide) continue;
                double avx = dev_estimate_avx2(kind, f.data(), N, m, overlap, &n) * 1e-9;
                EXPECT_EQ(n, want.n);
                EXPECT_LT(rel(avx, want.value), 1e-9) << kind << overlap << " m " << m;
            }
}

// The non-overlapping MDEV sums whole windows: at m = 100 it is nowhere near the
// non-overlapping ADEV divided by m, and its term count is floor((N - 3m) / m) + 1.
TEST(Deviations, BlockMdevSumsWholeWindows)
{
    for (int32_t N : {1000, 1003, 1099}) {
        fill(noisy(N, 7));
        for (int32_t m : {1, 2, 5, 10, 33, 100, 200, 333}) {
            ref_result want = reference(MDEV, 1, N, m, 0);
            int32_t n = -1;
            double got = mdev_calc(N, 1, m, 0, &n);
            EXPECT_EQ(n, (N - 3 * m) / m + 1) << N << " m " << m;
            EXPECT_EQ(n, want.n);
            EXPECT_LT(rel(got, want.value), 1e-9) << N << " m " << m;
            EXPECT_LT(rel(tdev_calc(N, 1, m, 0, &n), want.value * m / 1.732050808), 1e-12);
        }
        int32_t n;
        double mdev = mdev_calc(N, 1, 100, 0, &n), adev = adev_calc(N, 1, 100, 0, &n);
        EXPECT_GT(mdev, adev / 100 * 10) << N;
    }
}

TEST(Deviations, TenSamplesGiveTwoAdevRows)
{
    std::vector<double> x = noisy(10, 9);
    fill(x);
    dev_table t;
    ASSERT_EQ(calc_adevs(1, 1, &t), 2);
    EXPECT_EQ(t.tau[0], 1);
    EXPECT_EQ(t.n[0], 8);
    EXPECT_EQ(t.tau[1], 2);
    EXPECT_EQ(t.n[1], 6);
    int32_t n = -1;
    EXPECT_EQ(adev_calc(10, 1, 5, 1, &n), 0.0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(adev_calc(10, 1, 0, 1, &n), 0.0);
    EXPECT_EQ(n, 0);
    fill({1, 2, 3, 4, 5});
    EXPECT_EQ(calc_adevs(1, 1, &t), 0);
}

TEST(Deviations, ConstantFrequencyGivesZeros)
{
    std::vector<double> x(500);
    for (size_t k = 0; k < x.size(); k++) x[k] = (double)k;
    fill(x, x);
    for (int id = 0; id < 6; id++)
        for (int overlap : {1, 0}) {
            dev_table t;
            int r = calc_adevs(id, overlap, &t);
            ASSERT_GT(r, 5);
            for (int i = 0; i < r; i++) EXPECT_EQ(t.value[i], 0.0f) << id << overlap << " row " << i;
        }
}

TEST(Deviations, AlternatingNanosecond)
{
    std::vector<double> x(100);
    for (size_t k = 0; k < x.size(); k++) x[k] = (k & 1) ? -1.0 : 1.0;
    fill(x);
    dev_table t;
    ASSERT_GT(calc_adevs(1, 1, &t), 0);
    EXPECT_LT(rel(t.value[0], sqrt(8.0) * 1e-9), 1e-7);
    int32_t n;
    EXPECT_LT(rel(adev_calc(100, 1, 1, 1, &n), 2.828427125e-9), 1e-9);
}

TEST(Deviations, NonOverlappingTermCounts)
{
    fill(noisy(100, 11));
    int32_t n = -1;
    adev_calc(100, 1, 5, 0, &n);
    EXPECT_EQ(n, 18);
    hdev_calc(100, 1, 5, 0, &n);
    EXPECT_EQ(n, 17);
    mdev_calc(100, 1, 5, 1, &n);
    EXPECT_EQ(n, 86);
}

// tau and the values follow adev_period; TDEV does not change with it.
TEST(Deviations, SamplePeriodScalesTauAndValues)
{
    fill(noisy(2000, 13));
    dev_table one[4], ten[4];
    for (int type = 0; type < 4; type++) calc_adevs(type * 2 + 1, 1, &one[type]);
    adev_period = 10;
    for (int type = 0; type < 4; type++) calc_adevs(type * 2 + 1, 1, &ten[type]);
    for (int type = 0; type < 4; type++) {
        ASSERT_EQ(one[type].count, ten[type].count);
        EXPECT_EQ(ten[type].tau[0], 10);
        EXPECT_EQ(ten[type].tau[1], 20);
        EXPECT_EQ(ten[type].tau[2], 50);
        for (int i = 0; i < one[type].count; i++) {
            double want = type == TDEV ? one[type].value[i] : one[type].value[i] / 10.0;
            EXPECT_LT(rel(ten[type].value[i], want), 1e-6) << type << " row " << i;
        }
    }
}

TEST(Deviations, LadderAndRowLimit)
{
    const int32_t ladder[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000000, 20000000, 50000000};
    for (size_t i = 0; i + 1 < sizeof ladder / sizeof ladder[0]; i++)
        if (ladder[i + 1] != 10000000) {
            EXPECT_EQ(next_tau(ladder[i]), ladder[i + 1]) << ladder[i];
        }
    EXPECT_EQ(next_tau(5000000), 10000000);

    // HDEV rows stop where N - 3m < 4: 1000 samples give m up to 200.
    fill(noisy(1000, 17));
    dev_table t;
    ASSERT_EQ(calc_adevs(3, 1, &t), 8);
    EXPECT_EQ(t.tau[7], 200);
    EXPECT_EQ(t.n[7], 400);
    // ADEV rows stop where N - 2m < 4.
    fill(noisy(404, 17));
    ASSERT_EQ(calc_adevs(1, 1, &t), 8);
    EXPECT_EQ(t.n[7], 4);
    fill(noisy(403, 17));
    EXPECT_EQ(calc_adevs(1, 1, &t), 7);
}

// The curve's scale comes from the grid divisions alone; odd counts halve the top
// and raise the bottom five times.
TEST(Deviations, ScaleFollowsGridDivisions)
{
    fill(noisy(100, 19));
    const struct {
        int divisions;
        float top, bottom;
    } cases[] = {{6, 1e-9f, 1e-12f},  {7, 5e-9f, 5e-12f},  {8, 1e-8f, 1e-12f},  {10, 1e-8f, 1e-13f},
                 {11, 5e-9f, 5e-14f}, {16, 1e-8f, 1e-16f}, {17, 5e-9f, 5e-17f}, {18, 1e-8f, 1e-17f},
                 {19, 5e-9f, 5e-18f}, {30, 1e-8f, 1e-18f}};
    for (const auto& c : cases) {
        plot_height = (int16_t)(c.divisions * vdiv_pixels + 7);
        dev_table t;
        calc_adevs(1, 1, &t);
        EXPECT_EQ(t.plot_top, c.top) << c.divisions;
        EXPECT_EQ(t.plot_bottom, c.bottom) << c.divisions;
    }
}

TEST(DeviationsDeathTest, BadDevIdEndsTheProgram)
{
    fill(noisy(100, 23));
    dev_table t;
    EXPECT_EXIT(
        {
            dup2(2, 1);
            calc_adevs(8, 1, &t);
        },
        testing::ExitedWithCode(99), "bad dev_id in calc_adevs: 8\n");
}

// Both tables are computed on the tenth call, not before; the all-types view counts
// on the PPS counter only; nothing without a sample period.
TEST(Deviations, RecomputedEveryTenthCall)
{
    fill(noisy(500, 29), noisy(500, 31));
    for (int k = 0; k < 9; k++) update_adevs(0);
    EXPECT_EQ(pps_table.count, 0);
    EXPECT_EQ(osc_table.count, 0);
    update_adevs(0);
    EXPECT_EQ(pps_table.dev_id, 1);
    EXPECT_EQ(osc_table.dev_id, 0);
    EXPECT_EQ(pps_table.count, 8);
    EXPECT_EQ(osc_table.count, 8);
    EXPECT_EQ(max_dev_rows, 8);
    EXPECT_EQ(pps_recalc_count, 0);

    update_adevs(4);
    EXPECT_EQ(pps_table.dev_id, 1); // not yet recomputed
    time_valid = 1;
    force_adevs();
    EXPECT_EQ(time_valid, 0);
    EXPECT_EQ(pps_table.dev_id, 1); // adev_type still ADEV
    adev_type = 6;
    adev_overlap = 0;
    force_adevs();
    EXPECT_EQ(pps_table.dev_id, 7);
    EXPECT_EQ(osc_table.dev_id, 6);
    EXPECT_EQ(osc_table.overlap, 0);

    adev_show = 1;
    uint8_t osc_count = osc_recalc_count;
    for (int k = 0; k < 10; k++) update_adevs(6);
    EXPECT_EQ(osc_recalc_count, osc_count);
    EXPECT_EQ(all_table.dev_id, 6);

    adev_show = 0;
    adev_period = 0;
    reset_adevs();
    pps_recalc_count = osc_recalc_count = 9;
    update_adevs(0);
    EXPECT_EQ(pps_table.count, 0);
    EXPECT_EQ(pps_recalc_count, 9);
}

// The pointer is kept alive only while the cursor is shown: one tracking step per
// 16384 terms summed.
TEST(Deviations, KeepAliveCountsTerms)
{
    fill(noisy(33000, 37));
    cursor_shown = 0;
    dev_table t;
    calc_adevs(1, 1, &t);
    EXPECT_EQ(keepalive_count, 0u);
    cursor_shown = 1;
    uint8_t lock = kbd_lock;
    int r = calc_adevs(1, 1, &t);
    uint64_t terms = 0;
    for (int i = 0; i < r; i++) terms += (uint64_t)t.n[i];
    EXPECT_EQ(keepalive_count, terms % 16384);
    EXPECT_EQ(kbd_lock, lock);
    cursor_shown = 0;
}

// A NaN or infinite offset gives NaN rows while it is in the queue, never a stall;
// once it has left, the rows equal the plain loops again.
TEST(Deviations, BadSampleLeavesWithTheQueue)
{
    const int32_t size = 300; // samples held
    std::vector<double> x = noisy(300, 41);
    fill(x, x, size);
    pps_offset = NAN;
    osc_offset = INFINITY;
    put_adev_q();
    for (int id = 0; id < 8; id++)
        for (int overlap : {1, 0}) {
            dev_table t;
            int r = calc_adevs(id, overlap, &t);
            ASSERT_GT(r, 0) << id;
            EXPECT_FALSE(std::isfinite(t.value[0])) << id << overlap;
        }
    force_adevs(); // shown on the screen as the C library prints it
    EXPECT_TRUE(std::isnan(pps_table.value[0]));

    std::vector<double> fresh = noisy(300, 43);
    for (double v : fresh) {
        pps_offset = (float)v;
        osc_offset = (float)v;
        put_adev_q();
    }
    for (int id = 0; id < 8; id++) {
        dev_table t;
        int r = calc_adevs(id, 1, &t);
        ASSERT_GT(r, 0);
        for (int i = 0; i < r; i++) {
            ASSERT_TRUE(std::isfinite(t.value[i])) << id << " row " << i;
            ref_result want = reference(id >> 1, id & 1, 300, t.tau[i], 1);
            EXPECT_LT(rel(t.value[i], want.value), 1e-6);
        }
    }
}
