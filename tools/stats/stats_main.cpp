// quorvel-stats: the stability analysis of any phase or frequency record (text with
// columns, gzip, standard input, or the console's own log files) as a table, CSV or
// JSON, and a log-log plot with error bars. Every bad input ends in one line on
// standard error and exit status 1.
#include "stats/stability.h"
#include "stats_plot.h"
#include "stats_prep.h"
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <charconv>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

constexpr int64_t max_samples = 100000000;  // 800 MB of doubles
constexpr int64_t max_gap_fill = 86400 * 7; // seconds a log's time jump may stand for
constexpr size_t max_line = 4096;           // characters of one text line
constexpr double min_interval_s = 1e-3;     // a log's interval: what the console can write
constexpr double max_interval_s = 86400.0;
constexpr long max_header_lines = 1000;     // lines before the data that are not numbers
#define default_font "/usr/share/consolefonts/Uni2-VGA16.psf.gz"

// By stab_type.
const char* const type_names[] = {"adev",   "oadev",   "mdev",  "tdev", "hdev",  "ohdev", "totdev",
                                  "mtie",   "tierms",  "mtotdev", "ttotdev", "theo1", "theobr"};
constexpr int fast_types = 9; // what "all" gives: the total and Theo estimators take O(N m) a row

struct options {
    std::string file;
    std::vector<stab_type> types{st_oadev}; // one table each, in the order asked
    bool freq = false;      // frequency data (fractional), else phase (seconds)
    double rate_hz = 0.0;   // 0: 1 Hz, or the log's interval
    std::string taus = "decade";
    double cf = 0.683;
    int alpha = alpha_unknown; // fixed alpha, or auto
    int drift = 0;          // phase fit terms taken off: 0 none, 1 the line, 2 line and curvature, -2 curvature
    double outliers = 0.0;  // MADs beyond which a frequency is an outlier; 0 keeps all
    std::string convert;    // freq or phase: write the other form instead of a table
    int64_t start = 0, end = 0; // 1-based points kept (0: the record's ends)
    int64_t average = 1;    // samples averaged into one
    std::string format = "text";
    std::string plot;
    std::string font = default_font;
    std::vector<std::string> hat; // A-B, A-C, B-C: the three-cornered hat
    int column = 1;         // 1-based
    int time_column = 0;    // 1-based column of time stamps (MJD, Unix seconds, ISO 8601); 0 none
    int series = -1;        // console log: 0 osc, 1 pps; -1 unless asked or found
};

// fmt is always a literal with up to three %s; what a file holds goes in the arguments.
[[noreturn]] void fail(const char* fmt, const std::string& a = "", const std::string& b = "",
                       const std::string& c = "")
{
    fprintf(stderr, "quorvel-stats: ");
    fprintf(stderr, fmt, a.c_str(), b.c_str(), c.c_str());
    fputc('\n', stderr);
    exit(1);
}

const char* usage_text =
    "usage: quorvel-stats [OPTION]... FILE   (FILE - for standard input)\n"
    "  --type=TYPES         adev, oadev (default), mdev, tdev, hdev, ohdev, totdev, mtie, tierms,\n"
    "                       mtotdev, ttotdev, theo1, theobr (Theo1 at tau 1.5 m tau0 for the\n"
    "                       ladder's m): one, several split by commas (a table each), or all\n"
    "                       (the first nine)\n"
    "  --data=KIND          phase (seconds, default) or freq (fractional frequency)\n"
    "  --column=N           the column of a text file that holds the data (default 1)\n"
    "  --time-column=N      a column of time stamps (MJD, Unix seconds or ISO 8601 UTC): they set\n"
    "                       the rate (unless --rate) and missing stamps are gaps\n"
    "  --series=SERIES      in a console log file, pps (default) or osc\n"
    "  --rate=HZ            samples per second (default 1, or the log's interval)\n"
    "  --taus=LADDER        decade (1, 2, 5, 10, ... as the console; default), decade124 (1, 2, 4,\n"
    "                       10, ... as Stable32's decade), octave, all, or T1,T2,... in seconds\n"
    "  --cf=CF              confidence factor of the intervals (default 0.683)\n"
    "  --alpha=ALPHA        auto (default) or the noise exponent, -2 to 2 (-4 to 2 for hdev, ohdev)\n"
    "  --drift=HOW          none (default), linear or quadratic: the phase's least-squares line\n"
    "                       (frequency offset) or quadratic (and drift) taken off; for frequency\n"
    "                       data linear takes off the linear frequency drift\n"
    "  --remove-drift=HOW   none or linear: the phase's curvature alone (a frequency drift)\n"
    "  --outliers=N         frequencies beyond N median absolute deviations become gaps\n"
    "  --start=I            keep points from I (from 1, as read, gaps included)\n"
    "  --end=J              keep points up to J\n"
    "  --average=M          average M samples into one (tau0 times M)\n"
    "  --convert=FORM       write the data as freq or phase, one value a line, instead of a table\n"
    "  --format=FORMAT      text (default), csv or json\n"
    "  --plot=FILE          also a log-log plot of every type: FILE.svg an SVG, else a PNG (its\n"
    "                       text in the console font, --font)\n"
    "  --font=FILE          8x16 PSF font of the PNG's text (default " default_font ")\n"
    "  --hat AB AC BC       the three-cornered hat of three simultaneous pair records (clocks A-B,\n"
    "                       A-C, B-C): each clock's deviation, sqrt((AB^2 + AC^2 - BC^2) / 2)...\n"
    "  --help               this list\n";

bool take(const char* arg, const char* name, std::string* value)
{
    size_t n = strlen(name);
    if (strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    *value = arg + n + 1;
    return true;
}

double number_arg(const std::string& v, const char* what)
{
    char* end = nullptr;
    errno = 0;
    double d = strtod(v.c_str(), &end);
    if (v.empty() || *end || errno || !std::isfinite(d)) fail("%s: not a number: %s", what, v);
    return d;
}

options parse_args(int argc, char** argv)
{
    options o;
    bool have_file = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        std::string v;
        if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
            fputs(usage_text, stdout);
            exit(0);
        } else if (take(a, "--type", &v)) {
            o.types.clear();
            if (v == "all") {
                for (int t = 0; t < fast_types; t++) o.types.push_back((stab_type)t);
                continue;
            }
            size_t at = 0;
            while (at <= v.size()) {
                size_t end = v.find(',', at);
                if (end == std::string::npos) end = v.size();
                std::string one = v.substr(at, end - at);
                int k = -1;
                for (int t = 0; t < st_type_count; t++)
                    if (one == type_names[t]) k = t;
                if (k < 0)
                    fail("--type: adev, oadev, mdev, tdev, hdev, ohdev, totdev, mtie, tierms, mtotdev, ttotdev, theo1, "
                         "theobr or all, not %s", one);
                for (stab_type seen : o.types)
                    if (seen == (stab_type)k) fail("--type: %s twice", one);
                o.types.push_back((stab_type)k);
                at = end + 1;
            }
        } else if (take(a, "--data", &v)) {
            if (v != "phase" && v != "freq") fail("--data: phase or freq, not %s", v);
            o.freq = v == "freq";
        } else if (take(a, "--rate", &v)) {
            o.rate_hz = number_arg(v, "--rate");
            if (!(o.rate_hz > 0.0) || o.rate_hz > 1e9) fail("--rate: a rate in Hz above 0, not %s", v);
        } else if (take(a, "--taus", &v)) {
            o.taus = v;
        } else if (take(a, "--cf", &v)) {
            o.cf = number_arg(v, "--cf");
            if (!(o.cf > 0.0 && o.cf < 1.0)) fail("--cf: a confidence factor between 0 and 1, not %s", v);
        } else if (take(a, "--alpha", &v)) {
            if (v == "auto") o.alpha = alpha_unknown;
            else if (v == "-4" || v == "-3" || v == "-2" || v == "-1" || v == "0" || v == "1" || v == "2" ||
                     v == "+1" || v == "+2")
                o.alpha = atoi(v.c_str());
            else fail("--alpha: auto or an integer from -4 to 2, not %s", v);
        } else if (take(a, "--remove-drift", &v)) {
            if (v != "none" && v != "linear") fail("--remove-drift: none or linear, not %s", v);
            o.drift = v == "linear" ? -2 : 0;
        } else if (take(a, "--drift", &v)) {
            if (v != "none" && v != "linear" && v != "quadratic")
                fail("--drift: none, linear or quadratic, not %s", v);
            o.drift = v == "linear" ? 1 : v == "quadratic" ? 2 : 0;
        } else if (take(a, "--outliers", &v)) {
            o.outliers = number_arg(v, "--outliers");
            if (!(o.outliers > 0.0)) fail("--outliers: a number of MADs above 0, not %s", v);
        } else if (take(a, "--convert", &v)) {
            if (v != "freq" && v != "phase") fail("--convert: freq or phase, not %s", v);
            o.convert = v;
        } else if (take(a, "--start", &v) || take(a, "--end", &v) || take(a, "--average", &v)) {
            double d = number_arg(v, "a point count");
            if (d < 1 || d > 1e12 || d != floor(d))
                fail("%s: a whole number from 1, not %s", std::string(a, strchr(a, '=') - a), v);
            (a[2] == 's' ? o.start : a[2] == 'e' ? o.end : o.average) = (int64_t)d;
        } else if (take(a, "--format", &v)) {
            if (v != "text" && v != "csv" && v != "json") fail("--format: text, csv or json, not %s", v);
            o.format = v;
        } else if (take(a, "--font", &v)) {
            if (v.empty()) fail("--font: a file name%s", "");
            o.font = v;
        } else if (take(a, "--plot", &v)) {
            if (v.empty()) fail("--plot: a file name%s", "");
            o.plot = v;
        } else if (take(a, "--time-column", &v)) {
            double c = number_arg(v, "--time-column");
            if (c < 1 || c > 1000 || c != floor(c)) fail("--time-column: a column number from 1, not %s", v);
            o.time_column = (int)c;
        } else if (take(a, "--column", &v)) {
            double c = number_arg(v, "--column");
            if (c < 1 || c > 1000 || c != floor(c)) fail("--column: a column number from 1, not %s", v);
            o.column = (int)c;
        } else if (take(a, "--series", &v)) {
            if (v != "pps" && v != "osc") fail("--series: pps or osc, not %s", v);
            o.series = v == "pps";
        } else if (!strcmp(a, "--hat")) {
            if (i + 3 >= argc) fail("--hat: three files, A-B, A-C and B-C%s", "");
            for (int k = 1; k <= 3; k++) o.hat.push_back(argv[i + k]);
            i += 3;
        } else if (a[0] == '-' && a[1] != 0) {
            fail("unknown option %s (--help lists them)", a);
        } else {
            if (have_file) fail("one file only: %s and %s", o.file, a);
            o.file = a;
            have_file = true;
        }
    }
    if (!o.hat.empty() && have_file) fail("--hat takes its three files, not %s", o.file);
    if (!o.hat.empty()) {
        for (const std::string& h : o.hat)
            if (h == "-") fail("--hat: three files (standard input is one stream)%s", "");
        if (!o.convert.empty() || !o.plot.empty()) fail("--hat: a table only (no --convert, --plot)%s", "");
        o.file = o.hat[0];
        have_file = true;
    }
    if (!have_file) fail("no file given (- for standard input; --help lists the options)%s", "");
    if (o.start && o.end && o.end < o.start) fail("--end: before --start%s", "");
    for (stab_type t : o.types)
        if (o.alpha < -2 && o.alpha != alpha_unknown && t != st_hdev && t != st_ohdev)
            fail("--alpha: %s is a Hadamard noise type (hdev, ohdev only)", std::to_string(o.alpha));
    return o;
}

// Reads the record: values of the chosen column (or the log's series), NaN for gaps.
struct record {
    std::vector<double> v;
    bool from_log = false;
    double log_interval_s = 0.0;
    double stamp_period_s = 0.0; // the period the time stamps give, 0 without them
};

// The values as they are read, in blocks: growing never copies what is held, and the
// one vector they end in is allocated once, at its size, as the blocks are let go.
struct value_blocks {
    static constexpr size_t block = 1 << 20;
    std::vector<std::unique_ptr<double[]>> blocks;
    size_t in_last = block; // values in the last block (a full one: none yet)
    int64_t count = 0;
    void push(double v)
    {
        if (in_last == block) {
            blocks.emplace_back(new double[block]);
            in_last = 0;
        }
        blocks.back()[in_last++] = v;
        count++;
    }
    void push_gaps(int64_t n)
    {
        for (int64_t k = 0; k < n; k++) push(NAN);
    }
    // The values, with room for `spare` more.
    std::vector<double> take(size_t spare)
    {
        std::vector<double> out;
        out.reserve((size_t)count + spare);
        for (size_t b = 0; b < blocks.size(); b++) {
            size_t n = b + 1 == blocks.size() ? in_last : block;
            out.insert(out.end(), blocks[b].get(), blocks[b].get() + n);
            blocks[b].reset();
        }
        blocks.clear();
        in_last = block;
        count = 0;
        return out;
    }
};

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (int64_t)doe - 719468;
}

// A time stamp in seconds: YYYY-MM-DDTHH:MM:SS[.f][Z], an MJD (a number below 1e6,
// days) or Unix seconds. NaN where it is none of these.
double stamp_seconds(const std::string& f)
{
    int y, mo, d, h, mi, n = 0;
    double sec;
    if (f.size() >= 19 && f[4] == '-' && f[10] == 'T') {
        if (sscanf(f.c_str(), "%4d-%2d-%2dT%2d:%2d:%lf%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6) return NAN;
        std::string rest = f.substr((size_t)n);
        if (!(rest.empty() || rest == "Z") || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
            !(sec >= 0.0 && sec < 61.0))
            return NAN;
        return (double)days_from_civil(y, (unsigned)mo, (unsigned)d) * 86400.0 + h * 3600.0 + mi * 60.0 + sec;
    }
    char* end = nullptr;
    double v = strtod(f.c_str(), &end);
    if (f.empty() || *end || !std::isfinite(v) || v < 0.0 || v > 1e11) return NAN;
    return v < 1e6 ? (v - 40587.0) * 86400.0 : v; // MJD 40587 is 1970-01-01
}

// A number from a field: from_chars (a leading '+' allowed); *ok false where the
// field is not wholly a number, *range where it is one out of range.
double field_number(std::string_view f, bool* ok, bool* range)
{
    *ok = *range = false;
    if (!f.empty() && f[0] == '+') f.remove_prefix(1);
    double v = 0.0;
    auto res = std::from_chars(f.data(), f.data() + f.size(), v);
    if (res.ptr != f.data() + f.size() || f.empty()) return NAN;
    *ok = true;
    if (res.ec == std::errc::result_out_of_range) {
        // Tiny values round to 0; only the large ones are out of range.
        double big = strtod(std::string(f).c_str(), nullptr);
        if (std::isinf(big) || fabs(big) > 1e100) *range = true;
        return fabs(big) < 1.0 ? 0.0 : big;
    }
    return v;
}

// The reader's state across lines.
struct reader {
    const options& o;
    record r;
    value_blocks vals;
    int series;
    long lineno = 0;
    long last_tow = -1;
    int64_t gap_points = 0; // gaps the time jumps stand for
    long header_lines = 0;  // lines before the data that are not numbers
    std::string first_header;
    // Time-stamped rows: the first ones wait until their median step gives the period;
    // then each row's stamp tells how many samples are missing before it.
    std::vector<double> wait_t, wait_v;
    double period, last_t = NAN;
    long stamp_line = 0;
    std::string_view f[16]; // the fields of the line, as far as they are needed
    explicit reader(const options& opt) : o(opt), series(opt.series), period(opt.rate_hz > 0.0 ? 1.0 / opt.rate_hz : 0.0) {}

    void gaps(int64_t fill, const char* what)
    {
        int64_t real = vals.count - gap_points;
        gap_points += fill;
        // Gaps stand for missing samples, not for memory: no more of them than a
        // week's jump once and four per sample read so far.
        if (gap_points > max_gap_fill + 4 * real || vals.count + fill > max_samples)
            fail("%s: line %s: the %s leave more gaps than samples", o.file, std::to_string(lineno), what);
        vals.push_gaps(fill);
    }
    void place(double t, double v)
    {
        if (last_t == last_t) {
            double k = nearbyint((t - last_t) / period);
            if (!(k >= 1.0))
                fail("%s: line %s: the time stamp does not advance by a sample period", o.file,
                     std::to_string(stamp_line));
            long at = lineno;
            lineno = stamp_line;
            gaps((int64_t)std::min(k - 1.0, 1e12), "time stamps");
            lineno = at;
            last_t += k * period; // on the grid: jitter does not accumulate
        } else {
            last_t = t;
        }
        vals.push(v);
    }
    void settle()
    {
        if (wait_t.empty()) return;
        if (!(period > 0.0)) {
            std::vector<double> steps;
            for (size_t i = 1; i < wait_t.size(); i++) steps.push_back(wait_t[i] - wait_t[i - 1]);
            if (steps.empty()) fail("%s: one time-stamped row cannot give a rate%s", o.file);
            std::nth_element(steps.begin(), steps.begin() + (ptrdiff_t)(steps.size() / 2), steps.end());
            double median = steps[steps.size() / 2];
            if (!(median >= 1e-9)) fail("%s: the time stamps do not advance%s", o.file);
            // The span over the steps it holds takes the stamps' rounding (an MJD's last
            // digit) out of the period; six figures are all a period is written with.
            double span = wait_t.back() - wait_t.front(), count = nearbyint(span / median);
            period = count >= 1.0 ? span / count : median;
            char fig[32];
            snprintf(fig, sizeof fig, "%.6g", period);
            period = strtod(fig, nullptr);
        }
        for (size_t i = 0; i < wait_t.size(); i++) place(wait_t[i], wait_v[i]);
        wait_t.clear();
        wait_v.clear();
    }

    // One line, without its newline.
    void line(const char* b, const char* e)
    {
        lineno++;
        // Control bytes anywhere: one branch-free pass the compiler can widen.
        unsigned bad = 0;
        for (const char* q = b; q < e; q++) {
            unsigned c = (unsigned char)*q;
            bad |= (unsigned)(c < 32) & (unsigned)(c != '\t') & (unsigned)(c != '\r');
            bad |= (unsigned)(c == 127);
        }
        if (bad) fail("%s is not a text file (a control byte on line %s)", o.file, std::to_string(lineno));
        if ((size_t)(e - b) >= max_line)
            fail("%s: line %s is longer than 4095 characters", o.file, std::to_string(lineno));
        while (e > b && e[-1] == '\r') e--;
        const char* p = b;
        while (p < e && (*p == ' ' || *p == '\t')) p++;
        if (p == e) return;
        if (*p == '#') {
            std::string_view l(p, (size_t)(e - p));
            size_t iv = l.find("- interval ");
            if (iv != std::string_view::npos) {
                std::string rest(l.substr(iv + 11));
                char* end = nullptr;
                double s = strtod(rest.c_str(), &end);
                if (!(s >= min_interval_s && s <= max_interval_s))
                    fail("%s: line %s: a log interval from 0.001 to 86400 s, not %s", o.file, std::to_string(lineno),
                         rest.substr(0, 20));
                r.log_interval_s = s;
                r.from_log = true;
            }
            return;
        }
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        bool is_log = e - p >= 8 && p[2] == ':' && p[5] == ':' && digit(p[0]) && digit(p[1]) && digit(p[3]) &&
                      digit(p[4]) && digit(p[6]) && digit(p[7]);
        int col = o.column - 1;
        if (is_log) {
            r.from_log = true;
            if (series < 0) series = 1;
            col = series ? 2 : 3; // time, tow, pps (s), osc (ppb), ...
        } else if (series >= 0) {
            fail("%s: line %s is not a line of the console's log", o.file, std::to_string(lineno));
        }
        int need = std::max(col, o.time_column > 0 && !is_log ? o.time_column - 1 : 0) + 1;
        if (is_log) need = std::max(need, 2);
        // Fields: a line with a comma is split at each comma (an empty field is a gap),
        // else at runs of blanks and tabs.
        bool commas = memchr(p, ',', (size_t)(e - p)) != nullptr;
        int nf = 0;
        const char* q = p;
        while (nf < need && q <= e) {
            if (commas) {
                const char* c = (const char*)memchr(q, ',', (size_t)(e - q));
                const char* fe = c ? c : e;
                const char* fb = q;
                while (fb < fe && (*fb == ' ' || *fb == '\t')) fb++;
                const char* fz = fe;
                while (fz > fb && (fz[-1] == ' ' || fz[-1] == '\t')) fz--;
                f[nf++] = std::string_view(fb, (size_t)(fz - fb));
                if (!c) break;
                q = c + 1;
            } else {
                while (q < e && (*q == ' ' || *q == '\t')) q++;
                if (q == e) break;
                const char* fb = q;
                while (q < e && *q != ' ' && *q != '\t') q++;
                f[nf++] = std::string_view(fb, (size_t)(q - fb));
            }
        }
        if (is_log && nf >= 2) {
            bool ok, range;
            double tw = field_number(f[1], &ok, &range);
            if (!ok || !(tw >= 0.0 && tw < 604800.0))
                fail("%s: line %s: a time of week from 0 to 604799, not %s", o.file, std::to_string(lineno),
                     std::string(f[1].substr(0, 20)));
            long tow = (long)tw;
            int64_t step = r.log_interval_s >= 1 ? (int64_t)r.log_interval_s : 1;
            if (last_tow >= 0 && tow > last_tow + step && tow - last_tow <= max_gap_fill)
                gaps((tow - last_tow - 1) / step, "time of week jumps");
            last_tow = tow;
        }
        if (nf <= col) fail("%s: line %s has no column %s", o.file, std::to_string(lineno), std::to_string(col + 1));
        std::string_view s = f[col];
        double v = NAN;
        if (!s.empty()) { // an empty field between commas: a gap
            bool ok, range;
            v = field_number(s, &ok, &range);
            if (!ok && vals.count == 0 && wait_t.empty() && !is_log && header_lines < max_header_lines) {
                // Column titles before the data.
                if (header_lines++ == 0) first_header = std::string(p, (size_t)std::min<ptrdiff_t>(e - p, 60));
                return;
            }
            if (!ok) fail("%s: line %s: not a number: %s", o.file, std::to_string(lineno), std::string(s.substr(0, 40)));
            if (range || std::isinf(v) || (std::isfinite(v) && fabs(v) > 1e100))
                fail("%s: line %s: value out of range: %s", o.file, std::to_string(lineno), std::string(s.substr(0, 40)));
            if (is_log && series == 0) v *= 1e-9; // ppb
        }
        if (o.time_column > 0 && !is_log) {
            if (nf < o.time_column)
                fail("%s: line %s has no column %s", o.file, std::to_string(lineno), std::to_string(o.time_column));
            std::string_view ts = f[o.time_column - 1];
            double t = stamp_seconds(std::string(ts));
            if (t != t)
                fail("%s: line %s: not a time stamp: %s", o.file, std::to_string(lineno), std::string(ts.substr(0, 40)));
            stamp_line = lineno;
            if (period > 0.0) {
                place(t, v);
            } else {
                wait_t.push_back(t);
                wait_v.push_back(v);
                if (wait_t.size() > 1000) settle();
            }
        } else {
            vals.push(v);
        }
        if (vals.count > max_samples) fail("%s: more than 100000000 samples%s", o.file);
    }
};

record read_record(const options& o)
{
    int fd = o.file == "-" ? fcntl(0, F_DUPFD_CLOEXEC, 0) : open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open %s: %s", o.file, strerror(errno));
    reader rd(o);
    // A plain regular file is mapped and read where it lies; anything else (gzip, a
    // pipe) goes through zlib into a buffer of whole lines.
    struct stat st;
    unsigned char magic[2] = {0, 0};
    bool mapped = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && pread(fd, magic, 2, 0) == 2 &&
        !(magic[0] == 0x1f && magic[1] == 0x8b)) {
        size_t size = (size_t)st.st_size;
        void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m != MAP_FAILED) {
            madvise(m, size, MADV_SEQUENTIAL);
            const char* b = (const char*)m;
            const char* end = b + size;
            const char* dropped = b; // pages read are let go, so that they do not add to the peak
            const size_t drop_step = (size_t)16 << 20;
            while (b < end) {
                const char* nl = (const char*)memchr(b, '\n', (size_t)(end - b));
                const char* le = nl ? nl : end;
                rd.line(b, le);
                b = le + 1;
                if ((size_t)(b - dropped) >= 2 * drop_step) {
                    madvise((void*)dropped, drop_step, MADV_DONTNEED);
                    dropped += drop_step;
                }
            }
            munmap(m, size);
            mapped = true;
        }
    }
    if (!mapped) {
        if (st.st_size == 0 && S_ISREG(st.st_mode)) {
            close(fd);
        } else {
            gzFile in = gzdopen(fd, "rb");
            if (!in) {
                close(fd);
                fail("cannot read %s", o.file);
            }
            gzbuffer(in, 1 << 17);
            std::vector<char> buf(1 << 20);
            size_t held = 0;
            for (;;) {
                if (held == buf.size()) {
                    // A whole buffer without a newline: a line far past the limit.
                    rd.line(buf.data(), buf.data() + held);
                }
                int got = gzread(in, buf.data() + held, (unsigned)(buf.size() - held));
                if (got <= 0) {
                    if (held) rd.line(buf.data(), buf.data() + held); // the last line without its newline
                    break;
                }
                held += (size_t)got;
                const char* b = buf.data();
                const char* end = b + held;
                for (;;) {
                    const char* nl = (const char*)memchr(b, '\n', (size_t)(end - b));
                    if (!nl) break;
                    rd.line(b, nl);
                    b = nl + 1;
                }
                held = (size_t)(end - b);
                memmove(buf.data(), b, held);
            }
            int err = 0;
            const char* msg = gzerror(in, &err);
            if (err != Z_OK && err != Z_STREAM_END) fail("cannot read %s: %s", o.file, msg ? msg : "error");
            gzclose(in);
        }
    } else {
        close(fd);
    }
    rd.settle();
    record r = std::move(rd.r);
    r.stamp_period_s = o.time_column > 0 ? rd.period : 0.0;
    if (rd.header_lines > 0 && rd.vals.count > 0)
        fprintf(stderr, "quorvel-stats: note: %ld header line%s skipped (%s)\n", rd.header_lines,
                rd.header_lines == 1 ? "" : "s", rd.first_header.c_str());
    if (rd.header_lines > 0 && rd.vals.count == 0)
        fail("%s: no data (%s lines that are not numbers, the first: %s)", o.file, std::to_string(rd.header_lines),
             rd.first_header);
    r.v = rd.vals.take(1); // room for the one more point of a frequency record's phase
    return r;
}

std::vector<int64_t> ladder(const options& o, double rate, int64_t max_m)
{
    std::vector<int64_t> ms;
    const std::string& t = o.taus;
    if (t == "decade" || t == "decade124" || t == "octave" || t == "all") {
        for (int64_t m = 1; m <= max_m;) {
            ms.push_back(m);
            if (t == "all") m++;
            else if (t == "octave") m *= 2;
            else {
                // decade: the console's 1, 2, 5; decade124: Stable32's 1, 2, 4.
                int64_t d = m, p = 1;
                while (d >= 10) d /= 10, p *= 10;
                m = d == 1 ? 2 * p : d == 2 ? (t == "decade" ? 5 : 4) * p : 10 * p;
            }
        }
        if (ms.empty()) ms.push_back(1);
        return ms;
    }
    size_t a = 0;
    while (a <= t.size()) {
        size_t b = t.find(',', a);
        if (b == std::string::npos) b = t.size();
        std::string item = t.substr(a, b - a);
        double tau = number_arg(item, "--taus");
        double m = tau * rate;
        double r = nearbyint(m);
        if (!(tau > 0.0) || r < 1 || fabs(m - r) > 1e-6 * r || r > 1e15)
            fail("--taus: %s s is not a whole number of sample periods%s", item);
        if (!ms.empty() && (int64_t)r <= ms.back()) fail("--taus: taus must rise: %s", item);
        ms.push_back((int64_t)r);
        a = b + 1;
    }
    return ms;
}

nlohmann::ordered_json num(double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr); }


// One estimator's rows over the prepared phase.
struct table {
    stab_type type = st_oadev;
    const char* name = "";
    std::vector<stab_row> rows;
};

nlohmann::ordered_json json_rows(const table& t)
{
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const stab_row& r : t.rows)
        arr.push_back({{"tau", r.tau}, {"n", r.n},
                       {"alpha", r.alpha == alpha_unknown ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.alpha)},
                       {"min", num(r.lo)}, {"dev", num(r.dev)}, {"max", num(r.hi)}});
    return arr;
}

// The rows of t.type at the ladder; every row asked for and not given is named on
// standard error with its reason. With one type, a record too short for the first
// tau is fatal; with several, that type's table is left out with a note (false).
bool analyse(const options& o, table& t, const std::vector<double>& x, double rate, double tau0, double floor_phase,
             bool several)
{
    int64_t N = (int64_t)x.size();
    // Theo1's rows: twice the ladder's averaging factor (it takes even ones), at 0.75 of that.
    const int64_t scale_m = t.type == st_theo1 || t.type == st_theobr ? 2 : 1;
    int64_t max_m = stab_max_m(t.type, N) / scale_m;
    std::vector<int64_t> ms = ladder(o, rate, max_m);
    std::string too_long, no_term;
    auto note = [&](std::string& list, int64_t m) {
        char b[32];
        snprintf(b, sizeof b, "%s%g", list.empty() ? "" : ", ", (double)m * tau0);
        list += b;
    };
    for (int64_t m : ms) {
        if (m > max_m) {
            note(too_long, m);
            continue;
        }
        stab_row r;
        if (stab_compute_row(t.type, x.data(), N, m * scale_m, tau0, o.cf, o.alpha, true, &r, floor_phase))
            t.rows.push_back(r);
        else
            note(no_term, m);
    }
    if (t.rows.empty()) {
        if (!several) fail("%s: too short for the first tau (%s points)", o.file, std::to_string(N));
        fprintf(stderr, "quorvel-stats: %s left out: too short for its first tau\n", t.name);
        return false;
    }
    const char* limit = t.type == st_mdev || t.type == st_tdev || t.type == st_hdev || t.type == st_ohdev ? "(N-1)/3"
                        : t.type == st_mtotdev || t.type == st_ttotdev                                     ? "N/3"
                        : t.type == st_mtie                                                                ? "N-1"
                                                                                                           : "(N-1)/2";
    if (!too_long.empty())
        fprintf(stderr, "quorvel-stats: tau %s s left out: above %s for %s over %lld points\n", too_long.c_str(),
                limit, t.name, (long long)N);
    if (!no_term.empty())
        fprintf(stderr, "quorvel-stats: tau %s s left out of %s: no term free of gaps\n", no_term.c_str(), t.name);
    return true;
}

} // namespace

// A record read and made ready for its deviations: selected, outliers out, averaged,
// as phase less its first value (or its mean frequency), its offset and drift fitted
// and taken off as asked.
struct prepared {
    std::vector<double> x;
    double rate = 1.0, tau0 = 1.0, floor_phase = 0.0, offset = NAN, freq_offset = NAN, drift_per_day = NAN;
    bool freq = false;
    int64_t points = 0;
    const char* removed = "none";
};

// false where the run is over (--convert wrote the data).
bool prepare(const options& o, prepared* P)
{
    record rec = read_record(o);
    std::vector<double>& v = rec.v;
    if ((o.start || o.end) && !select_span(v, o.start, o.end))
        fail("%s: --start is past the record's %s points", o.file, std::to_string(v.size()));
    // Gaps at the ends carry nothing; trimmed in place (no second copy of the record).
    size_t first = 0, last = v.size();
    while (first < last && !(v[first] == v[first])) first++;
    while (last > first && !(v[last - 1] == v[last - 1])) last--;
    if (first == last) fail("%s: no data%s", o.file);
    v.resize(last);
    v.erase(v.begin(), v.begin() + (ptrdiff_t)first);
    std::vector<double> x = std::move(v);
    double rate = o.rate_hz > 0.0            ? o.rate_hz
                  : rec.stamp_period_s > 0.0 ? 1.0 / rec.stamp_period_s
                  : rec.log_interval_s > 0.0 ? 1.0 / rec.log_interval_s
                                             : 1.0;
    double tau0 = 1.0 / rate;
    bool freq = o.freq || (rec.from_log && o.series == 0);
    if (o.outliers > 0.0) {
        int64_t k = 0;
        if (freq) {
            k = remove_outliers(x, o.outliers);
        } else {
            // The phase's frequencies: an outlier's step is replaced by the median
            // step (the points after it move by the difference) and the point it
            // reaches is a gap.
            std::vector<double> y(x.size() > 1 ? x.size() - 1 : 0);
            for (size_t i = 0; i + 1 < x.size(); i++) y[i] = x[i + 1] - x[i];
            std::vector<double> kept = y;
            k = remove_outliers(y, o.outliers);
            if (k) {
                std::vector<double> w;
                for (double d : y)
                    if (d == d) w.push_back(d);
                std::nth_element(w.begin(), w.begin() + (ptrdiff_t)(w.size() / 2), w.end());
                double med = w.empty() ? 0.0 : w[w.size() / 2], shift = 0.0;
                for (size_t i = 0; i < y.size(); i++) {
                    bool out = y[i] != y[i] && kept[i] == kept[i];
                    if (out) shift += med - kept[i];
                    x[i + 1] = out ? NAN : x[i + 1] + shift;
                }
            }
        }
        fprintf(stderr, "quorvel-stats: %lld outlier%s beyond %g MADs left out as gaps\n", (long long)k,
                k == 1 ? "" : "s", o.outliers);
    }
    if (o.average > 1) {
        if (freq) average_freq(x, o.average);
        else decimate_phase(x, o.average);
        tau0 *= (double)o.average;
        rate = 1.0 / tau0;
    }
    if (!o.convert.empty()) {
        if ((o.convert == "freq") == freq) fail("--convert=%s: the data are %s already", o.convert, o.convert);
        double acc = 0.0;
        if (freq) printf("0\n");
        for (size_t i = 0; i < x.size(); i++) {
            double out;
            if (freq) {
                // Phase from frequency: a gap adds nothing and is a gap point.
                out = x[i] == x[i] ? (acc += x[i] * tau0) : NAN;
            } else {
                if (i + 1 >= x.size()) break;
                out = (x[i + 1] - x[i]) / tau0;
            }
            if (out == out) printf("%.17g\n", out);
            else printf("nan\n");
        }
        if (fflush(stdout) != 0 || ferror(stdout)) fail("cannot write the output%s", "");
        return false;
    }
    int64_t points = (int64_t)x.size();
    double floor_phase = 0.0; // rms of a difference at the input's own rounding, phase units
    double offset = NAN;      // the mean frequency (frequency data) taken off
    if (freq) {
        // The mean frequency first (two passes: a constant series gives exactly 0), so
        // that a gap, which adds nothing to the phase, adds no step of the offset to the
        // terms that span it. A gap leaves a gap point.
        double sum = 0.0, top = 0.0;
        int64_t whole = 0;
        for (double y : x)
            if (y == y) sum += y, whole++, top = std::max(top, fabs(y));
        double mean = sum / (double)whole, fix = 0.0;
        for (double y : x)
            if (y == y) fix += y - mean;
        mean += fix / (double)whole;
        offset = mean;
        std::vector<double> p(x.size() + 1);
        double acc = 0.0;
        p[0] = 0.0;
        for (size_t i = 0; i < x.size(); i++) {
            if (x[i] == x[i]) {
                acc += (x[i] - mean) * tau0;
                p[i + 1] = acc;
            } else {
                p[i + 1] = NAN;
            }
        }
        x.swap(p);
        floor_phase = std::max(stab_rounding_floor(x.data(), (int64_t)x.size()),
                               8.0 * std::numeric_limits<double>::epsilon() * top * tau0);
    } else {
        // Phase: the first value taken off (a large offset keeps the noise's digits);
        // the floor is the rounding of the values as read.
        floor_phase = stab_rounding_floor(x.data(), (int64_t)x.size());
        double x0 = x[0];
        for (double& v : x) v -= x0;
    }
    // The least-squares frequency offset and drift, reported (and taken off as asked).
    phase_fit quad, line;
    fit_phase(x, &quad, &line);
    double freq_offset = (offset == offset ? offset : 0.0) + (quad.ok ? quad.c1 / tau0 : 0.0);
    double drift_per_day = quad.ok ? 2.0 * quad.c2 / (tau0 * tau0) * 86400.0 : NAN;
    const char* removed = "none";
    if (o.drift != 0) {
        if (freq && o.drift == 2) fail("--drift=quadratic: for phase data (frequency data take linear)%s", "");
        int order = freq && o.drift == 1 ? 2 : o.drift; // a frequency's line is the phase's quadratic
        remove_fit(x, order == 1 ? line : quad, order);
        removed = o.drift == -2 || freq ? "linear frequency drift" : o.drift == 1 ? "linear" : "quadratic";
    }
    P->x = std::move(x);
    P->rate = rate;
    P->tau0 = tau0;
    P->floor_phase = floor_phase;
    P->offset = offset;
    P->freq_offset = freq_offset;
    P->drift_per_day = drift_per_day;
    P->freq = freq;
    P->points = points;
    P->removed = removed;
    return true;
}

// The three-cornered hat: each pair record prepared alike, each type's rows over the
// same ladder, each clock's variance from the pairs' (A: (AB + AC - BC) / 2, B: (AB +
// BC - AC) / 2, C: (AC + BC - AB) / 2) where all three have the row; a variance not
// above 0 (the pairs disagree at that tau) has no deviation.
int hat_main(options o)
{
    prepared P[3];
    for (int k = 0; k < 3; k++) {
        o.file = o.hat[(size_t)k];
        prepare(o, &P[k]);
    }
    if (P[0].tau0 != P[1].tau0 || P[0].tau0 != P[2].tau0)
        fail("--hat: the three records have different sample periods (%s, %s, %s)", std::to_string(P[0].tau0),
             std::to_string(P[1].tau0), std::to_string(P[2].tau0));
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    bool csv = o.format == "csv", json = o.format == "json";
    if (csv) printf("type,tau,n,A,B,C\n");
    for (stab_type type : o.types) {
        table t[3];
        for (int k = 0; k < 3; k++) {
            t[k].type = type;
            t[k].name = type_names[type];
            o.file = o.hat[(size_t)k];
            analyse(o, t[k], P[k].x, P[k].rate, P[k].tau0, P[k].floor_phase, true);
        }
        if (!json && !csv)
            printf("%s# three-cornered hat, %s: A from %s, %s, %s\n#%13s %10s %12s %12s %12s\n",
                   &type == &o.types[0] ? "" : "\n", t[0].name, o.hat[0].c_str(), o.hat[1].c_str(), o.hat[2].c_str(),
                   "tau", "n", "A", "B", "C");
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const stab_row& ab : t[0].rows) {
            const stab_row *ac = nullptr, *bc = nullptr;
            for (const stab_row& r : t[1].rows)
                if (r.m == ab.m) ac = &r;
            for (const stab_row& r : t[2].rows)
                if (r.m == ab.m) bc = &r;
            if (!ac || !bc) continue;
            double vab = ab.dev * ab.dev, vac = ac->dev * ac->dev, vbc = bc->dev * bc->dev;
            double var[3] = {(vab + vac - vbc) / 2.0, (vab + vbc - vac) / 2.0, (vac + vbc - vab) / 2.0};
            double dev[3];
            for (int k = 0; k < 3; k++) dev[k] = var[k] > 0.0 ? sqrt(var[k]) : NAN;
            int64_t n = std::min(ab.n, std::min(ac->n, bc->n));
            if (json) {
                rows.push_back({{"tau", ab.tau}, {"n", n}, {"A", num(dev[0])}, {"B", num(dev[1])}, {"C", num(dev[2])}});
            } else {
                char c[3][32];
                for (int k = 0; k < 3; k++) {
                    if (std::isfinite(dev[k])) snprintf(c[k], sizeof c[k], csv ? "%.6e" : "%.4e", dev[k]);
                    else snprintf(c[k], sizeof c[k], "%s", csv ? "" : "-");
                }
                if (csv) printf("%s,%.6g,%lld,%s,%s,%s\n", t[0].name, ab.tau, (long long)n, c[0], c[1], c[2]);
                else printf("%14.4e %10lld %12s %12s %12s\n", ab.tau, (long long)n, c[0], c[1], c[2]);
            }
        }
        if (json) all.push_back({{"type", t[0].name}, {"rows", rows}});
    }
    if (json) {
        nlohmann::ordered_json j;
        j["hat"] = {o.hat[0], o.hat[1], o.hat[2]};
        j["tau0_s"] = P[0].tau0;
        j["tables"] = all;
        printf("%s\n", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    }
    if (fflush(stdout) != 0 || ferror(stdout)) fail("cannot write the output%s", "");
    return 0;
}

int main(int argc, char** argv)
{
    options o = parse_args(argc, argv);
    if (!o.hat.empty()) return hat_main(o);
    prepared P;
    if (!prepare(o, &P)) return 0;
    std::vector<double>& x = P.x;
    const double tau0 = P.tau0, rate = P.rate, floor_phase = P.floor_phase, freq_offset = P.freq_offset,
                 drift_per_day = P.drift_per_day;
    const bool freq = P.freq;
    const int64_t points = P.points;
    const char* removed = P.removed;
    const bool several = o.types.size() > 1;
    std::vector<table> tables;
    for (stab_type type : o.types) {
        table t;
        t.type = type;
        t.name = type_names[type];
        if (analyse(o, t, x, rate, tau0, floor_phase, several)) tables.push_back(std::move(t));
    }
    if (tables.empty()) fail("%s: too short for the first tau (%s points)", o.file, std::to_string(points));

    if (o.format == "json") {
        nlohmann::ordered_json j;
        if (!several) j["type"] = tables[0].name;
        j["points"] = points;
        j["tau0_s"] = tau0;
        j["cf"] = o.cf;
        j["freq_offset"] = num(freq_offset);
        j["drift_per_day"] = num(drift_per_day);
        j["removed"] = removed;
        if (several) {
            nlohmann::ordered_json all = nlohmann::ordered_json::array();
            for (const table& t : tables) all.push_back({{"type", t.name}, {"rows", json_rows(t)}});
            j["tables"] = all;
        } else {
            j["rows"] = json_rows(tables[0]);
        }
        std::string s = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        printf("%s\n", s.c_str());
    } else if (o.format == "csv") {
        printf("%stau,n,alpha,min,dev,max\n", several ? "type," : "");
        for (const table& t : tables) {
            for (const stab_row& r : t.rows) {
                char a[8] = "", lo[32] = "", hi[32] = "", d[32] = "";
                if (r.alpha != alpha_unknown) snprintf(a, sizeof a, "%d", r.alpha);
                if (std::isfinite(r.lo)) snprintf(lo, sizeof lo, "%.6e", r.lo);
                if (std::isfinite(r.hi)) snprintf(hi, sizeof hi, "%.6e", r.hi);
                if (std::isfinite(r.dev)) snprintf(d, sizeof d, "%.6e", r.dev);
                if (several) printf("%s,", t.name);
                printf("%.6g,%lld,%s,%s,%s,%s\n", r.tau, (long long)r.n, a, lo, d, hi);
            }
        }
    } else {
        for (size_t k = 0; k < tables.size(); k++) {
            const table& t = tables[k];
            bool bounds = stab_has_bounds(t.type);
            if (k) printf("\n");
            printf("# %s of %lld %s points, tau0 %g s%s\n", t.name, (long long)points, freq ? "frequency" : "phase",
                   tau0, bounds ? "" : " (no noise type or bounds for this type)");
            if (bounds) printf("# confidence factor %.3f\n", o.cf);
            printf("# frequency offset %.6e, drift %.6e per day (least squares); removed: %s\n", freq_offset,
                   drift_per_day, freq ? (o.drift ? "mean frequency, linear frequency drift" : "mean frequency")
                                       : removed);
            printf("#%13s %10s %5s %12s %12s %12s\n", "tau", "n", "alpha", "min", "dev", "max");
            for (const stab_row& r : t.rows) {
                char a[8] = "-", lo[32] = "-", hi[32] = "-", d[32] = "-";
                if (r.alpha != alpha_unknown) snprintf(a, sizeof a, "%d", r.alpha);
                if (std::isfinite(r.lo)) snprintf(lo, sizeof lo, "%.4e", r.lo);
                if (std::isfinite(r.hi)) snprintf(hi, sizeof hi, "%.4e", r.hi);
                if (std::isfinite(r.dev)) snprintf(d, sizeof d, "%.4e", r.dev);
                printf("%14.4e %10lld %5s %12s %12s %12s\n", r.tau, (long long)r.n, a, lo, d, hi);
            }
        }
    }
    if (!o.plot.empty()) {
        plot_spec spec;
        std::string names, base = o.file == "-" ? "standard input" : o.file.substr(o.file.rfind('/') + 1);
        for (const table& t : tables) {
            plot_series ps;
            for (const char* c = t.name; *c; c++) ps.name += (char)toupper((unsigned char)*c);
            ps.time_dev = t.type == st_tdev || t.type == st_mtie || t.type == st_tierms || t.type == st_ttotdev;
            for (const stab_row& r : t.rows) ps.pts.push_back({r.tau, r.dev, r.lo, r.hi});
            names += (names.empty() ? "" : ", ") + ps.name;
            spec.series.push_back(ps);
        }
        char title[256];
        snprintf(title, sizeof title, "%s of %s: %lld %s points, tau0 %g s", names.c_str(), base.substr(0, 60).c_str(),
                 (long long)points, freq ? "frequency" : "phase", tau0);
        spec.title = title;
        spec.guides = tables[0].name;
        spec.font_path = o.font;
        std::string err, note;
        if (!write_stats_plot(o.plot.c_str(), spec, &err, &note)) fail("--plot: %s", err);
        if (!note.empty()) fprintf(stderr, "quorvel-stats: note: %s\n", note.c_str());
    }
    if (fflush(stdout) != 0 || ferror(stdout)) fail("cannot write the output%s", "");
    return 0;
}
