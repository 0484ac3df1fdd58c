// The log reader: a live log or a queue dump back into the queues, as if its samples
// had just arrived.
#include "frame/settings.h"
#include "receiver/changes.h"
#include "logs/log.h"
#include "queues/queues.h"
#include "receiver/rcvr_state.h"
#include "receiver/sample.h"
#include <charconv>
#include <cstring>

// A name opens when the stream can also be read: a directory opens but reads nothing.
static FILE* open_readable(const char* name)
{
    FILE* f = fopen(name, "re");
    if (!f) return nullptr;
    int c = fgetc(f);
    if (c == EOF && ferror(f)) {
        fclose(f);
        return nullptr;
    }
    if (c != EOF) ungetc(c, f);
    return f;
}

// Header time line: "#  hh:mm:ss UTC   dd Mon yyyy - interval n seconds", read by its
// fixed columns. Returns false when it is not one to use.
static bool read_header(const char* line, size_t len, uint32_t* interval)
{
    if (len <= 8 || line[5] != ':' || line[8] != ':') return false;
    if (!strstr(line, "seconds")) return false;
    const char* p = strstr(line, "interval");
    if (!p) return false;

    time_flags = (len > 12 && line[12] == 'U') ? 1 : 0;
    unsigned v;
    // The writer's field is 16 bits; a larger number would only make one line cost
    // billions of queue steps.
    if (sscanf(p + 8, "%u", &v) == 1) {
        *interval = v & 0xFFFF;
        if (*interval > read_interval_max) *interval = read_interval_max;
    }

    int day, year;
    char month[16] = "";
    int n = len > 18 ? sscanf(line + 18, "%d %15s %d", &day, month, &year) : 0;
    if (n >= 1) time_day = (uint16_t)day;
    if (n >= 3) time_year = (uint16_t)year;
    time_month = 0;
    for (int m = 1; m <= 12; m++)
        if (strcmp(month, month_names[m]) == 0) time_month = (uint16_t)m;
    return true;
}

// ---- The data line as the writer makes it, parsed without the scanf machinery,
// which is most of the time a long file takes. Anything unusual (a sign, a blank where
// a digit belongs, a number in another form) goes to sscanf instead, so the values
// and the fields that count as read are exactly sscanf's.

static bool is_digit(char c) { return c >= '0' && c <= '9'; }
static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

static const char* skip_space(const char* p)
{
    while (is_space(*p)) p++;
    return p;
}

// Digits only, at most 9, followed by a blank, the end or (when `any_end`) anything.
static const char* fast_int(const char* p, long* v, bool any_end)
{
    const char* q = p;
    long n = 0;
    while (is_digit(*q) && q - p < 10) n = n * 10 + (*q++ - '0');
    if (q == p || q - p > 9 || is_digit(*q)) return nullptr;
    if (!any_end && *q && !is_space(*q)) return nullptr;
    *v = n;
    return q;
}

// [-]digits[.digits][e[+-]digits] followed by a blank: the forms %g and %f give.
static const char* fast_float(const char* p, float* v)
{
    const char* q = p;
    if (*q == '-') q++;
    if (!is_digit(*q)) return nullptr;
    while (is_digit(*q)) q++;
    if (*q == '.') {
        q++;
        while (is_digit(*q)) q++;
    }
    if (*q == 'e' || *q == 'E') {
        q++;
        if (*q == '-' || *q == '+') q++;
        if (!is_digit(*q)) return nullptr;
        while (is_digit(*q)) q++;
    }
    if (!is_space(*q)) return nullptr;
    // from_chars takes no '+' in the exponent.
    char token[64];
    size_t n = (size_t)(q - p);
    if (n >= sizeof token) return nullptr;
    const char* src = p;
    size_t k = 0;
    for (size_t i = 0; i < n; i++)
        if (!(src[i] == '+' && i > 0 && (src[i - 1] == 'e' || src[i - 1] == 'E'))) token[k++] = src[i];
    auto r = std::from_chars(token, token + k, *v);
    if (r.ec != std::errc() || r.ptr != token + k) return nullptr;
    return q;
}

static bool fast_data(const char* line, int* h, char* sep1, int* m, char* sep2, int* s, float* pps, float* osc,
                      float* dac, float* temp, int* sats)
{
    const char* p = line;
    if (!is_digit(p[0]) || !is_digit(p[1]) || !p[2] || !is_digit(p[3]) || !is_digit(p[4]) || !p[5] ||
        !is_digit(p[6]) || !is_digit(p[7]))
        return false;
    long tow_column, n;
    p = fast_int(skip_space(p + 8), &tow_column, false);
    if (!p) return false;
    float f[4];
    for (float& x : f)
        if (!(p = fast_float(skip_space(p), &x))) return false;
    p = fast_int(skip_space(p), &n, true);
    if (!p) return false;
    *h = (line[0] - '0') * 10 + (line[1] - '0');
    *sep1 = line[2];
    *m = (line[3] - '0') * 10 + (line[4] - '0');
    *sep2 = line[5];
    *s = (line[6] - '0') * 10 + (line[7] - '0');
    *pps = f[0];
    *osc = f[1];
    *dac = f[2];
    *temp = f[3];
    *sats = (int)n;
    return true;
}

// Data line: the time (any one-character separators), the tow column (not used), PPS
// in seconds, OSC, DAC, temperature, satellites. Fields that do not parse keep the
// values they had.
static void read_data(const char* line)
{
    int h = time_hour, m = time_min, s = time_sec, sats = sat_count;
    char sep1, sep2;
    long tow_column;
    float pps = 0.0f, osc = osc_offset, dac = dac_voltage, temp = temperature;
    int n = 11;
    if (!fast_data(line, &h, &sep1, &m, &sep2, &s, &pps, &osc, &dac, &temp, &sats))
        n = sscanf(line, "%02d%c%02d%c%02d %ld %f %f %f %f %d", &h, &sep1, &m, &sep2, &s, &tow_column, &pps, &osc,
                   &dac, &temp, &sats);
    time_hour = (uint8_t)h;
    time_min = (uint8_t)m;
    time_sec = (uint8_t)s;
    // Only a PPS value read from this line is in seconds; the kept one is already in ns.
    if (n >= 7) pps_offset = (float)((double)pps * 1e9);
    osc_offset = osc;
    dac_voltage = dac;
    temperature = temp;
    sat_count = (int16_t)sats;
}

// What the reader carries from line to line in the shared sample variables. The
// receiver's reports decoded while it drains the serial ring (or waits at its prompt)
// overwrite them: without this the file's later lines would take the live date until
// the next header, and the time-stamp check would compare them with a live second.
struct reader_state {
    uint8_t hour, min, sec, flags, stamp_valid;
    uint16_t day, month, year;
    float pps, osc, dac, temp;
    int16_t sats;
    int32_t stamp, adev_count;
};

static reader_state keep_state()
{
    return {time_hour, time_min, time_sec, time_flags, prev_stamp_valid, time_day, time_month, time_year,
            pps_offset, osc_offset, dac_voltage, temperature, sat_count, prev_stamp, adev_count};
}

static void restore_state(const reader_state& k)
{
    time_hour = k.hour;
    time_min = k.min;
    time_sec = k.sec;
    time_flags = k.flags;
    prev_stamp_valid = k.stamp_valid;
    time_day = k.day;
    time_month = k.month;
    time_year = k.year;
    pps_offset = k.pps;
    osc_offset = k.osc;
    dac_voltage = k.dac;
    temperature = k.temp;
    sat_count = k.sats;
    prev_stamp = k.stamp;
    adev_count = k.adev_count;
    time_valid = 1;
}

// The live second is not compared with the file's either: that would mark the
// file's entry being filled.
static void drain_keeping_state()
{
    reader_state k = keep_state();
    prev_stamp_valid = 0;
    tell(ASK_DRAIN);
    restore_state(k);
}

// Lines read and queue steps between two visits to the serial ring: well under a
// millisecond of work, far less than the ring's 4096 bytes take to arrive.
static const uint32_t work_per_drain = 4096;

static void drain_now(uint32_t* work)
{
    *work = 0;
    drain_keeping_state();
}

static int16_t wait_keeping_state(const char* message)
{
    reader_state k = keep_state();
    prev_stamp_valid = 0;
    int16_t key = (int16_t)tell(ASK_KEY, 0, message);
    restore_state(k);
    return key;
}

static const int16_t key_esc = 27; // the key that stops a paused read

int read_log(const char* name)
{
    uint8_t paused = updates_paused;
    tell(CHANGE_LOG_READ, 1);

    char text[320];
    char opened[sizeof read_log_name + 8];
    snprintf(opened, sizeof opened, "%.255s", name ? name : "");
    FILE* f = open_readable(opened);
    if (!f) {
        snprintf(opened, sizeof opened, "%.255s.LOG", name ? name : "");
        f = open_readable(opened);
    }
    if (!f) {
        snprintf(text, sizeof text, "Cannot open log file: %.255s", name ? name : "");
        tell(ASK_KEY, 0, text);
        updates_paused = paused;
        return 1;
    }
    snprintf(text, sizeof text, "Reading log file: %s", opened);
    tell(CHANGE_LOG_READ_TEXT, 0, text);

    log_loaded = 1;
    bool header_seen = false;
    sat_change = 0;
    uint32_t interval = 1; // seconds each data line stands for
    time_valid = 1;
    long lines = 0;
    uint32_t work = 0; // lines and queue steps since the ring was last served
    updates_paused = 1;
    reset_queues();
    // The queues start afresh: the first line is compared with nothing before it, not
    // with the last sample of what was in them.
    prev_stamp_valid = 0;

    char line[100]; // a longer line comes in pieces, each read as a line
    int result = 0;
    while (fgets(line, sizeof line, f)) {
        if (tell(ASK_KEY_WAITING)) {
            tell(ASK_TAKE_KEY);
            if (wait_keeping_state("Reading paused...  press ESC to stop") == key_esc) break;
            tell(CHANGE_LOG_READ, 2);
        }
        if (lines == 0 && line[0] != '#') {
            result = 2;
            break;
        }
        lines++;
        if (lines % 1000 == 1) {
            snprintf(text, sizeof text, "Line %ld", lines - 1);
            tell(CHANGE_LOG_READ_TEXT, 2, text);
        }
        // The serial ring is served by work done: each line read (comments and
        // headers too) and each queue step a data line stands for counts, so neither
        // a file of nothing but comments nor lines of 65535 seconds starve it.
        if (++work >= work_per_drain) drain_now(&work);

        if (line[0] == ';' || line[0] == '*') continue;
        if (line[0] == '#') {
            if (read_header(line, strlen(line), &interval)) header_seen = true;
            continue;
        }
        if (!header_seen) {
            result = 2;
            break;
        }
        // A last line without its newline is a line its writer never finished (it was
        // killed, or is writing it now): no sample.
        if (!strchr(line, '\n') && strlen(line) < sizeof line - 1) {
            int c = getc(f);
            if (c == EOF) break;
            ungetc(c, f);
        }
        read_data(line);
        check_time_stamp(1, (uint16_t)interval);
        for (uint32_t k = 0; k < interval; k++) {
            if (++work >= work_per_drain) drain_now(&work);
            update_plot_q(0);
            if (adev_period > 0 && ++adev_count >= adev_period) {
                put_adev_q();
                adev_count = 0;
            }
        }
    }
    fclose(f);
    // The live samples go into the queues again while the message waits for its key.
    updates_paused = paused;
    if (result == 2) tell(ASK_KEY, 0, "File is not a log file");
    // "loaded" unless a log is being written.
    tell(CHANGE_LOG_READ, 0);
    return result;
}
