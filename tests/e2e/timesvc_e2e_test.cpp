// The console as a reference clock, whole: Debian's chronyd (of the test's own: -x, its
// own configuration, pid file and command socket in the run's folder) takes the samples
// of --chrony and --ntp-shm from a console whose simulator runs at the host's time; the
// simulator's faults stop the samples (seen by a shared-memory reader of the test's
// own), with the event line and the status field, and their end starts them again; the
// leap field follows the simulator's leap second.
#include "harness.h"
#include "support/ntp_shm_layout.h"
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>
#include <set>
#include <vector>

#include "sock_listener.h"

using json = nlohmann::json;

namespace {

const double SIM_LAG_S = 0.020; // the simulator's --host-time default: its report leaves 20 ms after the second

// Claims a unit no other run uses: its segment made here, of the size the readers
// expect, exclusively (the console and chronyd attach to it). -1 when none is free.
int claim_unit()
{
    for (int i = 0; i < 150; i++) {
        int u = 100 + (int)((getpid() + i) % 150);
        if (shmget(0x4E545030 + u, sizeof(ntp_shm_time), IPC_CREAT | IPC_EXCL | 0600) >= 0) return u;
    }
    return -1;
}

void remove_segment(int unit)
{
    int id = shmget(0x4E545030 + unit, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

// A claimed unit, removed when the test ends however it ends.
struct claimed_unit {
    int unit = claim_unit();
    ~claimed_unit()
    {
        if (unit >= 0) remove_segment(unit);
    }
};

struct shm_reader {
    ntp_shm_time* s = nullptr;
    bool attach(int unit)
    {
        int id = shmget(0x4E545030 + unit, 0, 0);
        if (id < 0) return false;
        void* p = shmat(id, nullptr, SHM_RDONLY);
        if (p == (void*)-1) return false;
        s = (ntp_shm_time*)p;
        return true;
    }
    int count() const { return s ? s->count : -1; }
    ~shm_reader()
    {
        if (s) shmdt((void*)s);
    }
};

std::string write_script(const std::string& dir, const std::string& name, const std::string& body)
{
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
    fclose(f);
    chmod(path.c_str(), 0755);
    return path;
}

// Runs a program to its end; its standard output.
std::string run_capture(const std::vector<std::string>& argv)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back((char*)s.c_str());
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(p[0]);
    int st;
    waitpid(pid, &st, 0);
    return out;
}

// A chronyd of the test's own, in dir/chrony (its command socket's folder must be private).
struct test_chronyd {
    pid_t pid = -1;
    std::string dir;
    std::string why_not; // set when it cannot run here
    bool start(const std::string& run_dir, const std::string& refclock_line)
    {
        dir = run_dir + "/chrony";
        mkdir(dir.c_str(), 0700);
        if (access("/usr/sbin/chronyd", X_OK) != 0) {
            why_not = "chronyd is not installed (Debian's chrony; ./test.sh installs it)";
            return false;
        }
        if (geteuid() != 0) {
            why_not = "chronyd needs root here (it checks its folders' owner against its own user)";
            return false;
        }
        std::string conf = dir + "/chrony.conf";
        FILE* f = fopen(conf.c_str(), "w");
        fprintf(f,
                "%s\npidfile %s/chronyd.pid\nbindcmdaddress %s/chronyd.sock\ncmdport 0\nport 0\n"
                "driftfile %s/drift\n",
                refclock_line.c_str(), dir.c_str(), dir.c_str(), dir.c_str());
        fclose(f);
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            std::string log = dir + "/chronyd.log";
            int lf = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null, 0);
            dup2(lf, 1);
            dup2(lf, 2);
            // -x: never touch the clock; -d: stay in the foreground; -u root: keep this user.
            execl("/usr/sbin/chronyd", "chronyd", "-x", "-d", "-u", "root", "-f", conf.c_str(), (char*)nullptr);
            _exit(127);
        }
        return pid > 0 &&
               e2e_wait_until([&] { return access((dir + "/chronyd.sock").c_str(), F_OK) == 0; }, 10000);
    }
    // The source line of chronyc -n sources for refid, "" while absent.
    std::string source(const std::string& refid)
    {
        std::string out = run_capture({"chronyc", "-h", dir + "/chronyd.sock", "-n", "sources"});
        for (const std::string& l : e2e_lines(out)) {
            if (l.size() > 3 && l.compare(3, refid.size() + 1, refid + " ") == 0) return l;
        }
        return "";
    }
    ~test_chronyd()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int st;
            waitpid(pid, &st, 0);
        }
    }
};

// Reach (octal in chronyc's column) and the last sample's offset in seconds of a sources line.
bool parse_source(const std::string& line, int* reach, double* offset)
{
    char ms[8], name[64], unit[8];
    int stratum, poll;
    unsigned r;
    char lastrx[16];
    double v;
    if (sscanf(line.c_str(), "%2s %63s %d %d %o %15s %lf%7[a-z]", ms, name, &stratum, &poll, &r, lastrx, &v, unit) != 8)
        return false;
    double scale = !strcmp(unit, "ns") ? 1e-9 : !strcmp(unit, "us") ? 1e-6 : !strcmp(unit, "ms") ? 1e-3 : 1.0;
    *reach = (int)r;
    *offset = v * scale;
    return true;
}

struct ts_run {
    std::string dir;
    sim_proc sim;
    console_proc con;
    ts_run() { dir = e2e_make_dir(); }
    bool start(const std::vector<std::string>& sim_args, const std::vector<std::string>& console_args)
    {
        std::vector<std::string> s = {"--wait", "--hold"};
        s.insert(s.end(), sim_args.begin(), sim_args.end());
        if (!sim_start(&sim, dir, s)) return false;
        std::vector<std::string> c = {"--port=" + sim.device, "--status=" + dir + "/status.json"};
        c.insert(c.end(), console_args.begin(), console_args.end());
        return console_start(&con, dir, c);
    }
    json status() const
    {
        std::string text = e2e_read_file(dir + "/status.json");
        json j = json::parse(text, nullptr, false);
        return j.is_discarded() ? json() : j;
    }
    std::string ts_field(const char* name) const
    {
        json j = status();
        if (!j.is_object() || !j.contains("time_service")) return "";
        const json& v = j["time_service"][name];
        return v.is_string() ? v.get<std::string>() : v.dump();
    }
    ~ts_run()
    {
        if (con.pid > 0) console_stop(&con);
        if (sim.pid > 0) sim_stop(&sim);
        e2e_remove_dir(dir);
    }
};

// Samples reach chronyd through a refclock: within 20 s chronyc shows it with a
// non-zero reach and an offset within the simulator's lag plus 50 ms.
void expect_chrony_takes_samples(const std::string& refclock, const std::vector<std::string>& console_args)
{
    ts_run run;
    test_chronyd chronyd;
    std::string conf_line = refclock;
    size_t at = conf_line.find("@DIR");
    if (at != std::string::npos) conf_line.replace(at, 4, run.dir);
    if (!chronyd.start(run.dir, conf_line)) {
        if (!chronyd.why_not.empty()) GTEST_SKIP() << chronyd.why_not;
        FAIL() << "chronyd did not start: " << e2e_read_file(chronyd.dir + "/chronyd.log");
    }
    std::vector<std::string> args = console_args;
    for (std::string& a : args)
        if (a == "@SOCK") a = "--chrony=" + run.dir + "/ref.sock";
    ASSERT_TRUE(run.start({"--locked", "--host-time", "--seed=19"}, args));
    std::string line;
    int reach = 0;
    double offset = 1e9;
    bool seen = e2e_wait_until(
        [&] {
            line = chronyd.source("GPS");
            return parse_source(line, &reach, &offset) && reach != 0 && offset != 0.0;
        },
        20000);
    EXPECT_TRUE(seen) << "chronyc: " << line << "\nconsole: " << console_errors(&run.con)
                      << "\nchronyd: " << e2e_read_file(chronyd.dir + "/chronyd.log");
    // noselect keeps chronyd from steering its own clock by the samples: the offset is
    // the host's arrival time of the report against its label, the lag chrony is told to take off.
    EXPECT_LE(std::fabs(offset), SIM_LAG_S + 0.050) << line;
    printf("chronyc -n sources: %s\n", line.c_str()); // the lag figure the README quotes
    EXPECT_GT(offset, 0.0) << "the report comes after its second: the host is ahead of it. " << line;
    EXPECT_EQ(run.ts_field("state"), "serving");
}

TEST(TimeServiceChrony, SockRefclockTakesTheSamples)
{
    expect_chrony_takes_samples("refclock SOCK @DIR/ref.sock refid GPS poll 1 noselect", {"@SOCK"});
}

TEST(TimeServiceChrony, ShmRefclockTakesTheSamples)
{
    claimed_unit claim;
    int unit = claim.unit;
    ASSERT_GE(unit, 0);
    expect_chrony_takes_samples("refclock SHM " + std::to_string(unit) + " refid GPS poll 1 noselect",
                                {"--ntp-shm=" + std::to_string(unit)});
}

// Waits until the console has read `seconds` more seconds (its status file's time of week).
bool wait_seconds(const ts_run& run, int seconds)
{
    long long start = -1;
    return e2e_wait_until(
        [&] {
            json j = run.status();
            if (!j.is_object() || !j["time"]["tow"].is_number()) return false;
            long long tow = j["time"]["tow"].get<long long>();
            if (start < 0) start = tow;
            return tow >= start + seconds;
        },
        15000);
}

TEST(TimeServiceGate, FaultsStopTheSamplesAndTheirEndStartsThem)
{
    ts_run run;
    claimed_unit claim;
    int unit = claim.unit;
    ASSERT_GE(unit, 0);
    std::string prog = write_script(run.dir, "on-event", "printf '%s\\n' \"$1\" >> " + run.dir + "/events.txt");
    // An oscillator alarm from second 8 to 14; the antenna lost from 22 to 30 (a holdover
    // past the 3 s allowed); the receiver's time lost from 52 for 6 seconds.
    ASSERT_TRUE(run.start({"--locked", "--host-time", "--seed=20", "--alarm=8:critical:10", "--clear=14:critical:10",
                           "--alarm=22:minor:2", "--clear=30:minor:2", "--no-time=52:6"},
                          {"--ntp-shm=" + std::to_string(unit), "--max-holdover=3", "--on-event=" + prog}));
    shm_reader shm;
    ASSERT_TRUE(e2e_wait_until([&] { return shm.attach(unit); }, 10000));
    std::string events = run.dir + "/events.txt";

    struct phase {
        const char* reason;
    } phases[] = {{"critical alarm"}, {"holdover too long"}, {"time not valid"}};
    for (const phase& p : phases) {
        ASSERT_TRUE(e2e_wait_until([&] { return run.ts_field("state") == "serving"; }, 30000))
            << "before " << p.reason << ": " << run.ts_field("reason");
        int before = shm.count();
        ASSERT_TRUE(e2e_wait_until([&] { return shm.count() > before; }, 5000)) << "no samples while serving";
        ASSERT_TRUE(e2e_wait_until([&] { return run.ts_field("reason") == p.reason; }, 40000))
            << p.reason << " never held it; reason " << run.ts_field("reason");
        EXPECT_EQ(run.ts_field("state"), "held");
        int held_at = shm.count();
        ASSERT_TRUE(wait_seconds(run, 2));
        if (run.ts_field("reason") == p.reason) {
            EXPECT_EQ(shm.count(), held_at) << "a sample while held: " << p.reason;
        }
        std::string line = std::string("time service held: ") + p.reason + "\n";
        EXPECT_TRUE(e2e_wait_until([&] { return e2e_read_file(events).find(line) != std::string::npos; }, 5000))
            << e2e_read_file(events);
    }
    // Recovery starts them again.
    ASSERT_TRUE(e2e_wait_until([&] { return run.ts_field("state") == "serving"; }, 30000)) << run.ts_field("reason");
    int before = shm.count();
    EXPECT_TRUE(e2e_wait_until([&] { return shm.count() > before; }, 5000));
    // The event program runs apart from the console: its last line comes a moment later.
    const std::string serving = "time service serving\n";
    std::string ev;
    EXPECT_TRUE(e2e_wait_until(
        [&] {
            ev = e2e_read_file(events);
            return ev.size() >= serving.size() && ev.compare(ev.size() - serving.size(), serving.size(), serving) == 0;
        },
        5000))
        << ev;
}

// The leap field is set on the day the leap second ends, and not the day before: at a
// month's end, and in the middle of one (which only the receiver's UTC parameters,
// asked for while the leap is pending, can tell).
TEST(TimeServiceLeap, LeapFieldIsSetOnTheDayThatEndsWithTheLeapSecond)
{
    struct {
        const char* start;  // 16 s before the leap day (the console serves after a few seconds)
        long long leap_day; // its 00:00:00 UTC
    } cases[] = {{"2016-12-30T23:59:44", 1483142400}, {"2026-07-13T23:59:44", 1783987200}};
    for (auto& c : cases) {
        ts_run run;
        claimed_unit claim;
        ASSERT_GE(claim.unit, 0);
        // The leap second ends the last minute of the next day.
        // The simulator's time is not the host's: the host clock may not judge the labels.
        ASSERT_TRUE(run.start({"--locked", "--utc", "--seed=21", std::string("--start=") + c.start, "--leap=86415"},
                              {"--ntp-shm=" + std::to_string(claim.unit), "--host-unsynced"}));
        shm_reader shm;
        ASSERT_TRUE(e2e_wait_until(
            [&] { return shm.attach(claim.unit) && shm.s->valid && shm.s->clockTimeStampSec > 0; }, 15000));
        // The day before: no leap yet, though the receiver says one is pending.
        EXPECT_TRUE(e2e_wait_until(
            [&] {
                // null until the first report
                nlohmann::json bits = run.status()["minor_alarms"]["bits"];
                return bits.is_number() && (bits.get<int>() & 0x80);
            },
            10000));
        EXPECT_LT(shm.s->clockTimeStampSec, c.leap_day) << c.start;
        EXPECT_EQ(shm.s->leap, 0) << c.start;
        EXPECT_EQ(run.ts_field("leap"), "none") << c.start;
        // From the leap day's 00:00:00 UTC on, the field says insert.
        ASSERT_TRUE(e2e_wait_until([&] { return shm.s->clockTimeStampSec >= c.leap_day; }, 15000)) << c.start;
        EXPECT_TRUE(e2e_wait_until([&] { return shm.s->leap == 1 && run.ts_field("leap") == "insert"; }, 5000))
            << c.start;
    }
}

// Across the leap second itself, in either time scale: no sample is labelled wrong. The
// host's time minus the label steps by the inserted second and by nothing else, and the
// leap field is set up to the leap and clear after it.
TEST(TimeServiceLeap, NoSampleAcrossTheLeapSecondIsMislabelled)
{
    for (bool utc : {false, true}) {
        ts_run run;
        claimed_unit claim;
        ASSERT_GE(claim.unit, 0);
        std::vector<std::string> sim = {"--locked", "--seed=22", "--start=2016-12-31T23:59:52", "--leap=5"};
        if (utc) sim.push_back("--utc");
        ASSERT_TRUE(run.start(sim, {"--ntp-shm=" + std::to_string(claim.unit), "--host-unsynced"}));
        shm_reader shm;
        ASSERT_TRUE(e2e_wait_until([&] { return shm.attach(claim.unit); }, 10000));
        struct sample {
            long long label;
            double host;
            int leap;
        };
        std::vector<sample> got;
        int seen = -1;
        const long long new_year = 1483228800; // 2017-01-01 00:00:00 UTC
        bool done = e2e_wait_until(
            [&] {
                int c = shm.count();
                if (c == seen || c % 2 || !shm.s->valid) return false;
                seen = c;
                got.push_back({(long long)shm.s->clockTimeStampSec,
                               shm.s->receiveTimeStampSec + shm.s->receiveTimeStampNSec * 1e-9, shm.s->leap});
                return got.back().label >= new_year + 3;
            },
            30000);
        ASSERT_TRUE(done) << (utc ? "UTC" : "GPS") << ": " << got.size() << " samples";
        ASSERT_GE(got.size(), 4u);
        double before = got[0].host - (double)got[0].label;
        for (size_t i = 1; i < got.size(); i++) {
            const sample& g = got[i];
            EXPECT_GT(g.label, got[i - 1].label) << (utc ? "UTC" : "GPS");
            double expect = g.label < new_year ? before : before + 1.0;
            EXPECT_NEAR(g.host - (double)g.label, expect, 0.4) << (utc ? "UTC" : "GPS") << " label " << g.label;
            EXPECT_EQ(g.leap, g.label < new_year ? 1 : 0) << (utc ? "UTC" : "GPS") << " label " << g.label;
        }
    }
}

TEST(TimeServiceStart, BadOutputsEndTheConsoleWithOneLine)
{
    std::string dir = e2e_make_dir();
    std::string plain = dir + "/plain.txt";
    FILE* f = fopen(plain.c_str(), "w");
    fclose(f);
    struct {
        std::string arg, line;
    } cases[] = {
        {"--chrony=" + plain, "*** ERROR: --chrony=" + plain + ": not a socket\n"},
        {"--pps=/dev/null", "*** ERROR: --pps=/dev/null: "},
        // A FIFO that nobody writes: refused at once, not waited on.
        {"--pps=" + dir + "/pps.fifo", "*** ERROR: --pps=" + dir + "/pps.fifo: not a character device\n"},
    };
    mkfifo((dir + "/pps.fifo").c_str(), 0600);
    for (auto& c : cases) {
        console_proc con;
        con.stdin_closed = true;
        ASSERT_TRUE(console_start(&con, dir, {"--port=" + plain, c.arg}));
        EXPECT_EQ(console_wait_exit(&con, 15000), E2E_EXIT_CONFIG) << c.arg;
        std::string out = console_output(&con);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '*'), 3) << "one line: " << out;
    }
    // A malformed --pps-edge or --max-holdover-error: the usage screen and code 1.
    for (const char* arg : {"--pps-edge=rising", "--max-holdover-error=1us", "--max-holdover-error=0"}) {
        console_proc con;
        con.stdin_closed = true;
        ASSERT_TRUE(console_start(&con, dir, {"--port=" + plain, arg}));
        EXPECT_EQ(console_wait_exit(&con, 15000), E2E_EXIT_CONFIG) << arg;
        std::string out = console_output(&con);
        EXPECT_NE(out.find("Disciplined Oscillator Control Program"), std::string::npos) << arg << ": " << out;
    }
    e2e_remove_dir(dir);
}

} // namespace

namespace {

double steady_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec * 1e-9;
}


} // namespace

// The three faults that made the console serve a wrong second: one damaged byte, a line
// that holds its bytes and lets them go at once, a receiver without an oscillator whose
// antenna is cut. No sample off its label by more than 50 ms leaves, the state says
// why, and the samples come again within 5 s of the line (or the receiver) being sound.
TEST(TimeServiceFaults, NoSampleOffItsLabelLeavesAndServingResumes)
{
    // The poked hour must be wrong whenever the test runs: twelve hours from now's (the
    // simulator runs at the host's time, and second 12 is this hour or the next).
    time_t now_s = time(nullptr);
    struct tm utc_now;
    gmtime_r(&now_s, &utc_now);
    char poke[48];
    snprintf(poke, sizeof poke, "--poke=12:8F-AB:12:0x%02X", (unsigned)((utc_now.tm_hour + 12) % 24));
    struct {
        const char* what;
        std::vector<std::string> sim;
        std::vector<std::string> console;
        const char* reason;
        double lag_lo = 0.005, lag_hi = 0.085; // s: the report's first byte after its second, line included
    } cases[] = {
        {"a wrong hour byte in one 0x8F-AB", {"--locked", "--host-time", "--seed=51", poke}, {},
         "report inconsistent"},
        {"a line that holds its bytes 2.6 s", {"--locked", "--host-time", "--seed=52", "--backlog=12:2600"}, {},
         "late report"},
        // At the host's time a stall inside a report lets the next reports out late.
        {"a 3 s stall inside a 0x8F-AC at the host's time", {"--locked", "--host-time", "--seed=55", "--stall=12:3000"},
         {}, "late report"},
        {"a Resolution T whose antenna is cut",
         {"--model=res-t", "--locked", "--host-time", "--seed=53", "--alarm=20:minor:2", "--clear=26:minor:2"},
         {"--receiver=res-t", "--serial=8O1"}, "antenna fault", 0.25, 0.50},
    };
    for (auto& c : cases) {
        ts_run run;
        sock_listener sock;
        ASSERT_TRUE(sock.bind_at(run.dir + "/ref.sock"));
        // The state's events, each hold with its reason (a hold of one second may fall
        // between two writes of the status document).
        std::string prog = write_script(run.dir, "on-event", "printf '%s\\n' \"$1\" >> " + run.dir + "/events.txt");
        std::vector<std::string> args = c.console;
        args.push_back("--chrony=" + run.dir + "/ref.sock");
        args.push_back("--on-event=" + prog);
        ASSERT_TRUE(run.start(c.sim, args)) << c.what;
        const std::string held_line = std::string("#! time service held: ") + c.reason;
        bool held = false;           // the state said the reason
        double sound_at = -1;        // s: the fault is over (the last refusal seen, or the receiver's fix back)
        long long refusals = -1;
        double resumed_after = -1;   // s from sound_at to the next sample
        bool done = e2e_wait_until(
            [&] {
                double now = steady_s();
                size_t before = sock.got.size();
                sock.drain(now);
                json j = run.status();
                if (!j.is_object() || !j.contains("time_service")) return false;
                const json& t = j["time_service"];
                if ((t["reason"].is_string() && t["reason"].get<std::string>() == c.reason) ||
                    e2e_read_file(run.dir + "/events.txt").find(held_line) != std::string::npos)
                    held = true;
                long long r = 0;
                for (const char* k : {"inconsistent", "backwards", "late"})
                    if (t["refusals"][k].is_number()) r += t["refusals"][k].get<long long>();
                bool fix = j["gps_status"].is_object() && j["gps_status"]["code"] == 0 && j["minor_alarms"].is_object() &&
                           (j["minor_alarms"]["bits"].get<int>() & 0x000E) == 0;
                // A refusal (or the receiver without its fix) this pass: not sound yet.
                if ((refusals >= 0 && r != refusals) || (!strcmp(c.reason, "antenna fault") && held && !fix)) {
                    sound_at = now;
                    resumed_after = -1;
                }
                refusals = r;
                if (sound_at > 0 && resumed_after < 0 && sock.got.size() > before) resumed_after = now - sound_at;
                return held && resumed_after >= 0 && sock.got.size() >= before + 1 && now - sound_at > 3;
            },
            90000, 50);
        EXPECT_TRUE(done) << c.what << ": held " << held << ", samples " << sock.got.size() << "\n"
                          << console_errors(&run.con);
        EXPECT_TRUE(held) << c.what;
        EXPECT_GE(resumed_after, 0.0) << c.what;
        EXPECT_LE(resumed_after, 5.0) << c.what;
        ASSERT_GE(sock.got.size(), 5u) << c.what;
        // Against the true time: the simulator's seconds begin on the host clock's, so a
        // right sample names the host second its report arrived in (the report comes
        // less than a second after it), and its offset is minus the report's lag.
        for (size_t i = 0; i < sock.got.size(); i++) {
            const sock_sample& s = sock.got[i];
            double host = (double)s.tv.tv_sec + s.tv.tv_usec * 1e-6;
            long long label = std::llround(host + s.offset);
            EXPECT_EQ(label, (long long)s.tv.tv_sec) << c.what << ": sample " << i << " at " << host;
            EXPECT_GE(-s.offset, c.lag_lo) << c.what << ": sample " << i << " at " << host;
            EXPECT_LE(-s.offset, c.lag_hi) << c.what << ": sample " << i << " at " << host;
        }
    }
}

// PPS through the simulator's edges on a Resolution T: the pulse's quantization error,
// told with the second before, is taken off; what remains is at most a tenth of the
// sawtooth. The reports' lag is measured against the edges and published; the SHM
// sample says it is a PPS's.
TEST(TimeServicePps, SawtoothIsTakenOffAndTheLagMeasured)
{
    ts_run run;
    sock_listener sock;
    claimed_unit claim;
    ASSERT_GE(claim.unit, 0);
    ASSERT_TRUE(sock.bind_at(run.dir + "/ref.sock"));
    const std::string feed = run.dir + "/pps.sock";
    ASSERT_TRUE(run.start({"--model=res-t", "--locked", "--host-time", "--seed=54", "--pps-feed=" + feed},
                          {"--receiver=res-t", "--serial=8O1", "--chrony=" + run.dir + "/ref.sock", "--pps-feed=" + feed,
                           "--ntp-shm=" + std::to_string(claim.unit)}));
    bool enough = e2e_wait_until(
        [&] {
            sock.drain(steady_s());
            return sock.got.size() >= 40;
        },
        90000, 50);
    ASSERT_TRUE(enough) << sock.got.size() << " samples\n" << console_errors(&run.con);
    // The edges are the host's whole seconds plus the sawtooth: a right sample's offset is
    // 0; the sawtooth (30 ns steps, +-15 ns) has a standard deviation of about 8.7 ns.
    double sum = 0, sq = 0;
    for (const sock_sample& s : sock.got) {
        EXPECT_TRUE(s.tv.tv_usec == 0 || s.tv.tv_usec == 999999) << s.tv.tv_sec << "." << s.tv.tv_usec;
        double ns = s.offset * 1e9;
        sum += ns, sq += ns * ns;
    }
    double n = (double)sock.got.size();
    double rms = std::sqrt(sq / n);
    EXPECT_LE(rms, 0.10 * 8.66) << "residual " << rms << " ns, mean " << sum / n << " ns";
    json t = run.status()["time_service"];
    EXPECT_EQ(t["lag_measured"], true);
    ASSERT_TRUE(t["lag_median_s"].is_number());
    // The Resolution family's reports come some 0.3 s after the pulse, within the 0.5 s window.
    EXPECT_GT(t["lag_median_s"].get<double>(), 0.2);
    EXPECT_LT(t["lag_median_s"].get<double>(), 0.5);
    shm_reader shm;
    ASSERT_TRUE(shm.attach(claim.unit));
    EXPECT_EQ(shm.s->precision, -20);
}

namespace {

// Of the simulator's record: how far (s) its labels run ahead of the host clock
// (--start against the host second that is its second 0); LLONG_MIN unknown.
long long sim_label_shift(const sim_proc* sim)
{
    std::string rec = e2e_read_file(sim->record_path);
    int y, mo, d, h, mi, s;
    long long host0;
    size_t at = rec.find(" start "), h0 = rec.find(" host clock ");
    if (at == std::string::npos || h0 == std::string::npos ||
        sscanf(rec.c_str() + at, " start %d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6 ||
        sscanf(rec.c_str() + h0, " host clock %lld", &host0) != 1)
        return LLONG_MIN;
    struct tm t{};
    t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
    return (long long)timegm(&t) - host0;
}

} // namespace

// The receiver's faults that once held the service for ever or served a wrong second,
// each run beside the others at the host's time: a damaged UTC offset in the third
// report, a "no UTC offset" flag and a damaged offset in the two reports after it, a
// time of week 60 s off for 10 seconds (judged with the host clock, and without it),
// a damaged offset at the first minute of a month and a lasting offset change (on a
// host whose clock is not trusted: the receiver's labels alone). Every sample names
// the true second (the host second its report arrived in, moved by --start), and the
// samples come again within 5 s of the fault's end.
TEST(TimeServiceTrust, DamagedOffsetsAndJumpsNeverHoldOrMislabel)
{
    struct {
        const char* what;
        std::vector<std::string> sim;
        long long sound_from; // simulator second from which every second may be served
        bool unsynced = false; // the console takes the host clock as not synchronised
        long long relabel_at = -1; // from this second the right labels are one second earlier (the offset grew)
    } cases[] = {
        {"the third report's offset damaged", {"--seed=61", "--poke=2:8F-AB:8:17"}, 3},
        {"no offset, then a damaged one",
         {"--seed=62", "--poke=12:8F-AB:9:0x08", "--poke=13:8F-AB:8:17"}, 14},
        {"time of week 60 s ahead for 10 s", {"--seed=63", "--tow-jump=10:60", "--tow-jump=20:0"}, 20},
        {"the same, the host clock not trusted", {"--seed=64", "--tow-jump=10:60", "--tow-jump=20:0"}, 20, true},
        {"a damaged offset at a month's first minute",
         {"--seed=65", "--start=2027-02-28T23:59:50", "--poke=15:8F-AB:8:17"}, 16, true},
        // The receiver learns its UTC parameters: from second 12 its UTC is one second
        // earlier, believed after three reports; the host clock, not trusted, follows.
        {"a lasting offset change", {"--seed=66", "--offset-at=12:19"}, 14, true, 12},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    std::vector<std::unique_ptr<ts_run>> runs;
    std::vector<std::unique_ptr<sock_listener>> socks;
    for (auto& c : cases) {
        runs.push_back(std::make_unique<ts_run>());
        socks.push_back(std::make_unique<sock_listener>());
        ASSERT_TRUE(socks.back()->bind_at(runs.back()->dir + "/ref.sock"));
        std::vector<std::string> sim = {"--locked", "--host-time"};
        sim.insert(sim.end(), c.sim.begin(), c.sim.end());
        std::vector<std::string> con = {"--chrony=" + runs.back()->dir + "/ref.sock"};
        if (c.unsynced) con.push_back("--host-unsynced");
        ASSERT_TRUE(runs.back()->start(sim, con)) << c.what;
    }
    std::vector<long long> shift(n, LLONG_MIN), host0(n, -1);
    // Done when three samples of seconds after the fault's end (+5 s) have come.
    auto after_end = [&](size_t i) {
        int k = 0;
        for (const sock_sample& s : socks[i]->got) k += host0[i] >= 0 && s.tv.tv_sec - host0[i] >= cases[i].sound_from + 5;
        return k;
    };
    bool done = e2e_wait_until(
        [&] {
            bool all = true;
            for (size_t i = 0; i < n; i++) {
                socks[i]->drain(steady_s());
                if (shift[i] == LLONG_MIN) shift[i] = sim_label_shift(&runs[i]->sim);
                if (host0[i] < 0) {
                    std::string rec = e2e_read_file(runs[i]->sim.record_path);
                    size_t h0 = rec.find(" host clock ");
                    if (h0 != std::string::npos) sscanf(rec.c_str() + h0, " host clock %lld", &host0[i]);
                }
                all = all && after_end(i) >= 3;
            }
            return all;
        },
        90000, 50);
    for (size_t i = 0; i < n; i++) {
        const auto& c = cases[i];
        EXPECT_TRUE(done) << c.what << ": " << socks[i]->got.size() << " samples\n" << console_errors(&runs[i]->con);
        ASSERT_NE(shift[i], LLONG_MIN) << c.what;
        ASSERT_GE(host0[i], 0) << c.what;
        std::set<long long> served;
        for (const sock_sample& s : socks[i]->got) {
            double host = (double)s.tv.tv_sec + s.tv.tv_usec * 1e-6;
            long long label = std::llround(host + s.offset);
            long long k = (long long)s.tv.tv_sec - host0[i]; // the simulator's second
            long long truth = (long long)s.tv.tv_sec + shift[i] - (c.relabel_at >= 0 && k >= c.relabel_at ? 1 : 0);
            EXPECT_EQ(label, truth) << c.what << ": sample at " << host << " offset " << s.offset;
            double lag = -s.offset - (double)(label - truth) + (double)(truth - (long long)s.tv.tv_sec);
            EXPECT_GE(lag, 0.005) << c.what << ": sample at " << host;
            EXPECT_LE(lag, 0.085) << c.what << ": sample at " << host;
            served.insert(k);
        }
        // Serving is back within 5 s of the fault's end: of seconds sound_from + 5 to
        // + 7, at most one missing (the console's start-up, a second unpaired).
        int back = 0;
        for (long long k = c.sound_from + 5; k <= c.sound_from + 7; k++) back += (int)served.count(k);
        EXPECT_GE(back, 2) << c.what;
    }
}
