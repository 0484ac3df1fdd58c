// The analyser's plot: a log-log graph of one or more deviations with their error
// bars, decade ticks with their labels, axis titles, a title, a legend and the
// noise-type guide slopes of the type shown, as SVG (text as text) or PNG (text in
// the console's own bitmap font).
#pragma once
#include <string>
#include <vector>

struct plot_point {
    double tau, dev, lo, hi; // seconds; deviation and its bounds (NaN: none)
};

struct plot_series {
    std::string name; // the legend's text: the estimator
    bool time_dev = false; // TDEV, MTIE, TIE rms: seconds, not a fractional frequency
    std::vector<plot_point> pts;
};

struct plot_spec {
    std::string title;
    std::string guides;     // the estimator whose noise slopes are drawn ("" none)
    std::string font_path;  // PSF font of the PNG's text
    std::vector<plot_series> series;
};

// Writes the plot to `path`: SVG where the name ends in .svg, else PNG; false with
// *err set where it cannot. *note gets a line for the user where the PNG has no text.
bool write_stats_plot(const char* path, const plot_spec& spec, std::string* err, std::string* note);
