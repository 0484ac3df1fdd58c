// Sums about the index mean keep the normal equations well conditioned; the phase is
// already taken off its first value by the caller.
#include "stats_prep.h"
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

// With 10 values, first 3 and last 5, two are erased at the front and the resize keeps three. The
// span is checked before v is touched, so a false return leaves it whole; an empty v always gives
// false.
bool select_span(std::vector<double>& v, int64_t first, int64_t last)
{
    int64_t n = (int64_t)v.size();
    if (first < 1) first = 1;
    if (last <= 0 || last > n) last = n;
    if (first > last) return false;
    if (first > 1) v.erase(v.begin(), v.begin() + (first - 1));
    v.resize((size_t)(last - first + 1));
    return true;
}

// Reorders w and needs at least one value. For an even count nth_element leaves the lower half in
// front, so its maximum is the other middle value: 1, 2, 3, 10 gives 0.5 * (3 + 2) = 2.5.
static double median_of(std::vector<double>& w)
{
    size_t h = w.size() / 2;
    std::nth_element(w.begin(), w.begin() + (ptrdiff_t)h, w.end());
    double m = w[h];
    if (w.size() % 2 == 0) m = 0.5 * (m + *std::max_element(w.begin(), w.begin() + (ptrdiff_t)h));
    return m;
}

int64_t remove_outliers(std::vector<double>& y, double n_mad)
{
    std::vector<double> w;
    for (double v : y)
        if (v == v) w.push_back(v);
    if (w.size() < 3) return 0;
    double med = median_of(w);
    for (double& v : w) v = fabs(v - med);
    double mad = median_of(w) / 0.6745;
    int64_t k = 0;
    // For 1, 2, 3, 4, 100 the median is 3 and the median deviation 1, so mad is about 1.48; with
    // n_mad 5 the limit is about 7.4 and only 100 becomes a gap.
    for (double& v : y)
        if (v == v && fabs(v - med) > n_mad * mad) v = NAN, k++;
    return k;
}

void average_freq(std::vector<double>& y, int64_t m)
{
    if (m <= 1) return;
    size_t out = 0;
    // An incomplete last block is dropped: 10 values with m = 3 give 3 averages. out never passes
    // i, so no value is overwritten before it is read.
    for (size_t i = 0; i + (size_t)m <= y.size(); i += (size_t)m) {
        double s = 0.0;
        int64_t k = 0;
        for (size_t j = i; j < i + (size_t)m; j++)
            if (y[j] == y[j]) s += y[j], k++;
        y[out++] = k ? s / (double)k : NAN;
    }
    y.resize(out);
}

void decimate_phase(std::vector<double>& x, int64_t m)
{
    if (m <= 1) return;
    size_t out = 0;
    for (size_t i = 0; i < x.size(); i += (size_t)m) x[out++] = x[i];
    x.resize(out);
}

void fit_phase(const std::vector<double>& x, phase_fit* quad, phase_fit* line)
{
    *quad = *line = phase_fit();
    double n = 0, st = 0;
    const int64_t N = (int64_t)x.size();
    const double* v = x.data();
    for (int64_t i = 0; i < N; i++)
        if (v[i] == v[i]) n++, st += (double)i;
    if (n < 3) return;
    const double tc = st / n;
    double s[5] = {0, 0, 0, 0, 0}, b[3] = {0, 0, 0};
    for (int64_t i = 0; i < N; i++) {
        // A gap is skipped but still uses up its index, so the points around it keep their true
        // spacing.
        if (!(v[i] == v[i])) continue;
        double t = (double)i - tc, t2 = t * t;
        s[0] += 1.0, s[1] += t, s[2] += t2, s[3] += t2 * t, s[4] += t2 * t2;
        b[0] += v[i], b[1] += t * v[i], b[2] += t2 * v[i];
    }
    quad->tc = line->tc = tc;
    // The line: s[1] is 0 about the index mean.
    if (s[2] > 0.0) {
        line->c0 = b[0] / s[0];
        line->c1 = b[1] / s[2];
        line->ok = true;
    }
    // The quadratic: the 3x3 normal equations by Cramer's rule.
    double A[3][3] = {{s[0], s[1], s[2]}, {s[1], s[2], s[3]}, {s[2], s[3], s[4]}};
    auto det3 = [](double M[3][3]) {
        return M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) - M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
               M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]);
    };
    double D = det3(A);
    // Only the quadratic is given up here; the line may already be ok.
    if (D == 0.0) return;
    double c[3];
    for (int col = 0; col < 3; col++) {
        double C[3][3];
        memcpy(C, A, sizeof C);
        for (int k = 0; k < 3; k++) C[k][col] = b[k];
        c[col] = det3(C) / D;
    }
    quad->c0 = c[0];
    quad->c1 = c[1];
    quad->c2 = c[2];
    quad->ok = true;
}

void remove_fit(std::vector<double>& x, const phase_fit& f, int order)
{
    if (!f.ok) return;
    for (size_t i = 0; i < x.size(); i++) {
        // t counts from f.tc, so x must still have the indexing it was fitted with; decimating in
        // between would shift the curve.
        double t = (double)i - f.tc;
        double d = order == -2 ? f.c2 * t * t : f.c0 + f.c1 * t + (order >= 2 ? f.c2 * t * t : 0.0);
        x[i] -= d;
    }
}
