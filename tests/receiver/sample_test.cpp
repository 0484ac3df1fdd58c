// Supplemental timing report: the sample's protection and truncation, the
// once-a-second steps, temperature units, time-stamp checks, state-change lines.
#include "frame/settings.h"
#include "link/com.h"
#include "link/tsip.h"
#include "logs/log.h"
#include "queues/queues.h"
#include "receiver/dispatch.h"
#include "receiver/rcvr_state.h"
#include "receiver/sample.h"
#include "receiver/timing.h"
#include "screen/video.h"
#include "support/test_env.h"
#include "support/tsip_fields.h"
#include <cmath>
#include <gtest/gtest.h>

class Sample : public ::testing::Test {
  protected:
    void SetUp() override
    {
        test_reset();
        test_alloc_queues();
        layout_medium();
        host_clock_fixed = 1434760000;
    }
    void TearDown() override { test_reset(); }
};

static void decode(const std::vector<uint8_t>& f)
{
    inject(f);
    dispatch_report();
}

// One second of the receiver: both timing reports.
static void second_at(int hh, int mm, int ss, const supp_report& s = supp_report{})
{
    primary_report p;
    p.hour = hh;
    p.min = mm;
    p.sec = ss;
    decode(primary_frame(p));
    decode(supp_frame(s));
}

TEST_F(Sample, FieldsOfAGoodReport)
{
    supp_report s;
    s.rcvr_mode = 4;
    s.disc_mode = 2;
    s.survey = 37;
    s.holdover = 123456;
    s.critical = 0x0010;
    s.minor = 0x0A21;
    s.gps_status = 9;
    s.activity = 5;
    s.pps = -7.25f;
    s.osc = 0.0125f;
    decode(supp_frame(s));
    EXPECT_EQ(tsip_error, 0);
    EXPECT_EQ(rcvr_mode, 4);
    EXPECT_EQ(disc_mode, 2);
    EXPECT_EQ(survey_progress, 37);
    EXPECT_EQ(holdover_secs, 123456u);
    EXPECT_EQ(critical_alarms, 0x0010);
    EXPECT_EQ(minor_alarms, 0x0A21);
    EXPECT_EQ(gps_status, 9);
    EXPECT_EQ(disc_activity, 5);
    EXPECT_EQ(pps_offset, -7.25f);
    EXPECT_EQ(osc_offset, 0.0125f);
    EXPECT_EQ(dac_voltage, 0.8894f);
    EXPECT_EQ(temperature, 42.75f);
    EXPECT_DOUBLE_EQ(lat, -0.6594);
    EXPECT_DOUBLE_EQ(lon, 2.5329);
    EXPECT_DOUBLE_EQ(alt, 157.55);
    EXPECT_EQ(first_sample_seen, 1);
}

TEST_F(Sample, AbsurdValuesFallBackToTheLastGoodSecond)
{
    struct {
        const char* what;
        char unit;
        float dac, temp;
        float want_dac, want_temp;
    } cases[] = {
        {"DAC 10.0 passes", 'C', 10.0f, 41.37f, 10.0f, 41.37f},
        {"DAC -10.0 passes", 'C', -10.0f, 41.37f, -10.0f, 41.37f},
        {"DAC 10.5", 'C', 10.5f, 41.37f, 0.12345f, 41.37f},
        {"DAC not a number", 'C', NAN, 41.37f, 0.12345f, 41.37f},
        {"temperature 100 passes", 'C', 1.0f, 100.0f, 1.0f, 100.0f},
        {"temperature -55 passes", 'C', 1.0f, -55.0f, 1.0f, -55.0f},
        {"temperature -56", 'C', 1.0f, -56.0f, 1.0f, 41.3f},
        {"temperature not a number", 'C', 1.0f, NAN, 1.0f, 41.3f},
        // The fall-back is the previous second's Fahrenheit value (106.466 truncated).
        {"temperature -56 in Fahrenheit", 'F', 1.0f, -56.0f, 1.0f, 106.4f},
        {"temperature 25 in Fahrenheit", 'F', 1.0f, 25.0f, 1.0f, 77.0f},
    };
    for (auto& c : cases) {
        test_reset();
        temp_unit = c.unit;
        supp_report s;
        s.dac = 0.1234567f;
        s.temp = 41.37f;
        decode(supp_frame(s));
        s.dac = c.dac;
        s.temp = c.temp;
        decode(supp_frame(s));
        EXPECT_FLOAT_EQ(dac_voltage, c.want_dac) << c.what;
        EXPECT_FLOAT_EQ(temperature, c.want_temp) << c.what;
    }
}

TEST_F(Sample, LastValuesTruncateTowardZero)
{
    struct {
        float dac, temp;
        float dac_scale_, temp_scale_;
        float want_dac, want_temp;
    } cases[] = {
        {0.1234567f, 41.37f, 50.0f, 100.0f, 0.12345f, 41.3f},
        {-0.1234567f, -41.37f, 50.0f, 100.0f, -0.12345f, -41.3f},
        {2.5f, 41.37f, 1000000.0f, 1000.0f, 2.0f, 41.0f},
    };
    for (auto& c : cases) {
        test_reset();
        dac_scale = c.dac_scale_;
        temp_scale = c.temp_scale_;
        supp_report s;
        s.dac = c.dac;
        s.temp = c.temp;
        s.pps = 3.5f;
        s.osc = -0.25f;
        decode(supp_frame(s));
        EXPECT_FLOAT_EQ(last_dac_voltage, c.want_dac) << c.dac;
        EXPECT_FLOAT_EQ(last_temperature, c.want_temp) << c.temp;
        EXPECT_EQ(last_pps_offset, 3.5f);
        EXPECT_EQ(last_osc_offset, -0.25f);
    }
}

TEST_F(Sample, DamagedReportFeedsQueueAndLogWithTheLastValuesOnly)
{
    open_test_log();
    second_at(0, 32, 15);
    float dac = last_dac_voltage, temp = last_temperature;
    int32_t logs = log_count;
    int32_t adevs = adev_count;
    uint32_t stamp = (uint32_t)prev_stamp;

    supp_report s;
    s.rcvr_mode = 3;
    s.minor = 0x0002;
    s.pps = 99.0f;
    s.dac = 5.0f;
    std::vector<uint8_t> f = supp_frame(s);
    f.insert(f.end() - 2, {0x01, 0x02}); // two bytes too many: 0x04 alone
    primary_report p;
    p.sec = 16;
    decode(primary_frame(p));
    clear_sent();
    vidstr(7, 0, GREY, "                    ");
    uint8_t mode = rcvr_mode;
    uint16_t minor = minor_alarms;
    double la = lat;
    decode(f);

    EXPECT_EQ(tsip_error & 0x04, 0x04);
    EXPECT_EQ(bad_packets, 0u); // extra data alone is not counted
    EXPECT_EQ(pps_offset, 7.5f);
    EXPECT_EQ(dac_voltage, dac);
    EXPECT_EQ(temperature, temp);
    // Its modes, alarms and position may be another packet's bytes: none is taken.
    EXPECT_EQ(rcvr_mode, mode);
    EXPECT_EQ(minor_alarms, minor);
    EXPECT_EQ(lat, la);
    EXPECT_EQ(adev_count, adevs == 0 ? 0 : adevs + 1);
    EXPECT_EQ(log_count, 0); // its log line was written
    (void)logs;
    std::string text = test_log_text();
    size_t last = text.rfind('\n', text.size() - 2);
    EXPECT_EQ(text.substr(last + 1, 17), "00:32:16  520351\t") << text;
    EXPECT_NE(text.find("7.5e-09", last), std::string::npos) << text;
    EXPECT_EQ((uint32_t)prev_stamp, stamp + 1); // the time-stamp check ran
    // No panels and no state-change lines for the damaged second.
    EXPECT_EQ(cells(7, 0, 20), std::string(20, ' '));
    EXPECT_EQ(test_log_events(), "");
    EXPECT_EQ(last_rcvr_mode, 7);
}

TEST_F(Sample, AdevCountFollowsThePeriod)
{
    struct {
        int32_t period;
        int reports;
        int32_t want;
    } cases[] = {{10, 9, 9}, {10, 10, 0}, {10, 25, 5}, {0, 5, 0}, {1, 3, 0}};
    for (auto& c : cases) {
        test_reset();
        adev_period = c.period;
        for (int n = 0; n < c.reports; n++) decode(supp_frame(supp_report{}));
        EXPECT_EQ(adev_count, c.want) << c.period << " x " << c.reports;
    }
    // Periods beyond 16 bits still count up to the period.
    test_reset();
    adev_period = 40000;
    adev_count = 32767;
    decode(supp_frame(supp_report{}));
    EXPECT_EQ(adev_count, 32768);
    adev_count = 39999;
    decode(supp_frame(supp_report{}));
    EXPECT_EQ(adev_count, 0);
}

TEST_F(Sample, LogCountKeepsGrowingWithoutALog)
{
    log_interval = 3;
    for (int n = 0; n < 5; n++) decode(supp_frame(supp_report{}));
    EXPECT_EQ(log_count, 5);
}

TEST_F(Sample, FirstPlottedSampleTakesTheDisciplineState)
{
    struct {
        int disc_mode;
        int enabled, holdover;
    } cases[] = {{6, 0, 0}, {3, 1, 1}, {0, 1, 0}};
    for (auto& c : cases) {
        test_reset();
        supp_report s;
        s.disc_mode = c.disc_mode;
        decode(supp_frame(s)); // no time yet: nothing is plotted
        EXPECT_EQ(first_plot_pending, 1);
        EXPECT_EQ(disc_enabled, 1);
        updates_paused = 1;
        second_at(1, 2, 3, s);
        EXPECT_EQ(first_plot_pending, 1);
        updates_paused = 0;
        second_at(1, 2, 4, s);
        EXPECT_EQ(first_plot_pending, 0) << c.disc_mode;
        EXPECT_EQ(disc_enabled, c.enabled) << c.disc_mode;
        EXPECT_EQ(manual_holdover, c.holdover) << c.disc_mode;
        // Later seconds leave them to the keyboard commands.
        s.disc_mode = 0;
        disc_enabled = 0;
        second_at(1, 2, 5, s);
        EXPECT_EQ(disc_enabled, 0);
    }
}

TEST_F(Sample, ConvertTempEveryUnit)
{
    struct {
        char unit;
        double want;
    } cases[] = {{'C', 25.0},   {'F', 77.0},  {'R', 536.67},  {'K', 298.15}, {'D', 112.5},
                 {'N', 8.25},   {'O', 20.625}, {'E', 20.625}, {'X', 25.0}};
    for (auto& c : cases) {
        temp_unit = c.unit;
        EXPECT_NEAR(convert_temp(25.0f), c.want, 1e-9) << c.unit;
    }
}

// The entry the last second completed (queue_interval 1).
static plot_entry last_entry() { return get_plot_q(plot_q_in == 0 ? plot_q_size - 1 : plot_q_in - 1); }

TEST_F(Sample, TimeStampClasses)
{
    open_test_log();
    second_at(0, 0, 10); // the first sample: never a time-stamp line
    EXPECT_EQ(test_log_events(), "");
    second_at(0, 0, 11);
    EXPECT_EQ(test_log_events(), "");
    EXPECT_EQ(last_entry().flags & flag_time_error, 0);

    // A second whose timing report was lost (its arrival unknown): left out, not labelled 11 again.
    decode(supp_frame(supp_report{}));
    EXPECT_EQ(test_log_events(), "");
    EXPECT_EQ(seconds_unlabelled, 1u);
    second_at(0, 0, 11); // the receiver's own label repeated
    EXPECT_EQ(test_log_events(), "#! time stamp duplicated.\n");
    EXPECT_EQ(last_entry().flags & flag_time_error, flag_time_error);

    second_at(0, 0, 13);
    EXPECT_EQ(test_log_events(), "#! time stamp duplicated.\n#! time stamp skipped.\n");
    second_at(0, 1, 0); // going back is a skip too
    second_at(0, 1, 1);
    EXPECT_EQ(test_log_events(), "#! time stamp duplicated.\n#! time stamp skipped.\n#! time stamp skipped.\n");
}

// A lost timing report: the second after it is labelled by its arrival when the gap
// since the last report is the line's pace (here 0.5 s: a simulator at speed 2), left
// out when it is not or a minute ends; the log never holds a second twice.
TEST_F(Sample, ASecondWhoseTimingReportIsLostIsNeverLabelledTwice)
{
    open_test_log();
    log_interval = 1;
    const int64_t t0 = 1434760000LL * 1000000000, half = 500000000;
    struct {
        int sec;       // the primary report's second; -1: lost
        int64_t at;    // ns after t0 the supplemental report's first byte is read
        int logged;    // the second the log gets; -1 none
    } steps[] = {
        {10, 0, 10}, {11, half, 11}, {12, 2 * half, 12},
        {-1, 3 * half, 13},            // lost: half a second later, it is 13
        {14, 4 * half, 14},
        {-1, 5 * half + 300000000, -1}, // lost, and 0.8 s after: which second is not known
        {16, 6 * half, 16}, {17, 7 * half, 17},
        {-1, 7 * half + 40000000, -1}, // lost, with the previous report's bytes
        {19, 9 * half, 19},
    };
    std::string want;
    for (auto& st : steps) {
        primary_report p;
        p.sec = st.sec;
        p.tow = 520351 + (uint32_t)(st.sec - 15);
        com_rx_time(t0 + st.at - 20000000);
        if (st.sec >= 0) inject(primary_frame(p));
        com_rx_time(t0 + st.at);
        inject(supp_frame(supp_report{}));
        dispatch_report();
        if (st.sec >= 0) dispatch_report();
        if (st.logged >= 0) want += ":32:" + std::to_string(st.logged) + " ";
    }
    std::string log = test_log_text(), got;
    for (size_t i = 0; i < log.size();) {
        size_t end = log.find('\n', i);
        std::string line = log.substr(i, end == std::string::npos ? std::string::npos : end - i);
        size_t at = line.find(":32:");
        if (line[0] != '#' && at != std::string::npos) got += line.substr(at, 6) + " ";
        i = end == std::string::npos ? log.size() : end + 1;
    }
    EXPECT_EQ(got, want) << log;
    EXPECT_EQ(seconds_unlabelled, 2u);
    EXPECT_EQ(log.find("duplicated"), std::string::npos) << log;
}

TEST_F(Sample, TimeStampsOfLogFiles)
{
    open_test_log();
    time_valid = 1;
    time_year = 2015;
    time_month = 6;
    time_day = 20;
    time_hour = 1;
    check_time_stamp(1, 10);
    time_sec = 10;
    check_time_stamp(1, 10); // the expected interval
    EXPECT_EQ(test_log_text(), "");
    time_sec = 30;
    check_time_stamp(1, 10);
    EXPECT_EQ(test_log_text(), "#! time stamp skipped in log file\n");
    // days = 6 x 365 + 151 + 20 = 2361; stamp = 2361 x 86400 + 3600 + s
    EXPECT_EQ(cells(plot_row + 4, plot_col, 70),
              "#! time stamp skip in log.  interval=10  prev=203994010 this=203994030");
    EXPECT_EQ(screen_cell_colour(0, plot_row + 4, plot_col), LRED);
    time_sec = 30;
    check_time_stamp(1, 10);
    EXPECT_EQ(test_log_text(), "#! time stamp skipped in log file\n#! time stamp duplicated.\n");
}

TEST_F(Sample, TimeStampCheckNeedsTheEventSetting)
{
    open_test_log();
    event_log = 0;
    second_at(0, 0, 10);
    second_at(0, 0, 10);
    second_at(0, 0, 20);
    EXPECT_EQ(test_log_events(), "");
    EXPECT_EQ(last_entry().flags & flag_time_error, 0);
    EXPECT_EQ(prev_stamp, 0);
    EXPECT_EQ(prev_stamp_valid, 0);
}

TEST_F(Sample, StateChangeTexts)
{
    struct {
        uint8_t* value;
        int code;
        const char* line;
    } cases[] = {
        {&rcvr_mode, 0, "#! new reciever mode: 2D/3D: at tow 1234\n"},
        {&rcvr_mode, 1, "#! new reciever mode: Single satellite: at tow 1234\n"},
        {&rcvr_mode, 3, "#! new reciever mode: 2D: at tow 1234\n"},
        {&rcvr_mode, 4, "#! new reciever mode: 3D: at tow 1234\n"},
        {&rcvr_mode, 5, "#! new reciever mode: DGPS reference: at tow 1234\n"},
        {&rcvr_mode, 6, "#! new reciever mode: 2D clock hold: at tow 1234\n"},
        {&rcvr_mode, 2, "#! new reciever mode: ?2?: at tow 1234\n"},
        {&rcvr_mode, 200, "#! new reciever mode: ?200?: at tow 1234\n"},
        {&gps_status, 1, "#! new gps status: No GPS time: at tow 1234\n"},
        {&gps_status, 3, "#! new gps status: PDOP too high: at tow 1234\n"},
        {&gps_status, 8, "#! new gps status: No usable sats: at tow 1234\n"},
        {&gps_status, 9, "#! new gps status: 1 usable sat: at tow 1234\n"},
        {&gps_status, 10, "#! new gps status: 2 usable sats: at tow 1234\n"},
        {&gps_status, 11, "#! new gps status: 3 usable sats: at tow 1234\n"},
        {&gps_status, 12, "#! new gps status: chosen sat unusable: at tow 1234\n"},
        {&gps_status, 16, "#! new gps status: TRAIM rejected fix: at tow 1234\n"},
        {&gps_status, 0x2A, "#! new gps status: ?2A?: at tow 1234\n"},
        {&disc_mode, 1, "#! new discipline mode: Power-up: at tow 1234\n"},
        {&disc_mode, 2, "#! new discipline mode: Auto holdover: at tow 1234\n"},
        {&disc_mode, 3, "#! new discipline mode: Manual holdover: at tow 1234\n"},
        {&disc_mode, 4, "#! new discipline mode: Recovery mode: at tow 1234\n"},
        {&disc_mode, 6, "#! new discipline mode: Disabled: at tow 1234\n"},
        {&disc_mode, 5, "#! new discipline mode: ?5?: at tow 1234\n"},
        {&disc_activity, 1, "#! new discipline state: Warming up: at tow 1234\n"},
        {&disc_activity, 2, "#! new discipline state: Frequency locking: at tow 1234\n"},
        {&disc_activity, 3, "#! new discipline state: Placing PPS: at tow 1234\n"},
        {&disc_activity, 4, "#! new discipline state: Initializing loop filter: at tow 1234\n"},
        {&disc_activity, 5, "#! new discipline state: Compensating OCXO: at tow 1234\n"},
        {&disc_activity, 6, "#! new discipline state: Inactive: at tow 1234\n"},
        {&disc_activity, 8, "#! new discipline state: Recovery: at tow 1234\n"},
        {&disc_activity, 7, "#! new discipline state: ?07?: at tow 1234\n"},
    };
    for (auto& c : cases) {
        test_reset();
        open_test_log();
        tow = 1234;
        rcvr_mode = 7; // the start copies: 7, 0, 0, 0
        *c.value = (uint8_t)c.code;
        log_state_changes();
        EXPECT_EQ(test_log_text(), c.line);
        log_state_changes(); // copied: no second line
        EXPECT_EQ(test_log_text(), c.line);
    }
    // Back to the start values: "Overdetermined clock", "Doing fixes", "Normal", "Phase locking".
    test_reset();
    open_test_log();
    rcvr_mode = 1;
    gps_status = disc_mode = disc_activity = 1;
    log_state_changes();
    rcvr_mode = 7;
    gps_status = disc_mode = disc_activity = 0;
    tow = 9;
    log_state_changes();
    EXPECT_NE(test_log_text().find("#! new reciever mode: Overdetermined clock: at tow 9\n"
                                   "#! new gps status: Doing fixes: at tow 9\n"
                                   "#! new discipline mode: Normal: at tow 9\n"
                                   "#! new discipline state: Phase locking: at tow 9\n"),
              std::string::npos);
}

TEST_F(Sample, AlarmChangeTexts)
{
    struct {
        bool critical;
        uint16_t from, to;
        const char* line;
    } cases[] = {
        {true, 0x0000, 0x001F, "#! new critical alarm state 001F:    ROM:BAD  RAM:BAD  Power:BAD  FPGA:BAD  OSC: BAD: at tow 5\n"},
        {true, 0x001F, 0x0000, "#! new critical alarm state 0000:    ROM:OK  RAM:OK  Power:OK   FPGA:OK   OSC: OK : at tow 5\n"},
        {true, 0x0001, 0x0010, "#! new critical alarm state 0010:    ROM:OK  OSC: BAD: at tow 5\n"},
        {false, 0x0000, 0x0FDF,
         "#! new minor alarm state 0FDF:  OSC age alarm   Antenna open   No sats usable   Undisciplined   "
         "No saved posn   LEAP PENDING!    Test mode set    Saved posn BAD   EEPROM corrupt   No almanac    : at tow 5\n"},
        {false, 0x0FDF, 0x0000,
         "#! new minor alarm state 0000:  OSC age normal   Antenna OK   Tracking sats   Discipline OK   "
         "Position saved   No leap second   Normal op mode   Saved posn OK    EEPROM data OK   Almanac OK    : at tow 5\n"},
        {false, 0x0000, 0x0004, "#! new minor alarm state 0004:  Antenna short   : at tow 5\n"},
        {false, 0x0004, 0x0006, "#! new minor alarm state 0006:  Antenna open   : at tow 5\n"},
        {false, 0x0000, 0x0020, "#! new minor alarm state 0020:  : at tow 5\n"},
        {false, 0x0000, 0xF000, "#! new minor alarm state F000:  : at tow 5\n"},
    };
    for (auto& c : cases) {
        test_reset();
        open_test_log();
        tow = 5;
        rcvr_mode = 7;
        (c.critical ? last_critical_alarms : last_minor_alarms) = c.from;
        (c.critical ? critical_alarms : minor_alarms) = c.to;
        log_state_changes();
        EXPECT_EQ(test_log_text(), c.line);
    }
}

TEST_F(Sample, StateChangesThroughTheReports)
{
    open_test_log();
    supp_report s;
    s.rcvr_mode = 7;
    s.minor = 0x0020; // the first sample's alarms are no change
    s.critical = 0x0001;
    s.gps_status = 8;
    second_at(0, 0, 1, s);
    EXPECT_EQ(test_log_events(), "#! new gps status: No usable sats: at tow 520351\n");
    s.minor = 0x0000;
    second_at(0, 0, 2, s);
    EXPECT_EQ(test_log_events(), "#! new gps status: No usable sats: at tow 520351\n"
                               "#! new minor alarm state 0000:  : at tow 520351\n");
}

TEST_F(Sample, NoStateChangeCheckWithoutLogOrEventSetting)
{
    rcvr_mode = 1;
    log_state_changes(); // no log: copies untouched
    EXPECT_EQ(last_rcvr_mode, 7);
    open_test_log();
    event_log = 0;
    log_state_changes();
    EXPECT_EQ(last_rcvr_mode, 7);
    EXPECT_EQ(test_log_text(), "");
}
