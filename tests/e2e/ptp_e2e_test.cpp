// The grandmaster's clock quality through real linuxptp: two network namespaces joined
// by a veth pair, ptp4l with software time stamps as grandmaster in one and as a slave
// in the other, the console at the host's time telling the grandmaster's ptp4l its
// quality over the management socket. The slave's PARENT_DATA_SET (pmc) must show
// class 6 while locked, 7 within seconds of the antenna going, 140 once the holdover
// error estimate passes a small --ptp-holdover-spec, and 6 again after the lock comes
// back; a grandmaster ptp4l started after the console learns the class within 16 s.
// Needs root and network namespaces; skipped with the reason otherwise.
#include "harness.h"
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;

namespace {

int run_quiet(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

bool have(const char* prog) { return run_quiet(std::string("command -v ") + prog) == 0; }

// Two namespaces and the veth between them; removed again by the destructor.
struct netns_pair {
    std::string a, b, va, vb;
    bool up = false;
    std::string why;
    bool make()
    {
        std::string tag = std::to_string(getpid() % 100000);
        a = "qvgm" + tag, b = "qvsl" + tag, va = "qvg" + tag, vb = "qvs" + tag;
        if (geteuid() != 0) {
            why = "not root: network namespaces need CAP_SYS_ADMIN";
            return false;
        }
        if (!have("ip") || !have("ptp4l") || !have("pmc")) {
            why = "ip, ptp4l or pmc missing (packages iproute2, linuxptp)";
            return false;
        }
        if (run_quiet("ip netns add " + a) != 0) {
            why = "cannot make a network namespace here";
            return false;
        }
        up = true;
        const std::string steps[] = {
            "ip netns add " + b,
            "ip link add " + va + " type veth peer name " + vb,
            "ip link set " + va + " netns " + a,
            "ip link set " + vb + " netns " + b,
            "ip -n " + a + " addr add 10.231.7.1/24 dev " + va,
            "ip -n " + b + " addr add 10.231.7.2/24 dev " + vb,
            "ip -n " + a + " link set " + va + " up",
            "ip -n " + b + " link set " + vb + " up",
            "ip -n " + a + " link set lo up",
            "ip -n " + b + " link set lo up",
        };
        for (const std::string& s : steps) {
            if (run_quiet(s) != 0) {
                why = "failed: " + s;
                return false;
            }
        }
        return true;
    }
    ~netns_pair()
    {
        if (!up) return;
        run_quiet("ip netns del " + a);
        run_quiet("ip netns del " + b);
    }
};

pid_t start_ptp4l(const netns_pair& ns, bool gm, const std::string& dir)
{
    std::string sock = dir + (gm ? "/gm.sock" : "/slave.sock");
    std::vector<std::string> argv = {"ip", "netns", "exec", gm ? ns.a : ns.b, "ptp4l", "-S", "-m", "-i",
                                     gm ? ns.va : ns.vb, "--uds_address=" + sock,
                                     // Announces four times a second: a class change reaches the slave at once.
                                     "--logAnnounceInterval=-2", "--announceReceiptTimeout=3", "--kernel_leap=0"};
    // Neither may touch the host's clock: both namespaces share it, a slave's servo
    // chasing its own clock runs it 10 % off, and a grandmaster that is not free
    // running clears the kernel's "unsynchronised" flag, which other programs read.
    argv.push_back("--free_running=1");
    if (!gm) argv.push_back("-s");
    return e2e_spawn_to(argv, dir + (gm ? "/gm.log" : "/slave.log"));
}

// A field of a pmc answer over a ptp4l's Unix socket; -1 when there is none.
long pmc_field(const std::string& sock, const char* what, const char* field)
{
    std::string cmd = "pmc -u -b 0 -s " + sock + " 'GET " + what + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char line[256];
    long v = -1;
    while (fgets(line, sizeof line, p)) {
        char name[64], val[64];
        if (sscanf(line, " %63s %63s", name, val) == 2 && std::string(name) == field) v = strtol(val, nullptr, 0);
    }
    pclose(p);
    return v;
}

json status_of(const std::string& path) { return json::parse(e2e_read_file(path), nullptr, false); }

// The host clock's frequency, tick, "unsynchronised" flag and TAI offset (adjtimex
// read-only), to prove nothing steered it or told the kernel it is synchronised.
std::vector<long> clock_rate()
{
    timex t{};
    adjtimex(&t);
    return {t.freq, t.tick, t.status & STA_UNSYNC, t.tai};
}

} // namespace

TEST(PtpGrandmaster, ClassFollowsLockHoldoverAndItsErrorThroughPtp4l)
{
    netns_pair ns;
    if (!ns.make()) GTEST_SKIP() << ns.why;
    std::string dir = e2e_make_dir();
    std::vector<long> rate_before = clock_rate();
    e2e_children kids;
    kids.pids.push_back(start_ptp4l(ns, false, dir));
    std::string gm_sock = dir + "/gm.sock", slave_sock = dir + "/slave.sock";
    auto slave_class = [&] { return pmc_field(slave_sock, "PARENT_DATA_SET", "gm.ClockClass"); };
    auto gm_setting = [&](const char* f) { return pmc_field(gm_sock, "GRANDMASTER_SETTINGS_NP", f); };
    std::string status = dir + "/status.json";

    {
        // At the host's time: locked and served, the antenna lost for 20 s and back.
        const int LOSS = 30, BACK = 50; // simulated seconds
        sim_proc sim;
        console_proc con;
        struct stop_both {
            sim_proc* s;
            console_proc* c;
            ~stop_both()
            {
                if (c->pid > 0) console_stop(c);
                if (s->pid > 0) sim_stop(s);
            }
        } stopper{&sim, &con};
        ASSERT_TRUE(sim_start(&sim, dir,
                              {"--wait", "--hold", "--locked", "--host-time", "--seed=36",
                               "--alarm=" + std::to_string(LOSS) + ":minor:2",
                               "--clear=" + std::to_string(BACK) + ":minor:2", "--seconds=400"}));
        ASSERT_TRUE(console_start(&con, dir, {"--port=" + sim.device, "--status=" + status, "--ptp=" + gm_sock}));

        // No grandmaster yet: the console counts the refusals and runs on, locked at class 6.
        bool refused_and_locked = e2e_wait_until(
            [&] {
                json j = status_of(status);
                return j.is_object() && j["ptp"].is_object() && j["ptp"]["failures"].is_number() &&
                       j["ptp"]["failures"].get<long>() >= 1 && j["ptp"]["clock_class"] == 6;
            },
            30000, 100);
        ASSERT_TRUE(refused_and_locked) << e2e_read_file(status) << console_errors(&con);
        // A grandmaster started now learns the class from the periodic message.
        double gm_started = e2e_now();
        kids.pids.push_back(start_ptp4l(ns, true, dir));
        bool learnt = e2e_wait_until([&] { return gm_setting("clockClass") == 6; }, 30000, 200);
        double learnt_after = e2e_now() - gm_started;
        EXPECT_TRUE(learnt);
        EXPECT_LE(learnt_after, 16.0 + 2.0) << "a restarted ptp4l waited too long for the quality";
        printf("a grandmaster started late learnt class 6 after %.1f s\n", learnt_after);
        EXPECT_EQ(gm_setting("timeSource"), 0x20);
        EXPECT_EQ(gm_setting("currentUtcOffset"), 37);
        EXPECT_EQ(gm_setting("currentUtcOffsetValid"), 1);
        EXPECT_EQ(gm_setting("timeTraceable"), 1);

        // The slave follows the grandmaster through its announces.
        EXPECT_TRUE(e2e_wait_until([&] { return slave_class() == 6; }, 30000, 200)) << "the slave never saw 6";

        // Antenna gone: holdover. The slave sees 7 within seconds of the receiver saying so.
        double holdover_at = -1;
        ASSERT_TRUE(e2e_wait_until(
            [&] {
                json j = status_of(status);
                if (j.is_object() && j["discipline_mode"]["code"] == 2) holdover_at = e2e_now();
                return holdover_at > 0;
            },
            90000, 50));
        long seen = -1;
        bool seven = e2e_wait_until([&] { return (seen = slave_class()) == 7; }, 20000, 200);
        EXPECT_TRUE(seven) << "last class " << seen;
        EXPECT_LE(e2e_now() - holdover_at, 5.0);
        EXPECT_EQ(gm_setting("timeSource"), 0xA0);

        // The antenna back: locked and served again, class 6.
        bool back = e2e_wait_until([&] { return slave_class() == 6; }, 60000, 300);
        EXPECT_TRUE(back) << "never back to 6; status " << e2e_read_file(status);
        json j = status_of(status);
        EXPECT_GE(j["ptp"]["answered"].get<long>(), 3);
        EXPECT_EQ(j["ptp"]["garbage"].get<long>(), 0);
        EXPECT_EQ(j["ptp"]["rejected"].get<long>(), 0);
    }
    {
        // Fast: ten simulated minutes locked teach the drift (the service serves nothing
        // above --speed=1, but the oscillator locked: 7), then holdover, where the
        // simulator's drift takes the estimate past the limit: 140.
        sim_proc sim;
        console_proc con;
        struct stop_both {
            sim_proc* s;
            console_proc* c;
            ~stop_both()
            {
                if (c->pid > 0) console_stop(c);
                if (s->pid > 0) sim_stop(s);
            }
        } stopper{&sim, &con};
        const double spec_s = 2e-5;
        // A directory of its own: the first run's output files must not be read as this one's.
        std::string fast = dir + "/fast";
        ASSERT_EQ(mkdir(fast.c_str(), 0755), 0);
        std::string status = fast + "/status.json";
        ASSERT_TRUE(sim_start(&sim, fast,
                              {"--wait", "--hold", "--locked", "--speed=200", "--seed=37", "--drift=1000",
                               "--alarm=900:minor:2", "--seconds=20000"}));
        ASSERT_TRUE(console_start(
            &con, fast,
            {"--port=" + sim.device, "--status=" + status, "--ptp=" + gm_sock, "--ptp-holdover-spec=2e-5"}));
        bool in_spec = false;
        double err_at_140 = -1;
        long seen = -1;
        bool beyond = e2e_wait_until(
            [&] {
                json j = status_of(status);
                if (!j.is_object() || j["discipline_mode"]["code"] != 2) return false;
                double err = j["time_service"]["holdover_error_s"].get<double>();
                seen = slave_class();
                if (seen == 7 && err < spec_s * 0.9) in_spec = true;
                if (seen != 140) return false;
                err_at_140 = err;
                return true;
            },
            90000, 100);
        EXPECT_TRUE(in_spec) << "class 7 never seen in holdover within the limit";
        EXPECT_TRUE(beyond) << "last class " << seen << "; status " << e2e_read_file(status);
        EXPECT_GT(err_at_140, spec_s);
        EXPECT_EQ(gm_setting("timeTraceable"), 0);
        EXPECT_EQ(gm_setting("timeSource"), 0xA0);
    }
    EXPECT_EQ(clock_rate(), rate_before) << "the host clock's frequency, sync flag or TAI offset was changed";
    if (!HasFailure())
        e2e_remove_dir(dir);
    else
        printf("kept %s\n", dir.c_str());
}

// Bad neighbours: an NMEA target that cannot be opened gives one line and the console
// runs on; a "ptp4l" that answers every message with garbage, and then not at all, is
// counted and ignored.
TEST(PtpGrandmaster, GarbageAnswersAndAnUnwritableTargetAreCountedNotFatal)
{
    std::string dir = e2e_make_dir();
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/fake.sock", dir.c_str());
    ASSERT_EQ(bind(fd, (const sockaddr*)&a, sizeof a), 0);
    sim_proc sim;
    console_proc con;
    ASSERT_TRUE(sim_start(&sim, dir, {"--wait", "--hold", "--locked", "--seed=38", "--seconds=300"}));
    std::string status = dir + "/status.json";
    ASSERT_TRUE(console_start(&con, dir,
                              {"--port=" + sim.device, "--status=" + status, "--ptp=" + dir + "/fake.sock",
                               "--nmea-out=" + dir + "/no/such/device"}));
    int answered = 0;
    bool counted = e2e_wait_until(
        [&] {
            uint8_t b[256];
            sockaddr_un from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd, b, sizeof b, 0, (sockaddr*)&from, &fl);
            if (n > 0 && answered < 2) {
                // A reply of the right length that is no PTP message, then one cut short.
                uint8_t junk[62];
                for (size_t i = 0; i < sizeof junk; i++) junk[i] = (uint8_t)(i * 29 + answered);
                sendto(fd, junk, answered ? 20 : sizeof junk, 0, (const sockaddr*)&from, fl);
                answered++;
            }
            json j = status_of(status);
            return j.is_object() && j["ptp"].is_object() && j["ptp"]["garbage"].get<long>() >= 2 &&
                   j["ptp"]["unanswered"].get<long>() >= 1;
        },
        60000, 20);
    EXPECT_TRUE(counted) << e2e_read_file(status);
    json j = status_of(status);
    EXPECT_EQ(j["ptp"]["answered"].get<long>(), 0);
    EXPECT_EQ(j["ptp"]["failures"].get<long>(), 0);
    EXPECT_FALSE(j.contains("nmea_out") && j["nmea_out"]["seconds_sent"].get<long>() > 0);
    std::string err = console_errors(&con);
    EXPECT_NE(err.find("--nmea-out=" + dir + "/no/such/device: "), std::string::npos) << err;
    // Still running: the status document keeps being written.
    long long packets = e2e_status_count(status, "packets");
    EXPECT_TRUE(e2e_wait_until([&] { return e2e_status_count(status, "packets") > packets; }, 10000));
    EXPECT_EQ(console_stop(&con), 0);
    sim_stop(&sim);
    close(fd);
    if (!HasFailure()) e2e_remove_dir(dir);
}
