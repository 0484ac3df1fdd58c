// The stability module owns no state: pure functions over phase records that complete
// a deviation with its error bar. Noise identification per averaging factor, the
// equivalent degrees of freedom of each estimator, chi-squared confidence bounds, and
// the estimators the console's tables do not have (TOTDEV, MTIE, TIE rms). Everything
// here may run on any thread. Phase is in any unit (seconds for the analyser); a NaN
// sample is a gap: every term that touches one is left out of the sums and the counts.
#pragma once
#include <cmath>
#include <cstdint>

// No noise type could be identified (too few points, no noise at all).
constexpr int alpha_unknown = -99;

// The estimators the analyser offers.
enum stab_type {
    st_adev, st_oadev, st_mdev, st_tdev, st_hdev, st_ohdev, st_totdev, st_mtie, st_tierms,
    st_mtotdev, st_ttotdev, // modified and time total deviations (no bias correction, as Stable32)
    st_theo1, st_theobr,    // Theo1 at tau = 0.75 m tau0 (m even), and with TheoBR's bias removal
    st_type_count
};

// Dominant power-law noise at averaging factor m, as the exponent alpha of the
// fractional-frequency spectrum (2 white PM ... -2 random-walk FM; -3 flicker-walk and
// -4 random-run FM where dmax is 3), from the phase
// samples x[0 .. N) (NaN = gap). `dmax` is the highest difference order the lag-1
// autocorrelation may take (2 for Allan-type estimators, 3 for Hadamard-type). Where
// fewer than 30 decimated points remain it uses the B1 ratio, and R(n) to part white
// from flicker PM. Returns alpha_unknown where nothing can be told. avar_hint, where
// the caller has it, is the overlapping Allan variance at m times tau^2 (phase units
// squared): B1 then needs no pass of its own.
int noise_alpha(const double* x, int64_t N, int64_t m, int dmax, double avar_hint = NAN);
int noise_alpha(const float* x, int64_t N, int64_t m, int dmax, double avar_hint = NAN);

// Equivalent degrees of freedom by Greenhall's algorithm: d = 2 Allan, 3 Hadamard;
// modified for MDEV/TDEV; overlapping for the overlapping estimators; N phase points.
// Returns 0 where the case has none (alpha + 2 d <= 1).
double greenhall_edf(int alpha, int d, int64_t m, int64_t N, bool overlapping, bool modified);
// TOTDEV's degrees of freedom: b N / m - c for the FM noises, the simple approximations
// (N+1)(N-2m)/(2(N-m)) for white PM and exp(sqrt(ln((N-1)/2m) ln((2m+1)(N-1)/4))) for
// flicker PM; 0 for any other alpha.
double totdev_edf(int alpha, int64_t m, int64_t N);

// Inverse of the chi-squared distribution function: the x with P(X <= x) = p for nu
// degrees of freedom (nu > 0, 0 < p < 1); NaN outside.
double chi2_quantile(double p, double nu);
// The x with P(X > x) = q: the upper quantile, exact for q far below 1e-16.
double chi2_quantile_upper(double q, double nu);
// The regularised lower incomplete gamma function P(a, x).
double gamma_p(double a, double x);
// Bounds of a deviation with `edf` degrees of freedom at confidence factor cf (0 .. 1),
// two-sided: sqrt(edf dev^2 / chi2(1 - (1-cf)/2)) and sqrt(edf dev^2 / chi2((1-cf)/2)).
void dev_bounds(double dev, double edf, double cf, double* lo, double* hi);

// One row of an analysis.
struct stab_row {
    int64_t m;   // averaging factor, samples
    double tau;  // seconds
    int64_t n;   // terms in the estimate
    double dev;  // the deviation (seconds for TDEV, MTIE and TIE rms; fractional otherwise)
    int alpha;   // alpha_unknown where the type has none or it could not be told
    double lo;   // lower bound; NaN where none
    double hi;   // upper bound; NaN where none
};

// The estimate of `type` at averaging factor m over phase x[0 .. N) of period tau0_s;
// *n gets the terms. NaN with *n = 0 where no term is whole. A deviation whose terms'
// rms (in the phase's units) is at most floor_phase is rounding: 0 (NaN: the floor of
// stab_rounding_floor over x).
double stab_estimate(stab_type type, const double* x, int64_t N, int64_t m, double tau0_s, int64_t* n,
                     double floor_phase = NAN);
// The level of the samples' own rounding: a few units in the last place of max |x|.
double stab_rounding_floor(const double* x, int64_t N);
// The largest averaging factor `type` allows over N points (0 = none). Theo1's m is
// even and its row's tau is 0.75 m tau0.
int64_t stab_max_m(stab_type type, int64_t N);
// One full row: the estimate, and where the type has them, alpha (fixed_alpha unless
// it is alpha_unknown) and the bounds at cf. false where the estimate has no term. A
// deviation at the rounding's level is 0 without alpha or bounds.
bool stab_compute_row(stab_type type, const double* x, int64_t N, int64_t m, double tau0_s, double cf,
                      int fixed_alpha, bool with_bounds, stab_row* row, double floor_phase = NAN);
// TheoBR's bias factor (the mean of AVAR(9+3i) / Theo1^2(12+4i), i = 0 .. N/30 - 3)
// over x[0 .. N); NaN where the record is too short (under 120 points).
double theobr_ratio(const double* x, int64_t N);
// Whether `type` has a noise type and bounds.
bool stab_has_bounds(stab_type type);
