// The NMEA sentences against text worked out by hand (checksums from the NMEA 0183
// rule: XOR of the bytes between '$' and '*'), and the calendar of a label.
#include "timesvc/nmea_out.h"
#include "receiver/rcvr_state.h"
#include "timesvc/timesvc.h"
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string rmc(const char* talker, const nmea_second& s)
{
    char buf[128];
    size_t n = nmea_rmc(buf, sizeof buf, talker, s);
    return std::string(buf, n);
}

nmea_second second_of(int y, int mo, int d, int h, int mi, int s, bool valid, bool pos, double lat, double lon)
{
    nmea_second x{};
    x.known = true;
    x.year = y, x.month = mo, x.day = d, x.hour = h, x.min = mi, x.sec = s;
    x.valid = valid;
    x.position = pos;
    x.lat_deg = lat, x.lon_deg = lon;
    return x;
}

} // namespace

TEST(NmeaOut, ChecksumOfPublishedSentences)
{
    // Sentences as receivers print them, with the checksums they carry.
    char buf[128];
    size_t n = nmea_finish(buf, sizeof buf, "GPRMC,092750.000,A,5321.6802,N,00630.3372,W,0.02,31.66,280511,,,A");
    EXPECT_EQ(std::string(buf, n), "$GPRMC,092750.000,A,5321.6802,N,00630.3372,W,0.02,31.66,280511,,,A*43\r\n");
    n = nmea_finish(buf, sizeof buf, "GPZDA,201530.00,04,07,2002,00,00");
    EXPECT_EQ(std::string(buf, n), "$GPZDA,201530.00,04,07,2002,00,00*60\r\n");
    // Longer than NMEA's 82 characters, or than the buffer: nothing.
    EXPECT_EQ(nmea_finish(buf, sizeof buf, std::string(80, 'X').c_str()), 0u);
    EXPECT_EQ(nmea_finish(buf, 10, "GPZDA,201530.00"), 0u);
}

TEST(NmeaOut, RmcAndZdaFields)
{
    struct row {
        const char* what;
        const char* talker;
        nmea_second s;
        const char* rmc;
    } rows[] = {
        {"served, the surveyed position", "GP", second_of(2000, 2, 29, 12, 0, 0, true, true, 46.94809, 7.44744),
         "$GPRMC,120000.00,A,4656.88540,N,00726.84640,E,0.00,0.00,290200,,,A*59\r\n"},
        {"held, south and west, GN", "GN", second_of(2016, 12, 31, 23, 59, 59, false, true, -33.5, -70.25),
         "$GNRMC,235959.00,V,3330.00000,S,07015.00000,W,,,311216,,,N*50\r\n"},
        {"no label at all", "GP", nmea_second{}, "$GPRMC,,V,,,,,,,,,,N*53\r\n"},
    };
    for (const row& r : rows) {
        std::string got = rmc(r.talker, r.s);
        EXPECT_EQ(got, r.rmc) << r.what;
        EXPECT_LE(got.size(), NMEA_MAX_LEN) << r.what;
    }
    // The longest position there is still fits in 82 characters.
    EXPECT_LE(rmc("GN", second_of(2099, 12, 31, 23, 59, 59, true, true, -89.99999, -179.99999)).size(), NMEA_MAX_LEN);
    EXPECT_GT(rmc("GN", second_of(2099, 12, 31, 23, 59, 59, true, true, -89.99999, -179.99999)).size(), 0u);
    // A position out of range is left out, never written as a wrong one.
    EXPECT_EQ(rmc("GP", second_of(2000, 2, 29, 12, 0, 0, false, true, 91.0, 0.0)),
              "$GPRMC,120000.00,V,,,,,,,290200,,,N*77\r\n");

    char buf[128];
    size_t n = nmea_zda(buf, sizeof buf, "GP", second_of(2002, 7, 4, 20, 15, 30, true, false, 0, 0));
    EXPECT_EQ(std::string(buf, n), "$GPZDA,201530.00,04,07,2002,00,00*60\r\n");
    EXPECT_EQ(nmea_zda(buf, sizeof buf, "GP", nmea_second{}), 0u);
}

TEST(NmeaOut, CalendarOfALabel)
{
    struct row {
        int64_t unix_s;
        int y, mo, d, h, mi, s;
    } rows[] = {
        {0, 1970, 1, 1, 0, 0, 0},
        {951782400, 2000, 2, 29, 0, 0, 0},
        {1483228799, 2016, 12, 31, 23, 59, 59},
        {1483228800, 2017, 1, 1, 0, 0, 0},
        {4107542399, 2100, 2, 28, 23, 59, 59},
    };
    for (const row& r : rows) {
        nmea_second s{};
        nmea_from_unix(r.unix_s, &s);
        EXPECT_TRUE(s.known);
        EXPECT_EQ(s.year, r.y) << r.unix_s;
        EXPECT_EQ(s.month, r.mo) << r.unix_s;
        EXPECT_EQ(s.day, r.d) << r.unix_s;
        EXPECT_EQ(s.hour, r.h) << r.unix_s;
        EXPECT_EQ(s.min, r.mi) << r.unix_s;
        EXPECT_EQ(s.sec, r.s) << r.unix_s;
    }
}

// The whole second through the platform's pty: what a reader gets on a leap second, for
// a valid second decided in time, and for one decided too late.
namespace {

std::string read_all(int fd)
{
    std::string s;
    char b[512];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0) s.append(b, (size_t)n);
    return s;
}

int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

} // namespace

TEST(NmeaOut, LeapSecondLateSecondAndValidSecondOnThePty)
{
    reset_nmea_out();
    snprintf(nmea_target, sizeof nmea_target, "pty");
    snprintf(ts_pps_device, sizeof ts_pps_device, "/dev/pps-test"); // the edge's host time is given
    nmea_out_start();
    ASSERT_TRUE(nmea_device[0]);
    int fd = open(nmea_device, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);

    // 2016-12-31 23:59:60 UTC, as a UTC-timing receiver reports it.
    time_valid = 1;
    time_flags = 0x01;
    utc_offset = 17;
    time_year = 2016, time_month = 12, time_day = 31, time_hour = 23, time_min = 59, time_sec = 60;
    nmea_out_second(true, -1, now_ns());
    EXPECT_EQ(read_all(fd), "$GPRMC,235959.00,V,,,,,,,311216,,,N*7A\r\n") << "no second 60, void, no ZDA";

    // A valid second decided 0.1 s after its edge: RMC and ZDA.
    int64_t label = 1483228800; // 2017-01-01 00:00:00
    nmea_out_second(true, label, now_ns() - 100000000);
    EXPECT_EQ(read_all(fd), "$GPRMC,000000.00,A,,,,,0.00,0.00,010117,,,A*63\r\n"
                            "$GPZDA,000000.00,01,01,2017,00,00*62\r\n");
    // Decided 0.5 s after its edge: a valid second is not written, a void one is.
    nmea_out_second(true, label + 1, now_ns() - 500000000);
    EXPECT_EQ(read_all(fd), "");
    EXPECT_EQ(nmea_late, 1u);
    nmea_out_second(false, label + 2, now_ns() - 500000000);
    EXPECT_EQ(read_all(fd), "$GPRMC,000002.00,V,,,,,,,010117,,,N*79\r\n");
    EXPECT_EQ(nmea_seconds_sent, 3u);
    EXPECT_EQ(nmea_valid_sent, 1u);
    close(fd);
    reset_nmea_out();
    ts_pps_device[0] = 0;
}
