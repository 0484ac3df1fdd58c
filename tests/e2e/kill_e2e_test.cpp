// The console killed outright (SIGKILL) at random moments: while it logs at speed 500,
// and while it writes a full queue to a dump. After each kill every whole line of the
// file is one a log may hold and at most its last line is unfinished; the next console
// appends after the last whole line with a header of its own, and the file reads back.
#include "harness.h"
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using json = nlohmann::json;

namespace {

const int KILLS = 50;

long long file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// The last n bytes of a file.
std::string file_tail(const std::string& path, long long n)
{
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    fseeko(f, 0, SEEK_END);
    long long size = ftello(f);
    fseeko(f, size > n ? size - n : 0, SEEK_SET);
    char buf[8192];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, k);
    fclose(f);
    return s;
}

// The file from the line before byte `from` on (the dumps before it were checked).
std::string tail_from(const std::string& text, long long from)
{
    if (from <= 0) return text;
    size_t at = text.rfind('\n', (size_t)std::min<long long>(from, (long long)text.size()) - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
}

// The whole lines parse, and what follows the last newline is no more than one piece.
void expect_lines_after_kill(const std::string& text, int kill, int* partial)
{
    std::vector<std::string> lines = e2e_lines(text);
    for (size_t i = 0; i < lines.size(); i++)
        ASSERT_TRUE(e2e_log_known_line(lines[i])) << "kill " << kill << ", line " << i << ": " << lines[i];
    size_t last_nl = text.rfind('\n');
    std::string rest = last_nl == std::string::npos ? text : text.substr(last_nl + 1);
    EXPECT_EQ(rest.find('\n'), std::string::npos);
    *partial += !rest.empty();
}

// A second console reads the file with /r=: it gets to the end (its history's last
// sample is the file's last whole data line) and shows the log as loaded.
void expect_reads_back(const std::string& dir, const std::string& device, const std::string& file)
{
    std::vector<std::string> lines = e2e_lines(e2e_read_file(file));
    int last = -1;
    e2e_log_data_lines(lines, &last);
    ASSERT_GE(last, 0);
    std::string clock = lines[last].substr(0, 8);
    console_proc con;
    std::string status = dir + "/readback.json";
    ASSERT_TRUE(console_start(&con, dir, {"--port=" + device, "/0", "/r=" + file, "--status=" + status}));
    std::string got;
    bool read = e2e_wait_until(
        [&] {
            json j = json::parse(e2e_read_file(status), nullptr, false);
            if (!j.is_object() || !j["log"].is_object()) return false;
            got = j["log"].value("status", "") + " " + j["time"].value("clock", "");
            return got == "Log: loaded " + clock;
        },
        180000);
    EXPECT_TRUE(read) << got << " wanted " << clock;
    EXPECT_EQ(console_stop(&con), 0) << console_output(&con);
}

TEST(KilledConsole, WhileLoggingAtSpeed500)
{
    std::string dir = e2e_make_dir();
    sim_proc sim;
    ASSERT_TRUE(sim_start(&sim, dir, {"--locked", "--speed=500", "--seed=12", "--start=2026-04-01T00:00:00"}));
    std::string log = dir + "/REDAZ.LOG";
    std::mt19937 rng(2112);
    int partial = 0, headers_before = 0;
    for (int k = 0; k < KILLS; k++) {
        console_proc con;
        ASSERT_TRUE(console_start(&con, dir, {"--port=" + sim.device, "/l"}));
        long long size = file_size(log);
        // It logs (the file grows), then dies at a random point of what it writes: once
        // the file has grown by a random count of bytes (up to about 0.5 s of lines at
        // this speed), however fast or slow the machine runs it.
        long long grown = 200 + (long long)(rng() % 20000);
        ASSERT_TRUE(e2e_wait_until([&] { return file_size(log) > size + grown; }, 60000)) << console_output(&con);
        kill(con.pid, SIGKILL);
        ASSERT_EQ(console_wait_exit(&con, 15000), 128 + SIGKILL);
        std::string text = e2e_read_file(log);
        expect_lines_after_kill(text, k, &partial);
        if (HasFatalFailure()) break;
        // Each console starts with a header of its own.
        int headers = 0;
        for (const std::string& l : e2e_lines(text)) headers += std::regex_match(l, e2e_log_header_line);
        EXPECT_GT(headers, headers_before) << "kill " << k;
        headers_before = headers;
    }
    EXPECT_EQ(partial, 0) << "a log line goes to the system whole";
    expect_reads_back(dir, sim.device, log);
    sim_stop(&sim);
    e2e_remove_dir(dir);
}

TEST(KilledConsole, WhileDumpingAFullQueue)
{
    std::string dir = e2e_make_dir();
    sim_proc sim;
    ASSERT_TRUE(sim_start(&sim, dir, {"--locked", "--speed=1", "--seed=13"}));
    // A full queue of 50000 one-second entries, from a log the test writes.
    std::string source = dir + "/SOURCE.LOG";
    {
        std::string text;
        char line[128];
        for (int s = 0; s < 50000; s++) {
            int h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60, day = 1 + s / 86400;
            if (s % 3600 == 0) {
                snprintf(line, sizeof line, "#\n#  %02d:00:00 GPS   %02d Apr 2026 - interval 1 seconds\n#\n", h, day);
                text += line;
                text += "# tow\t\t\tpps(sec) \tosc(ppb)\tdac(v)  \ttemp(C)\t\tsats\n";
            }
            snprintf(line, sizeof line, "%02d:%02d:%02d  %6d\t%g\t%f\t%f\t%f\t%d \n", h, m, sec, 259200 + s,
                     1e-9 * (s % 17), 0.001 * (s % 13), 0.2 + 1e-6 * s, 40.0, 9);
            text += line;
        }
        FILE* f = fopen(source.c_str(), "w");
        ASSERT_TRUE(f);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    std::string dump = dir + "/DUMP.LOG";
    std::mt19937 rng(4242);
    int partial = 0, cut_short = 0;
    long long dump_bytes = 0; // the size of a whole dump
    for (int k = -1; k < KILLS; k++) {
        console_proc con;
        std::string status = dir + "/status.json";
        unlink(status.c_str());
        // No serial processing (/0): keys typed before the read is over would pause it.
        ASSERT_TRUE(
            console_start(&con, dir, {"--port=" + sim.device, "/0", "/q=50000", "/r=" + source, "--status=" + status}));
        // The log is read in to its last line (the status file says so), then w a ENTER
        // dumps the queue.
        ASSERT_TRUE(e2e_wait_until(
            [&] {
                json j = json::parse(e2e_read_file(status), nullptr, false);
                return j.is_object() && j["log"].is_object() && j["log"].value("status", "") == "Log: loaded" &&
                       j["time"].value("clock", "") == "13:53:19";
            },
            120000))
            << console_output(&con);
        long long size = file_size(dump);
        console_keys(&con, "wa\r");
        ASSERT_TRUE(e2e_wait_until([&] { return file_size(dump) > size; }, 60000)) << console_output(&con);
        if (k < 0) {
            // The first dump runs to its end: the kills fall within its size.
            // Only the file's end is looked at, so the look itself takes no time to speak of.
            ASSERT_TRUE(e2e_wait_until([&] { return e2e_log_dev_blocks(e2e_lines(file_tail(dump, 32768))) == 12; },
                                       120000));
            dump_bytes = file_size(dump) - size;
            EXPECT_EQ(console_stop(&con), 0);
            continue;
        }
        // Killed once the dump has written a random part (up to 90%) of a whole one's bytes.
        long long part = (long long)(rng() % (unsigned)(dump_bytes * 0.9 + 1));
        ASSERT_TRUE(e2e_wait_until([&] { return file_size(dump) >= size + part; }, 120000)) << console_output(&con);
        kill(con.pid, SIGKILL);
        ASSERT_EQ(console_wait_exit(&con, 15000), 128 + SIGKILL);
        // What this console wrote, from the last whole line before it on.
        std::string text = tail_from(e2e_read_file(dump), size);
        expect_lines_after_kill(text, k, &partial);
        if (HasFatalFailure()) break;
        cut_short += e2e_log_dev_blocks(e2e_lines(text)) < 12;
    }
    EXPECT_GE(cut_short, KILLS / 10) << "kills that met a dump still being written";
    expect_reads_back(dir, sim.device, dump);
    sim_stop(&sim);
    e2e_remove_dir(dir);
}

} // namespace
