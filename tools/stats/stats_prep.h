// The analyser's preparation of a record before its deviations: owns nothing; pure
// functions over the values read (NaN = gap). Selection of a span, outliers by the
// median absolute deviation, averaging, and the least-squares frequency offset and
// drift of the phase.
#pragma once
#include <cstdint>
#include <vector>

// Keeps points first .. last (1-based, inclusive; 0 = the record's own end).
// false where the span is empty or outside the record.
bool select_span(std::vector<double>& v, int64_t first, int64_t last);

// Frequencies farther than n_mad median absolute deviations (scaled by 1/0.6745 to a
// normal sigma, as Stable32's) from their median become gaps; returns how many.
int64_t remove_outliers(std::vector<double>& y, double n_mad);

// Averages of m frequencies (gaps left out; a block of gaps only is a gap), in place.
void average_freq(std::vector<double>& y, int64_t m);
// Every m-th phase point, in place (the phase's own averaging of frequency).
void decimate_phase(std::vector<double>& x, int64_t m);

// The phase's least-squares quadratic c0 + c1 t + c2 t^2 over its whole points, t the
// index less the index mean tc. ok false with fewer than three points.
struct phase_fit {
    bool ok = false;
    double tc = 0.0, c0 = 0.0, c1 = 0.0, c2 = 0.0;
};
// The quadratic into *quad and the line into *line, from one pass.
void fit_phase(const std::vector<double>& x, phase_fit* quad, phase_fit* line);
// Takes terms of the fit off: order 1 the line, 2 the line and the curvature, -2 the
// curvature alone.
void remove_fit(std::vector<double>& x, const phase_fit& f, int order);
