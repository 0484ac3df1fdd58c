// The console as a status monitor against the simulator: what it sends (the
// start-up configuration, then one poll step per primary timing report), what its
// text screen shows of the simulated receiver, and the repair of dates a receiver
// reports 1024 weeks early.
#include "harness.h"
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using packet_list = std::vector<std::string>;

const packet_list start_up = {"8E A5 00 55 00 00", "35 13 03 01 08", "8E AB", "1F", "8E 41", "8E 42", "1C 01",
                              "1C 03", "8E 4A", "8E A2", "70", "8E A9", "8E A8 00", "8E A8 01", "8E A8 02",
                              "8E A8 03", "26", "27", "3A 00", "3C 00", "3B 00"};
// The configuration requests again, once, after the receiver identified itself.
const packet_list config_again = {"1F",    "8E 41", "8E 42", "1C 01",    "1C 03",    "8E 4A",   "8E A2",
                                  "70",    "8E A9", "8E A8 00", "8E A8 01", "8E A8 02", "8E A8 03"};
// Steps 1 to 25 of the poll; the last two send nothing.
const packet_list poll_cycle[25] = {
    {"35"},       {"29"},    {"8E 41"}, {"37"},    {"1F"},    {"27"},    {"3B 00"},
    {"3C 00"},    {"3F 11"}, {"24"},    {"70"},    {"8E 42"}, {"8E 4A"}, {"8E A0"},
    {"8E A1"},    {"8E A2"}, {"8E A5"}, {"8E A9"}, {"3A 00"}, {"8E A8 00", "8E A8 01", "8E A8 02", "8E A8 03"},
    {"39 03 00", "39 06 00"}, {"BB 00"}, {"8E 15"}, {}, {}};

packet_list hex_lines(const std::vector<record_line>& rec, size_t from)
{
    packet_list out;
    for (size_t i = from; i < rec.size(); i++) out.push_back(e2e_hex(rec[i].bytes));
    return out;
}

// Index of the first run of `part` in `all`, or -1.
long find_run(const packet_list& all, const packet_list& part)
{
    for (size_t i = 0; i + part.size() <= all.size(); i++) {
        bool same = true;
        for (size_t k = 0; k < part.size() && same; k++) same = all[i + k] == part[k];
        if (same) return (long)i;
    }
    return -1;
}

std::string row(const std::vector<std::string>& rows, size_t n) { return n < rows.size() ? rows[n] : ""; }

TEST(ReceiverWithSim, StartUpThenOnePollStepPerPrimaryTimingReport)
{
    e2e_case c;
    c.sim_args = {"--locked", "--speed=20", "--seconds=60", "--seed=3"};
    e2e_result r = run_console_with_sim(c);
    ASSERT_TRUE(r.ok) << r.error << r.sim_err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.counts.bad, 0) << r.out;

    packet_list sent = hex_lines(r.record, 0);
    ASSERT_GE(sent.size(), start_up.size());
    for (size_t i = 0; i < start_up.size(); i++) EXPECT_EQ(sent[i], start_up[i]) << "start-up packet " << i;
    for (const record_line& l : r.record) EXPECT_TRUE(l.ok) << e2e_hex(l.bytes);

    packet_list rest(sent.begin() + (long)start_up.size(), sent.end());
    long again = find_run(rest, config_again);
    ASSERT_GE(again, 0) << "no configuration request after the identity reports";
    rest.erase(rest.begin() + again, rest.begin() + again + (long)config_again.size());
    EXPECT_LT(find_run(rest, config_again), 0) << "the screen was redrawn more than once";

    // What is left is the poll, step after step from step 1.
    size_t pos = 0;
    long steps = 0;
    while (pos < rest.size()) {
        const packet_list& want = poll_cycle[steps % 25];
        for (const std::string& p : want) {
            ASSERT_LT(pos, rest.size()) << "poll step " << steps % 25 + 1 << " cut short";
            ASSERT_EQ(rest[pos], p) << "poll step " << steps % 25 + 1 << " of report " << steps + 1;
            pos++;
        }
        steps++;
    }
    // Every second brings one report, and the start-up request one more; the run
    // ends on a sending step (61 = 2 x 25 + 11).
    EXPECT_EQ(steps, r.sim["seconds"] + 1);
}

TEST(ReceiverWithSim, TextScreenShowsTheSimulatedReceiver)
{
    e2e_case c;
    c.sim_args = {"--locked", "--speed=20", "--seconds=60", "--seed=4", "--start=2024-05-01T12:00:00",
                  "--lat=-33.5", "--lon=151.25", "--alt=120.5"};
    c.snapshot = "screen.txt";
    e2e_result r = run_console_with_sim(c);
    ASSERT_TRUE(r.ok) << r.error << r.sim_err;
    std::vector<std::string> rows = e2e_lines(r.snapshot);
    ASSERT_GE(rows.size(), 25u) << r.snapshot;

    EXPECT_EQ(row(rows, 0).substr(0, 13), "GPS time OK  ") << r.snapshot;
    EXPECT_EQ(row(rows, 1).substr(0, 5), "12:01") << r.snapshot;
    EXPECT_EQ(row(rows, 1).substr(8, 4), " GPS") << r.snapshot;
    EXPECT_EQ(row(rows, 2).substr(0, 11), "01 May 2024") << r.snapshot;
    EXPECT_EQ(row(rows, 5).substr(0, 11), "UTC ofs: 18") << r.snapshot;
    EXPECT_EQ(row(rows, 0).substr(15, 14), "Phase locked  ") << r.snapshot;
    EXPECT_NE(row(rows, 7).find("Overdetermined clock"), std::string::npos) << r.snapshot;
    EXPECT_NE(row(rows, 8).find("Normal          "), std::string::npos) << r.snapshot;
    EXPECT_NE(row(rows, 10).find("Doing fixes"), std::string::npos) << r.snapshot;
    EXPECT_EQ(row(rows, 8).substr(0, 17), "Lat:  33.50000000") << r.snapshot;
    EXPECT_NE(row(rows, 8).find(" S"), std::string::npos) << r.snapshot;
    EXPECT_EQ(row(rows, 9).substr(0, 17), "Lon: 151.25000000") << r.snapshot;
    EXPECT_EQ(row(rows, 10).substr(0, 21), "Alt: 120.500000000 m ") << r.snapshot;
    EXPECT_NE(row(rows, 0).find("ROM:  OK"), std::string::npos) << r.snapshot;

    // The satellite table: its header, then one row per tracked satellite.
    EXPECT_EQ(row(rows, 12).substr(0, 45), "PRN  AZ     EL     DOPPLER   CARRIER    dB   ") << r.snapshot;
    int sats = 0;
    for (size_t n = 13; n < 25 && n < rows.size(); n++) {
        int prn = 0;
        if (sscanf(row(rows, n).c_str(), " %d ", &prn) == 1 && prn >= 1 && prn <= 32) sats++;
    }
    EXPECT_GE(sats, 8) << r.snapshot;
}

std::string utc_date(time_t t)
{
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char buf[16];
    snprintf(buf, sizeof buf, "%02d %s %04d", tmv.tm_mday, months[tmv.tm_mon], tmv.tm_year + 1900);
    return buf;
}

TEST(ReceiverWithSim, DatesOfARolledOverReceiverAreRepaired)
{
    struct {
        bool fix;
    } cases[] = {{true}, {false}};
    for (auto& k : cases) {
        e2e_case c;
        // The simulator's own clock follows the host's, as a receiver's does.
        c.sim_args = {"--locked", "--speed=20", "--seconds=20", "--seed=6", "--rollover"};
        if (!k.fix) c.console_args = {"--no-rollover-fix"};
        c.snapshot = "screen.txt";
        time_t before = time(nullptr);
        e2e_result r = run_console_with_sim(c);
        time_t after = time(nullptr) + 60;
        ASSERT_TRUE(r.ok) << r.error << r.sim_err;
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.counts.bad, 0) << r.out;
        std::vector<std::string> rows = e2e_lines(r.snapshot);
        ASSERT_GE(rows.size(), 6u) << r.snapshot;
        if (k.fix) {
            std::string date = row(rows, 2).substr(0, 11);
            EXPECT_TRUE(date == utc_date(before) || date == utc_date(after)) << r.snapshot;
            EXPECT_EQ(row(rows, 0).substr(0, 13), "GPS time OK  ") << r.snapshot;
        } else {
            // Every report is refused for its year: no time block at all.
            EXPECT_EQ(row(rows, 0).substr(0, 13), std::string(13, ' ')) << r.snapshot;
            EXPECT_EQ(row(rows, 2).substr(0, 11), std::string(11, ' ')) << r.snapshot;
            EXPECT_NE(row(rows, 0).find("Phase locked"), std::string::npos) << r.snapshot;
        }
    }
}

} // namespace
