// Primary timing report 0x8F-AB: bounds checks, the clock of rcvr_state, the time
// block and the leap-second and UTC-offset event lines.
#include "receiver/timing.h"
#include "frame/settings.h"
#include "link/tsip.h"
#include "logs/log.h"
#include "link/com.h"
#include "receiver/changes.h"
#include "receiver/dispatch.h"
#include "receiver/rcvr_state.h"
#include "receiver/reports.h"
#include "timesvc/timesvc.h"
#include <cstdio>
#include <ctime>

int64_t host_clock_fixed;

static const int64_t gps_epoch_days = 3657;  // 1980-01-06 in days since 1970-01-01
static const int64_t gps_epoch_unix = 315964800; // the same in seconds

// Days since 1970-01-01 of a Gregorian date, for any year (month 1-12).
static int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

static void civil_from_days(int64_t z, int64_t* y, int64_t* m, int64_t* d)
{
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = yoe + era * 400 + (*m <= 2);
}

static int64_t host_gps_week()
{
    int64_t now = host_clock_fixed ? host_clock_fixed : (int64_t)time(nullptr);
    if (now < gps_epoch_unix) return -1;
    return (now - gps_epoch_unix) / 604800;
}

struct timing_fields {
    uint32_t tow;    // seconds of the GPS week
    uint16_t week;   // GPS week
    int16_t offset;  // seconds GPS-UTC
    uint8_t flags;   // timing flags
    uint8_t sec, min, hour, day, month;
    uint16_t year;
};

// Receivers whose week counter has rolled over report dates 1024 weeks (or a
// multiple) early. Such a report still agrees with its own week and time of week,
// and its week lags the host clock's by whole cycles: move both forward.
static void repair_rollover(timing_fields* f)
{
    if (!rollover_fix) return;
    int64_t host_week = host_gps_week();
    if (host_week < 0) return;
    int64_t d = host_week - f->week;
    int64_t k = (d + 512) / 1024;
    if (k < 1 || d - 1024 * k > 4 || d - 1024 * k < -4) return;
    if (f->month < 1 || f->month > 12 || f->day < 1 || f->day > 31) return;

    int64_t gps = (int64_t)f->week * 604800 + f->tow;
    if (f->flags & 0x01) gps -= f->offset;
    int64_t days = days_from_civil(f->year, f->month, f->day);
    int64_t stated = (days - gps_epoch_days) * 86400 + f->hour * 3600 + f->min * 60 + f->sec;
    // Two seconds of slack: a leap second is written as second 60 of the old day.
    if (stated - gps > 2 || gps - stated > 2) return;

    int64_t week = f->week + 1024 * k;
    if (week > 0xFFFF) return;
    int64_t y, m, dd;
    civil_from_days(days + 7168 * k, &y, &m, &dd);
    if (y > 0xFFFF) return;
    f->week = (uint16_t)week;
    f->year = (uint16_t)y;
    f->month = (uint8_t)m;
    f->day = (uint8_t)dd;
    rollover_repairs++;
}

// The first failing bound, as the code and value of its error line; 0 = all pass.
static int check_bounds(const timing_fields& f, uint16_t* code, uint32_t* value)
{
    struct bound {
        bool bad;
        uint16_t code;
        uint32_t value;
    } checks[] = {
        {f.tow > 604801, 2, f.tow},
        {f.sec > 61, 3, f.sec},
        {f.min > 60, 4, f.min},
        {f.hour > 24, 5, f.hour},
        {f.day == 0, 6, f.day},
        {f.day > 31, 7, f.day},
        {f.month == 0, 8, f.month},
        {f.month > 12, 9, f.month},
        {f.year < 2008, 0, f.year},
        {f.year > 2100, 11, f.year},
    };
    for (const bound& b : checks) {
        if (b.bad) {
            *code = b.code;
            *value = b.value;
            return 1;
        }
    }
    return 0;
}

static const char* time_scale() { return (time_flags & 0x01) ? "UTC" : "GPS"; }

void adjust_leap_year()
{
    unsigned y = time_year;
    if ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0) {
        for (int m = 3; m <= 12; m++) days_before_month[m]++;
    }
}

void log_leap_second()
{
    if (!log_events_wanted()) return;
    char line[160];
    snprintf(line, sizeof line,
             "#\n#! Leapsecond: %02d:%02d:%02d %s   %02d %s %04d - interval %u secs\n#\n", time_hour,
             time_min, time_sec, time_scale(), time_day, month_names[time_month <= 12 ? time_month : 0],
             time_year, (unsigned)log_interval);
    write_log_event(line, EVENT_LEAP);
}

void log_utc_offset_change(int16_t offset)
{
    if (!log_events_wanted()) return;
    char line[64];
    snprintf(line, sizeof line, "#\n#! New UTC offset: %d seconds\n#\n", offset);
    write_log_event(line, EVENT_UTC);
}

void decode_primary_timing()
{
    timing_fields f;
    f.tow = tsip_dword();
    f.week = tsip_word();
    f.offset = (int16_t)tsip_word();
    f.flags = (uint8_t)(tsip_byte() & 0xFF);
    f.sec = (uint8_t)(tsip_byte() & 0xFF);
    f.min = (uint8_t)(tsip_byte() & 0xFF);
    f.hour = (uint8_t)(tsip_byte() & 0xFF);
    f.day = (uint8_t)(tsip_byte() & 0xFF);
    f.month = (uint8_t)(tsip_byte() & 0xFF);
    f.year = tsip_word();
    tsip_end();
    // A damaged packet's flags byte may be another packet's byte. A whole report's
    // flags are the receiver's even when its date fails a bound.
    if (tsip_error) return;
    time_flags = f.flags;

    repair_rollover(&f);
    uint16_t code;
    uint32_t value;
    if (check_bounds(f, &code, &value)) {
        log_tsip_error(code, value);
        return;
    }

    tow = f.tow;
    time_sec = f.sec;
    time_min = f.min;
    time_hour = f.hour;
    time_day = f.day;
    time_month = f.month;
    time_year = f.year;
    time_valid = 1;
    time_fresh = 1;
    time_reports_seen = 1;

    if (!leap_adjusted) {
        leap_adjusted = 1;
        adjust_leap_year();
    }

    // A new time scale restarts the log, so that its next header names it.
    if ((f.flags ^ last_time_flags) & 0x01) reopen_log();
    last_time_flags = f.flags;

    tell(CHANGE_TIME_FLAGS);

    if (time_sec > 59 || (time_sec == 0 && last_time_sec == 0)) log_leap_second();
    last_time_sec = time_sec;

    if (utc_offset != -32768 && f.offset != utc_offset) log_utc_offset_change(f.offset);
    utc_offset = f.offset;

    tell(CHANGE_TIME, f.week);

    timesvc_timing_report(com_q_time[packet_start_q & (COM_Q_SIZE - 1)], f.week);
}

void reset_timing() { host_clock_fixed = 0; }
