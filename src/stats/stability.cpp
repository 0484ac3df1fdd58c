// Noise identification, degrees of freedom, confidence bounds and the estimators of
// the analyser. The methods are those of the frequency-stability literature: the
// lag-1 autocorrelation of the decimated, detrended and differenced phase (Riley and
// Greenhall), the B1 and R(n) ratios (Barnes; Howe), Greenhall's general EDF for the
// Allan and Hadamard families, and the TOTDEV EDF fit b N/m - c.
#include "stats/stability.h"
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

// ---- chi-squared

// log Gamma(a) without lgamma's global sign: the bounds are worked out on several threads.
static double log_gamma(double a)
{
    int sign;
    return lgamma_r(a, &sign);
}

// Series of P(a, x) for x < a + 1.
static double gamma_p_series(double a, double x)
{
    double term = 1.0 / a, sum = term;
    for (int k = 1; k < 100000; k++) {
        term *= x / (a + k);
        sum += term;
        if (fabs(term) < fabs(sum) * 1e-17) break;
    }
    return sum * exp(-x + a * log(x) - log_gamma(a));
}

// Continued fraction of Q(a, x) = 1 - P(a, x) for x >= a + 1 (modified Lentz).
static double gamma_q_fraction(double a, double x)
{
    const double tiny = 1e-300;
    double b = x + 1.0 - a, c = 1.0 / tiny, d = 1.0 / b, h = d;
    for (int i = 1; i < 100000; i++) {
        double an = -i * (i - a);
        b += 2.0;
        d = an * d + b;
        if (fabs(d) < tiny) d = tiny;
        c = b + an / c;
        if (fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        double step = d * c;
        h *= step;
        if (fabs(step - 1.0) < 1e-17) break;
    }
    return exp(-x + a * log(x) - log_gamma(a)) * h;
}

double gamma_p(double a, double x)
{
    if (!(a > 0.0) || !(x >= 0.0)) return NAN;
    if (x == 0.0) return 0.0;
    if (std::isinf(x)) return 1.0;
    return x < a + 1.0 ? gamma_p_series(a, x) : 1.0 - gamma_q_fraction(a, x);
}

// The upper tail, kept apart so that quantiles near 1 keep their digits.
static double gamma_q(double a, double x)
{
    if (x == 0.0) return 1.0;
    return x < a + 1.0 ? 1.0 - gamma_p_series(a, x) : gamma_q_fraction(a, x);
}

// The x where the lower tail P (upper: the upper tail Q) of chi-squared with nu degrees
// of freedom is `target`: bisection guarded Newton on the tail asked for, so that a
// tail of 1e-17 keeps its digits where 1 - 1e-17 would round to 1.
static double chi2_solve(double target, bool upper, double nu)
{
    if (!(nu > 0.0) || !(target > 0.0) || !(target < 1.0) || std::isinf(nu)) return NAN;
    double a = nu / 2.0;
    auto tail = [&](double x) { return upper ? gamma_q(a, x / 2.0) : gamma_p(a, x / 2.0); };
    // Bracket: the tail falls (upper) or rises (lower) with x.
    double lo = 0.0, hi = nu > 1.0 ? nu : 1.0;
    for (int k = 0; k < 2000; k++) {
        double t = tail(hi);
        if (upper ? t < target : t > target) break;
        lo = hi;
        hi *= 2.0;
    }
    double x = 0.5 * (lo + hi);
    double log_norm = a * log(2.0) + log_gamma(a);
    for (int it = 0; it < 400; it++) {
        double t = tail(x);
        double f = upper ? target - t : t - target; // rises with x
        if (f > 0.0)
            hi = x;
        else
            lo = x;
        double pdf = exp((a - 1.0) * log(x) - x / 2.0 - log_norm);
        // A density too small for the step (far in a tail) would overflow the divide:
        // bisect there instead.
        double next = pdf > 0.0 && fabs(f) * 1e-300 < pdf ? x - f / pdf : NAN;
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        if (fabs(next - x) <= 1e-15 * x || hi - lo <= 1e-15 * hi) return next;
        x = next;
    }
    return x;
}

double chi2_quantile(double p, double nu)
{
    if (!(p > 0.0) || !(p < 1.0)) return NAN;
    return p > 0.5 ? chi2_solve(1.0 - p, true, nu) : chi2_solve(p, false, nu);
}

double chi2_quantile_upper(double q, double nu) { return chi2_solve(q, true, nu); }

void dev_bounds(double dev, double edf, double cf, double* lo, double* hi)
{
    *lo = *hi = NAN;
    // A deviation whose square a double cannot hold (damaged data) has no bounds.
    if (!(edf > 0.0) || !(fabs(dev) < 1e150) || !(cf > 0.0 && cf < 1.0)) return;
    // Each tail holds (1 - cf) / 2; 1 - cf is exact for cf above 1/2.
    double tail = (1.0 - cf) / 2.0;
    double v = dev * dev * edf;
    *lo = sqrt(v / chi2_quantile_upper(tail, edf));
    *hi = sqrt(v / chi2_solve(tail, false, edf));
}

// ---- Greenhall's EDF

// sw(t), the generalised autocovariance of the phase for the power law alpha.
static double g_sw(double t, int alpha)
{
    double a = fabs(t);
    switch (alpha) {
    case 2: return -a;
    case 1: return a == 0.0 ? 0.0 : t * t * log(a);
    case 0: return a * a * a;
    case -1: return a == 0.0 ? 0.0 : t * t * t * t * log(a);
    case -2: return a * a * a * a * a;
    case -3: return a == 0.0 ? 0.0 : pow(t, 6) * log(a);
    default: return pow(a, 7);
    }
}

// sx(t): sw through the averaging filter of F (INFINITY: the integral limit).
static double g_sx(double t, double F, int alpha)
{
    if (std::isinf(F)) return g_sw(t, alpha + 2);
    return F * F * (2.0 * g_sw(t, alpha) - g_sw(t - 1.0 / F, alpha) - g_sw(t + 1.0 / F, alpha));
}

// sz(t): sx through the d-th difference.
static double g_sz(double t, double F, int alpha, int d)
{
    static const double c1[] = {2, -1}, c2[] = {6, -4, 1}, c3[] = {20, -15, 6, -1};
    const double* c = d == 1 ? c1 : d == 2 ? c2 : c3;
    double s = c[0] * g_sx(t, F, alpha);
    for (int k = 1; k <= d; k++) s += c[k] * (g_sx(t - k, F, alpha) + g_sx(t + k, F, alpha));
    return s;
}

static double g_basic_sum(double J, double M, double S, double F, int alpha, int d)
{
    double z0 = g_sz(0, F, alpha, d);
    double s = z0 * z0;
    double zJ = g_sz(J / S, F, alpha, d);
    s += (1.0 - J / M) * zJ * zJ;
    for (int64_t j = 1; j < (int64_t)J; j++) {
        double z = g_sz((double)j / S, F, alpha, d);
        s += 2.0 * (1.0 - j / M) * z * z;
    }
    return s;
}

// Greenhall's tables: (a0, a1) by alpha (2 .. -4) and d (1 .. 3).
static const double g_table1[7][3][2] = {
    {{2.0 / 3, 1.0 / 3}, {7.0 / 9, 1.0 / 2}, {22.0 / 25, 2.0 / 3}},
    {{0.840, 0.345}, {0.997, 0.616}, {1.141, 0.843}},
    {{1.079, 0.368}, {1.033, 0.607}, {1.184, 0.848}},
    {{0, 0}, {1.048, 0.534}, {1.180, 0.816}},
    {{0, 0}, {1.302, 0.535}, {1.175, 0.777}},
    {{0, 0}, {0, 0}, {1.194, 0.703}},
    {{0, 0}, {0, 0}, {1.489, 0.702}}};
static const double g_table2[7][3][2] = {
    {{3.0 / 2, 1.0 / 2}, {35.0 / 18, 1.0}, {231.0 / 100, 3.0 / 2}},
    {{78.6, 25.2}, {790.0, 410.0}, {9950.0, 6520.0}},
    {{2.0 / 3, 1.0 / 6}, {2.0 / 3, 1.0 / 3}, {7.0 / 9, 1.0 / 2}},
    {{0, 0}, {0.852, 0.375}, {0.997, 0.617}},
    {{0, 0}, {1.079, 0.368}, {1.033, 0.607}},
    {{0, 0}, {0, 0}, {1.053, 0.553}},
    {{0, 0}, {0, 0}, {1.302, 0.535}}};
static const double g_table3[3][2] = {{6.0, 4.0}, {15.23, 12.0}, {47.8, 40.0}}; // alpha = 1

double greenhall_edf(int alpha, int d, int64_t m_in, int64_t N, bool overlapping, bool modified)
{
    if (d < 1 || d > 3 || alpha > 2 || alpha < -4 || alpha + 2 * d <= 1 || m_in < 1 || N < 2) return 0.0;
    const double m = (double)m_in;
    const double F = modified ? 1.0 : m;
    const double S = overlapping ? m : 1.0;
    const double L = m / F + m * d;
    if (N < L) return 0.0;
    const double M = 1.0 + floor(S * ((double)N - L) / m);
    const double J = std::min(M, (d + 1) * S);
    const double Jmax = 100.0;
    const double r = M / S;
    const int row = 2 - alpha, col = d - 1;
    double inv = NAN;
    if (modified) {
        if (J <= Jmax) {
            double z = g_sz(0, 1.0, alpha, d);
            inv = g_basic_sum(J, M, S, 1.0, alpha, d) / (z * z * M);
        } else if (r > d + 1) {
            inv = (g_table1[row][col][0] - g_table1[row][col][1] / r) / r;
        } else {
            double z = g_sz(0, 1.0, alpha, d);
            inv = g_basic_sum(Jmax, Jmax, Jmax / r, 1.0, alpha, d) / (z * z * Jmax);
        }
    } else if (alpha <= 0) {
        if (J <= Jmax) {
            double mp = m * (d + 1) <= Jmax ? m : INFINITY;
            double z = g_sz(0, mp, alpha, d);
            inv = g_basic_sum(J, M, S, mp, alpha, d) / (z * z * M);
        } else if (r > d + 1) {
            inv = (g_table2[row][col][0] - g_table2[row][col][1] / r) / r;
        } else {
            double z = g_sz(0, INFINITY, alpha, d);
            inv = g_basic_sum(Jmax, Jmax, Jmax / r, INFINITY, alpha, d) / (z * z * Jmax);
        }
    } else if (alpha == 1) {
        double b = g_table3[col][0] + g_table3[col][1] * log(m);
        if (J <= Jmax) {
            double z = g_sz(0, m, 1, d);
            inv = g_basic_sum(J, M, S, m, 1, d) / (z * z * M);
        } else if (r > d + 1) {
            inv = (g_table2[row][col][0] - g_table2[row][col][1] / r) / (b * b * r);
        } else {
            inv = g_basic_sum(Jmax, Jmax, Jmax / r, Jmax / r, 1, d) / (b * b * Jmax);
        }
    } else { // alpha 2: white PM
        double K = ceil(r);
        if (K <= d) {
            // Few terms: the sum over every pair of them.
            double z = g_sz(0, m, 2, d);
            inv = g_basic_sum(M, M, S, m, 2, d) / (z * z * M);
        } else {
            double c4 = 1.0, c2 = 1.0; // binomials (4d 2d) and (2d d)
            for (int k = 1; k <= 2 * d; k++) c4 = c4 * (2 * d + k) / k;
            for (int k = 1; k <= d; k++) c2 = c2 * (d + k) / k;
            inv = (c4 / (c2 * c2) - d / 2.0 / r) / M;
        }
    }
    return inv > 0.0 && std::isfinite(inv) ? 1.0 / inv : 0.0;
}

double totdev_edf(int alpha, int64_t m_in, int64_t N_in)
{
    static const double bc[3][2] = {{1.50, 0.0}, {1.17, 0.22}, {0.93, 0.36}}; // white, flicker, random-walk FM
    const double m = (double)m_in, N = (double)N_in;
    double e = 0.0;
    if (m_in < 1 || N_in < 2) return 0.0;
    if (alpha <= 0 && alpha >= -2) {
        e = bc[-alpha][0] * N / m - bc[-alpha][1]; // b T / tau - c
    } else if (alpha == 2) {
        // The phase noises take the simple approximations of the Allan variance's.
        e = (N + 1.0) * (N - 2.0 * m) / (2.0 * (N - m));
    } else if (alpha == 1) {
        double u = log((N - 1.0) / (2.0 * m)), w = log((2.0 * m + 1.0) * (N - 1.0) / 4.0);
        e = u > 0.0 && w > 0.0 ? exp(sqrt(u * w)) : 0.0;
    }
    return e > 0.0 && std::isfinite(e) ? e : 0.0;
}

// ---- noise identification

// The least-squares quadratic over the index 0 .. n-1 (frequency offset and drift) in
// the discrete orthogonal polynomials 1, t - c, (t - c)^2 - q, q = (n^2 - 1)/12, whose
// norms are known in closed form: from the sums of z times each of them.
struct quad_fit {
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, c = 0.0, q = 0.0;
    double at(size_t i) const
    {
        double t = (double)i - c;
        return a0 + a1 * t + a2 * (t * t - q);
    }
};

static quad_fit fit_from_sums(size_t n, double s0, double s1, double s2)
{
    quad_fit f;
    const double nn = (double)n;
    f.c = (nn - 1.0) / 2.0;
    f.q = (nn * nn - 1.0) / 12.0;
    if (n < 4) return f;
    f.a0 = s0 / nn;
    f.a1 = s1 / (nn * f.q);
    f.a2 = s2 / (nn * (nn * nn - 1.0) * (nn * nn - 4.0) / 180.0);
    return f;
}

// B1 theory for N frequency averages and the exponent mu of the Allan variance's slope.
static double b1_theory(double N, int mu)
{
    switch (mu) {
    case 1: return N / 2.0;
    case 0: return N * log(N) / (2.0 * (N - 1.0) * log(2.0));
    case -1: return 1.0;
    default: return (N * N - 1.0) / (1.5 * N * (N - 1.0)); // -2
    }
}

template <typename T> static double sample(const T* x, int64_t i) { return (double)x[i]; }

// The overlapping Allan variance at m and, where asked, the modified one (both
// without the common scale 1/tau^2), over whole terms; NaN where none is whole.
// `origin` is taken off each sample first (an offset keeps its digits).
template <typename T>
static void allan_vars(const T* x, int64_t N, int64_t m, double origin, double* avar, double* mvar)
{
    double sa = 0.0, sm = 0.0, v = 0.0;
    int64_t na = 0, nm = 0, bad = 0;
    auto at = [&](int64_t i) { return sample(x, i) - origin; };
    auto d2 = [&](int64_t i) { return (at(i + 2 * m) - 2.0 * at(i + m)) + at(i); };
    for (int64_t i = 0; i + 2 * m < N; i++) {
        double d = d2(i);
        if (d == d) sa += d * d, na++;
        if (!mvar) continue;
        // Modified: windows of m second differences, slid one term at a time.
        if (d == d) v += d;
        else bad++;
        if (i >= m) {
            double o = d2(i - m);
            if (o == o) v -= o;
            else bad--;
        }
        if (i >= m - 1 && bad == 0) sm += v * v, nm++;
    }
    *avar = na ? sa / (2.0 * (double)na) : NAN;
    if (mvar) *mvar = nm ? sm / (2.0 * (double)m * (double)m * (double)nm) : NAN;
}

template <typename T> static int noise_alpha_t(const T* x, int64_t N, int64_t m, int dmax, double avar_hint)
{
    if (!x || N < 2 || m < 1) return alpha_unknown;
    // The phase decimated by m, read where it lies (no copy: the record may be most of
    // the memory there is); gaps leave their points out.
    const size_t points = (size_t)((N - 1) / m + 1);
    // Sums for the quadratic fit over the indices the points would have without gaps.
    double c = ((double)points - 1.0) / 2.0, q = ((double)points * points - 1.0) / 12.0;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
    size_t k = 0;
    double scale = 0.0; // below the rounding of values this size there is no noise to tell
    // The first whole point is taken off every value, so that an offset far above the
    // noise (a phase of 1e4 s, a frequency of 1e-3) loses no digits in the sums below.
    double origin = NAN;
    for (int64_t i = 0; i < N && origin != origin; i += m) origin = sample(x, i);
    for (int64_t i = 0; i < N; i += m) {
        double v = sample(x, i);
        if (v == v) {
            scale = std::max(scale, fabs(v));
            v -= origin;
            double t = (double)k - c;
            s0 += v;
            s1 += v * t;
            s2 += v * (t * t - q);
            k++;
        }
    }
    size_t gaps = points - k;
    // The samples' own rounding: a few units in the last place of the largest.
    scale *= 8.0 * std::numeric_limits<T>::epsilon();
    int alpha = alpha_unknown;
    if (k >= 30) {
        // Frequency offset and drift removed as the first autocorrelation reads them;
        // with gaps, over the indices of the points there are.
        if (gaps) {
            c = ((double)k - 1.0) / 2.0, q = ((double)k * k - 1.0) / 12.0;
            s0 = s1 = s2 = 0.0;
            size_t j = 0;
            for (int64_t i = 0; i < N; i += m) {
                double v = sample(x, i);
                if (!(v == v)) continue;
                v -= origin;
                double t = (double)j++ - c;
                s0 += v;
                s1 += v * t;
                s2 += v * (t * t - q);
            }
        }
        const quad_fit fit = fit_from_sums(k, s0, s1, s2);
        // Lag-1 autocorrelation of the d-th difference of the residuals, in one pass;
        // NaN where their deviation is not above the samples' rounding.
        auto lag1 = [&](int d) {
            double r[4] = {0, 0, 0, 0}, s = 0.0, ss = 0.0, sp = 0.0, first = 0.0, prev = 0.0;
            int have = 0;
            size_t j = 0, n = 0;
            for (int64_t i = 0; i < N; i += m) {
                double v = sample(x, i);
                if (!(v == v)) continue;
                r[3] = r[2], r[2] = r[1], r[1] = r[0];
                r[0] = (v - origin) - fit.at(j++);
                if (have < d) {
                    have++;
                    continue;
                }
                double w = d == 0   ? r[0]
                           : d == 1 ? r[0] - r[1]
                           : d == 2 ? (r[0] - 2.0 * r[1]) + r[2]
                                    : ((r[0] - 3.0 * r[1]) + 3.0 * r[2]) - r[3];
                s += w;
                ss += w * w;
                if (n) sp += prev * w;
                else first = w;
                prev = w;
                n++;
            }
            // Sums about the mean from the raw sums: the residuals' differences have a
            // mean near zero, so the shift loses nothing.
            const double nn = (double)n, mu = s / nn;
            double b = ss - nn * mu * mu;
            double a = sp - mu * (2.0 * s - first - prev) + (nn - 1.0) * mu * mu;
            if (!(b > 0.0) || b <= nn * scale * scale) return (double)NAN;
            return a / b;
        };
        for (int d = 0;; d++) {
            double r1 = lag1(d);
            if (!(r1 == r1)) return alpha_unknown;
            double rho = r1 / (1.0 + r1);
            if (rho < 0.25 || d >= dmax) {
                alpha = (int)(-nearbyint(2.0 * rho)) - 2 * d + 2;
                break;
            }
            if (k - (size_t)d - 1 < 3) return alpha_unknown;
        }
    } else {
        // B1: the standard variance of the m-averaged frequencies (from the decimated
        // phase) over the overlapping Allan variance at m.
        if (gaps || k < 4) return alpha_unknown;
        double z[30];
        for (size_t j = 0; j < k; j++) z[j] = sample(x, (int64_t)j * m) - origin;
        size_t nf = k - 1;
        double mean = (z[nf] - z[0]) / (double)nf;
        double var = 0.0, av = avar_hint, mv = NAN;
        for (size_t i = 0; i < nf; i++) var += (z[i + 1] - z[i] - mean) * (z[i + 1] - z[i] - mean);
        var /= (double)(nf - 1);
        if (!(av > 0.0)) allan_vars(x, N, m, origin, &av, nullptr);
        if (!(av > 0.0) || !(var == var)) return alpha_unknown;
        double b1 = var / av;
        double Nf = (double)nf;
        int mu = -2;
        for (int hi = -1; hi <= 1; hi++) {
            double edge = sqrt(b1_theory(Nf, hi - 1) * b1_theory(Nf, hi));
            if (b1 > edge) mu = hi;
        }
        if (mu >= -1) {
            alpha = -mu - 1; // mu -1 white FM, 0 flicker FM, 1 random-walk FM
        } else {
            // B1 says PM: R(n), the modified over the overlapping Allan variance, parts
            // white from flicker PM and, where B1 erred with so few averages, from white
            // FM (its R(n) is 1/2).
            allan_vars(x, N, m, origin, &av, &mv);
            double rn = mv / av;
            if (!(rn == rn)) return alpha_unknown;
            double mm = (double)m;
            double white = 1.0 / mm;
            double flicker = (3.0 * log(256.0 / 27.0) / (8.0 * M_PI * M_PI)) /
                             ((1.038 + 3.0 * log(2.0 * M_PI * 0.5 * mm)) / (4.0 * M_PI * M_PI));
            alpha = rn > sqrt(flicker * 0.5) ? 0 : rn < sqrt(white * flicker) ? 2 : 1;
        }
    }
    // Allan-type differences tell down to random-walk FM, Hadamard's down to random-run FM.
    return std::clamp(alpha, dmax >= 3 ? -4 : -2, 2);
}

int noise_alpha(const double* x, int64_t N, int64_t m, int dmax, double avar_hint)
{
    return noise_alpha_t(x, N, m, dmax, avar_hint);
}
int noise_alpha(const float* x, int64_t N, int64_t m, int dmax, double avar_hint)
{
    return noise_alpha_t(x, N, m, dmax, avar_hint);
}

// ---- estimators

// Sums of squared d-th differences (d = 2 or 3) at stride `step`.
static double diff_sum(const double* x, int64_t N, int64_t m, int d, int64_t step, int64_t* n)
{
    double S = 0.0;
    int64_t k = 0;
    int64_t span = d * m;
    if (d == 2) {
        for (int64_t i = 0; i + span < N; i += step) {
            double e = (x[i + 2 * m] - 2.0 * x[i + m]) + x[i];
            bool ok = e == e;
            S += ok ? e * e : 0.0;
            k += ok;
        }
    } else {
        for (int64_t i = 0; i + span < N; i += step) {
            double e = ((x[i + 3 * m] - 3.0 * x[i + 2 * m]) + 3.0 * x[i + m]) - x[i];
            bool ok = e == e;
            S += ok ? e * e : 0.0;
            k += ok;
        }
    }
    *n = k;
    return S;
}

// Overlapping MDEV's sum: windows of m second differences slid one sample at a time,
// recomputed exactly every block so that rounding does not accumulate.
static double mdev_sum(const double* x, int64_t N, int64_t m, int64_t* n)
{
    int64_t windows = N - 3 * m + 1;
    *n = 0;
    if (windows <= 0) return NAN;
    auto d2 = [&](int64_t i) { return (x[i + 2 * m] - 2.0 * x[i + m]) + x[i]; };
    // Four stretches of the windows slid side by side, so that each running sum's
    // additions do not wait on the one before; a gap counts in `bad` without a branch.
    constexpr int lanes = 4;
    // Each sum is recomputed whole now and then, so that rounding does not pile up;
    // at least 16 m windows apart, so that the recomputing (m terms) stays a fraction.
    const int64_t refresh = std::max<int64_t>(65536, 16 * m), stretch = (windows + lanes - 1) / lanes;
    double S[lanes] = {0, 0, 0, 0}, v[lanes] = {0, 0, 0, 0};
    int64_t bad[lanes] = {0, 0, 0, 0}, k[lanes] = {0, 0, 0, 0};
    int64_t until = 0; // windows to the next recomputing
    for (int64_t t = 0; t < stretch; t++) {
        const bool whole_sum = until-- == 0;
        if (whole_sum) until = refresh - 1;
        for (int c = 0; c < lanes; c++) {
            const int64_t j = (int64_t)c * stretch + t;
            if (j >= windows) break;
            if (whole_sum) {
                v[c] = 0.0;
                bad[c] = 0;
                for (int64_t i = j; i < j + m; i++) {
                    double e = d2(i);
                    bool ok = e == e;
                    v[c] += ok ? e : 0.0;
                    bad[c] += !ok;
                }
            } else {
                double in = d2(j + m - 1), out = d2(j - 1);
                bool iok = in == in, ook = out == out;
                v[c] += (iok ? in : 0.0) - (ook ? out : 0.0);
                bad[c] += (int64_t)!iok - (int64_t)!ook;
            }
            bool whole = bad[c] == 0;
            S[c] += whole ? v[c] * v[c] : 0.0;
            k[c] += whole;
        }
    }
    *n = (k[0] + k[1]) + (k[2] + k[3]);
    return (S[0] + S[1]) + (S[2] + S[3]);
}

static double totdev_sum(const double* x, int64_t N, int64_t m, int64_t* n)
{
    // Reflected about both ends: x*(-j) = 2 x(0) - x(j), x*(N-1+j) = 2 x(N-1) - x(N-1-j).
    // The middle, where no term reaches past an end, is a loop of its own.
    auto xs = [&](int64_t i) {
        if (i < 0) return 2.0 * x[0] - x[-i];
        if (i >= N) return 2.0 * x[N - 1] - x[2 * (N - 1) - i];
        return x[i];
    };
    double S = 0.0, Sm[4] = {0, 0, 0, 0};
    int64_t k = 0;
    auto edge = [&](int64_t i) {
        double e = (xs(i - m) - 2.0 * x[i]) + xs(i + m);
        if (e == e) S += e * e, k++;
    };
    const int64_t lo = std::max<int64_t>(1, m), hi = std::min<int64_t>(N - 1, N - m); // middle [lo, hi)
    for (int64_t i = 1; i < std::min(lo, N - 1); i++) edge(i);
    int64_t km[4] = {0, 0, 0, 0};
    int64_t i = lo;
    for (; i + 4 <= hi; i += 4)
        for (int c = 0; c < 4; c++) {
            double e = (x[i + c - m] - 2.0 * x[i + c]) + x[i + c + m];
            bool ok = e == e;
            Sm[c] += ok ? e * e : 0.0;
            km[c] += ok;
        }
    for (; i < hi; i++) {
        double e = (x[i - m] - 2.0 * x[i]) + x[i + m];
        bool ok = e == e;
        Sm[0] += ok ? e * e : 0.0;
        km[0] += ok;
    }
    for (int64_t j = std::max(hi, lo); j + 1 < N; j++) edge(j);
    *n = k + (km[0] + km[1]) + (km[2] + km[3]);
    return S + (Sm[0] + Sm[1]) + (Sm[2] + Sm[3]);
}

// MTIE: the largest peak-to-peak phase over windows of w = m + 1 samples, by blocks
// (van Herk, Gil and Werman): the records is cut in blocks of L = min(w, 4096); a
// window's extremes are those of its first block's suffix, the whole blocks between
// (a sparse table over the blocks' extremes) and its last block's prefix. Three
// comparisons a window for each of max and min, and memory of two blocks and the
// table: no copy of the record. A gap counts as neither extreme.
static double mtie_value(const double* x, int64_t N, int64_t m, int64_t* n)
{
    const int64_t w = m + 1, B = 4096, L = std::min(w, B);
    const double lo_inf = -INFINITY, hi_inf = INFINITY;
    auto hi_of = [&](int64_t i) { return x[i] == x[i] ? x[i] : lo_inf; };
    auto lo_of = [&](int64_t i) { return x[i] == x[i] ? x[i] : hi_inf; };
    const int64_t blocks = (N + L - 1) / L;
    // Sparse tables of whole blocks' extremes, for windows longer than a block.
    std::vector<std::vector<double>> tmax, tmin;
    if (w > B) {
        tmax.emplace_back(blocks, lo_inf);
        tmin.emplace_back(blocks, hi_inf);
        for (int64_t i = 0; i < N; i++) {
            tmax[0][i / L] = std::max(tmax[0][i / L], hi_of(i));
            tmin[0][i / L] = std::min(tmin[0][i / L], lo_of(i));
        }
        for (int64_t h = 1; 2 * h <= blocks; h *= 2) {
            const std::vector<double>&pm = tmax.back(), &pn = tmin.back();
            std::vector<double> nm(blocks - 2 * h + 1), nn(blocks - 2 * h + 1);
            for (int64_t b = 0; b + 2 * h <= blocks; b++) {
                nm[b] = std::max(pm[b], pm[b + h]);
                nn[b] = std::min(pn[b], pn[b + h]);
            }
            tmax.push_back(std::move(nm));
            tmin.push_back(std::move(nn));
        }
    }
    auto middle = [&](int64_t b0, int64_t b1, double* mx, double* mn) { // blocks b0 .. b1 inclusive
        int lev = 63 - __builtin_clzll((unsigned long long)(b1 - b0 + 1));
        int64_t h = (int64_t)1 << lev;
        *mx = std::max(tmax[lev][b0], tmax[lev][b1 - h + 1]);
        *mn = std::min(tmin[lev][b0], tmin[lev][b1 - h + 1]);
    };
    std::vector<double> suf_hi(L), suf_lo(L);
    double best = -INFINITY;
    int64_t k = 0, valid = 0;
    for (int64_t i = 0; i < w - 1 && i < N; i++) valid += x[i] == x[i];
    double pre_hi = lo_inf, pre_lo = hi_inf;
    int64_t pre_block = -1;
    for (int64_t b = 0; b < blocks; b++) {
        const int64_t sb = b * L, se = std::min(sb + L, N);
        if (sb + w > N) break; // no window starts here
        double h = lo_inf, l = hi_inf;
        for (int64_t t = se - 1; t >= sb; t--) {
            h = std::max(h, hi_of(t));
            l = std::min(l, lo_of(t));
            suf_hi[t - sb] = h;
            suf_lo[t - sb] = l;
        }
        for (int64_t i = sb; i < se && i + w <= N; i++) {
            const int64_t j = i + w - 1;
            valid += x[j] == x[j];
            if (i > 0) valid -= x[i - 1] == x[i - 1];
            double mx, mn;
            const int64_t bj = j / L;
            if (bj == b) {
                mx = suf_hi[i - sb];
                mn = suf_lo[i - sb];
            } else {
                if (bj != pre_block) { // the prefix of j's block from its start
                    pre_block = bj;
                    pre_hi = lo_inf;
                    pre_lo = hi_inf;
                    for (int64_t t = bj * L; t < j; t++) pre_hi = std::max(pre_hi, hi_of(t)), pre_lo = std::min(pre_lo, lo_of(t));
                }
                pre_hi = std::max(pre_hi, hi_of(j));
                pre_lo = std::min(pre_lo, lo_of(j));
                mx = std::max(suf_hi[i - sb], pre_hi);
                mn = std::min(suf_lo[i - sb], pre_lo);
                if (bj > b + 1) {
                    double cm, cn;
                    middle(b + 1, bj - 1, &cm, &cn);
                    mx = std::max(mx, cm);
                    mn = std::min(mn, cn);
                }
            }
            if (valid >= 2) {
                best = std::max(best, mx - mn);
                k++;
            }
        }
    }
    *n = k;
    return k ? best : NAN;
}

// MTOTDEV's sum: for each 3m-point run of the phase, its linear trend taken off by
// the half-average slope, the run extended by its mirror image at both ends (9m
// points), and the squares of its 6m averaged second differences (block means of m
// points) averaged; *n gets the runs. O(N m).
static double mtot_sum(const double* x, int64_t N, int64_t m, int64_t* n)
{
    const int64_t L = 3 * m;
    std::vector<double> ext((size_t)(3 * L)), pre((size_t)(3 * L + 1));
    double total = 0.0;
    int64_t runs = 0;
    for (int64_t s = 0; s + L <= N; s++) {
        bool gap = false;
        for (int64_t i = s; i < s + L && !gap; i++) gap = x[i] != x[i];
        if (gap) continue;
        // Half averages: over the first and last floor(3m/2) points, whose centres are
        // 3m/2 apart when 3m is even and (3m+1)/2 when it is odd.
        const int64_t h = L / 2;
        double a = 0.0, b = 0.0;
        for (int64_t i = 0; i < h; i++) a += x[s + i] - x[s], b += x[s + L - h + i] - x[s];
        double slope = (b - a) / (double)h / (L % 2 ? (double)(L + 1) / 2.0 : (double)L / 2.0);
        for (int64_t i = 0; i < L; i++) {
            double v = (x[s + i] - x[s]) - slope * (double)i;
            ext[(size_t)(L + i)] = v;
            ext[(size_t)(L - 1 - i)] = v;
            ext[(size_t)(3 * L - 1 - i)] = v;
        }
        pre[0] = 0.0;
        for (int64_t i = 0; i < 3 * L; i++) pre[(size_t)i + 1] = pre[(size_t)i] + ext[(size_t)i];
        auto mean = [&](int64_t j) { return (pre[(size_t)(j + m)] - pre[(size_t)j]) / (double)m; };
        double sq = 0.0;
        for (int64_t j = 0; j < 6 * m; j++) {
            double d = (mean(j + 2 * m) - 2.0 * mean(j + m)) + mean(j);
            sq += d * d;
        }
        total += sq / (6.0 * (double)m);
        runs++;
    }
    *n = runs;
    return total;
}

// Theo1's sum at even m: over i, and delta from 0 to m/2 - 1, of
// [(x(i) - x(i - delta + m/2)) + (x(i + m) - x(i + delta + m/2))]^2 / (m/2 - delta).
static double theo1_sum(const double* x, int64_t N, int64_t m, int64_t* n)
{
    const int64_t h = m / 2;
    double total = 0.0;
    int64_t k = 0;
    for (int64_t i = 0; i + m < N; i++) {
        double t = 0.0;
        bool gap = false;
        for (int64_t d = 0; d < h; d++) {
            double e = (x[i] - x[i - d + h]) + (x[i + m] - x[i + d + h]);
            if (e != e) {
                gap = true;
                break;
            }
            t += e * e / (double)(h - d);
        }
        if (gap) continue;
        total += t;
        k++;
    }
    *n = k;
    return total;
}

static double theo1_value(const double* x, int64_t N, int64_t m, double tau0, int64_t* n)
{
    // Theo1^2 = S / (0.75 (N - m) (m tau0)^2): the square of m tau0, not of its tau.
    double S = theo1_sum(x, N, m, n), mt = (double)m * tau0;
    return *n ? sqrt(S / (0.75 * (double)*n * mt * mt)) : NAN;
}

double theobr_ratio(const double* x, int64_t N)
{
    // One record's factor is kept: the ladder asks for it at every row.
    static thread_local const double* last_x = nullptr;
    static thread_local int64_t last_n = -1;
    static thread_local double last_ratio = NAN;
    if (x == last_x && N == last_n) return last_ratio;
    int64_t top = (int64_t)floor(0.1 * (double)N / 3.0 - 3.0);
    double sum = 0.0;
    int64_t used = 0;
    for (int64_t i = 0; i <= top; i++) {
        int64_t na, nt;
        double a = stab_estimate(st_oadev, x, N, 9 + 3 * i, 1.0, &na, 0.0);
        double t = theo1_value(x, N, 12 + 4 * i, 1.0, &nt);
        if (na && nt && t > 0.0) sum += (a * a) / (t * t), used++;
    }
    last_x = x;
    last_n = N;
    last_ratio = used ? sum / (double)used : NAN;
    return last_ratio;
}

bool stab_has_bounds(stab_type type)
{
    return type != st_mtie && type != st_tierms && type != st_mtotdev && type != st_ttotdev && type != st_theo1 &&
           type != st_theobr;
}

int64_t stab_max_m(stab_type type, int64_t N)
{
    if (N < 2) return 0;
    switch (type) {
    case st_mdev: case st_tdev: case st_hdev: case st_ohdev: return (N - 1) / 3;
    case st_mtie: return N - 1; // one window of the whole record
    case st_mtotdev: case st_ttotdev: return N / 3;
    case st_theo1: case st_theobr: return N - 1;
    default: return (N - 1) / 2;
    }
}

double stab_rounding_floor(const double* x, int64_t N)
{
    double top = 0.0;
    for (int64_t i = 0; i < N; i++)
        if (x[i] == x[i]) top = std::max(top, fabs(x[i]));
    return 8.0 * std::numeric_limits<double>::epsilon() * top;
}

double stab_estimate(stab_type type, const double* x, int64_t N, int64_t m, double tau0_s, int64_t* n,
                     double floor_phase)
{
    *n = 0;
    if (!x || m < 1 || m > stab_max_m(type, N) || !(tau0_s > 0.0)) return NAN;
    if (floor_phase != floor_phase) floor_phase = stab_rounding_floor(x, N);
    double tau = (double)m * tau0_s;
    int64_t k = 0;
    double S = 0.0, r = NAN;
    // rms of one term's difference in the phase's units: at the samples' rounding, 0.
    auto level = [&](double rms) { return rms <= floor_phase ? 0.0 : 1.0; };
    switch (type) {
    case st_adev: case st_oadev:
        S = diff_sum(x, N, m, 2, type == st_adev ? m : 1, &k);
        if (k) r = sqrt(S / (2.0 * (double)k)) / tau * level(sqrt(S / (double)k));
        break;
    case st_hdev: case st_ohdev:
        S = diff_sum(x, N, m, 3, type == st_hdev ? m : 1, &k);
        if (k) r = sqrt(S / (6.0 * (double)k)) / tau * level(sqrt(S / (double)k));
        break;
    case st_mdev: case st_tdev:
        S = mdev_sum(x, N, m, &k);
        if (k) {
            r = sqrt(S / (2.0 * (double)m * (double)m * (double)k)) / tau;
            r *= level(sqrt(S / ((double)m * (double)m * (double)k)));
            if (type == st_tdev) r *= tau / sqrt(3.0);
        }
        break;
    case st_totdev:
        S = totdev_sum(x, N, m, &k);
        if (k) r = sqrt(S / (2.0 * (double)k)) / tau * level(sqrt(S / (double)k));
        break;
    case st_mtie:
        r = mtie_value(x, N, m, &k);
        break;
    case st_mtotdev: case st_ttotdev:
        S = mtot_sum(x, N, m, &k);
        if (k) {
            r = sqrt(S / (2.0 * (double)k)) / tau * level(sqrt(S / (double)k));
            if (type == st_ttotdev) r *= tau / sqrt(3.0);
        }
        break;
    case st_theo1: case st_theobr:
        if (m % 2 || m < 2) return NAN;
        r = theo1_value(x, N, m, tau0_s, &k);
        if (k && type == st_theobr) r *= sqrt(theobr_ratio(x, N));
        break;
    case st_type_count: return NAN;
    case st_tierms:
        for (int64_t i = 0; i + m < N; i++) {
            double e = x[i + m] - x[i];
            bool ok = e == e;
            S += ok ? e * e : 0.0;
            k += ok;
        }
        if (k) r = sqrt(S / (double)k);
        break;
    }
    *n = k;
    return k ? r : NAN;
}

bool stab_compute_row(stab_type type, const double* x, int64_t N, int64_t m, double tau0_s, double cf,
                      int fixed_alpha, bool with_bounds, stab_row* row, double floor_phase)
{
    row->m = m;
    row->tau = (double)m * tau0_s * (type == st_theo1 || type == st_theobr ? 0.75 : 1.0);
    row->alpha = alpha_unknown;
    row->lo = row->hi = NAN;
    row->dev = stab_estimate(type, x, N, m, tau0_s, &row->n, floor_phase);
    if (row->n <= 0) return false;
    // No noise at all (a ramp, a constant frequency): no noise type, no bounds.
    if (!with_bounds || !stab_has_bounds(type) || row->dev == 0.0) return true;
    bool hadamard = type == st_hdev || type == st_ohdev;
    // The overlapping ADEV's row is the Allan variance B1 needs (in the phase's units).
    double avar = type == st_oadev ? (row->dev * row->tau) * (row->dev * row->tau) : NAN;
    row->alpha = fixed_alpha != alpha_unknown ? fixed_alpha : noise_alpha(x, N, m, hadamard ? 3 : 2, avar);
    if (row->alpha == alpha_unknown) return true;
    double edf = 0.0;
    switch (type) {
    case st_adev: edf = greenhall_edf(row->alpha, 2, m, N, false, false); break;
    case st_oadev: edf = greenhall_edf(row->alpha, 2, m, N, true, false); break;
    case st_mdev: case st_tdev: edf = greenhall_edf(row->alpha, 2, m, N, true, true); break;
    case st_hdev: edf = greenhall_edf(row->alpha, 3, m, N, false, false); break;
    case st_ohdev: edf = greenhall_edf(row->alpha, 3, m, N, true, false); break;
    case st_totdev: edf = totdev_edf(row->alpha, m, N); break;
    default: break;
    }
    dev_bounds(row->dev, edf, cf, &row->lo, &row->hi);
    return true;
}
