// Noise identification, degrees of freedom and bounds against the Stable32 result
// files of the reference data; the chi-squared inverse; TOTDEV, MTIE and TIE rms on
// small cases worked by hand; the noise identification's edge cases.
#include "stats/adev.h"
#include "stats/stability.h"
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<double> read_phase(const std::string& path)
{
    std::vector<double> x;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::stringstream ss(line);
        double v;
        if (ss >> v) x.push_back(v);
    }
    return x;
}

struct s32_row {
    long m, n;
    int alpha;
    double lo, dev, hi;
};

std::vector<s32_row> read_stable32(const std::string& path)
{
    std::vector<s32_row> rows;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        s32_row r;
        double tau;
        if (sscanf(line.c_str(), "%ld %lf %ld %d %lf %lf %lf", &r.m, &tau, &r.n, &r.alpha, &r.lo, &r.dev, &r.hi) == 7)
            rows.push_back(r);
    }
    return rows;
}

double rel(double a, double b) { return fabs(a / b - 1.0); }

} // namespace

// Every Stable32 file with bounds: term count, alpha, the deviation to its five printed
// digits and both bounds to 1e-3. The rows past N/30 (NBS m = 64, 128; the counter's
// m = 2048 .. 8192) take their alpha from B1 and R(n).
TEST(Stability, Stable32FilesWithBounds)
{
    const std::string dir = std::string(QUORVEL_SHARED_DIR) + "/stability/";
    const struct {
        const char* data;
        const char* result;
        stab_type type;
    } files[] = {
        {"nbs14_1000/PHASE.DAT", "nbs14_1000/phase_dat_adev_octave.txt", st_adev},
        {"nbs14_1000/PHASE.DAT", "nbs14_1000/phase_dat_oadev_octave.txt", st_oadev},
        {"nbs14_1000/PHASE.DAT", "nbs14_1000/phase_dat_mdev_octave.txt", st_mdev},
        {"nbs14_1000/PHASE.DAT", "nbs14_1000/phase_dat_tdev_octave.txt", st_tdev},
        {"nbs14_1000/PHASE.DAT", "nbs14_1000/phase_dat_hdev_octave.txt", st_hdev},
        {"nbs14_1000/PHASE.DAT", "nbs14_1000/phase_dat_ohdev_octave.txt", st_ohdev},
        {"tic53230a/tic_phase.txt", "tic53230a/tic_oadev.txt", st_oadev},
        {"tic53230a/tic_phase.txt", "tic53230a/tic_mdev.txt", st_mdev},
        {"tic53230a/tic_phase.txt", "tic53230a/tic_tdev.txt", st_tdev},
        {"tic53230a/tic_phase.txt", "tic53230a/tic_hdev.txt", st_hdev},
        {"tic53230a/tic_phase.txt", "tic53230a/tic_ohdev.txt", st_ohdev},
    };
    int checked = 0;
    for (const auto& f : files) {
        std::vector<double> x = read_phase(dir + f.data);
        std::vector<s32_row> rows = read_stable32(dir + f.result);
        ASSERT_GE(rows.size(), 8u) << f.result;
        for (const s32_row& r : rows) {
            SCOPED_TRACE(std::string(f.result) + " m=" + std::to_string(r.m));
            stab_row got;
            ASSERT_TRUE(stab_compute_row(f.type, x.data(), (int64_t)x.size(), r.m, 1.0, 0.683, alpha_unknown, true, &got));
            EXPECT_EQ(got.n, r.n);
            EXPECT_LT(rel(got.dev, r.dev), 1e-4) << got.dev;
            EXPECT_EQ(got.alpha, r.alpha);
            EXPECT_LT(rel(got.lo, r.lo), 1e-3) << got.lo;
            EXPECT_LT(rel(got.hi, r.hi), 1e-3) << got.hi;
            checked++;
        }
    }
    EXPECT_EQ(checked, 6 * 8 + 5 * 14);
}

// The inverse chi-squared against values known in closed form or to many digits, and
// round trips through the distribution function over a wide range of freedom.
TEST(Stability, ChiSquaredInverse)
{
    EXPECT_NEAR(chi2_quantile(0.5, 2.0), 2.0 * log(2.0), 1e-12);
    EXPECT_NEAR(chi2_quantile(0.95, 1.0), 3.841458820694124, 1e-11);
    EXPECT_NEAR(chi2_quantile(0.05, 10.0), 3.940299136119258, 1e-11);
    for (double nu : {0.3, 1.0, 2.5, 7.0, 60.0, 1e3, 1e5}) {
        for (double p : {1e-6, 0.1585, 0.5, 0.8415, 0.999999}) {
            double x = chi2_quantile(p, nu);
            ASSERT_TRUE(x > 0.0) << nu << " " << p;
            EXPECT_NEAR(gamma_p(nu / 2.0, x / 2.0), p, 1e-10) << nu << " " << p;
        }
    }
    EXPECT_TRUE(std::isnan(chi2_quantile(0.0, 3.0)));
    EXPECT_TRUE(std::isnan(chi2_quantile(0.5, 0.0)));
    double lo, hi;
    dev_bounds(1.0, 0.0, 0.683, &lo, &hi);
    EXPECT_TRUE(std::isnan(lo) && std::isnan(hi));
    // A lower confidence is a narrower interval, not the interval of 1 - cf; a
    // confidence a rounding short of 1 keeps both bounds. With 10 degrees of freedom
    // the bounds are sqrt(10 / chi2) at the tails (1 + cf) / 2 and (1 - cf) / 2: for
    // cf 0.8 the table's 15.987179 and 4.865182; for cf 0.2, P(5, chi2 / 2) = 0.6, 0.4.
    dev_bounds(1.0, 10.0, 0.8, &lo, &hi);
    EXPECT_NEAR(lo, sqrt(10.0 / 15.987179), 1e-6);
    EXPECT_NEAR(hi, sqrt(10.0 / 4.865182), 1e-6);
    dev_bounds(1.0, 10.0, 0.2, &lo, &hi);
    EXPECT_NEAR(gamma_p(5.0, 5.0 / (lo * lo)), 0.6, 1e-9);
    EXPECT_NEAR(gamma_p(5.0, 5.0 / (hi * hi)), 0.4, 1e-9);
    for (double cf : {1e-300, 0.9999999999999999}) {
        dev_bounds(1.0, 10.0, cf, &lo, &hi);
        EXPECT_TRUE(lo > 0.0 && lo <= hi && std::isfinite(hi)) << cf << " " << lo << " " << hi;
    }
}

// The console counts every floating divide by zero or overflow of a main-loop pass as a
// math error: the bounds of its tables must raise none, for any freedom (thousands of
// degrees are ordinary for a long queue at a short tau) and for a deviation whose
// square a double cannot hold.
TEST(Stability, BoundsRaiseNoFloatingFaultAtAnyFreedom)
{
    int faults = 0;
    std::string first;
    for (double e = -3; e <= 9; e += 0.02) {
        double nu = pow(10.0, e);
        for (double p : {0.1585, 0.8415, 0.025, 0.975, 0.005, 0.995}) {
            feclearexcept(FE_ALL_EXCEPT);
            double x = chi2_quantile(p, nu);
            if (fetestexcept(FE_DIVBYZERO | FE_OVERFLOW)) {
                if (!faults++) first = std::to_string(nu) + " " + std::to_string(p);
            }
            EXPECT_TRUE(x > 0.0) << nu << " " << p;
        }
    }
    EXPECT_EQ(faults, 0) << "first at freedom, p: " << first;
    feclearexcept(FE_ALL_EXCEPT);
    double lo, hi;
    dev_bounds(1e200, 10.0, 0.683, &lo, &hi);
    EXPECT_EQ(fetestexcept(FE_DIVBYZERO | FE_OVERFLOW), 0);
    EXPECT_TRUE(std::isnan(lo) && std::isnan(hi));
}

// x = 0, 1, 3, 2, 5 worked by hand.
// TOTDEV m = 2: reflected x*(-1) = -1, x*(5) = 8; second differences -1, -1, 5 over
// i = 1 .. 3: 27 / (2 * 3 * 4) = 1.125. At m = 1 no reflection is reached: OADEV.
// MTIE: windows of 2 give 1, 2, 1, 3; of 3 give 3, 2, 3; of 4 give 3, 4.
// TIE rms: m = 1 sqrt(15/4), m = 2 sqrt(14/3).
TEST(Stability, TotdevMtieTieOnAWorkedCase)
{
    const double x[] = {0, 1, 3, 2, 5};
    int64_t n;
    EXPECT_NEAR(stab_estimate(st_totdev, x, 5, 2, 1.0, &n), sqrt(1.125), 1e-15);
    EXPECT_EQ(n, 3);
    int64_t n2;
    EXPECT_DOUBLE_EQ(stab_estimate(st_totdev, x, 5, 1, 1.0, &n), stab_estimate(st_oadev, x, 5, 1, 1.0, &n2));
    EXPECT_EQ(n, n2);
    const struct {
        stab_type type;
        int64_t m;
        double want;
        int64_t n;
    } cases[] = {
        {st_mtie, 1, 3.0, 4}, {st_mtie, 2, 3.0, 3}, {st_mtie, 3, 4.0, 2}, {st_mtie, 4, 5.0, 1}, {st_tierms, 1, sqrt(15.0 / 4), 4}, {st_tierms, 2, sqrt(14.0 / 3), 3},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(stab_estimate(c.type, x, 5, c.m, 1.0, &n), c.want) << c.type << " " << c.m;
        EXPECT_EQ(n, c.n);
    }
    // tau0 scales TOTDEV (a fractional frequency) but not MTIE (a time).
    EXPECT_NEAR(stab_estimate(st_totdev, x, 5, 2, 10.0, &n), sqrt(1.125) / 10.0, 1e-15);
    EXPECT_DOUBLE_EQ(stab_estimate(st_mtie, x, 5, 1, 10.0, &n), 3.0);
    // MTIE goes to the whole record (m = N - 1), as Stable32's; TIE rms to half of it.
    EXPECT_TRUE(std::isnan(stab_estimate(st_mtie, x, 5, 5, 1.0, &n)));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(std::isnan(stab_estimate(st_tierms, x, 5, 3, 1.0, &n)));
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(stab_has_bounds(st_mtie));
    EXPECT_FALSE(stab_has_bounds(st_tierms));
}

// TOTDEV against the published tables of NIST SP 1065 (seven figures): the 10-point set
// at m = 1, 2 and the 1000-point set at m = 1, 10, 100.
TEST(Stability, TotdevPublishedValues)
{
    const std::string dir = std::string(QUORVEL_SHARED_DIR) + "/stability/";
    const struct {
        const char* file;
        int64_t m;
        double want;
    } cases[] = {{"nbs14_10/nbs14_10_phase.txt", 1, 91.22945},  {"nbs14_10/nbs14_10_phase.txt", 2, 93.90379},
                 {"nbs14_1000/PHASE.DAT", 1, 2.922319e-01},     {"nbs14_1000/PHASE.DAT", 10, 9.134743e-02},
                 {"nbs14_1000/PHASE.DAT", 100, 3.406530e-02}};
    for (const auto& c : cases) {
        std::vector<double> x = read_phase(dir + c.file);
        int64_t n;
        EXPECT_LT(rel(stab_estimate(st_totdev, x.data(), (int64_t)x.size(), c.m, 1.0, &n), c.want), 1e-6)
            << c.file << " m=" << c.m;
        EXPECT_EQ(n, (int64_t)x.size() - 2);
    }
}

// A gap leaves out exactly the terms that touch it.
TEST(Stability, GapsLeaveTheirTermsOut)
{
    const double x[] = {0, 1, NAN, 2, 5, 4, 7};
    int64_t n;
    // MTIE m = 1: windows 0-1 (1), 2-5 (3), 5-4 (1), 4-7 (3); the two with the gap have one sample.
    EXPECT_DOUBLE_EQ(stab_estimate(st_mtie, x, 7, 1, 1.0, &n), 3.0);
    EXPECT_EQ(n, 4);
    // TIE rms m = 1: 1, 3, -1, 3 of six differences.
    EXPECT_DOUBLE_EQ(stab_estimate(st_tierms, x, 7, 1, 1.0, &n), sqrt(20.0 / 4));
    EXPECT_EQ(n, 4);
    // OADEV m = 1: second differences at i = 3, 4 only (2 - 10 + 4, 5 - 8 + 7).
    EXPECT_DOUBLE_EQ(stab_estimate(st_oadev, x, 7, 1, 1.0, &n), sqrt((16.0 + 16.0) / (2.0 * 2)));
    EXPECT_EQ(n, 2);
    // MDEV m = 1 is OADEV m = 1; m = 2 needs windows of two whole second differences.
    EXPECT_DOUBLE_EQ(stab_estimate(st_mdev, x, 7, 1, 1.0, &n), sqrt((16.0 + 16.0) / (2.0 * 2)));
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(std::isnan(stab_estimate(st_mdev, x, 7, 2, 1.0, &n)));
    EXPECT_EQ(n, 0);
}

// Power-law noises made from white noise: white PM (white phase), white FM (its sum),
// random-walk FM (the sum twice), told at short taus by the autocorrelation and at long
// ones by B1 and R(n). Twenty frequency averages leave B1 itself noisy (its ratio
// scatters by a third): over twenty records it must be right in most.
TEST(Stability, NoiseIdOfMadeNoises)
{
    const int64_t N = 20000;
    int b1_right[3] = {0, 0, 0}, b1_exact[3] = {0, 0, 0};
    for (int seed = 1; seed <= 20; seed++) {
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> g;
        std::vector<double> wpm(N), wfm(N), rwfm(N);
        double s = 0.0, f = 0.0;
        for (int64_t i = 0; i < N; i++) {
            wpm[i] = g(rng);
            s += g(rng);
            wfm[i] = s;
            f += g(rng);
            rwfm[i] = (i ? rwfm[i - 1] : 0.0) + f;
        }
        const struct {
            const std::vector<double>* x;
            int alpha;
        } sets[] = {{&wpm, 2}, {&wfm, 0}, {&rwfm, -2}};
        for (int k = 0; k < 3; k++) {
            const auto& c = sets[k];
            if (seed <= 2) {
                // Hadamard's third difference would part random-walk from flicker-walk FM;
                // at m = 100 (200 points) the decimated random walk's lag-1 (1/4 in theory)
                // crosses the boundary by chance, so that case is left to the test below.
                for (int64_t m : {1, 10, 100})
                    for (int dmax : {2, 3})
                        if (!(m == 100 && dmax == 3 && c.alpha == -2)) {
                            EXPECT_EQ(noise_alpha(c.x->data(), N, m, dmax), c.alpha) << c.alpha << " m=" << m;
                        }
            }
            int a = noise_alpha(c.x->data(), N, 1000, 2); // 21 decimated points
            b1_right[k] += abs(a - c.alpha) <= 1;
            b1_exact[k] += a == c.alpha;
        }
        if (seed == 1) {
            // Single-precision samples give the same answer.
            std::vector<float> w(wfm.begin(), wfm.end());
            EXPECT_EQ(noise_alpha(w.data(), N, 10, 2), 0);
        }
    }
    // Of twenty fixed records (white PM, white FM, random-walk FM): right or next to it,
    // and exactly right, as many as the method gives on them (no FM record is read two
    // types off; a white PM record misread is read as FM).
    const int near_min[3] = {13, 20, 20}, exact_min[3] = {13, 17, 12};
    for (int k = 0; k < 3; k++) {
        EXPECT_GE(b1_right[k], near_min[k]) << k;
        EXPECT_GE(b1_exact[k], exact_min[k]) << k;
    }
}

// Too few points, a tau near a third of the record, nothing but drift.
TEST(Stability, NoiseIdEdgeCases)
{
    std::vector<double> x(1000);
    std::mt19937_64 rng(11);
    std::normal_distribution<double> g;
    double s = 0.0;
    for (double& v : x) v = (s += g(rng));
    EXPECT_EQ(noise_alpha(x.data(), 3, 1, 2), alpha_unknown);   // three points
    EXPECT_EQ(noise_alpha(x.data(), 1000, 400, 2), alpha_unknown); // three decimated points
    int near_third = noise_alpha(x.data(), 1000, 333, 2);         // four: B1 over three averages
    EXPECT_NE(near_third, alpha_unknown);
    // B1 by hand over twenty records: the three frequencies of the four decimated
    // points, their sample variance over the Allan variance at m = 333, against the
    // geometric means of the theory ratios for three averages (PM 8/9, white FM 1,
    // flicker FM 3 ln 3 / (4 ln 2), random-walk FM 3/2); where it reads FM, the noise
    // type is exactly that.
    int fm_rows = 0;
    for (int seed = 1; seed <= 20; seed++) {
        std::mt19937_64 r2(seed);
        std::vector<double> w(1000);
        double acc = 0.0;
        for (double& v : w) v = (acc += g(r2));
        double y[3], mean = (w[999] - w[0]) / 3.0, var = 0.0;
        for (int i = 0; i < 3; i++) y[i] = w[333 * (i + 1)] - w[333 * i];
        for (double v : y) var += (v - mean) * (v - mean) / 2.0;
        int64_t n;
        double a = stab_estimate(st_oadev, w.data(), 1000, 333, 1.0, &n) * 333.0;
        double b1 = var / (a * a);
        const double th[4] = {8.0 / 9.0, 1.0, 3.0 * log(3.0) / (4.0 * log(2.0)), 1.5};
        int mu = -2;
        for (int k = 1; k < 4; k++)
            if (b1 > sqrt(th[k - 1] * th[k])) mu = k - 2;
        if (mu < -1) continue; // PM: R(n) decides
        EXPECT_EQ(noise_alpha(w.data(), 1000, 333, 2), -mu - 1) << seed << " " << b1;
        fm_rows++;
    }
    EXPECT_GE(fm_rows, 5);
    stab_row r;
    ASSERT_TRUE(stab_compute_row(st_mdev, x.data(), 1000, 333, 1.0, 0.683, alpha_unknown, true, &r));
    EXPECT_EQ(r.n, 2);
    EXPECT_TRUE(r.lo < r.dev && r.dev < r.hi) << r.lo << " " << r.hi;
    // Frequency offset and drift only: the detrended record has no noise to tell.
    std::vector<double> drift(1000);
    for (size_t i = 0; i < drift.size(); i++) drift[i] = 1e-9 * i + 3e-12 * (double)i * i;
    EXPECT_EQ(noise_alpha(drift.data(), 1000, 1, 2), alpha_unknown);
    ASSERT_TRUE(stab_compute_row(st_oadev, drift.data(), 1000, 1, 1.0, 0.683, alpha_unknown, true, &r));
    EXPECT_TRUE(r.dev > 0.0);
    EXPECT_EQ(r.alpha, alpha_unknown);
    EXPECT_TRUE(std::isnan(r.lo) && std::isnan(r.hi));
}

// More terms, more freedom; overlapping estimates more than non-overlapping ones.
TEST(Stability, GreenhallEdfOrdering)
{
    for (int alpha = -2; alpha <= 2; alpha++) {
        for (int d : {2, 3}) {
            double a = greenhall_edf(alpha, d, 4, 1000, false, false);
            double o = greenhall_edf(alpha, d, 4, 1000, true, false);
            double longer = greenhall_edf(alpha, d, 4, 10000, true, false);
            EXPECT_GT(a, 0.0) << alpha << " " << d;
            EXPECT_GE(o, a) << alpha << " " << d;
            EXPECT_GT(longer, o) << alpha << " " << d;
        }
    }
    EXPECT_EQ(greenhall_edf(-2, 1, 4, 1000, false, false), 0.0); // alpha + 2d <= 1
    EXPECT_NEAR(totdev_edf(0, 10, 1000), 150.0, 1e-12);
    EXPECT_NEAR(totdev_edf(-2, 10, 1000), 92.64, 1e-12);
}

// The console's own tables carry the same noise type and bounds: the NBS set through
// calc_dev_table (singles, the PPS series) against Stable32's octave files at the
// averaging factors both ladders have.
TEST(Stability, ConsoleTablesCarryAlphaAndBounds)
{
    const std::string dir = std::string(QUORVEL_SHARED_DIR) + "/stability/nbs14_1000/";
    std::vector<double> x = read_phase(dir + "PHASE.DAT");
    std::vector<float> f(x.begin(), x.end());
    const struct {
        int dev_id, overlap;
        const char* file;
    } cases[] = {{1, 1, "phase_dat_oadev_octave.txt"}, {1, 0, "phase_dat_adev_octave.txt"},
                 {3, 1, "phase_dat_ohdev_octave.txt"}, {5, 1, "phase_dat_mdev_octave.txt"},
                 {7, 1, "phase_dat_tdev_octave.txt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        dev_table t;
        ASSERT_GT(calc_dev_table(c.dev_id, c.overlap, f.data(), (int32_t)f.size(), 1, &t), 2);
        std::vector<s32_row> ref = read_stable32(dir + c.file);
        int matched = 0;
        for (int i = 0; i < t.count; i++)
            for (const s32_row& r : ref)
                if (r.m == t.tau[i]) {
                    EXPECT_EQ(t.alpha[i], r.alpha) << t.tau[i];
                    EXPECT_LT(rel(t.lo[i] / t.value[i], r.lo / r.dev), 1e-3) << t.tau[i];
                    EXPECT_LT(rel(t.hi[i] / t.value[i], r.hi / r.dev), 1e-3) << t.tau[i];
                    matched++;
                }
        EXPECT_EQ(matched, 2); // tau 1 and 2
    }
}

// Stable32's TOTDEV octave table of a 241218-point GPS 1 PPS phase record (its printed
// alpha and deviation): the bounds from TOTDEV's own degrees of freedom match its
// printed bounds to 1e-3 at every row, the phase-noise rows (alpha 2 and 1) and the
// white FM ones (alpha 0) alike; the last row (under four averages in the record,
// where Stable32's flicker PM figure departs from the simple formula by 5 % of its
// 44 degrees of freedom) to 4e-3. The OADEV's degrees of freedom are 0.7 to 2.6 % off.
TEST(Stability, TotdevBoundsMatchStable32)
{
    const struct {
        int64_t m;
        int alpha;
        double lo, dev, hi;
    } rows[] = {
        {1, 2, 6.1120e-09, 6.1244e-09, 6.1369e-09},     {2, 1, 3.2009e-09, 3.2071e-09, 3.2133e-09},
        {4, 1, 1.7035e-09, 1.7070e-09, 1.7105e-09},     {8, 1, 9.6383e-10, 9.6594e-10, 9.6806e-10},
        {16, 1, 5.6984e-10, 5.7119e-10, 5.7255e-10},    {32, 2, 3.2257e-10, 3.2322e-10, 3.2388e-10},
        {64, 2, 1.6853e-10, 1.6887e-10, 1.6922e-10},    {128, 2, 8.4831e-11, 8.5003e-11, 8.5175e-11},
        {256, 2, 4.3887e-11, 4.3976e-11, 4.4066e-11},   {512, 2, 2.2838e-11, 2.2884e-11, 2.2931e-11},
        {1024, 1, 1.1923e-11, 1.1998e-11, 1.2074e-11},  {2048, 2, 6.3821e-12, 6.3950e-12, 6.4081e-12},
        {4096, 1, 3.5895e-12, 3.6305e-12, 3.6730e-12},  {8192, 0, 1.7566e-12, 1.9332e-12, 2.1767e-12},
        {16384, 0, 1.0191e-12, 1.1604e-12, 1.3834e-12}, {32768, 1, 7.2339e-13, 7.5714e-13, 7.9613e-13},
        {65536, 1, 3.7976e-13, 4.1817e-13, 4.7121e-13},
    };
    const int64_t N = 241218;
    for (const auto& r : rows) {
        double lo, hi;
        dev_bounds(r.dev, totdev_edf(r.alpha, r.m, N), 0.683, &lo, &hi);
        const double tol = r.m == 65536 ? 4e-3 : 1e-3;
        EXPECT_LT(rel(lo, r.lo), tol) << "m=" << r.m << " " << lo;
        EXPECT_LT(rel(hi, r.hi), tol) << "m=" << r.m << " " << hi;
    }
    // The FM coefficients of the same table (b, c) at T / tau = 100.
    EXPECT_NEAR(totdev_edf(0, 10, 1000), 150.0, 1e-12);
    EXPECT_NEAR(totdev_edf(-1, 10, 1000), 116.78, 1e-12);
    EXPECT_NEAR(totdev_edf(-2, 10, 1000), 92.64, 1e-12);
}

// B1's boundaries between two noise types lie at the geometric mean of their theory
// ratios. Twenty frequencies y = i + e (-1)^i (21 phase points, m = 1) give B1 =
// 2 (665 - 20 e + 20 e^2) / (19 - 4 e + 76 e^2): e = 1.8 gives 5.3775, between the
// geometric (4.769) and arithmetic (6.137) means of flicker FM's 2.2747 and random-walk
// FM's 10; e = 3.84 gives 1.5709, between white FM's 1 and flicker FM's (1.508, 1.637).
TEST(Stability, B1BoundaryIsTheGeometricMean)
{
    const struct {
        double e;
        int alpha;
    } cases[] = {{1.8, -2}, {3.84, -1}};
    for (const auto& c : cases) {
        std::vector<double> x(21, 0.0);
        for (int i = 0; i < 20; i++) x[i + 1] = x[i] + i + c.e * (i % 2 ? -1.0 : 1.0);
        EXPECT_EQ(noise_alpha(x.data(), 21, 1, 2), c.alpha) << c.e;
    }
}

// Greenhall's tables for flicker and random-walk FM (r = M / S past d + 1 and J past
// 100), worked by hand at m = 64 over 10000 points: overlapping ADEV M = 9872,
// r = 154.25, edf = r / (a0 - a1 / r) with (0.852, 0.375) and (1.079, 0.368); MDEV
// M = 9809 with (1.048, 0.534) and (1.302, 0.535).
TEST(Stability, GreenhallEdfFlickerAndRandomWalkFm)
{
    EXPECT_NEAR(greenhall_edf(-1, 2, 64, 10000, true, false), 181.5627, 1e-3);
    EXPECT_NEAR(greenhall_edf(-2, 2, 64, 10000, true, false), 143.2732, 1e-3);
    EXPECT_NEAR(greenhall_edf(-1, 2, 64, 10000, true, true), 146.7337, 1e-3);
    EXPECT_NEAR(greenhall_edf(-2, 2, 64, 10000, true, true), 118.0320, 1e-3);
}

// A large offset takes no digits from the noise identification: white FM of 1e-9 s
// steps with white PM, and the same plus 1e4 s, give the same alpha and bounds.
TEST(Stability, OffsetKeepsNoiseTypeAndBounds)
{
    const int64_t N = 20000;
    std::mt19937_64 rng(5);
    std::normal_distribution<double> g;
    std::vector<double> x(N), shifted(N);
    double s = 0.0;
    for (int64_t i = 0; i < N; i++) {
        s += 1e-9 * g(rng);
        x[i] = s + 3e-9 * g(rng);
        shifted[i] = x[i] + 1e4;
    }
    int seen = 0;
    for (stab_type t : {st_oadev, st_mdev, st_hdev, st_totdev}) {
        for (int64_t m : {1, 10, 100, 1000}) {
            SCOPED_TRACE(std::to_string(t) + " m=" + std::to_string(m));
            stab_row a, b;
            ASSERT_TRUE(stab_compute_row(t, x.data(), N, m, 1.0, 0.683, alpha_unknown, true, &a));
            ASSERT_TRUE(stab_compute_row(t, shifted.data(), N, m, 1.0, 0.683, alpha_unknown, true, &b));
            ASSERT_NE(a.alpha, alpha_unknown);
            EXPECT_EQ(b.alpha, a.alpha);
            EXPECT_NEAR(b.lo / b.dev, a.lo / a.dev, 1e-9);
            EXPECT_NEAR(b.hi / b.dev, a.hi / a.dev, 1e-9);
            seen += a.alpha >= 0 && a.alpha <= 2;
        }
    }
    EXPECT_GE(seen, 12);
}

// Deviations at the level of the samples' rounding are 0, with no noise type: a phase
// ramp (a pure frequency offset) on an offset, a constant phase.
TEST(Stability, RoundingIsNoNoise)
{
    std::vector<double> ramp(1000), flat(1000, 0.1234567);
    for (size_t i = 0; i < ramp.size(); i++) ramp[i] = 5.0 + 1e-9 * (double)i;
    for (stab_type t : {st_adev, st_oadev, st_mdev, st_tdev, st_hdev, st_ohdev, st_totdev}) {
        for (const std::vector<double>* x : {&ramp, &flat}) {
            for (int64_t m : {1, 7, 100}) {
                stab_row r;
                ASSERT_TRUE(stab_compute_row(t, x->data(), 1000, m, 1.0, 0.683, alpha_unknown, true, &r));
                EXPECT_EQ(r.dev, 0.0) << t << " m=" << m;
                EXPECT_EQ(r.alpha, alpha_unknown) << t << " m=" << m;
                EXPECT_TRUE(std::isnan(r.lo) && std::isnan(r.hi));
            }
        }
    }
    // One part in 1e12 of noise on the same ramp is seen.
    std::mt19937_64 rng(3);
    std::normal_distribution<double> g;
    for (double& v : ramp) v += 5e-12 * g(rng);
    stab_row r;
    ASSERT_TRUE(stab_compute_row(st_oadev, ramp.data(), 1000, 1, 1.0, 0.683, alpha_unknown, true, &r));
    EXPECT_GT(r.dev, 1e-12);
    EXPECT_EQ(r.alpha, 2);
}

// Hadamard's differences tell flicker-walk FM (alpha -3: flicker FM, by Kasdin's
// filter, summed twice) and random-run FM (-4: white noise summed three times), where
// the noise identification clamped both to -2.
TEST(Stability, HadamardTellsFlickerWalkAndRandomRun)
{
    const int64_t N = 4096;
    int right[2] = {0, 0};
    for (int seed = 1; seed <= 5; seed++) {
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> g;
        std::vector<double> w(N), h(N), fl(N, 0.0), fw(N), rr(N);
        for (double& v : w) v = g(rng);
        h[0] = 1.0;
        for (int64_t k = 1; k < N; k++) h[k] = h[k - 1] * (0.5 + (double)k - 1.0) / (double)k; // f^-1
        for (int64_t i = 0; i < N; i++)
            for (int64_t j = 0; j <= i; j++) fl[i] += h[j] * w[i - j];
        double a = 0, b = 0, c = 0, d = 0, e = 0;
        for (int64_t i = 0; i < N; i++) {
            a += fl[i];      // flicker-walk FM frequency
            b += a;          // its phase
            fw[i] = b;
            c += w[i];
            d += c;
            e += d;
            rr[i] = e;
        }
        for (int64_t m : {1, 4, 16}) {
            if (m == 1) right[0] += noise_alpha(fw.data(), N, m, 3) == -3;
            right[1] += noise_alpha(rr.data(), N, m, 3) == -4;
            // Allan-type differences stop at random-walk FM.
            EXPECT_EQ(noise_alpha(rr.data(), N, m, 2), -2);
        }
    }
    // Decimated (m = 4, 16) flicker-walk FM reads as random-run FM: the third
    // difference of the decimated phase leans to it; at m = 1 it is told every time.
    EXPECT_EQ(right[0], 5) << "of 5";
    EXPECT_EQ(right[1], 15) << "of 15";
    // And their degrees of freedom: Hadamard's, none for Allan's.
    EXPECT_GT(greenhall_edf(-4, 3, 4, 1000, true, false), 0.0);
    EXPECT_GT(greenhall_edf(-3, 3, 4, 1000, true, false), 0.0);
    EXPECT_EQ(greenhall_edf(-3, 2, 4, 1000, true, false), 0.0);
}

// MTIE by blocks against the plain definition (every window scanned), with gaps, at
// window lengths within one block, of exactly a block, and across many blocks.
TEST(Stability, MtieBlocksMatchTheDefinition)
{
    const int64_t N = 12000;
    std::mt19937_64 rng(8);
    std::normal_distribution<double> g;
    std::vector<double> x(N);
    double s = 0.0;
    for (int64_t i = 0; i < N; i++) x[i] = (s += g(rng));
    for (int64_t i : {0, 17, 4095, 4096, 7000, 7001, 11999}) x[i] = NAN;
    for (int64_t m : {1, 6, 4094, 4095, 4096, 5000, 9000, 11998, 11999}) {
        double want = -INFINITY;
        int64_t terms = 0;
        for (int64_t i = 0; i + m < N; i++) {
            double hi = -INFINITY, lo = INFINITY;
            int valid = 0;
            for (int64_t j = i; j <= i + m; j++)
                if (x[j] == x[j]) hi = std::max(hi, x[j]), lo = std::min(lo, x[j]), valid++;
            if (valid < 2) continue;
            want = std::max(want, hi - lo);
            terms++;
        }
        int64_t n;
        EXPECT_EQ(stab_estimate(st_mtie, x.data(), N, m, 1.0, &n), want) << m;
        EXPECT_EQ(n, terms) << m;
    }
}

// The total deviations without bias correction against Stable32 on the 10-point set
// (MTOTDEV 64.509, 64.794; TTOTDEV 37.244, 74.818 at m = 1, 2, printed to 5 figures),
// and Theo1 worked by hand on x = 0, 1, 3, 2, 5, 4: at m = 2 the second differences
// 1, -3, 4, -4 give 42 / (0.75 * 4 * 4) = 3.5; at m = 4 the terms (i = 0, 1; delta =
// 0, 1) give (1/2 + 4) + (1/2 + 9) = 14 over 0.75 * 2 * 16.
TEST(Stability, TotalAndTheoOnPublishedAndWorkedCases)
{
    std::vector<double> x = read_phase(std::string(QUORVEL_SHARED_DIR) + "/stability/nbs14_10/nbs14_10_phase.txt");
    ASSERT_EQ(x.size(), 10u);
    const struct {
        stab_type type;
        int64_t m;
        double want;
    } cases[] = {{st_mtotdev, 1, 64.509}, {st_mtotdev, 2, 64.794}, {st_ttotdev, 1, 37.244}, {st_ttotdev, 2, 74.818}};
    for (const auto& c : cases) {
        int64_t n;
        EXPECT_LT(rel(stab_estimate(c.type, x.data(), 10, c.m, 1.0, &n), c.want), 6e-5) << c.type << " " << c.m;
        EXPECT_EQ(n, 10 - 3 * c.m + 1);
    }
    const double h[] = {0, 1, 3, 2, 5, 4};
    int64_t n;
    EXPECT_NEAR(stab_estimate(st_theo1, h, 6, 2, 1.0, &n), sqrt(3.5), 1e-14);
    EXPECT_EQ(n, 4);
    EXPECT_NEAR(stab_estimate(st_theo1, h, 6, 4, 1.0, &n), sqrt(14.0 / 24.0), 1e-14);
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(std::isnan(stab_estimate(st_theo1, h, 6, 3, 1.0, &n))); // odd m
    stab_row r;
    ASSERT_TRUE(stab_compute_row(st_theo1, h, 6, 4, 10.0, 0.683, alpha_unknown, true, &r));
    EXPECT_DOUBLE_EQ(r.tau, 30.0); // 0.75 m tau0
}

// TheoBR against the Allan variance it is scaled to: on white PM Theo1 reads far low
// (AVAR / Theo1 = 0.09 + 0.74 / tau^0.4, 0.28 at tau 30), and TheoBR's factor, taken
// over the record's whole ladder, brings it back to the OADEV at the same tau; on
// white FM, where the two agree, the factor stays near 1.
TEST(Stability, TheoBrFollowsTheAllanVariance)
{
    const int64_t N = 3000;
    std::mt19937_64 rng(21);
    std::normal_distribution<double> g;
    std::vector<double> wfm(N), wpm(N);
    double s = 0.0;
    for (int64_t i = 0; i < N; i++) wfm[i] = (s += g(rng)), wpm[i] = g(rng);
    double rf = theobr_ratio(wfm.data(), N), rp = theobr_ratio(wpm.data(), N);
    EXPECT_NEAR(rf, 1.0, 0.25);
    EXPECT_LT(rp, 0.5);
    int64_t n;
    double t1 = stab_estimate(st_theo1, wpm.data(), N, 40, 1.0, &n);
    double br = stab_estimate(st_theobr, wpm.data(), N, 40, 1.0, &n);
    double oadev = stab_estimate(st_oadev, wpm.data(), N, 30, 1.0, &n);
    EXPECT_NEAR(br, t1 * sqrt(rp), 1e-15 * br);
    EXPECT_NEAR(t1 * t1 / (oadev * oadev), 1.0 / (0.09 + 0.74 / pow(30.0, 0.4)), 0.6);
    EXPECT_NEAR(br / oadev, 1.0, 0.15);
}
