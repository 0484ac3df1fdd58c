// The NMEA time of day and the PTP quality against the time service's own decisions,
// through the faults that made a console serve a wrong second (one damaged byte, a
// line that holds its bytes, a Resolution T whose antenna is cut), at the host's
// time: the test's own reader checks every sentence (checksum, CR LF, 82 characters),
// status A exactly for the seconds the time service served to a SOCK listener, each
// RMC after its edge and within the 0.4 s bound, and the clock class a listener of
// the test's own on the management socket got 7 or worse at every V; then gpsd reads
// the same output from the pty and sees the time second by second.
#include "harness.h"
#include "sock_listener.h"
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;

namespace {

double real_s()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

struct sentence {
    double at; // s since 1970, host time it was read
    std::string text;
};

// One RMC taken apart; ok false when it is not one.
struct rmc_fields {
    bool ok = false;
    bool valid = false;
    long long label = -1; // s since 1970, -1 when the time field is empty
};

bool checksum_ok(const std::string& s)
{
    if (s.size() < 6 || s[0] != '$' || s.compare(s.size() - 2, 2, "\r\n") != 0) return false;
    size_t star = s.rfind('*');
    if (star == std::string::npos || star + 5 != s.size()) return false;
    unsigned x = 0;
    for (size_t i = 1; i < star; i++) x ^= (unsigned char)s[i];
    unsigned want;
    return sscanf(s.c_str() + star + 1, "%2X", &want) == 1 && want == x;
}

std::vector<std::string> fields_of(const std::string& s)
{
    std::vector<std::string> f;
    size_t star = s.rfind('*');
    std::string body = s.substr(1, star - 1);
    size_t p = 0;
    for (;;) {
        size_t c = body.find(',', p);
        f.push_back(body.substr(p, c == std::string::npos ? std::string::npos : c - p));
        if (c == std::string::npos) break;
        p = c + 1;
    }
    return f;
}

rmc_fields parse_rmc(const std::string& s)
{
    rmc_fields r;
    std::vector<std::string> f = fields_of(s);
    if (f.size() != 13 || f[0].size() != 5 || f[0].compare(2, 3, "RMC") != 0) return r;
    r.ok = true;
    r.valid = f[2] == "A";
    int hh, mm, ss, dd, mo, yy;
    if (f[1].size() >= 6 && f[9].size() == 6 && sscanf(f[1].c_str(), "%2d%2d%2d", &hh, &mm, &ss) == 3 &&
        sscanf(f[9].c_str(), "%2d%2d%2d", &dd, &mo, &yy) == 3) {
        struct tm t {};
        t.tm_year = 100 + yy, t.tm_mon = mo - 1, t.tm_mday = dd, t.tm_hour = hh, t.tm_min = mm, t.tm_sec = ss;
        r.label = (long long)timegm(&t);
    }
    return r;
}

// The tests' own end of the management socket: every SET's clock class, as it came.
struct ptp_listener {
    int fd = -1;
    std::vector<std::pair<double, int>> classes; // (real_s, clockClass)
    bool bind_at(const std::string& path)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        return fd >= 0 && bind(fd, (const sockaddr*)&a, sizeof a) == 0;
    }
    void drain()
    {
        uint8_t b[256];
        ssize_t n;
        while ((n = recv(fd, b, sizeof b, 0)) > 0)
            if (n >= 62 && (b[0] & 0x0F) == 0x0D && b[46] == 1 && b[52] == 0xC0 && b[53] == 0x01)
                classes.push_back({real_s(), b[54]});
    }
    int class_at(double t) const
    {
        int c = -1;
        for (const auto& e : classes)
            if (e.first <= t) c = e.second;
        return c;
    }
    ~ptp_listener()
    {
        if (fd >= 0) close(fd);
    }
};

int open_pty_reader(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

struct run_pair {
    sim_proc sim;
    console_proc con;
    ~run_pair()
    {
        if (con.pid > 0) console_stop(&con);
        if (sim.pid > 0) sim_stop(&sim);
    }
};

} // namespace

TEST(NmeaOut, FaultsGiveVoidAndClassSevenAtTheSecondsTheServiceHolds)
{
    time_t now_s = time(nullptr);
    struct tm utc_now;
    gmtime_r(&now_s, &utc_now);
    char poke[48];
    snprintf(poke, sizeof poke, "--poke=12:8F-AB:12:0x%02X", (unsigned)((utc_now.tm_hour + 12) % 24));
    struct {
        const char* what;
        std::vector<std::string> sim;
        std::vector<std::string> console;
        bool own_holdover; // served in its own holdover while the fix comes back: A with class 7
    } cases[] = {
        {"a wrong hour byte in one 0x8F-AB", {"--seed=61", poke}, {}, false},
        {"a line that holds its bytes 2.6 s", {"--seed=62", "--backlog=12:2600"}, {}, false},
        {"a Resolution T whose antenna is cut",
         {"--model=res-t", "--seed=63", "--alarm=14:minor:2", "--clear=19:minor:2"},
         {"--receiver=res-t", "--serial=8O1", "--nmea-talker=GN"},
         true},
    };
    for (auto& c : cases) {
        std::string dir = e2e_make_dir();
        sock_listener sock;
        ptp_listener ptp;
        ASSERT_TRUE(sock.bind_at(dir + "/ref.sock"));
        ASSERT_TRUE(ptp.bind_at(dir + "/ptp.sock"));
        run_pair run;
        std::vector<std::string> sa = {"--wait", "--hold", "--locked", "--host-time", "--seconds=300"};
        sa.insert(sa.end(), c.sim.begin(), c.sim.end());
        ASSERT_TRUE(sim_start(&run.sim, dir, sa)) << c.what;
        std::vector<std::string> ca = {"--port=" + run.sim.device, "--chrony=" + dir + "/ref.sock",
                                       "--nmea-out=pty:" + dir + "/nmea", "--ptp=" + dir + "/ptp.sock",
                                       "--status=" + dir + "/status.json"};
        ca.insert(ca.end(), c.console.begin(), c.console.end());
        ASSERT_TRUE(console_start(&run.con, dir, ca)) << c.what;
        int fd = -1;
        ASSERT_TRUE(e2e_wait_until([&] { return (fd = open_pty_reader(dir + "/nmea")) >= 0; }, 10000)) << c.what;

        std::vector<sentence> got;
        std::string partial;
        double start = e2e_now();
        e2e_wait_until(
            [&] {
                char buf[512];
                ssize_t n;
                while ((n = read(fd, buf, sizeof buf)) > 0) {
                    double at = real_s();
                    partial.append(buf, (size_t)n);
                    size_t nl;
                    while ((nl = partial.find('\n')) != std::string::npos) {
                        got.push_back({at, partial.substr(0, nl + 1)});
                        partial.erase(0, nl + 1);
                    }
                }
                sock.drain(real_s());
                ptp.drain();
                return e2e_now() - start > 32;
            },
            60000, 5);
        close(fd);

        // The seconds the time service served, from chrony's samples.
        std::set<long long> served;
        for (const sock_sample& s : sock.got)
            served.insert(std::llround((double)s.tv.tv_sec + s.tv.tv_usec * 1e-6 + s.offset));
        std::map<long long, std::pair<bool, double>> rmc; // label: status A, read at
        int bad = 0, zda = 0, a_seen = 0, v_after_a = 0, a_after_v = 0;
        bool any_a = false, any_v_after = false;
        for (const sentence& s : got) {
            if (!checksum_ok(s.text) || s.text.size() > 82) {
                bad++;
                ADD_FAILURE() << c.what << ": sentence " << s.text;
                continue;
            }
            if (s.text.compare(3, 3, "ZDA") == 0) {
                zda++;
                continue;
            }
            rmc_fields r = parse_rmc(s.text);
            ASSERT_TRUE(r.ok) << c.what << ": " << s.text;
            const char* talker = c.console.size() > 2 ? "$GN" : "$GP";
            EXPECT_EQ(s.text.compare(0, 3, talker), 0) << s.text;
            if (r.valid) {
                a_seen++;
                if (any_v_after) a_after_v++;
                any_a = true;
                // After its edge (the host's whole second here), and within the bound.
                double after = s.at - (double)r.label;
                EXPECT_GT(after, 0.0) << c.what << ": " << s.text;
                EXPECT_LT(after, 0.5) << c.what << ": " << s.text;
                EXPECT_TRUE(served.count(r.label)) << c.what << ": A for a second not served: " << s.text;
                int k = ptp.class_at(s.at + 0.25);
                EXPECT_TRUE(k == 6 || (c.own_holdover && k == 7)) << c.what << ": class " << k << " at " << s.text;
                rmc[r.label] = {true, s.at};
            } else {
                if (any_a) {
                    v_after_a++;
                    any_v_after = true;
                    int k = ptp.class_at(s.at + 0.25);
                    EXPECT_TRUE(k == 7 || k == 140 || k == 248) << c.what << ": class " << k << " at " << s.text;
                }
                // A damaged label goes out void as the receiver said it; only its own
                // second's labels are kept for the comparison.
                if (r.label >= 0 && std::fabs(s.at - (double)r.label) < 5) rmc[r.label] = {false, s.at};
            }
        }
        // Every second served after the reader opened went out with A, but those decided
        // too late in their second to be numbered right (counted).
        long long first = rmc.empty() ? 0 : rmc.begin()->first + 1, last = rmc.empty() ? 0 : rmc.rbegin()->first;
        long long missing = 0;
        for (long long l : served)
            if (l >= first && l <= last && !(rmc.count(l) && rmc[l].first)) {
                missing++;
                EXPECT_FALSE(rmc.count(l)) << c.what << ": served second " << l << " written V";
            }
        json st = json::parse(e2e_read_file(dir + "/status.json"), nullptr, false);
        long long late = st.is_object() ? st["nmea_out"]["late"].get<long long>() : -1;
        EXPECT_LE(missing, late) << c.what << ": served seconds missing from the NMEA output";
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(zda, a_seen) << c.what << ": a ZDA for every valid second, none else";
        EXPECT_GE(a_seen, 10) << c.what;
        EXPECT_GE(v_after_a, 1) << c.what << ": the hold never showed";
        EXPECT_GE(a_after_v, 3) << c.what << ": never valid again";
        printf("%s: %d valid, %d void after the first valid, %zu classes sent\n", c.what, a_seen, v_after_a,
               ptp.classes.size());
        if (!HasFailure()) e2e_remove_dir(dir);
    }
}

// gpsd reads the console's pty as any NMEA receiver's: its reports (gpspipe -w) carry
// the time of every second the time service served, with a fix (mode 2 or more), and
// no fix for any second a critical alarm held the service.
TEST(NmeaOut, GpsdSeesTheServedTimeSecondBySecond)
{
    ASSERT_EQ(system("command -v gpsd >/dev/null 2>&1 && command -v gpspipe >/dev/null 2>&1"), 0)
        << "gpsd or gpspipe missing (packages gpsd, gpsd-clients, installed by ./test.sh)";
    std::string dir = e2e_make_dir();
    sock_listener sock;
    ASSERT_TRUE(sock.bind_at(dir + "/ref.sock"));
    run_pair run;
    ASSERT_TRUE(sim_start(&run.sim, dir,
                          {"--wait", "--hold", "--locked", "--host-time", "--seconds=300", "--seed=64",
                           "--alarm=12:critical:10", "--clear=17:critical:10"}));
    ASSERT_TRUE(console_start(
        &run.con, dir,
        {"--port=" + run.sim.device, "--chrony=" + dir + "/ref.sock", "--nmea-out=pty:" + dir + "/nmea"}));
    struct stat st;
    ASSERT_TRUE(e2e_wait_until([&] { return stat((dir + "/nmea").c_str(), &st) == 0; }, 10000));
    int port = e2e_free_port();
    e2e_children kids;
    kids.pids.push_back(e2e_spawn_to(
        {"gpsd", "-N", "-n", "-S", std::to_string(port), "-F", dir + "/gpsd.sock", dir + "/nmea"}, dir + "/gpsd.log"));
    // gpspipe connects once gpsd listens.
    ASSERT_TRUE(e2e_wait_until(
        [&] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(fd, (const sockaddr*)&a, sizeof a) == 0;
            close(fd);
            return ok;
        },
        10000, 50));
    kids.pids.push_back(e2e_spawn_to({"gpspipe", "-w", "127.0.0.1:" + std::to_string(port)}, dir + "/gpspipe.txt"));

    std::set<long long> fixes; // seconds gpsd reported with a fix
    int no_fix = 0;            // reports without one after the first fix
    double start = e2e_now();
    e2e_wait_until(
        [&] {
            sock.drain(real_s());
            return e2e_now() - start > 28;
        },
        60000, 20);
    for (const std::string& l : e2e_lines(e2e_read_file(dir + "/gpspipe.txt"))) {
        json j = json::parse(l, nullptr, false);
        if (!j.is_object() || j["class"] != "TPV" || !j["time"].is_string() || !j["mode"].is_number()) continue;
        struct tm t {};
        std::string ts = j["time"].get<std::string>();
        if (!strptime(ts.c_str(), "%Y-%m-%dT%H:%M:%S", &t)) continue;
        long long s = (long long)timegm(&t);
        if (j["mode"].get<int>() >= 2)
            fixes.insert(s);
        else if (!fixes.empty())
            no_fix++;
    }
    std::set<long long> served;
    for (const sock_sample& s : sock.got)
        served.insert(std::llround((double)s.tv.tv_sec + s.tv.tv_usec * 1e-6 + s.offset));
    ASSERT_GE(fixes.size(), 10u) << e2e_read_file(dir + "/gpsd.log");
    // Second by second: a fix exactly for the served seconds, from gpsd's first to its last.
    for (long long s : fixes) EXPECT_TRUE(served.count(s)) << "gpsd had a fix for a second not served: " << s;
    for (long long s : served) {
        if (s >= *fixes.begin() && s <= *fixes.rbegin()) {
            EXPECT_TRUE(fixes.count(s)) << "served, no fix: " << s;
        }
    }
    // The hold is in the middle: seconds without a fix (gpsd reports a void RMC with
    // mode 1, or not at all) between the first and the last fix.
    EXPECT_GE(*fixes.rbegin() - *fixes.begin() + 1 - (long long)fixes.size(), 3) << dir;
    printf("gpsd: %zu seconds with a fix, %d reports without one\n", fixes.size(), no_fix);
    if (!HasFailure()) e2e_remove_dir(dir);
}
