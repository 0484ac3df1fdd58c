// The log written by the real console against the simulator: six simulated hours
// with faults (hourly headers, the faults' "#!" lines, the deviation blocks at the
// end), a console killed mid-run that leaves only whole lines, write errors counted
// at shutdown, and a log read back at start-up.
#include "harness.h"
#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int count_with(const std::vector<std::string>& lines, const std::string& text)
{
    int n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos;
    return n;
}

TEST(LogWithSim, SixHoursWithFaults)
{
    e2e_case c;
    c.sim_args = {"--locked", "--speed=500", "--seconds=21600", "--seed=4", "--start=2026-03-01T09:30:00",
                  "--skip=1000", "--repeat=4000", "--alarm=8000:minor:0002", "--clear=8030:minor:0002",
                  "--utc-at=12000"};
    c.console_args = {"/l"};
    c.log = "REDAZ.LOG";
    c.timeout_ms = 240000;
    // The last second sent (UTC since the switch) is in the log: nothing is left unread.
    c.caught_up = [](const std::string& dir) {
        return e2e_read_file(dir + "/REDAZ.LOG").find("\n15:29:59  ") != std::string::npos;
    };
    e2e_result r = run_console_with_sim(c);
    ASSERT_TRUE(r.ok) << r.error << r.sim_err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("LOG WRITE ERRORS"), std::string::npos) << r.out;

    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.back(), '\n');
    std::vector<std::string> lines = e2e_lines(r.log);
    int data = 0, headers = 0, last_data = -1, header_hour = -1;
    std::smatch m;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& l = lines[i];
        EXPECT_TRUE(e2e_log_known_line(l)) << "line " << i << ": " << l;
        if (std::regex_match(l, m, e2e_log_header_line)) {
            headers++;
            header_hour = std::stoi(m[1]);
        } else if (std::regex_match(l, m, e2e_log_data_line)) {
            data++;
            last_data = (int)i;
            // Every hour starts with a header of its own.
            EXPECT_EQ(std::stoi(m[1]), header_hour) << "line " << i << ": " << l;
        }
    }
    // A machine too busy to keep up with 500 simulated seconds a second loses bytes
    // from the ring; the console counts them, and only then may seconds be missing.
    bool lossless = r.counts.bad + r.counts.com_errors == 0;
    if (lossless)
        EXPECT_GE(data, 21550) << r.out;
    else
        EXPECT_GE(data, 21600 * 8 / 10) << r.out;
    // The start, 10:00 to 15:00, and the change to UTC time.
    EXPECT_EQ(headers, 8);
    // The faults at their seconds (the log's times are GPS, 18 s ahead of --start):
    // the skipped second, the repeated one, and the step back to UTC time.
    auto line_after = [&](const std::string& event, const std::string& next) {
        for (size_t i = 0; i + 1 < lines.size(); i++)
            if (lines[i] == event && lines[i + 1].rfind(next, 0) == 0) return true;
        return false;
    };
    int skips = count_with(lines, "#! time stamp skipped."), dups = count_with(lines, "#! time stamp duplicated.");
    if (lossless) {
        EXPECT_TRUE(line_after("#! time stamp skipped.", "09:46:59  "));
        EXPECT_TRUE(line_after("#! time stamp duplicated.", "10:36:58  "));
        EXPECT_TRUE(line_after("#! time stamp skipped.", "#"));
        // Any other is a second the console lost, and it would have said so.
        EXPECT_EQ(skips, 2);
        EXPECT_EQ(dups, 1);
    }
    EXPECT_EQ(count_with(lines, "#! new minor alarm state 000A:  Antenna open   No sats usable"), 1);
    EXPECT_EQ(count_with(lines, "#! new discipline mode: Auto holdover"), 1);
    EXPECT_EQ(count_with(lines, "#! new minor alarm state 0000:  Antenna OK   Tracking sats"), 1);

    // The twelve deviation blocks close the file.
    int first_block;
    EXPECT_EQ(e2e_log_dev_blocks(lines, &first_block), 12);
    EXPECT_GT(first_block, last_data);
}

// Lines reach the file whole as they are written: whenever another process looks,
// the file ends at a line's end, and a console killed outright leaves every line it
// had written.
TEST(LogWithSim, KilledConsoleLeavesOnlyWholeLines)
{
    std::string dir = e2e_make_dir();
    sim_proc sim;
    ASSERT_TRUE(sim_start(&sim, dir, {"--locked", "--speed=500", "--seed=9"}));
    console_proc con;
    ASSERT_TRUE(console_start(&con, dir, {"--port=" + sim.device, "/l"}));
    std::string path = dir + "/REDAZ.LOG";
    int looks = 0, cut = 0;
    size_t seen = 0;
    bool enough = e2e_wait_until(
        [&] {
            std::string t = e2e_read_file(path);
            if (t.empty()) return false;
            looks++;
            // A read that meets a write crossing a page boundary may see part of it; a
            // line left unfinished by the console would stay so.
            if (t.back() != '\n') {
                size_t end = t.size();
                bool finished = e2e_wait_until(
                    [&] {
                        std::string u = e2e_read_file(path);
                        return u.size() > end && u.find('\n', end - 1) != std::string::npos;
                    },
                    10000);
                cut += !finished;
            }
            seen = t.size();
            return t.size() > 150000;
        },
        120000);
    ASSERT_TRUE(enough) << console_output(&con) << console_errors(&con);
    kill(con.pid, SIGKILL);
    EXPECT_EQ(console_wait_exit(&con, 15000), 128 + SIGKILL);
    sim_stop(&sim);

    EXPECT_GT(looks, 20);
    EXPECT_EQ(cut, 0) << "looks that found a line cut off";
    std::string text = e2e_read_file(path);
    ASSERT_GE(text.size(), seen);
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines = e2e_lines(text);
    int data = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_TRUE(e2e_log_known_line(lines[i])) << "line " << i << ": " << lines[i];
        data += std::regex_match(lines[i], e2e_log_data_line);
    }
    EXPECT_GT(data, 2000);
    e2e_remove_dir(dir);
}

// Keys w a ENTER write the queue to DUMP.LOG while the live log goes on.
TEST(LogWithSim, QueueDumpFromTheKeys)
{
    std::string dir = e2e_make_dir();
    sim_proc sim;
    ASSERT_TRUE(sim_start(&sim, dir, {"--locked", "--speed=50", "--seed=6", "--start=2026-03-01T09:30:00"}));
    console_proc con;
    ASSERT_TRUE(console_start(&con, dir, {"--port=" + sim.device, "/l"}));
    auto data_count = [](const std::string& text) { return e2e_log_data_lines(e2e_lines(text)); };
    ASSERT_TRUE(e2e_wait_until([&] { return data_count(e2e_read_file(dir + "/REDAZ.LOG")) >= 300; }, 60000))
        << console_output(&con);
    console_keys(&con, "wa\r");
    // The dump ends with its twelve deviation blocks.
    auto blocks = [&] { return e2e_log_dev_blocks(e2e_lines(e2e_read_file(dir + "/DUMP.LOG"))); };
    EXPECT_TRUE(e2e_wait_until([&] { return blocks() == 12; }, 30000)) << blocks();
    int live_before = data_count(e2e_read_file(dir + "/REDAZ.LOG"));
    EXPECT_TRUE(e2e_wait_until([&] { return data_count(e2e_read_file(dir + "/REDAZ.LOG")) > live_before + 20; }, 30000))
        << "the live log goes on after the dump";
    EXPECT_EQ(console_stop(&con), 0);
    sim_stop(&sim);

    std::vector<std::string> lines = e2e_lines(e2e_read_file(dir + "/DUMP.LOG"));
    ASSERT_GT(lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(lines[1], e2e_log_header_line)) << lines[1];
    int data = 0;
    for (const std::string& l : lines) {
        std::smatch m;
        if (!std::regex_match(l, m, e2e_log_data_line)) continue;
        data++;
        // The tow column of a dump is the entry's own seconds count since 2009.
        long stamp = std::stol(l.substr(10, l.find('\t') - 10));
        int h = std::stoi(l.substr(0, 2)), mi = std::stoi(l.substr(3, 2)), se = std::stoi(l.substr(6, 2));
        EXPECT_EQ(stamp, ((2026L - 2009) * 365 + 59 + 1) * 86400 + h * 3600 + mi * 60 + se) << l;
    }
    EXPECT_GE(data, 300);
    e2e_remove_dir(dir);
}

TEST(LogWithSim, WriteErrorsAreCountedAtShutdown)
{
    e2e_case c;
    c.sim_args = {"--locked", "--speed=20", "--seconds=10", "--seed=2"};
    c.console_args = {"/w=/dev/full", "/l"};
    e2e_result r = run_console_with_sim(c);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\n\*\*\* (\d+) LOG WRITE ERRORS!!!\n\d+ packets\.  )")))
        << r.out;
    EXPECT_GE(std::stol(m[1]), 10) << "a line a second, each refused";
}

TEST(LogWithSim, LogReadAtStartUp)
{
    e2e_case c;
    c.sim_args = {"--locked", "--speed=20", "--seconds=4", "--seed=3"};
    c.console_args = {"/r=" QUORVEL_SOURCE_DIR "/tests/logs/data/sim_live.log"};
    c.snapshot = "screen.txt";
    e2e_result r = run_console_with_sim(c);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.snapshot.find("Log: loaded      "), std::string::npos) << r.snapshot;
}

} // namespace
