// The NMEA time-of-day output: the sentences of each decided second and their
// hand-over to the platform's target.
#include "timesvc/nmea_out.h"
#include "frame/settings.h"
#include "platform/line/nmea_target.h"
#include "receiver/changes.h"
#include "receiver/rcvr_state.h"
#include "timesvc/timesvc.h"
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

char nmea_target[256];
char nmea_talker[3] = "GP";
char nmea_device[256];
uint32_t nmea_seconds_sent;
uint32_t nmea_valid_sent;
uint32_t nmea_late;
uint32_t nmea_write_failures;
uint8_t nmea_last_valid;

static bool target_open;   // the target was opened at start
static bool write_failing; // the last write found no reader (said once)

size_t nmea_finish(char* out, size_t size, const char* body)
{
    uint8_t x = 0;
    for (const char* p = body; *p; p++) x ^= (uint8_t)*p;
    int n = snprintf(out, size, "$%s*%02X\r\n", body, x);
    if (n < 0 || (size_t)n >= size || (size_t)n > NMEA_MAX_LEN) return 0;
    return (size_t)n;
}

// ddmm.mmmmm (or dddmm.mmmmm) and the hemisphere letter.
static void angle(char* out, size_t size, double deg, int deg_digits, char pos, char neg)
{
    char hemi = deg < 0 ? neg : pos;
    double a = std::fabs(deg);
    long long units = std::llround(a * 60.0 * 100000.0); // 1e-5 minutes
    long long d = units / (60LL * 100000);
    long long m = units % (60LL * 100000);
    snprintf(out, size, "%0*lld%02lld.%05lld,%c", deg_digits, d, m / 100000, m % 100000, hemi);
}

size_t nmea_rmc(char* out, size_t size, const char* talker, const nmea_second& s)
{
    char tm[16] = "", date[16] = "", pos[80] = ",,,";
    if (s.known) {
        snprintf(tm, sizeof tm, "%02d%02d%02d.00", s.hour % 100, s.min % 100, s.sec % 100);
        snprintf(date, sizeof date, "%02d%02d%02d", s.day % 100, s.month % 100, s.year % 100);
    }
    if (s.position && std::isfinite(s.lat_deg) && std::isfinite(s.lon_deg) && std::fabs(s.lat_deg) <= 90.0 &&
        std::fabs(s.lon_deg) <= 180.0) {
        char la[40], lo[40];
        angle(la, sizeof la, s.lat_deg, 2, 'N', 'S');
        angle(lo, sizeof lo, s.lon_deg, 3, 'E', 'W');
        snprintf(pos, sizeof pos, "%s,%s", la, lo);
    }
    // Speed and course are those of a fixed antenna; the mode indicator (NMEA 2.3)
    // agrees with the status.
    char body[160];
    snprintf(body, sizeof body, "%.2sRMC,%s,%c,%s,%s,%s,%s,,,%c", talker, tm, s.valid ? 'A' : 'V', pos,
             s.valid ? "0.00" : "", s.valid ? "0.00" : "", date, s.valid ? 'A' : 'N');
    return nmea_finish(out, size, body);
}

size_t nmea_zda(char* out, size_t size, const char* talker, const nmea_second& s)
{
    if (!s.known) return 0;
    char body[64];
    snprintf(body, sizeof body, "%.2sZDA,%02d%02d%02d.00,%02d,%02d,%04d,00,00", talker, s.hour % 100, s.min % 100,
             s.sec % 100, s.day % 100, s.month % 100, s.year % 10000);
    return nmea_finish(out, size, body);
}

void nmea_from_unix(int64_t unix_s, nmea_second* s)
{
    int64_t day = unix_s >= 0 ? unix_s / 86400 : (unix_s - 86399) / 86400;
    int64_t sod = unix_s - day * 86400;
    // Civil date of a day count (days from 1970-01-01).
    int64_t z = day + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int d = (int)(doy - (153 * mp + 2) / 5 + 1);
    int m = (int)(mp < 10 ? mp + 3 : mp - 9);
    s->known = true;
    s->year = (int)(yoe + era * 400 + (m <= 2));
    s->month = m;
    s->day = d;
    s->hour = (int)(sod / 3600);
    s->min = (int)(sod / 60 % 60);
    s->sec = (int)(sod % 60);
}

// Messages go where a person or the service's journal sees them (the program knows
// where: never over a terminal screen).
static void note(const char* text) { tell(CHANGE_SERVICE_NOTE, 0, text); }

void nmea_out_start()
{
    if (!nmea_target[0]) return;
    char err[160], line[480];
    nmea_device[0] = 0;
    target_open = plat_nmea_open(nmea_target, nmea_device, sizeof nmea_device, err, sizeof err);
    if (!target_open) {
        snprintf(line, sizeof line, "--nmea-out=%.200s: %s (no NMEA output)", nmea_target, err);
        note(line);
        return;
    }
    if (nmea_device[0]) {
        snprintf(line, sizeof line, "NMEA time of day on %.200s", nmea_device);
        note(line);
    }
}

void nmea_out_stop()
{
    plat_nmea_close();
    target_open = false;
}

void nmea_out_poll()
{
    if (target_open) plat_nmea_poll();
}

static int64_t realtime_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void nmea_out_second(bool served, int64_t label_unix, int64_t edge_ns)
{
    if (!target_open) return;
    nmea_second s{};
    int64_t u = label_unix;
    if (u >= 0 || timesvc_label_utc(&u)) {
        nmea_from_unix(u, &s);
    } else if (time_valid && time_sec == 60 && (time_flags & 0x01)) {
        // A leap second: RMC cannot show second 60, and no reader may number its edge
        // from the second before. It goes as 23:59:59 with status V (ts2phc takes no
        // sample from an edge whose last RMC is void; gpsd reports no fix), no ZDA.
        nmea_from_unix(0, &s);
        s.year = time_year, s.month = time_month, s.day = time_day;
        s.hour = time_hour, s.min = time_min, s.sec = 59;
        served = false;
        u = -1;
    }
    s.valid = served && s.known;
    s.position = ts_position_ok && std::isfinite(lat) && std::isfinite(lon) && (lat != 0.0 || lon != 0.0);
    s.lat_deg = lat * 180.0 / M_PI;
    s.lon_deg = lon * 180.0 / M_PI;
    // With a PPS the edge's host time is known; without one the host clock's second is
    // the best there is.
    // A void second may go late (no reader numbers an edge from it); a valid one that
    // late would be paired with the wrong edge, so it is not written at all.
    int64_t edge = ts_pps_device[0] ? edge_ns : (u >= 0 ? u * 1000000000 : 0);
    if (s.valid && edge > 0 && realtime_ns() - edge > NMEA_LATEST_NS) {
        nmea_late++;
        return;
    }
    char text[2 * (NMEA_MAX_LEN + 1)];
    size_t n = nmea_rmc(text, sizeof text, nmea_talker, s);
    if (s.valid) n += nmea_zda(text + n, sizeof text - n, nmea_talker, s);
    char err[160], line[320];
    if (n && plat_nmea_write(text, n, err, sizeof err)) {
        nmea_seconds_sent++;
        if (s.valid) nmea_valid_sent++;
        nmea_last_valid = s.valid ? 1 : 0;
        if (write_failing) {
            write_failing = false;
            note("the NMEA output is read again");
        }
    } else {
        nmea_write_failures++;
        if (!write_failing) {
            write_failing = true;
            snprintf(line, sizeof line, "nothing takes the NMEA output: %.200s (retried each second)", err);
            note(line);
        }
    }
}

void reset_nmea_out()
{
    plat_nmea_close();
    nmea_target[0] = 0;
    snprintf(nmea_talker, sizeof nmea_talker, "GP");
    nmea_device[0] = 0;
    nmea_seconds_sent = nmea_valid_sent = nmea_late = nmea_write_failures = 0;
    nmea_last_valid = 0;
    target_open = false;
    write_failing = false;
}
