// The log written by the real console against the simulator: six simulated hours
// with faults (hourly headers, the faults' "#!" lines, the deviation blocks at the
// end), a console killed mid-run that leaves only whole lines, write errors counted
// at shutdown, and a log read back at start-up.
#include "harness.h"
#include <algorithm>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int count_with(const std::vector<std::string>& lines, const std::string& text)
{
    int n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos;
    return n;
}

// The log's data lines as the simulator's seconds: the simulator starts at 09:30:00 UTC
// and its log times are GPS (18 s ahead) until a header says UTC. not_data for other lines.
constexpr long long not_data = LLONG_MIN;
std::vector<long long> sim_seconds_of(const std::vector<std::string>& lines)
{
    std::vector<long long> k(lines.size(), not_data);
    bool gps = true;
    std::smatch m;
    for (size_t i = 0; i < lines.size(); i++) {
        if (std::regex_match(lines[i], m, e2e_log_header_line)) gps = m[2] == "GPS";
        if (!std::regex_match(lines[i], e2e_log_data_line)) continue;
        const std::string& l = lines[i];
        long long tod = std::stoll(l.substr(0, 2)) * 3600 + std::stoll(l.substr(3, 2)) * 60 + std::stoll(l.substr(6, 2));
        k[i] = tod - (9 * 3600 + 30 * 60) - (gps ? 18 : 0);
    }
    return k;
}

TEST(LogWithSim, SixHoursWithFaults)
{
    const long long seconds = 21600;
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
    int headers = 0, last_data = -1, header_hour = -1;
    std::smatch m;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& l = lines[i];
        EXPECT_TRUE(e2e_log_known_line(l)) << "line " << i << ": " << l;
        if (std::regex_match(l, m, e2e_log_header_line)) {
            headers++;
            header_hour = std::stoi(m[1]);
        } else if (std::regex_match(l, m, e2e_log_data_line)) {
            last_data = (int)i;
            // Every hour starts with a header of its own.
            EXPECT_EQ(std::stoi(m[1]), header_hour) << "line " << i << ": " << l;
        }
    }
    // Each of the simulator's seconds is logged once (the repeated one twice), except
    // those it did not send and, for each ring overrun the console counted (a machine
    // too busy for 500 simulated seconds a second), one stretch of no more seconds than
    // the 4096 bytes lost hold: each second sends at least its two timing reports, 92
    // bytes, and a report cut at either end of the stretch spoils its second too.
    const long long per_overrun = 4096 / 92 + 2;
    std::vector<int> logged(seconds, 0);
    for (long long s : sim_seconds_of(lines)) {
        if (s == not_data) continue;
        EXPECT_TRUE(s >= 0 && s < seconds) << "a second the simulator never sent: " << s;
        if (s >= 0 && s < seconds) logged[s]++;
    }
    std::set<long long> not_sent, sent_twice;
    for (const sim_event& e : r.events) {
        if (e.what == "skipped") not_sent.insert(e.second);
        if (e.what == "sent twice") sent_twice.insert(e.second);
    }
    EXPECT_EQ(not_sent, std::set<long long>{1000});
    EXPECT_EQ(sent_twice, std::set<long long>{4000});
    EXPECT_EQ(r.sim["lost_packets"], 0) << "the simulator threw packets away";
    std::vector<std::pair<long long, long long>> lost; // first and last second of each stretch
    for (long long s = 0; s < seconds; s++) {
        if (logged[s]) continue;
        if (!lost.empty() && lost.back().second == s - 1) lost.back().second = s; // not sent, or lost on
        else if (!not_sent.count(s)) lost.push_back({s, s});
    }
    std::string stretches;
    for (auto [a, b] : lost) stretches += " " + std::to_string(a) + "-" + std::to_string(b);
    long long overruns_needed = 0; // stretches lost by overruns one after the other run together
    for (auto [a, b] : lost) overruns_needed += (b - a + per_overrun) / per_overrun;
    EXPECT_LE(overruns_needed, r.counts.com_errors) << "seconds lost beyond what the overruns lose:" << stretches;
    auto lost_in = [&](long long a, long long b) {
        for (auto [x, y] : lost)
            if (x <= b && y >= a) return true;
        return false;
    };
    for (long long s : not_sent) EXPECT_EQ(logged[s], 0) << "second " << s << " was not sent";
    for (long long s = 0; s < seconds; s++) {
        // Only a second the simulator sent twice is logged twice: a timing report lost
        // (an overrun cut it) leaves its second out or labels it by its arrival.
        int most = sent_twice.count(s) ? 2 : 1;
        EXPECT_LE(logged[s], most) << "second " << s;
    }
    // The console's own framing loses nothing: only an overrun cuts packets.
    EXPECT_LE(r.counts.bad, 2 * r.counts.com_errors) << r.out;
    // The start, 10:00 to 15:00, and the change to UTC time.
    EXPECT_EQ(headers, 8);
    // The faults at their seconds (the log's times are GPS, 18 s ahead of --start):
    // the skipped second, the repeated one, and the step back to UTC time. An overrun
    // adds at most one of each where it cut the seconds short.
    auto line_after = [&](const std::string& event, const std::string& next) {
        for (size_t i = 0; i + 1 < lines.size(); i++)
            if (lines[i] == event && lines[i + 1].rfind(next, 0) == 0) return true;
        return false;
    };
    long long skips = count_with(lines, "#! time stamp skipped."), dups = count_with(lines, "#! time stamp duplicated.");
    if (!lost_in(1001, 1001)) {
        EXPECT_TRUE(line_after("#! time stamp skipped.", "09:46:59  ")) << stretches;
    }
    if (!lost_in(4000, 4000)) {
        EXPECT_TRUE(line_after("#! time stamp duplicated.", "10:36:58  ")) << stretches;
    }
    EXPECT_TRUE(line_after("#! time stamp skipped.", "#"));
    EXPECT_GE(skips, 2);
    EXPECT_LE(skips, 2 + (long long)lost.size()) << stretches;
    EXPECT_GE(dups, lost_in(4000, 4000) ? 0 : 1);
    EXPECT_LE(dups, 1 + (long long)lost.size()) << stretches;
    // The alarm's thirty seconds, unless a single overrun took all of them.
    bool alarm_lost = std::any_of(lost.begin(), lost.end(), [](auto st) { return st.first <= 8000 && st.second >= 8029; });
    if (!alarm_lost) {
        EXPECT_EQ(count_with(lines, "#! new minor alarm state 000A:  Antenna open   No sats usable"), 1);
        EXPECT_EQ(count_with(lines, "#! new discipline mode: Auto holdover"), 1);
        EXPECT_EQ(count_with(lines, "#! new minor alarm state 0000:  Antenna OK   Tracking sats"), 1);
    }

    // The twelve deviation blocks close the file.
    int first_block;
    EXPECT_EQ(e2e_log_dev_blocks(lines, &first_block), 12);
    EXPECT_GT(first_block, last_data);
}

// Timing reports lost on a paced line (their sub-code spoiled: the report is no
// timing report), one alone and one at a minute's start: each of their seconds is logged
// under its own label (from its arrival) or not at all, never under the second before.
TEST(LogWithSim, ASecondWhoseTimingReportIsLostIsNotLoggedTwice)
{
    e2e_case c;
    c.sim_args = {"--locked", "--speed=10", "--seconds=80", "--seed=12", "--start=2026-03-01T09:30:00",
                  "--poke=20:8F-AB:0:0x00", "--poke=42:8F-AB:0:0x00"};
    c.console_args = {"/l"};
    c.log = "REDAZ.LOG";
    e2e_result r = run_console_with_sim(c);
    ASSERT_TRUE(r.ok) << r.error << r.sim_err;
    std::vector<std::string> lines = e2e_lines(r.log);
    std::vector<long long> k = sim_seconds_of(lines);
    std::map<long long, int> logged;
    for (long long s : k)
        if (s != not_data) logged[s]++;
    ASSERT_GT(logged.size(), 60u) << r.log;
    for (auto [s, n] : logged) EXPECT_EQ(n, 1) << "second " << s << " logged " << n << " times";
    EXPECT_EQ(count_with(lines, "#! time stamp duplicated."), 0) << r.log;
    // Second 42 (GPS 09:31:00) begins a minute: not labelled from its arrival (the one
    // before might have been a leap second's 60); second 20 is.
    EXPECT_EQ(logged.count(42), 0u);
    EXPECT_TRUE(logged.count(41) && logged.count(43));
    EXPECT_EQ(logged.count(20), 1u);
}

// Each line reaches the system whole, in one write, as it is written: with the log on
// a pipe every write stands by itself (the system never splits one of up to 4096
// bytes), so every read that empties the pipe must end at a line's end, and a console
// killed outright has handed over every line it had written.
TEST(LogWithSim, KilledConsoleLeavesOnlyWholeLines)
{
    std::string dir = e2e_make_dir();
    std::string path = dir + "/REDAZ.LOG";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opened for writing too, so that the pipe never reads as ended while the console
    // closes and reopens the log at the hour.
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    sim_proc sim;
    ASSERT_TRUE(sim_start(&sim, dir, {"--locked", "--speed=500", "--seed=9"}));
    console_proc con;
    ASSERT_TRUE(console_start(&con, dir, {"--port=" + sim.device, "/l"}));
    std::string text;
    int reads = 0, cut = 0;
    std::vector<char> buf(1 << 20); // more than the pipe holds: a read takes all there is
    auto drain = [&] {
        for (;;) {
            ssize_t n = read(fd, buf.data(), buf.size());
            if (n <= 0) return;
            reads++;
            cut += buf[(size_t)n - 1] != '\n';
            text.append(buf.data(), (size_t)n);
        }
    };
    double deadline = e2e_now() + 120;
    while (text.size() < 150000 && e2e_now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, (int)((deadline - e2e_now()) * 1000) + 1);
        drain();
    }
    ASSERT_GE(text.size(), 150000u) << console_output(&con) << console_errors(&con);
    kill(con.pid, SIGKILL);
    EXPECT_EQ(console_wait_exit(&con, 15000), 128 + SIGKILL);
    sim_stop(&sim);
    drain();
    close(fd);

    EXPECT_GT(reads, 100);
    EXPECT_EQ(cut, 0) << "reads that ended inside a line, of " << reads;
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
