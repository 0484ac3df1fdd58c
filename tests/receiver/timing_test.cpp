// Primary timing report: bounds and their error lines, the clock and time block,
// leap-second and UTC-offset lines, the leap-year table, the week-rollover repair.
#include "frame/settings.h"
#include "link/tsip.h"
#include "logs/log.h"
#include "receiver/dispatch.h"
#include "receiver/rcvr_state.h"
#include "receiver/timing.h"
#include "screen/video.h"
#include "support/test_env.h"
#include "support/tsip_fields.h"
#include <chrono>
#include <gtest/gtest.h>

class PrimaryTiming : public ::testing::Test {
  protected:
    void SetUp() override
    {
        test_reset();
        layout_medium();
        host_clock_fixed = 1434760000; // 2015-06-20, the reports' own time
    }
    void TearDown() override { test_reset(); }
};

static void decode(const primary_report& r)
{
    inject(primary_frame(r));
    dispatch_report();
}

TEST_F(PrimaryTiming, BoundsAndErrorCodes)
{
    struct {
        const char* what;
        void (*change)(primary_report&);
        const char* error; // "" when accepted
    } cases[] = {
        {"tow 604801", [](primary_report& r) { r.tow = 604801; }, ""},
        {"tow 604802", [](primary_report& r) { r.tow = 604802; }, "#! tsip packet 0002 error: 00093A82\n"},
        {"sec 61", [](primary_report& r) { r.sec = 61; }, ""},
        {"sec 62", [](primary_report& r) { r.sec = 62; }, "#! tsip packet 0003 error: 0000003E\n"},
        {"min 60", [](primary_report& r) { r.min = 60; }, ""},
        {"min 61", [](primary_report& r) { r.min = 61; }, "#! tsip packet 0004 error: 0000003D\n"},
        {"hour 24", [](primary_report& r) { r.hour = 24; }, ""},
        {"hour 25", [](primary_report& r) { r.hour = 25; }, "#! tsip packet 0005 error: 00000019\n"},
        {"day 0", [](primary_report& r) { r.day = 0; }, "#! tsip packet 0006 error: 00000000\n"},
        {"day 31", [](primary_report& r) { r.day = 31; }, ""},
        {"day 32", [](primary_report& r) { r.day = 32; }, "#! tsip packet 0007 error: 00000020\n"},
        {"month 0", [](primary_report& r) { r.month = 0; }, "#! tsip packet 0008 error: 00000000\n"},
        {"month 12", [](primary_report& r) { r.month = 12; }, ""},
        {"month 13", [](primary_report& r) { r.month = 13; }, "#! tsip packet 0009 error: 0000000D\n"},
        {"year 2007", [](primary_report& r) { r.year = 2007; }, "#! tsip packet 0000 error: 000007D7\n"},
        {"year 2008", [](primary_report& r) { r.year = 2008; }, ""},
        {"year 2100", [](primary_report& r) { r.year = 2100; }, ""},
        {"year 2101", [](primary_report& r) { r.year = 2101; }, "#! tsip packet 000B error: 00000835\n"},
        // The first failing check decides.
        {"sec and year", [](primary_report& r) { r.sec = 70; r.year = 1990; }, "#! tsip packet 0003 error: 00000046\n"},
    };
    for (auto& c : cases) {
        test_reset();
        layout_medium();
        host_clock_fixed = 1434760000;
        open_test_log();
        primary_report r;
        r.flags = 0x00;
        c.change(r);
        decode(r);
        bool accepted = c.error[0] == 0;
        EXPECT_EQ(time_valid, accepted ? 1 : 0) << c.what;
        EXPECT_EQ(time_flags, 0x00) << c.what;
        if (accepted) {
            EXPECT_EQ(tow, r.tow) << c.what;
            EXPECT_EQ(time_sec, r.sec) << c.what;
            EXPECT_EQ(time_min, r.min) << c.what;
            EXPECT_EQ(time_hour, r.hour) << c.what;
            EXPECT_EQ(time_year, r.year) << c.what;
            EXPECT_EQ(cells(0, 0, 13), "GPS time OK  ") << c.what;
            EXPECT_EQ(test_log_text().find("#! tsip"), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(test_log_text(), c.error) << c.what;
            EXPECT_EQ(tow, 0u) << c.what;
            EXPECT_EQ(utc_offset, -32768) << c.what;
            EXPECT_EQ(cells(0, 0, 13), std::string(13, ' ')) << c.what; // nothing drawn
        }
    }
}

TEST_F(PrimaryTiming, RejectedReportKeepsThePreviousTimeButStoresItsFlags)
{
    decode(primary_report{});
    primary_report bad;
    bad.flags = 0x00;
    bad.sec = 62;
    bad.tow = 1;
    decode(bad);
    EXPECT_EQ(tow, 520351u);
    EXPECT_EQ(time_sec, 15);
    EXPECT_EQ(time_flags, 0x00);
    EXPECT_EQ(last_time_flags, 0x03);
    EXPECT_EQ(cells(1, 0, 12), "00:32:15 UTC");
}

TEST_F(PrimaryTiming, DamagedReportChangesNothingButCounts)
{
    open_test_log();
    std::vector<uint8_t> f = primary_frame(primary_report{});
    f.erase(f.end() - 3); // one byte short
    inject(f);
    inject(frame(0x41, {0x00}));
    dispatch_report();
    EXPECT_EQ(time_valid, 0);
    EXPECT_EQ(bad_packets, 1u);
    // The year takes 0x03 from the end token; the next start is found by the skip.
    EXPECT_EQ(test_log_text(), "#! tsip packet 8FAB error: 00000001\n");
}

TEST_F(PrimaryTiming, TimeStatusAndBlock)
{
    struct {
        int flags;
        const char* status;
        int colour;
        const char* clock;
    } cases[] = {
        {0x04, "NO time avail", LRED, "00:32:15 GPS"}, {0x0D, "NO time avail", LRED, "00:32:15 UTC"},
        {0x08, "NO UTC offset", LRED, "00:32:15 GPS"}, {0x10, "USER set time", YELLOW, "00:32:15 GPS"},
        {0x11, "USER set time", YELLOW, "00:32:15 UTC"}, {0x01, "UTC time OK  ", GREEN, "00:32:15 UTC"},
        {0x00, "GPS time OK  ", GREEN, "00:32:15 GPS"},
    };
    for (auto& c : cases) {
        test_reset();
        layout_medium();
        host_clock_fixed = 1434760000;
        primary_report r;
        r.flags = c.flags;
        decode(r);
        EXPECT_EQ(cells(0, 0, 13), c.status) << c.flags;
        EXPECT_EQ(screen_cell_colour(0, 0, 0), c.colour) << c.flags;
        EXPECT_EQ(cells(1, 0, 12), c.clock) << c.flags;
    }
    EXPECT_EQ(cells(2, 0, 11), "20 Jun 2015");
    EXPECT_EQ(cells(3, 0, 11), "Week:  1849");
    EXPECT_EQ(cells(4, 0, 13), "TOW: 520351  ");
    EXPECT_EQ(cells(5, 0, 11), "UTC ofs: 16");
    for (int row = 1; row <= 5; row++) EXPECT_EQ(screen_cell_colour(0, row, 0), GREY);
}

TEST_F(PrimaryTiming, LeapSecondLines)
{
    open_test_log();
    primary_report r;
    r.hour = 23;
    r.min = 59;
    r.day = 30;
    for (int s : {59, 60, 61, 0, 0, 1}) {
        r.sec = s;
        decode(r);
    }
    const char* leap = "#\n#! Leapsecond: 23:59:%02d UTC   30 Jun 2015 - interval 1 secs\n#\n";
    char l60[96], l61[96], l0[96];
    snprintf(l60, sizeof l60, leap, 60);
    snprintf(l61, sizeof l61, leap, 61);
    snprintf(l0, sizeof l0, leap, 0);
    // Seconds 60 and 61, and the second of two seconds 0 in a row.
    EXPECT_EQ(test_log_text(), std::string(l60) + l61 + l0);
}

TEST_F(PrimaryTiming, FirstReportAtSecondZeroIsNoLeapSecond)
{
    open_test_log();
    primary_report r;
    r.sec = 0;
    decode(r);
    EXPECT_EQ(test_log_text(), "");
}

TEST_F(PrimaryTiming, UtcOffsetChangeLine)
{
    open_test_log();
    primary_report r;
    r.offset = 15;
    decode(r); // the first report of a run never writes it
    decode(r);
    r.offset = 16;
    decode(r);
    EXPECT_EQ(test_log_text(), "#\n#! New UTC offset: 16 seconds\n#\n");
    EXPECT_EQ(utc_offset, 16);
}

TEST_F(PrimaryTiming, EventLinesNeedALogButNotTheEventSetting)
{
    primary_report r;
    r.sec = 60;
    decode(r); // no log open: the screen still shows the time
    EXPECT_EQ(cells(1, 0, 12), "00:32:60 UTC");

    event_log = 0;
    open_test_log();
    r.offset = 17;
    decode(r);
    r.sec = 62;
    decode(r); // rejected: its error line needs the event setting
    EXPECT_EQ(test_log_text(), "#\n#! Leapsecond: 00:32:60 UTC   20 Jun 2015 - interval 1 secs\n#\n"
                               "#\n#! New UTC offset: 17 seconds\n#\n");
}

TEST_F(PrimaryTiming, LeapYearTableFollowsTheFirstYear)
{
    struct {
        int year;
        int march;
        int december;
    } cases[] = {{2012, 60, 335}, {2100, 59, 334}, {2096, 60, 335}, {2015, 59, 334}};
    for (auto& c : cases) {
        test_reset();
        primary_report r;
        r.year = c.year;
        decode(r);
        EXPECT_EQ(days_before_month[3], c.march) << c.year;
        EXPECT_EQ(days_before_month[12], c.december) << c.year;
        EXPECT_EQ(days_before_month[2], 31) << c.year;
        r.year = 2016; // later years do not change the table again
        decode(r);
        EXPECT_EQ(days_before_month[3], c.march) << c.year;
    }
}

// A report of the given true time, as a receiver whose week counter lags by
// `cycles` x 1024 weeks sends it (the date moved back with the week).
static primary_report report_at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int flags, int offset,
                                int cycles, int extra_weeks = 0)
{
    using namespace std::chrono;
    sys_days day = sys_days{year{y} / month{m} / d};
    int64_t gps = (day - sys_days{year{1980} / January / 6}).count() * 86400LL + hh * 3600 + mm * 60 + ss;
    if (flags & 1) gps += offset;
    primary_report r;
    r.flags = flags;
    r.offset = offset;
    r.week = (int)(gps / 604800) - 1024 * cycles - extra_weeks;
    r.tow = (uint32_t)(gps % 604800);
    year_month_day shown{day - days{7168 * cycles + 7 * extra_weeks}};
    r.year = (int)shown.year();
    r.month = (int)(unsigned)shown.month();
    r.day = (int)(unsigned)shown.day();
    r.hour = hh;
    r.min = mm;
    r.sec = ss;
    return r;
}

static int64_t unix_time(int y, unsigned m, unsigned d)
{
    using namespace std::chrono;
    return (sys_days{year{y} / month{m} / d} - sys_days{year{1970} / January / 1}).count() * 86400LL;
}

TEST_F(PrimaryTiming, WeekRolloverRepair)
{
    struct {
        const char* what;
        int64_t host;
        primary_report r;
        int fix;
        int year, month, day; // 0: rejected
        int week;
        uint32_t repairs;
    } cases[] = {
        {"one cycle, UTC", unix_time(2025, 6, 2), report_at(2025, 5, 31, 12, 0, 5, 0x03, 18, 1), 1, 2025, 5, 31, 2368, 1},
        {"one cycle, GPS time", unix_time(2025, 1, 3), report_at(2025, 1, 1, 0, 0, 0, 0x00, 18, 1), 1, 2025, 1, 1, 2347, 1},
        {"two cycles", unix_time(2025, 3, 2), report_at(2025, 3, 1, 23, 59, 59, 0x03, 18, 2), 1, 2025, 3, 1, 2356, 1},
        {"host 4 weeks ahead", unix_time(2025, 6, 29), report_at(2025, 6, 1, 8, 0, 0, 0x03, 18, 1), 1, 2025, 6, 1, 2369, 1},
        {"host 5 weeks ahead", unix_time(2025, 7, 6), report_at(2025, 6, 1, 8, 0, 0, 0x03, 18, 1), 1, 0, 0, 0, 0, 0},
        {"dates already right", unix_time(2025, 6, 2), report_at(2025, 5, 31, 12, 0, 5, 0x03, 18, 0), 1, 2025, 5, 31, 2368, 0},
        {"capture of another year", unix_time(2025, 6, 2), report_at(2015, 6, 20, 0, 32, 15, 0x03, 16, 0), 1, 2015, 6, 20, 1849, 0},
        {"week disagrees with date", unix_time(2025, 6, 2), report_at(2025, 5, 31, 12, 0, 5, 0x03, 18, 1, 1), 1, 0, 0, 0, 0, 0},
        {"repair turned off", unix_time(2025, 6, 2), report_at(2025, 5, 31, 12, 0, 5, 0x03, 18, 1), 0, 0, 0, 0, 0, 0},
    };
    cases[7].r.week += 1; // the week back where the host expects it, the date a week off
    for (auto& c : cases) {
        test_reset();
        layout_medium();
        host_clock_fixed = c.host;
        rollover_fix = (uint8_t)c.fix;
        decode(c.r);
        EXPECT_EQ(rollover_repairs, c.repairs) << c.what;
        if (c.year == 0) {
            EXPECT_EQ(time_valid, 0) << c.what;
            continue;
        }
        EXPECT_EQ(time_valid, 1) << c.what;
        EXPECT_EQ(time_year, c.year) << c.what;
        EXPECT_EQ(time_month, c.month) << c.what;
        EXPECT_EQ(time_day, c.day) << c.what;
        EXPECT_EQ(time_hour, c.r.hour) << c.what;
        EXPECT_EQ(time_sec, c.r.sec) << c.what;
        EXPECT_EQ(tow, c.r.tow) << c.what;
        char week[16];
        snprintf(week, sizeof week, "Week: %5d", c.week);
        EXPECT_EQ(cells(3, 0, 11), week) << c.what;
    }
}
