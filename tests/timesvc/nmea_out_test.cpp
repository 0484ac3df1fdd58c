// The NMEA sentences against text worked out by hand (checksums from the NMEA 0183
// rule: XOR of the bytes between '$' and '*'), and the calendar of a label.
#include "timesvc/nmea_out.h"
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
