// The log writer: the data line to the byte, the header block at its fixed columns,
// the hourly and time-reference reopens, the status field, write errors, and the
// queue dump with the state it gives back.
#include "logs/log_fixture.h"
#include "frame/program.h"
#include "screen/core_view.h"
#include "link/com.h"
#include "receiver/dispatch.h"
#include "screen/graph.h"
#include <cmath>
#include <cstring>
#include <random>

namespace {

class Writer : public LogTest {
  protected:
    std::string path;
    void open_scratch_log(const char* name = "live.log")
    {
        path = scratch(name);
        snprintf(log_name, sizeof log_name, "%s", path.c_str());
        open_log();
        ASSERT_NE(log_file, nullptr);
    }
    void sample(int h, int m, int s)
    {
        set_time(h, m, s, 7, 3, 2026);
        tow = 200000 + (uint32_t)(h * 3600 + m * 60 + s);
        pps_offset = 12.5f;
        osc_offset = 0.001234f;
        dac_voltage = 0.1234567f;
        temperature = 39.5f;
        sat_count = 8;
    }
};

TEST_F(Writer, DataLineOfTheExample)
{
    open_scratch_log();
    sample(12, 34, 56);
    tow = 219296;
    write_log_line();
    std::vector<std::string> lines = text_lines(file_text(path));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4] + "\n", "12:34:56  219296\t1.25e-08\t0.001234\t0.123457\t39.500000\t8 \n");
    EXPECT_EQ(log_count, 0);
}

// The line is built without printf; it must be printf's to the byte.
TEST_F(Writer, DataLineIsPrintfsForAnyValues)
{
    struct vals {
        int h, m, s;
        uint32_t tow;
        float pps, osc, dac, temp;
        int sats;
    };
    std::vector<vals> cases = {
        {0, 0, 0, 1, 0.0f, -0.0f, 0.0f, 0.0f, 0},
        {23, 59, 60, 4294967295u, -1e30f, 3.4e38f, -3.4e38f, 1e-30f, -1},
        {255, 255, 255, 123456789, 1e-3f, 0.5f, 9.9999995f, -55.0f, 32767},
        {7, 8, 9, 42, INFINITY, -INFINITY, NAN, -NAN, -32768},
        {1, 2, 3, 999999, 0.000123456f, 1234567.0f, 0.0000005f, 99.9999995f, 12},
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> mant(-10.0f, 10.0f);
    std::uniform_int_distribution<int> expo(-12, 12);
    for (int k = 0; k < 20000; k++) {
        auto v = [&] { return mant(rng) * std::pow(10.0f, (float)expo(rng)); };
        cases.push_back({k % 24, k % 60, k % 61, (uint32_t)rng(), v(), v(), v(), v(), k % 13});
    }
    for (const vals& c : cases) {
        set_time(c.h, c.m, c.s);
        tow = c.tow;
        pps_offset = c.pps;
        osc_offset = c.osc;
        dac_voltage = c.dac;
        temperature = c.temp;
        sat_count = (int16_t)c.sats;
        char want[512], got[512];
        snprintf(want, sizeof want, "%02d:%02d:%02d  %6lu\t%g\t%f\t%f\t%f\t%d \n", time_hour, time_min, time_sec,
                 (unsigned long)tow, pps_offset / 1e9, osc_offset, dac_voltage, temperature, sat_count);
        size_t n = format_data_line(got, sizeof got);
        ASSERT_EQ(std::string(got, n), want);
    }
    // Too small a buffer gives nothing rather than a cut line.
    char small[20];
    EXPECT_EQ(format_data_line(small, sizeof small), 0u);
}

TEST_F(Writer, HeaderBlockAtItsFixedColumns)
{
    struct {
        uint8_t flags;
        int month;
        int32_t interval;
        const char* line2;
    } cases[] = {
        {1, 3, 1, "#  09:05:03 UTC   07 Mar 2026 - interval 1 seconds"},
        {0, 12, 70000, "#  09:05:03 GPS   07 Dec 2026 - interval 4464 seconds"}, // modulo 65536
        {0, 0, 65536, "#  09:05:03 GPS   07 ??? 2026 - interval 0 seconds"},
        {0, 13, 30, "#  09:05:03 GPS   07 ??? 2026 - interval 30 seconds"}, // no month past the table
    };
    for (auto& c : cases) {
        test_reset();
        test_alloc_queues();
        log_interval = c.interval;
        temp_unit = 'F';
        open_scratch_log();
        set_time(9, 5, 3, 7, c.month, 2026);
        tow = 5;
        time_flags = c.flags;
        write_log_line();
        std::vector<std::string> lines = text_lines(file_text(path));
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[0], "#");
        EXPECT_EQ(lines[1], c.line2);
        EXPECT_EQ(lines[2], "#");
        EXPECT_EQ(lines[3], "# tow\t\t\tpps(sec) \tosc(ppb)\tdac(v)  \ttemp(F)\t\tsats");
        const std::string& h = lines[1];
        EXPECT_EQ(h[5], ':');
        EXPECT_EQ(h[8], ':');
        EXPECT_EQ(h[12], c.flags ? 'U' : 'G');
        EXPECT_EQ(h.substr(18, 2), "07");
        EXPECT_EQ(h.substr(21, 3), c.month >= 1 && c.month <= 12 ? month_names[c.month] : "???");
    }
}

TEST_F(Writer, HeaderWithTheFirstLineAndEveryHourAndTheFileReopened)
{
    open_scratch_log();
    sample(10, 59, 58);
    write_log_line(); // the first line counts as an hour change too
    FILE* first = log_file;
    sample(10, 59, 59);
    write_log_line();
    EXPECT_EQ(log_file, first);
    sample(11, 0, 0);
    write_log_line();
    sample(11, 0, 1);
    write_log_line();
    std::vector<std::string> lines = text_lines(file_text(path));
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[1].substr(0, 15), "#  10:59:58 GPS");
    EXPECT_EQ(lines[4].substr(0, 8), "10:59:58");
    EXPECT_EQ(lines[5].substr(0, 8), "10:59:59");
    EXPECT_EQ(lines[7].substr(0, 15), "#  11:00:00 GPS");
    EXPECT_EQ(lines[10].substr(0, 8), "11:00:00");
    EXPECT_EQ(lines[11].substr(0, 8), "11:00:01");
    EXPECT_EQ(log_hour, 11);
    EXPECT_EQ(log_write_errors, 0u);
}

TEST_F(Writer, EveryLineIsInTheFileAsSoonAsItIsWritten)
{
    open_scratch_log();
    sample(1, 2, 3);
    write_log_line();
    EXPECT_EQ(text_lines(file_text(path)).size(), 5u);
    write_log_event("#! new gps status: Doing fixes: at tow 1\n", EVENT_MODE);
    EXPECT_EQ(text_lines(file_text(path)).back(), "#! new gps status: Doing fixes: at tow 1");
    sample(1, 2, 4);
    write_log_line();
    EXPECT_EQ(text_lines(file_text(path)).back().substr(0, 8), "01:02:04");
}

TEST_F(Writer, NoLineWithoutTimeOrWithoutFile)
{
    sample(1, 2, 3);
    log_count = 7;
    write_log_line(); // no file: the count keeps growing
    EXPECT_EQ(log_count, 7);
    open_scratch_log();
    tow = 0;
    write_log_line();
    EXPECT_EQ(file_text(path), "");
    EXPECT_EQ(log_count, log_interval + 1);
    EXPECT_EQ(log_header_done, 0);
}

// The receiver switching between GPS and UTC time restarts the log with a header
// naming the new reference.
TEST_F(Writer, TimeReferenceChangeStartsANewHeader)
{
    open_scratch_log();
    auto second = [](int sec, int flags) {
        primary_report p;
        p.sec = sec;
        p.flags = flags;
        p.tow = 520351 + (uint32_t)sec;
        inject(primary_frame(p));
        dispatch_report();
        inject(supp_frame(supp_report{}));
        dispatch_report();
    };
    second(15, 0x03);
    second(16, 0x03);
    second(17, 0x02);
    std::vector<std::string> lines = text_lines(file_text(path));
    ASSERT_EQ(count_prefix(lines, "#  "), 2) << file_text(path);
    EXPECT_EQ(lines[1].substr(12, 3), "UTC");
    EXPECT_EQ(lines[lines.size() - 4].substr(12, 3), "GPS");
    EXPECT_EQ(lines.back().substr(0, 8), "00:32:17");
}

TEST_F(Writer, StatusFieldTexts)
{
    auto status = [] { return cells(5, 38, 17); };
    show_log_status();
    EXPECT_EQ(status(), "Log: OFF         ");
    log_interval = 300;
    open_scratch_log();
    EXPECT_EQ(status(), "Log:   300 sec   ");
    EXPECT_EQ(screen_cell_colour(0, 5, 38), GREY);
    close_log();
    EXPECT_EQ(log_file, nullptr);
    EXPECT_EQ(status(), "Log: OFF         ");
    log_loaded = 1;
    show_log_status();
    EXPECT_EQ(status(), "Log: loaded      ");
    // A name that cannot be opened leaves logging off, and says so.
    snprintf(log_name, sizeof log_name, "%s", "/nonexistent-dir/x.log");
    open_log();
    EXPECT_EQ(log_file, nullptr);
    EXPECT_EQ(status(), "Log: OFF         ");
    EXPECT_EQ(log_write_errors, 0u);
}

TEST_F(Writer, FailedWritesAreCountedAndShownUntilOneSucceeds)
{
    snprintf(log_name, sizeof log_name, "%s", "/dev/full");
    open_log();
    ASSERT_NE(log_file, nullptr);
    sample(1, 2, 3);
    write_log_line(); // the header block and the line
    write_log_event("#! time stamp skipped.\n", EVENT_STAMP);
    EXPECT_EQ(log_write_errors, 3u);
    EXPECT_EQ(cells(5, 38, 17), "Log: ERROR       ");
    EXPECT_EQ(screen_cell_colour(0, 5, 38), LRED);
    // The disk comes back (the stream now goes to a file): the field says so again.
    std::string good = scratch("good.log");
    ASSERT_NE(freopen(good.c_str(), "a", log_file), nullptr);
    sample(1, 2, 4);
    write_log_line();
    EXPECT_EQ(log_write_errors, 3u);
    EXPECT_EQ(cells(5, 38, 17), "Log:     1 sec   ");
    EXPECT_EQ(text_lines(file_text(good)).back().substr(0, 8), "01:02:04");
}

// A console killed in the middle of a dump leaves a piece of a line; the next one to
// open the file starts after the last whole line, with its header.
TEST_F(Writer, OpensAfterTheLastWholeLine)
{
    path = scratch("killed.log");
    std::string whole = "#\n10:00:00  1\t1e-09\t0.5\t0.25\t30.0\t7 \n";
    write_file("killed.log", whole + "10:00:01  2\t1e-0");
    snprintf(log_name, sizeof log_name, "%s", path.c_str());
    open_log();
    ASSERT_NE(log_file, nullptr);
    sample(11, 0, 0);
    write_log_line();
    close_log();
    std::string text = file_text(path);
    ASSERT_EQ(text.compare(0, whole.size(), whole), 0) << text;
    std::vector<std::string> lines = text_lines(text.substr(whole.size()));
    ASSERT_GE(lines.size(), 5u) << text;
    EXPECT_EQ(lines[0], "#");
    EXPECT_EQ(lines[1].substr(0, 12), "#  11:00:00 ");
    EXPECT_EQ(lines[4].substr(0, 10), "11:00:00  ");
    EXPECT_EQ(log_write_errors, 0u);
}

TEST_F(Writer, HourlyReopenThatFailsIsRetriedWithEachLine)
{
    open_scratch_log();
    sample(10, 59, 59);
    write_log_line();
    // The file's directory is not writable any more at the hour.
    snprintf(log_name, sizeof log_name, "%s", "/nonexistent-dir/x.log");
    sample(11, 0, 0);
    write_log_line();
    EXPECT_EQ(log_file, nullptr);
    EXPECT_EQ(cells(5, 38, 17), "Log: ERROR       ");
    uint32_t errors = log_write_errors;
    EXPECT_GT(errors, 0u);
    snprintf(log_name, sizeof log_name, "%s", path.c_str());
    sample(11, 0, 1);
    write_log_line();
    ASSERT_NE(log_file, nullptr);
    EXPECT_EQ(cells(5, 38, 17), "Log:     1 sec   ");
    std::vector<std::string> lines = text_lines(file_text(path));
    EXPECT_EQ(lines[lines.size() - 4].substr(0, 15), "#  11:00:01 GPS");
    EXPECT_EQ(lines.back().substr(0, 8), "11:00:01");

    // Lost again; the user's own attempt to open it that fails ends the retrying.
    snprintf(log_name, sizeof log_name, "%s", "/nonexistent-dir/x.log");
    sample(12, 0, 0);
    write_log_line();
    EXPECT_EQ(cells(5, 38, 17), "Log: ERROR       ");
    open_log();
    EXPECT_EQ(cells(5, 38, 17), "Log: OFF         ");
    errors = log_write_errors;
    sample(12, 0, 1);
    write_log_line();
    EXPECT_EQ(log_write_errors, errors);
}

// ---- The queue dump

class Dump : public Writer {};

// Seconds count of a data line's tow column.
static uint32_t stamp_of(int day, int h, int m, int s)
{
    // 2026-03: (2026 - 2009) x 365 + 59 days before March.
    return ((17u * 365u + 59u + (uint32_t)day) * 86400u) + (uint32_t)(h * 3600 + m * 60 + s);
}

TEST_F(Dump, ScreenRangeAtStrideTenAndAll)
{
    fill_queue(12000, 10, 30, 0);
    plot_width = 960;
    view_stride = 10;
    view_first = 500;
    std::string name = scratch("screen.log");
    EXPECT_EQ(dump_queue(name.c_str(), 's'), 0);
    std::vector<std::string> lines = text_lines(file_text(name));
    std::vector<std::string> data = data_lines(lines);
    ASSERT_EQ(data.size(), 9600u);
    for (size_t k = 0; k < data.size(); k += 599) {
        int t = 10 * 3600 + 30 * 60 + 500 + (int)k;
        char want[32];
        snprintf(want, sizeof want, "%02d:%02d:%02d  %6lu\t", t / 3600, t / 60 % 60, t % 60,
                 (unsigned long)stamp_of(1, t / 3600, t / 60 % 60, t % 60));
        EXPECT_EQ(data[k].substr(0, strlen(want)), want) << k;
    }
    EXPECT_EQ(lines[1], "#  10:38:20 GPS   01 Mar 2026 - interval 1 seconds");
    EXPECT_EQ(header_count(lines), 4); // the start, 11:00, 12:00 and 13:00

    std::string all = scratch("all.log");
    EXPECT_EQ(dump_queue(all.c_str(), 'a'), 0);
    lines = text_lines(file_text(all));
    data = data_lines(lines);
    ASSERT_EQ(data.size(), 12000u);
    EXPECT_EQ(lines[4].substr(0, 8), "10:30:00");
    EXPECT_EQ(data.back().substr(0, 8), "13:49:59");
    // The deviation blocks close the dump.
    size_t last = 0;
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i] == data.back()) last = i;
    int blocks = 0;
    for (size_t i = last; i < lines.size(); i++) blocks += lines[i].find(" points - sample period=") != std::string::npos;
    EXPECT_EQ(blocks, 12);
}

TEST_F(Dump, HeaderHoldsTheQueueIntervalAndTheLiveStateIsGivenBack)
{
    queue_interval = 10;
    time_flags = 1; // the entries are UTC
    fill_queue(50, 8, 0, 0); // five entries of ten seconds
    time_flags = 0;
    log_interval = 5;
    open_scratch_log();
    sample(8, 1, 0);
    write_log_line();
    FILE* live = log_file;
    updates_paused = 0;

    std::string name = scratch("dump.log");
    EXPECT_EQ(dump_queue(name.c_str(), 'a'), 0);
    std::vector<std::string> lines = text_lines(file_text(name));
    ASSERT_EQ(data_lines(lines).size(), 5u);
    EXPECT_EQ(lines[1], "#  08:00:09 UTC   01 Mar 2026 - interval 10 seconds");
    // The averages of ten seconds: sums divided by the interval.
    char want[96];
    plot_entry e = get_plot_q(plot_q_out);
    snprintf(want, sizeof want, "08:00:09  %6lu\t%g\t%f\t", (unsigned long)stamp_of(1, 8, 0, 9),
             (e.pps_sum / 10.0f) / 1e9, e.osc_sum / 10.0f);
    EXPECT_EQ(lines[4].substr(0, strlen(want)), want);

    EXPECT_EQ(log_file, live);
    EXPECT_EQ(log_interval, 5);
    EXPECT_EQ(time_flags, 0);
    EXPECT_EQ(updates_paused, 0);
    EXPECT_EQ(std::string(log_name), path);
    EXPECT_EQ(cells(5, 38, 17), "Log:     5 sec   ");
    // The live log goes on where it was, without a second header.
    sample(8, 1, 5);
    write_log_line();
    lines = text_lines(file_text(path));
    EXPECT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines.back().substr(0, 8), "08:01:05");
}

// The dump keeps the serial ring drained; what the reports decoded meanwhile log
// belongs to the live log, not to the dump.
TEST_F(Dump, ReportsDecodedMeanwhileDoNotGoIntoTheDump)
{
    fill_queue(5000, 8, 0, 0);
    open_scratch_log();
    primary_report p;
    supp_report st;
    st.gps_status = 8; // a state change: an event line
    inject(primary_frame(p));
    inject(supp_frame(st));
    std::string name = scratch("dump.log");
    EXPECT_EQ(dump_queue(name.c_str(), 'a'), 0);
    EXPECT_EQ(com_q_ready(), 0) << "the dump drained the ring";
    std::vector<std::string> lines = text_lines(file_text(name));
    EXPECT_EQ(count_prefix(lines, "#!"), 0);
    EXPECT_EQ(data_lines(lines).size(), 5000u);
    EXPECT_EQ(text_lines(file_text(path)).back(), "#! new gps status: No usable sats: at tow 520351");
}

// A sample decoded while the dump writes goes into the queue and the live log, with
// the time of its own report: here the time report is decoded before the dump and the
// offsets during it, after thousands of entry lines.
TEST_F(Dump, SamplesDecodedMeanwhileAreKeptWithTheirOwnTime)
{
    fill_queue(5000, 8, 0, 0);
    open_scratch_log();
    log_interval = 1;
    primary_report p; // 00:32:15, tow 520351
    inject(primary_frame(p));
    drain_com_q();
    size_t queued = queue_entries().size();
    inject(supp_frame(supp_report{}));
    std::string name = scratch("dump.log");
    EXPECT_EQ(dump_queue(name.c_str(), 'a'), 0);
    EXPECT_EQ(com_q_ready(), 0) << "the dump drained the ring";
    EXPECT_EQ(data_lines(text_lines(file_text(name))).size(), 5000u);
    std::vector<plot_entry> q = queue_entries();
    ASSERT_EQ(q.size(), queued + 1) << "the sample went into the queue";
    EXPECT_EQ(q.back().hour * 3600 + q.back().minute * 60 + q.back().second, 32 * 60 + 15);
    std::vector<std::string> live = data_lines(text_lines(file_text(path)));
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(live.back().substr(0, 17), "00:32:15  520351\t");
    EXPECT_EQ(tow, 520351u);
    EXPECT_EQ(time_hour * 3600 + time_min * 60 + time_sec, 32 * 60 + 15);
    EXPECT_EQ(updates_paused, 0);
}

TEST_F(Dump, ChangeOfReferenceInTheQueueStartsANewHeader)
{
    time_flags = 0;
    fill_queue(5, 8, 0, 0);
    time_flags = 1;
    fill_queue(5, 8, 0, 5);
    std::string name = scratch("dump.log");
    EXPECT_EQ(dump_queue(name.c_str(), 'a'), 0);
    std::vector<std::string> lines = text_lines(file_text(name));
    ASSERT_EQ(data_lines(lines).size(), 10u);
    EXPECT_EQ(header_count(lines), 2);
    EXPECT_EQ(lines[1].substr(0, 15), "#  08:00:00 GPS");
    EXPECT_EQ(lines[10].substr(0, 15), "#  08:00:05 UTC");
}

TEST_F(Dump, NothingWithoutAnIntervalAndAMessageWhenTheFileCannotBeOpened)
{
    fill_queue(10, 8, 0, 0);
    queue_interval = 0;
    std::string name = scratch("none.log");
    EXPECT_EQ(dump_queue(name.c_str(), 'a'), 0);
    EXPECT_EQ(file_text(name), "");
    queue_interval = 1;
    std::string live_name = log_name;
    EXPECT_EQ(dump_queue("/nonexistent-dir/d.log", 'a'), 1);
    EXPECT_EQ(cells(plot_row + 3, plot_col, 44), "Cannot open log file: /nonexistent-dir/d.log");
    EXPECT_EQ(log_file, nullptr);
    EXPECT_EQ(std::string(log_name), live_name);
}

// While "Cannot open log file" waits for its key, the live log is still the log:
// the samples decoded meanwhile are logged and go into the queues, and neither its
// name nor its state is the failed dump's.
struct live_log_look {
    static FILE* file;
    static std::string name, text;
    static uint8_t paused;
    static bool looked;
    static void look()
    {
        looked = true;
        file = log_file;
        name = log_name;
        paused = updates_paused;
        text = file_text(name);
    }
};
FILE* live_log_look::file;
std::string live_log_look::name, live_log_look::text;
uint8_t live_log_look::paused;
bool live_log_look::looked;

TEST_F(Dump, AFailedDumpLeavesTheLiveLogRunningWhileItsMessageWaits)
{
    fill_queue(10, 8, 0, 0);
    log_interval = 1;
    open_scratch_log();
    updates_paused = 0;
    primary_report p;
    supp_report st;
    inject(primary_frame(p));
    inject(supp_frame(st));
    live_log_look::looked = false;
    {
        wait_answer answer(live_log_look::look, 'x');
        EXPECT_EQ(dump_queue("/nonexistent-dir/d.log", 'a'), 1);
    }
    ASSERT_TRUE(live_log_look::looked);
    // The live log is open under its own name (its first line reopened it: a new hour).
    EXPECT_NE(live_log_look::file, nullptr);
    EXPECT_EQ(live_log_look::name, path);
    EXPECT_EQ(live_log_look::paused, 0);
    std::vector<std::string> lines = text_lines(live_log_look::text);
    EXPECT_EQ(data_lines(lines).size(), 1u) << live_log_look::text;
    EXPECT_NE(log_file, nullptr);
    EXPECT_EQ(std::string(log_name), path);
    EXPECT_EQ(cells(5, 38, 17), "Log:     1 sec   ");
}

} // namespace
