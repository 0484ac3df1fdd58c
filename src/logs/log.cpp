// The log writer: the open log, its header block and data lines, the hourly reopen,
// the status field, and the queue dump through the same writer.
#include "logs/log.h"
#include "frame/settings.h"
#include "platform/os/files.h"
#include "queues/queues.h"
#include "receiver/changes.h"
#include "receiver/rcvr_state.h"
#include "stats/adev.h"
#include <charconv>
#include <cmath>
#include <cstring>

FILE* log_file;
int16_t log_hour = 99;
uint8_t log_header_done;
uint8_t log_loaded;
uint32_t log_write_errors;
uint8_t log_write_failed;
uint8_t log_reopen_failed;
uint8_t log_dumping;
uint16_t read_interval_max = 65535;

// The live log while a dump has log_file: the "#!" lines of the reports decoded during
// the dump still go there.
static FILE* set_aside_log;
// The set-aside log's own header state and hour while a dump has log_file.
static uint8_t aside_header_done;
static int16_t aside_hour = 99;
static int32_t aside_interval; // s: the live log's interval

static void note_write(bool ok)
{
    // A background sync of an hour that failed is a write that failed.
    uint32_t lost = plat_take_sync_failures();
    log_write_errors += lost + (ok ? 0 : 1);
    if (!ok || lost) {
        if (log_file) clearerr(log_file); // so that the next line is tried and judged afresh
        if (!log_write_failed) {
            log_write_failed = 1;
            tell(CHANGE_LOG_STATUS);
        }
    } else if (log_write_failed) {
        log_write_failed = 0;
        tell(CHANGE_LOG_STATUS);
    }
}

// Size of the dump's file after its last flush that succeeded: a flush the disk refuses
// cuts the file back to it, so the dump holds whole lines only.
static int64_t dump_good_size = -1;

// Every line goes to the system at once, so a console that is killed loses nothing it
// wrote; the disk is synced only at the hourly reopen and at close. A dump is flushed
// in larger pieces: it is written in one go and synced when it closes. A write the
// disk takes only part of (it is full) is cut off again, so every line in the file is
// whole, and the log's next line comes after a fresh header.
static bool log_put(FILE* f, const char* text, size_t len)
{
    bool buffered = log_dumping && f == log_file;
    int64_t before = buffered ? dump_good_size : plat_file_size(f);
    bool ok = fwrite(text, 1, len, f) == len;
    if (!buffered) ok = fflush(f) == 0 && ok;
    if (!ok) plat_cut_file(f, before);
    if (f != log_file) {
        if (!ok) {
            log_write_errors++;
            aside_header_done = 0;
        }
        return ok;
    }
    if (!ok) log_header_done = 0;
    note_write(ok);
    return ok;
}

int log_status_text(char* buf, size_t size)
{
    if ((log_file && log_write_failed) || (!log_file && log_reopen_failed)) {
        snprintf(buf, size, "%s", "Log: ERROR       ");
        return 12; // light red
    }
    if (log_file) snprintf(buf, size, "Log: %5u sec", (unsigned)log_interval);
    else if (log_loaded) snprintf(buf, size, "%s", "Log: loaded      ");
    else snprintf(buf, size, "%s", "Log: OFF         ");
    return 7; // grey
}


// Set while a data line tries again to open the log its hourly reopen lost.
static bool retrying;

void open_log()
{
    if (log_file) return;
    log_file = fopen(log_name, "a+e"); // readable too: its last line is looked at
    // A console killed in the middle of a dump leaves a piece of a line: the new lines
    // start after the last whole one.
    if (log_file) plat_cut_partial_line(log_file);
    if (log_file && log_dumping) dump_good_size = plat_file_size(log_file);
    // A log the user opens, or fails to, ends the retrying.
    if (log_file || !retrying) log_reopen_failed = 0;
    log_header_done = 0;
    log_loaded = 0;
    tell(CHANGE_LOG_STATUS);
    log_count = log_interval + 1;
}

// Set by reopen_log: the close is the hourly one, whose sync goes on in the background
// so that a slow disk does not hold up the receiver's reports.
static bool reopening;

void close_log()
{
    if (log_file) {
        // ferror also catches what other writers put straight into the stream. What
        // the disk refuses of it is cut off, so the file ends with a whole line.
        int64_t before = log_dumping ? dump_good_size : plat_file_size(log_file);
        bool ok = fflush(log_file) == 0 && !ferror(log_file);
        if (!ok) plat_cut_file(log_file, before);
        if (reopening) {
            // A dump's hourly reopens need no sync at all: its closing one covers them.
            ok = (log_dumping ? fclose(log_file) == 0 : plat_close_and_sync_later(log_file)) && ok;
        } else {
            ok = plat_sync_file(log_file) && ok;
            ok = fclose(log_file) == 0 && ok;
        }
        log_file = nullptr;
        if (!ok) note_write(false);
    }
    log_file = nullptr;
    log_header_done = 0;
    tell(CHANGE_LOG_STATUS);
}

void reopen_log()
{
    if (!log_file) return;
    reopening = true;
    close_log();
    reopening = false;
    open_log();
    if (!log_file) {
        // The file's disk went away: say so, and try again with every data line.
        log_reopen_failed = 1;
        note_write(false);
        tell(CHANGE_LOG_STATUS);
    }
}

// ---- The data line, formatted without the general printf machinery: the same bytes
// as "%02d:%02d:%02d  %6lu\t%g\t%f\t%f\t%f\t%d \n" (to_chars with a precision converts as
// printf does), in a fraction of the time a dump of a full queue would take.

static char* put_uint(char* p, char* end, unsigned long v, int width, char pad)
{
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, v);
    int n = (int)(r.ptr - digits);
    for (int k = n; k < width && p < end; k++) *p++ = pad;
    for (int k = 0; k < n && p < end; k++) *p++ = digits[k];
    return p;
}

static char* put_int(char* p, char* end, long v, int width)
{
    if (v < 0) {
        // printf counts the sign in the width and pads with zeros after it.
        if (p < end) *p++ = '-';
        return put_uint(p, end, (unsigned long)(-(v + 1)) + 1, width - 1, '0');
    }
    return put_uint(p, end, (unsigned long)v, width, '0');
}

static char* put_double(char* p, char* end, double v, bool general)
{
    if (!std::isfinite(v)) {
        int n = snprintf(p, (size_t)(end - p), general ? "%g" : "%f", v);
        return n < 0 || p + n > end ? end : p + n;
    }
    auto r = std::to_chars(p, end, v, general ? std::chars_format::general : std::chars_format::fixed, 6);
    return r.ec == std::errc() ? r.ptr : end;
}

size_t format_data_line(char* buf, size_t size)
{
    if (size < 2) return 0;
    char* p = buf;
    char* end = buf + size - 1; // room for the terminator
    p = put_int(p, end, time_hour, 2);
    if (p < end) *p++ = ':';
    p = put_int(p, end, time_min, 2);
    if (p < end) *p++ = ':';
    p = put_int(p, end, time_sec, 2);
    if (p < end) *p++ = ' ';
    if (p < end) *p++ = ' ';
    p = put_uint(p, end, (unsigned long)tow, 6, ' ');
    if (p < end) *p++ = '\t';
    p = put_double(p, end, pps_offset / 1.0e9, true);
    if (p < end) *p++ = '\t';
    p = put_double(p, end, osc_offset, false);
    if (p < end) *p++ = '\t';
    p = put_double(p, end, dac_voltage, false);
    if (p < end) *p++ = '\t';
    p = put_double(p, end, temperature, false);
    if (p < end) *p++ = '\t';
    p = put_int(p, end, sat_count, 1);
    if (p < end) *p++ = ' ';
    if (p >= end) return 0;
    *p++ = '\n';
    *p = 0;
    return (size_t)(p - buf);
}

static bool write_header(FILE* f)
{
    const char* month = time_month <= 12 ? month_names[time_month] : month_names[0];
    char text[256];
    int n = snprintf(text, sizeof text,
                     "#\n"
                     "#  %02d:%02d:%02d %s   %02d %s %04d - interval %u seconds\n"
                     "#\n"
                     "# tow\t\t\tpps(sec) \tosc(ppb)\tdac(v)  \ttemp(%c)\t\tsats\n",
                     time_hour, time_min, time_sec, (time_flags & 1) ? "UTC" : "GPS", time_day, month, time_year,
                     (unsigned)(log_interval & 0xFFFF), temp_unit);
    if (n <= 0) return false;
    return log_put(f, text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
}

// A live sample decoded while a dump has log_file goes to the set-aside live log, with a
// header at its hour's first line, so the live log misses no second for the dump.
static void write_aside_line()
{
    if (!set_aside_log || tow == 0) return;
    if (time_hour != aside_hour) {
        aside_hour = time_hour;
        aside_header_done = 0;
    }
    uint32_t saved_interval = (uint32_t)log_interval;
    log_interval = aside_interval;
    bool ok = aside_header_done || write_header(set_aside_log);
    log_interval = (int32_t)saved_interval;
    if (!ok) {
        log_write_errors++; // the line itself is lost with its header
        log_count = 0;
        return;
    }
    aside_header_done = 1;
    char line[512];
    size_t n = format_data_line(line, sizeof line);
    if (n) log_put(set_aside_log, line, n);
    log_count = 0;
}

// Set by write_entry_line: the line being written comes from the queue, not from
// the receiver.
static bool entry_line;
// Bit 0 of time_flags of the entry dumped last; 0xFF before the first.
static uint8_t dumped_reference = 0xFF;

void write_log_line()
{
    // While a dump has the file, samples decoded meanwhile are not the dump's.
    if (log_dumping && !entry_line) {
        write_aside_line();
        return;
    }
    if (!log_file && log_reopen_failed) {
        retrying = true;
        open_log();
        retrying = false;
        if (!log_file) {
            note_write(false);
            return;
        }
    }
    if (!log_file || tow == 0) return;
    if (time_hour != log_hour) {
        reopen_log();
        log_hour = time_hour;
        if (!log_file) return;
    }
    if (!log_header_done) {
        if (!write_header(log_file)) {
            // No data line without its header: the line is lost, and counted.
            log_write_errors++;
            log_count = 0;
            return;
        }
        log_header_done = 1;
    }
    char line[512];
    size_t n = format_data_line(line, sizeof line);
    if (n) log_put(log_file, line, n);
    log_count = 0;
}

void (*log_event_hook)(const char* text, event_kind kind);

bool log_events_wanted() { return log_file || log_event_hook; }

const char* event_kind_name(event_kind kind)
{
    static const char* const names[EVENT_KINDS] = {"alarm", "mode",  "silent", "line", "leap",
                                                   "utc",   "stamp", "tsip",   "time"};
    return kind < EVENT_KINDS ? names[kind] : "other";
}

void write_log_event(const char* text, event_kind kind)
{
    if (!text) return;
    if (log_event_hook) log_event_hook(text, kind);
    FILE* f = log_dumping ? set_aside_log : log_file;
    if (!f) return;
    log_put(f, text, strlen(text));
}

// The receiver's sample variables a queue entry's line is formatted from: what
// write_entry_line borrows and gives back, so that a report decoded while a dump
// writes (its time report before the dump, its offsets during it) keeps its own time.
struct sample_vars {
    uint8_t hour, minute, second;
    uint16_t day, month, year;
    uint32_t tow;
    float osc, pps, dac, temp;
    int16_t sats;
    uint8_t flags;
};

static sample_vars save_sample_vars()
{
    return {time_hour,  time_min,   time_sec,    time_day,    time_month, time_year, tow,
            osc_offset, pps_offset, dac_voltage, temperature, sat_count,  time_flags};
}

static void give_back(const sample_vars& v)
{
    time_hour = v.hour;
    time_min = v.minute;
    time_sec = v.second;
    time_day = v.day;
    time_month = v.month;
    time_year = v.year;
    tow = v.tow;
    osc_offset = v.osc;
    pps_offset = v.pps;
    dac_voltage = v.dac;
    temperature = v.temp;
    sat_count = v.sats;
    time_flags = v.flags;
}

void write_entry_line(int32_t i)
{
    sample_vars live = save_sample_vars();
    plot_entry e = get_plot_q(i);
    time_hour = e.hour;
    time_min = e.minute;
    time_sec = e.second;
    time_day = e.day;
    time_month = e.month;
    time_year = e.year;
    // The day table has 13 entries; a month outside 1-12 counts as no month.
    int16_t before = time_month <= 12 ? days_before_month[time_month] : 0;
    uint32_t days = (uint32_t)(time_year - 2009u) * 365u + (uint32_t)(int32_t)before + time_day;
    tow = days * 86400u + time_hour * 3600u + time_min * 60u + time_sec;
    float n = (float)queue_interval;
    osc_offset = e.osc_sum / n;
    pps_offset = e.pps_sum / n;
    dac_voltage = e.dac_sum / n;
    temperature = e.temp_sum / n;
    sat_count = (int16_t)(e.flags & 0x0F);
    time_flags = (e.flags & flag_utc) ? 1 : 0;
    // As the live log does, a change of time reference starts a new header, so the
    // entries after it are read back with the reference they were taken in.
    if (log_dumping && dumped_reference != 0xFF && dumped_reference != time_flags) reopen_log();
    dumped_reference = time_flags;
    entry_line = true;
    write_log_line();
    entry_line = false;
    give_back(live);
}

int dump_queue(const char* name, char range)
{
    if (queue_interval <= 0) return 0;
    if (!name) name = "";

    // The dump's file is opened before anything of the live log is set aside: one
    // that cannot be opened leaves the live log (its file, name and state) and the
    // queue updates running while its message waits for a key.
    FILE* dump = fopen(name, "a+e"); // readable too: its last line is looked at
    if (!dump) {
        char text[300];
        snprintf(text, sizeof text, "Cannot open log file: %.256s", name);
        tell(ASK_KEY, 0, text);
        tell(CHANGE_LOG_STATUS);
        return 1;
    }
    // A dump killed in the middle leaves a piece of a line: this one starts after the
    // last whole line.
    plat_cut_partial_line(dump);

    FILE* saved_file = log_file;
    int32_t saved_interval = log_interval;
    uint8_t saved_flags = time_flags;
    uint8_t saved_header = log_header_done;
    int16_t saved_hour = log_hour;
    uint8_t saved_reopen = log_reopen_failed;
    uint8_t saved_loaded = log_loaded;
    char saved_name[sizeof log_name];
    memcpy(saved_name, log_name, sizeof saved_name);

    log_file = dump;
    log_interval = queue_interval;
    snprintf(log_name, sizeof log_name, "%s", name);
    log_reopen_failed = 0;
    log_header_done = 0;
    tell(CHANGE_LOG_STATUS);

    set_aside_log = saved_file;
    aside_header_done = saved_header;
    aside_hour = saved_hour;
    aside_interval = saved_interval;
    dump_good_size = plat_file_size(log_file);
    log_dumping = 1;
    dumped_reference = 0xFF;
    // The range on screen: its first entry and how many it shows, from the screen.
    int64_t view[2] = {plot_q_out, 0};
    if (range == 's') tell(ASK_DUMP_VIEW, 0, view);
    int32_t i = range == 's' ? (int32_t)view[0] : plot_q_out;
    if (i < 0 || i >= plot_q_size) i = plot_q_out;
    // The queue goes on taking the samples decoded while the dump writes (the ring is
    // drained as it goes): the dump ends where the queue ended when it began. Entries
    // the new ones overwrite in a full queue are the oldest, written already.
    const int32_t end = plot_q_in;
    long c = 0;
    int64_t screen = view[1];
    while (i != end && log_file) {
        write_entry_line(i);
        c++;
        if (c % 4096 == 0) {
            if (log_file) {
                bool ok = fflush(log_file) == 0;
                if (ok) dump_good_size = plat_file_size(log_file);
                else plat_cut_file(log_file, dump_good_size);
                note_write(ok);
            }
            tell(ASK_DRAIN);
        }
        if (c % 1000 == 1) {
            char text[32];
            snprintf(text, sizeof text, "Line %ld", c - 1);
            tell(CHANGE_DUMP_PROGRESS, 0, text);
        }
        if (range == 's' && c >= screen) break;
        if (++i >= plot_q_size) i = 0;
    }
    log_dumping = 0; // the deviation blocks and the closing sync are the dump's own
    set_aside_log = nullptr;
    write_all_devs();
    close_log();

    log_file = saved_file;
    log_interval = saved_interval;
    time_flags = saved_flags;
    log_reopen_failed = saved_reopen;
    // The live log goes on where the lines written meanwhile left it.
    log_header_done = aside_header_done;
    log_hour = aside_hour;
    log_loaded = saved_loaded;
    memcpy(log_name, saved_name, sizeof saved_name);
    tell(CHANGE_LOG_STATUS);
    return 0;
}

void reset_log()
{
    log_dumping = 0;
    set_aside_log = nullptr;
    close_log();
    log_hour = 99;
    log_header_done = 0;
    log_loaded = 0;
    log_write_errors = 0;
    log_write_failed = 0;
    log_reopen_failed = 0;
    read_interval_max = 65535;
}
