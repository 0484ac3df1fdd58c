// The simulator on its own, through a real pty, read and driven by the tests' own
// TSIP reader: the once-a-second timing reports and their time fields, the life
// cycle, the answers to every request, the settings, the discipline commands and
// resets, the faults, the record of what it received, pacing and its options.
#include "harness.h"
#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// A simulator with the tests at the other end of its pty.
struct session {
    std::string dir = e2e_make_dir();
    sim_proc sim;
    line_peer peer;

    bool start(std::vector<std::string> args)
    {
        args.push_back("--hold");
        return sim_start(&sim, dir, args) && peer_open(&peer, sim.device);
    }
    bool finished() const { return e2e_read_file(sim.err_path).find("quorvel-sim: summary") != std::string::npos; }
    // Reads until the simulator's --seconds have run and it has said so.
    bool run_out(int timeout_ms = 30000)
    {
        peer_read(&peer, timeout_ms, [&] { return finished(); });
        peer_read(&peer, 100);
        return finished();
    }
    // Reads until n supplemental timing reports have arrived.
    void read_seconds(size_t n, int timeout_ms = 20000)
    {
        peer_read(&peer, timeout_ms, [&] { return packets_matching(packets(), {0x8F, 0xAC}).size() >= n; });
    }
    std::vector<tsip_packet> packets() const { return e2e_packets(peer.raw); }
    std::vector<tsip_packet> ab() const { return packets_matching(packets(), {0x8F, 0xAB}); }
    std::vector<tsip_packet> ac() const { return packets_matching(packets(), {0x8F, 0xAC}); }
    ~session()
    {
        peer_close(&peer);
        if (sim.pid > 0) {
            EXPECT_EQ(sim_stop(&sim), 0) << e2e_read_file(sim.err_path);
        }
        e2e_remove_dir(dir);
    }
};

// Fields of 0x8F-AC, offsets counted from the id.
uint8_t ac_rcvr_mode(const tsip_packet& p) { return p.b[2]; }
uint8_t ac_disc_mode(const tsip_packet& p) { return p.b[3]; }
uint8_t ac_survey(const tsip_packet& p) { return p.b[4]; }
uint32_t ac_holdover(const tsip_packet& p) { return be32(p.b, 5); }
uint16_t ac_critical(const tsip_packet& p) { return be16(p.b, 9); }
uint16_t ac_minor(const tsip_packet& p) { return be16(p.b, 11); }
uint8_t ac_gps_status(const tsip_packet& p) { return p.b[13]; }
uint8_t ac_activity(const tsip_packet& p) { return p.b[14]; }
float ac_pps(const tsip_packet& p) { return be_single(p.b, 17); }
float ac_osc(const tsip_packet& p) { return be_single(p.b, 21); }
float ac_dac(const tsip_packet& p) { return be_single(p.b, 29); }
float ac_temp(const tsip_packet& p) { return be_single(p.b, 33); }
double ac_lat(const tsip_packet& p) { return be_double(p.b, 37); }
double ac_lon(const tsip_packet& p) { return be_double(p.b, 45); }
double ac_alt(const tsip_packet& p) { return be_double(p.b, 53); }

uint32_t ab_tow(const tsip_packet& p) { return be32(p.b, 2); }
int16_t ab_offset(const tsip_packet& p) { return (int16_t)be16(p.b, 8); }
uint8_t ab_flags(const tsip_packet& p) { return p.b[10]; }

// "YYYY-MM-DD HH:MM:SS" of the time fields of 0x8F-AB.
std::string ab_when(const tsip_packet& p)
{
    char s[40];
    snprintf(s, sizeof s, "%04u-%02u-%02u %02u:%02u:%02u", be16(p.b, 16), p.b[15], p.b[14], p.b[13], p.b[12],
             p.b[11]);
    return s;
}

std::string when_of(time_t t)
{
    tm c;
    gmtime_r(&t, &c);
    char s[40];
    strftime(s, sizeof s, "%Y-%m-%d %H:%M:%S", &c);
    return s;
}

time_t utc_of(const char* iso)
{
    tm c{};
    strptime(iso, "%Y-%m-%dT%H:%M:%S", &c);
    return timegm(&c);
}

// ---- The once-a-second timing reports

struct time_case {
    const char* name;
    const char* extra;   // option added
    bool utc;            // time fields in UTC (else GPS)
    bool rollover;       // dates 1024 weeks early
};

void PrintTo(const time_case& t, std::ostream* os) { *os << t.name; }

class TimingReports : public ::testing::TestWithParam<time_case> {};

TEST_P(TimingReports, EverySecondPrimaryThenSupplementalWithConsistentTime)
{
    const time_case& tc = GetParam();
    const char* start = "2024-12-31T23:59:55";
    session s;
    std::vector<std::string> args = {"--locked", "--speed=50", "--seconds=10", "--seed=3",
                                     std::string("--start=") + start};
    if (tc.extra[0]) args.push_back(tc.extra);
    ASSERT_TRUE(s.start(args));
    ASSERT_TRUE(s.run_out());

    // The two timing reports alternate, primary first, once a second.
    std::vector<tsip_packet> timing;
    for (const tsip_packet& p : s.packets())
        if (p.b.size() >= 2 && p.b[0] == 0x8F && (p.b[1] == 0xAB || p.b[1] == 0xAC)) timing.push_back(p);
    ASSERT_EQ(timing.size(), 20u);
    time_t t0 = utc_of(start);
    long long gps0 = (long long)t0 - 315964800 + 18;
    for (int k = 0; k < 10; k++) {
        const tsip_packet& ab = timing[2 * k];
        const tsip_packet& ac = timing[2 * k + 1];
        ASSERT_EQ(ab.b[1], 0xAB) << k;
        ASSERT_EQ(ac.b[1], 0xAC) << k;
        EXPECT_EQ(ab.b.size(), 18u); // 17 bytes after the id
        EXPECT_EQ(ac.b.size(), 69u); // 68 bytes after the id
        long long gps = gps0 + k;
        EXPECT_EQ(ab_tow(ab), (uint32_t)(gps % 604800)) << k;
        EXPECT_EQ(be16(ab.b, 6), (uint16_t)(gps / 604800 - (tc.rollover ? 1024 : 0))) << k;
        EXPECT_EQ(ab_offset(ab), 18);
        EXPECT_EQ(ab_flags(ab), tc.utc ? 0x03 : 0x00);
        time_t shown = t0 + k + (tc.utc ? 0 : 18) - (tc.rollover ? 1024LL * 604800 : 0);
        EXPECT_EQ(ab_when(ab), when_of(shown)) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, TimingReports,
                         ::testing::Values(time_case{"gps", "", false, false}, time_case{"utc", "--utc", true, false},
                                           time_case{"rollover", "--rollover", false, true}),
                         [](const ::testing::TestParamInfo<time_case>& i) { return std::string(i.param.name); });

TEST(TimingReports, LockedSamplesArePlausibleAndDriftSlowly)
{
    session s;
    ASSERT_TRUE(s.start({"--locked", "--speed=200", "--seconds=600", "--seed=4", "--lat=-37.785", "--lon=145.125",
                         "--alt=157.55"}));
    ASSERT_TRUE(s.run_out());
    std::vector<tsip_packet> ac = s.ac();
    ASSERT_EQ(ac.size(), 600u);
    float tmin = 1e9, tmax = -1e9;
    for (size_t k = 0; k < ac.size(); k++) {
        const tsip_packet& p = ac[k];
        EXPECT_EQ(ac_rcvr_mode(p), 7);
        EXPECT_EQ(ac_disc_mode(p), 0);
        EXPECT_EQ(ac_activity(p), 0);
        EXPECT_EQ(ac_survey(p), 100);
        EXPECT_EQ(ac_minor(p), 0);
        EXPECT_EQ(ac_critical(p), 0);
        EXPECT_LT(std::fabs(ac_pps(p)), 25.0f) << k;
        EXPECT_LT(std::fabs(ac_osc(p)), 0.5f) << k;
        EXPECT_NEAR(ac_dac(p), 0.2f, 0.05f) << k;
        EXPECT_NEAR(ac_temp(p), 40.0f, 0.2f) << k;
        if (k) {
            EXPECT_LT(std::fabs(ac_temp(p) - ac_temp(ac[k - 1])), 0.01f) << k;
        }
        tmin = std::min(tmin, ac_temp(p));
        tmax = std::max(tmax, ac_temp(p));
        EXPECT_NEAR(ac_lat(p) * 180.0 / M_PI, -37.785, 1e-9);
        EXPECT_NEAR(ac_lon(p) * 180.0 / M_PI, 145.125, 1e-9);
        EXPECT_DOUBLE_EQ(ac_alt(p), 157.55);
    }
    EXPECT_GT(tmax - tmin, 0.01f) << "the temperature moves by some hundredths";
    // 8 to 12 satellites, with signal levels.
    std::vector<tsip_packet> levels = packets_matching(s.packets(), {0x47});
    ASSERT_GT(levels.size(), 100u);
    for (const tsip_packet& p : levels) {
        ASSERT_GE(p.b[1], 8);
        ASSERT_LE(p.b[1], 12);
        ASSERT_EQ(p.b.size(), 2u + 5u * p.b[1]);
        for (int i = 0; i < p.b[1]; i++) EXPECT_GT(be_single(p.b, 3 + 5 * i), 0.0f);
    }
    EXPECT_FALSE(packets_matching(s.packets(), {0x6D}).empty());
    EXPECT_FALSE(packets_matching(s.packets(), {0x5C}).empty());
    EXPECT_FALSE(packets_matching(s.packets(), {0x8F, 0xA7}).empty());
}

TEST(TimingReports, TheSameSeedGivesTheSameRun)
{
    auto run = [](const char* seed) {
        session s;
        EXPECT_TRUE(s.start({"--locked", "--speed=100", "--seconds=30", "--start=2024-05-01T00:00:00", seed}));
        EXPECT_TRUE(s.run_out());
        return s.peer.raw;
    };
    std::string a = run("--seed=7"), b = run("--seed=7"), c = run("--seed=8");
    EXPECT_GT(a.size(), 3000u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

// ---- The life cycle

std::vector<int> distinct_in_order(const std::vector<tsip_packet>& ac, uint8_t (*field)(const tsip_packet&))
{
    std::vector<int> seq;
    for (const tsip_packet& p : ac)
        if (seq.empty() || seq.back() != field(p)) seq.push_back(field(p));
    return seq;
}

TEST(LifeCycle, PowerUpWarmsLocksAndSurveys)
{
    session s;
    ASSERT_TRUE(s.start({"--speed=200", "--seconds=200", "--warmup=20", "--survey=40", "--seed=1"}));
    ASSERT_TRUE(s.run_out());
    std::vector<tsip_packet> all = s.packets(), ac = s.ac(), ab = s.ab();
    ASSERT_EQ(ac.size(), 200u);
    // A power-up announces itself with the version and health reports.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0].b[0], 0x45);
    EXPECT_EQ(all[1].b[0], 0x46);
    // Warming up, frequency locking, placing the PPS, the loop filter, phase locking.
    EXPECT_EQ(distinct_in_order(ac, ac_activity), (std::vector<int>{1, 2, 3, 4, 0}));
    EXPECT_EQ(distinct_in_order(ac, ac_disc_mode), (std::vector<int>{1, 0}));
    EXPECT_EQ(distinct_in_order(ac, ac_gps_status), (std::vector<int>{1, 8, 0}));
    EXPECT_EQ(distinct_in_order(ac, ac_rcvr_mode), (std::vector<int>{0, 7}));
    // No time and no UTC offset at first, then both.
    EXPECT_EQ(ab_flags(ab.front()), 0x0C);
    EXPECT_EQ(ab_offset(ab.front()), 0);
    EXPECT_EQ(ab_flags(ab.back()), 0x00);
    EXPECT_EQ(ab_offset(ab.back()), 18);
    // The survey runs from 0 to 100 % with minor alarm bit 5, then holds the position.
    int last = 0;
    bool surveyed = false;
    for (const tsip_packet& p : ac) {
        EXPECT_GE(ac_survey(p), last);
        last = ac_survey(p);
        if (last == 100) surveyed = true;
        if (surveyed) {
            EXPECT_EQ(ac_minor(p) & 0x0020, 0);
        } else if (last > 0) {
            EXPECT_EQ(ac_minor(p) & 0x0020, 0x0020);
        }
    }
    EXPECT_TRUE(surveyed);
    EXPECT_EQ(ac_minor(ac.back()), 0);
    // The oven warms up from the room's temperature.
    EXPECT_GT(ac_temp(ac.back()) - ac_temp(ac.front()), 10.0f);
    EXPECT_NEAR(ac_temp(ac.back()), 40.0f, 0.3f);
}

// ---- Requests

struct request_case {
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;   // leading bytes of the answer
    size_t length;                // id and data of the answer
    size_t count;                 // answers at least
};

TEST(Requests, EveryConsoleRequestIsAnsweredWithItsReport)
{
    const std::vector<request_case> cases = {
        {{0x1C, 0x01}, {0x1C, 0x81}, 0, 1},       {{0x1C, 0x03}, {0x1C, 0x83}, 0, 1},
        {{0x1F}, {0x45}, 11, 1},                  {{0x24}, {0x6D}, 0, 1},
        {{0x26}, {0x46}, 3, 1},                   {{0x26}, {0x4B}, 4, 1},
        {{0x27}, {0x47}, 0, 1},                   {{0x29}, {0x49}, 33, 1},
        {{0x35}, {0x55}, 5, 1},                   {{0x37}, {0x57}, 9, 1},
        {{0x39, 0x03, 0x00}, {0x59, 0x03}, 34, 1}, {{0x39, 0x06, 0x00}, {0x59, 0x06}, 34, 1},
        {{0x3A, 0x00}, {0x5A}, 26, 8},            {{0x3B, 0x00}, {0x5B}, 17, 8},
        {{0x3C, 0x00}, {0x5C}, 25, 8},            {{0x3F, 0x11}, {0x5F, 0x11}, 4, 1},
        {{0x70}, {0x70}, 5, 1},                   {{0xBB, 0x00}, {0xBB, 0x00}, 41, 1},
        {{0x8E, 0x15}, {0x8F, 0x15}, 44, 1},      {{0x8E, 0x41}, {0x8F, 0x41}, 18, 1},
        {{0x8E, 0x42}, {0x8F, 0x42}, 20, 1},      {{0x8E, 0x4A}, {0x8F, 0x4A}, 17, 1},
        {{0x8E, 0xA0}, {0x8F, 0xA0}, 20, 1},      {{0x8E, 0xA1}, {0x8F, 0xA1}, 3, 1},
        {{0x8E, 0xA2}, {0x8F, 0xA2}, 3, 1},       {{0x8E, 0xA5}, {0x8F, 0xA5}, 6, 1},
        {{0x8E, 0xA8, 0x00}, {0x8F, 0xA8, 0x00}, 11, 1}, {{0x8E, 0xA8, 0x01}, {0x8F, 0xA8, 0x01}, 15, 1},
        {{0x8E, 0xA8, 0x02}, {0x8F, 0xA8, 0x02}, 11, 1}, {{0x8E, 0xA8, 0x03}, {0x8F, 0xA8, 0x03}, 7, 1},
        {{0x8E, 0xA9}, {0x8F, 0xA9}, 12, 1},      {{0x8E, 0xAB}, {0x8F, 0xAB}, 18, 1},
        {{0x41}, {0x13, 0x41}, 2, 1}, // an unknown command is returned as unparsable
    };
    session s;
    // The clock stands still until the first command, so nothing but answers comes back.
    ASSERT_TRUE(s.start({"--locked", "--speed=5", "--seconds=2", "--wait", "--seed=2", "--sats=10"}));
    for (const request_case& c : cases) peer_send(&s.peer, c.request);
    ASSERT_TRUE(s.run_out());
    std::vector<tsip_packet> all = s.packets();
    for (const request_case& c : cases) {
        std::vector<tsip_packet> got = packets_matching(all, c.reply);
        EXPECT_GE(got.size(), c.count) << e2e_hex(c.request);
        for (const tsip_packet& p : got) {
            EXPECT_TRUE(p.ok);
            if (c.length) {
                EXPECT_EQ(p.b.size(), c.length) << e2e_hex(c.request);
            }
        }
    }
    // Variable lengths agree with their own count fields.
    tsip_packet fw = packets_matching(all, {0x1C, 0x81}).at(0);
    EXPECT_EQ(fw.b.size(), 11u + fw.b[10]);
    tsip_packet hw = packets_matching(all, {0x1C, 0x83}).at(0);
    EXPECT_EQ(hw.b.size(), 14u + hw.b[13]);
    tsip_packet sel = packets_matching(all, {0x6D}).at(0);
    EXPECT_EQ(sel.b.size(), 18u + (sel.b[1] >> 4));
    tsip_packet lev = packets_matching(all, {0x47}).at(0);
    EXPECT_EQ(lev.b.size(), 2u + 5u * lev.b[1]);
}

// ---- Settings

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct setting_case {
    const char* name;
    std::vector<uint8_t> set;
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;  // the whole answer, to the set and to the later request
};

TEST(Settings, SetCommandsAreAnsweredAndShowInLaterReports)
{
    // A cable delay whose encoding holds a DLE byte: it must travel doubled and come back whole.
    const std::vector<uint8_t> delay = {0x3E, 0x7A, 0xD7, 0xF2, 0x9A, 0xBC, 0xAF, 0x10};
    const std::vector<setting_case> cases = {
        {"pps", cat(cat({0x8E, 0x4A, 0x00, 0x00, 0x01}, delay), bytes_single(300.0f)), {0x8E, 0x4A},
         cat(cat({0x8F, 0x4A, 0x00, 0x00, 0x01}, delay), bytes_single(300.0f))},
        {"osc edge", {0x8E, 0xA1, 0x01}, {0x8E, 0xA1}, {0x8F, 0xA1, 0x01}},
        {"filters", {0x70, 0x00, 0x01, 0x00, 0x01}, {0x70}, {0x70, 0x00, 0x01, 0x00, 0x01}},
        {"io options", {0x35, 0x13, 0x03, 0x01, 0x08}, {0x35}, {0x55, 0x13, 0x03, 0x01, 0x08}},
        {"packet mask", {0x8E, 0xA5, 0x00, 0x55, 0x00, 0x00}, {0x8E, 0xA5}, {0x8F, 0xA5, 0x00, 0x55, 0x00, 0x00}},
        {"loop", cat(cat({0x8E, 0xA8, 0x00}, bytes_single(500.0f)), bytes_single(0.9f)), {0x8E, 0xA8, 0x00},
         cat(cat({0x8F, 0xA8, 0x00}, bytes_single(500.0f)), bytes_single(0.9f))},
        {"oscillator", cat(cat(cat({0x8E, 0xA8, 0x01}, bytes_single(2.5f)), bytes_single(0.0f)), bytes_single(4.0f)),
         {0x8E, 0xA8, 0x01},
         cat(cat(cat({0x8F, 0xA8, 0x01}, bytes_single(2.5f)), bytes_single(0.0f)), bytes_single(4.0f))},
        {"recovery", cat(cat({0x8E, 0xA8, 0x02}, bytes_single(100.0f)), bytes_single(20.0f)), {0x8E, 0xA8, 0x02},
         cat(cat({0x8F, 0xA8, 0x02}, bytes_single(100.0f)), bytes_single(20.0f))},
        {"initial dac", cat({0x8E, 0xA8, 0x03}, bytes_single(1.5f)), {0x8E, 0xA8, 0x03},
         cat({0x8F, 0xA8, 0x03}, bytes_single(1.5f))},
        {"survey", {0x8E, 0xA9, 0x01, 0x00, 0x00, 0x00, 0x13, 0x88, 0x00, 0x00, 0x00, 0x00}, {0x8E, 0xA9},
         {0x8F, 0xA9, 0x01, 0x00, 0x00, 0x00, 0x13, 0x88, 0x00, 0x00, 0x00, 0x00}},
        // 0.35 V is code 560988 of the 20-bit DAC over -5..5 V.
        {"dac", cat({0x8E, 0xA0, 0x00}, bytes_single(0.35f)), {0x8E, 0xA0},
         cat(cat(cat({0x8F, 0xA0, 0x00, 0x08, 0x8F, 0x5C}, bytes_single(0.35f)), {20, 0}),
             cat(bytes_single(-5.0f), bytes_single(5.0f)))},
    };
    for (const setting_case& c : cases) {
        session s;
        ASSERT_TRUE(s.start({"--locked", "--speed=5", "--seconds=2", "--wait", "--seed=2"}));
        if (c.name == std::string("dac")) peer_send(&s.peer, {0x8E, 0xA3, 0x04}); // disciplining off holds it
        peer_send(&s.peer, c.set);
        peer_send(&s.peer, c.request);
        ASSERT_TRUE(s.run_out());
        std::vector<tsip_packet> got = packets_matching(s.packets(), {c.reply[0], c.reply[1]});
        if (c.reply[0] == 0x8F && c.reply[1] == 0xA8) got = packets_matching(s.packets(), {0x8F, 0xA8, c.reply[2]});
        ASSERT_EQ(got.size(), 2u) << c.name;
        EXPECT_EQ(e2e_hex(got[0].b), e2e_hex(c.reply)) << c.name << ": the answer to the set";
        EXPECT_EQ(e2e_hex(got[1].b), e2e_hex(c.reply)) << c.name << ": the answer to the request";
        // The record has the command as sent, de-stuffed.
        EXPECT_EQ(e2e_hex(sim_record(&s.sim).back().bytes), e2e_hex(c.request)) << c.name;
    }
}

TEST(Settings, TimingModeAndPacketMaskChangeWhatIsSent)
{
    session s;
    ASSERT_TRUE(s.start({"--locked", "--speed=50", "--seconds=12", "--seed=2", "--start=2024-01-01T00:00:00"}));
    s.read_seconds(3);
    peer_send(&s.peer, {0x8E, 0xA2, 0x03});             // UTC time
    s.read_seconds(6);
    peer_send(&s.peer, {0x8E, 0xA5, 0x00, 0x01, 0x00, 0x00}); // only the primary timing report
    ASSERT_TRUE(s.run_out());
    std::vector<tsip_packet> ab = s.ab();
    ASSERT_EQ(ab.size(), 12u);
    EXPECT_EQ(ab_flags(ab[0]), 0x00);
    EXPECT_EQ(ab_when(ab[0]), "2024-01-01 00:00:18");
    EXPECT_EQ(ab_flags(ab.back()), 0x03);
    EXPECT_EQ(ab_when(ab.back()), "2024-01-01 00:00:11");
    EXPECT_LT(s.ac().size(), 9u);
    // After the mask, nothing but 0x8F-AB once a second (and the answer to the mask).
    size_t mask_answer = 0;
    for (size_t i = 0; i < s.packets().size(); i++)
        if (s.packets()[i].b[0] == 0x8F && s.packets()[i].b[1] == 0xA5) mask_answer = i;
    ASSERT_GT(mask_answer, 0u);
    for (size_t i = mask_answer + 1; i < s.packets().size(); i++) EXPECT_EQ(s.packets()[i].b[1], 0xAB);
}

// ---- Discipline commands and resets

TEST(Discipline, DacMovesTheOscillatorWhenDiscipliningIsOff)
{
    session s;
    ASSERT_TRUE(s.start({"--locked", "--speed=50", "--seconds=12", "--seed=6"}));
    s.read_seconds(3);
    peer_send(&s.peer, {0x8E, 0xA3, 0x04});
    peer_send(&s.peer, cat({0x8E, 0xA0, 0x00}, bytes_single(0.30f)));
    ASSERT_TRUE(s.run_out());
    std::vector<tsip_packet> ac = s.ac();
    ASSERT_EQ(ac.size(), 12u);
    EXPECT_LT(std::fabs(ac_osc(ac[2])), 0.5f);
    const tsip_packet& off = ac.back();
    EXPECT_EQ(ac_disc_mode(off), 6);
    EXPECT_EQ(ac_activity(off), 6);
    EXPECT_EQ(ac_minor(off) & 0x0010, 0x0010); // undisciplined
    EXPECT_FLOAT_EQ(ac_dac(off), 0.30f);
    // About 0.1 V above the null voltage at 350 ppb/V: some 35 ppb fast.
    EXPECT_GT(ac_osc(off), 20.0f);
    EXPECT_LT(ac_osc(off), 50.0f);
}

TEST(Discipline, ManualHoldoverCountsItsSecondsAndRecovers)
{
    session s;
    ASSERT_TRUE(s.start({"--locked", "--speed=50", "--seconds=40", "--seed=6"}));
    s.read_seconds(3);
    peer_send(&s.peer, {0x8E, 0xA3, 0x02});
    s.read_seconds(13);
    peer_send(&s.peer, {0x8E, 0xA3, 0x03});
    ASSERT_TRUE(s.run_out());
    std::vector<tsip_packet> ac = s.ac();
    EXPECT_EQ(distinct_in_order(ac, ac_disc_mode), (std::vector<int>{0, 3, 4, 0}));
    EXPECT_EQ(distinct_in_order(ac, ac_activity), (std::vector<int>{0, 5, 8, 0}));
    uint32_t last = 0;
    for (const tsip_packet& p : ac)
        if (ac_disc_mode(p) == 3) {
            EXPECT_EQ(ac_holdover(p), last + 1);
            last = ac_holdover(p);
        }
    EXPECT_GE(last, 8u);
    EXPECT_EQ(ac_holdover(ac.back()), last) << "the last holdover's length stays";
}

TEST(Discipline, JamSyncPlacesThePpsAgain)
{
    session s;
    ASSERT_TRUE(s.start({"--locked", "--speed=50", "--seconds=20", "--seed=6"}));
    s.read_seconds(3);
    peer_send(&s.peer, {0x8E, 0xA3, 0x00});
    ASSERT_TRUE(s.run_out());
    EXPECT_EQ(distinct_in_order(s.ac(), ac_activity), (std::vector<int>{0, 3, 4, 0}));
    EXPECT_EQ(distinct_in_order(s.ac(), ac_disc_mode), (std::vector<int>{0}));
}

struct reset_case {
    const char* name;
    std::vector<uint8_t> command;
    uint8_t osc_edge_after;  // the OSC edge set before the reset, as reported after it
};

void PrintTo(const reset_case& r, std::ostream* os) { *os << r.name; }

class Reset : public ::testing::TestWithParam<reset_case> {};

TEST_P(Reset, PausesThenPowersUpAgain)
{
    const reset_case& r = GetParam();
    session s;
    ASSERT_TRUE(s.start({"--locked", "--speed=50", "--seconds=20", "--seed=6", "--warmup=60"}));
    s.read_seconds(3);
    peer_send(&s.peer, {0x8E, 0xA1, 0x01});
    peer_send(&s.peer, r.command);
    s.read_seconds(10);
    peer_send(&s.peer, {0x8E, 0xA1});
    ASSERT_TRUE(s.run_out());
    std::vector<tsip_packet> ab = s.ab(), ac = s.ac();
    // Three silent seconds, then the power-up reports and the cycle from the start.
    bool gap = false;
    for (size_t i = 1; i < ab.size(); i++)
        if (ab_tow(ab[i]) - ab_tow(ab[i - 1]) == 4) gap = true;
    EXPECT_TRUE(gap);
    EXPECT_EQ(ab.size(), 17u);
    EXPECT_EQ(packets_matching(s.packets(), {0x45}).size(), 1u);
    EXPECT_EQ(packets_matching(s.packets(), {0x46}).size(), 1u);
    size_t first = 0; // the first second after the silence
    for (size_t i = 1; i < ab.size(); i++)
        if (ab_tow(ab[i]) - ab_tow(ab[i - 1]) == 4) first = i;
    ASSERT_GT(first, 0u);
    EXPECT_EQ(ac_disc_mode(ac[first]), 1);
    EXPECT_EQ(ac_activity(ac[first]), 1);
    EXPECT_EQ(ac_gps_status(ac[first]), 1);
    EXPECT_EQ(ab_flags(ab[first]) & 0x0C, 0x0C);
    std::vector<tsip_packet> edge = packets_matching(s.packets(), {0x8F, 0xA1});
    ASSERT_EQ(edge.size(), 2u);
    EXPECT_EQ(edge.back().b[2], r.osc_edge_after);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Reset,
                         ::testing::Values(reset_case{"warm", {0x25}, 1}, reset_case{"cold", {0x1E, 0x4B}, 1},
                                           reset_case{"factory", {0x1E, 0x46}, 0}),
                         [](const ::testing::TestParamInfo<reset_case>& i) { return std::string(i.param.name); });

TEST(Discipline, SurveyRestartRunsFromZeroAgain)
{
    session s;
    ASSERT_TRUE(s.start({"--locked", "--speed=50", "--seconds=30", "--seed=6", "--survey=10"}));
    s.read_seconds(3);
    peer_send(&s.peer, {0x8E, 0xA6, 0x00});
    ASSERT_TRUE(s.run_out());
    std::vector<tsip_packet> ac = s.ac();
    EXPECT_EQ(distinct_in_order(ac, ac_rcvr_mode), (std::vector<int>{7, 0, 7}));
    std::vector<int> progress = distinct_in_order(ac, ac_survey);
    EXPECT_EQ(progress.front(), 100);
    EXPECT_EQ(progress[1], 10);
    EXPECT_EQ(progress.back(), 100);
    bool busy = false;
    for (const tsip_packet& p : ac) busy |= (ac_minor(p) & 0x0020) != 0;
    EXPECT_TRUE(busy);
    EXPECT_EQ(ac_minor(ac.back()), 0);
}

// ---- Faults on the line

struct fault_case {
    const char* name;
    std::vector<std::string> options;
    std::function<void(const session&)> check;
};

std::vector<int> tows(const session& s)
{
    std::vector<int> t;
    uint32_t first = s.ab().empty() ? 0 : ab_tow(s.ab()[0]);
    for (const tsip_packet& p : s.ab()) t.push_back((int)(ab_tow(p) - first));
    return t;
}

TEST(Faults, EachFaultDoesWhatItSays)
{
    const std::vector<fault_case> cases = {
        {"cut", {"--cut=3"},
         [](const session& s) {
             std::vector<tsip_packet> ac = s.ac();
             ASSERT_EQ(ac.size(), 8u);
             for (size_t k = 0; k < ac.size(); k++) EXPECT_EQ(ac[k].b.size(), k == 3 ? 35u : 69u) << k;
         }},
        {"extra", {"--extra=3"},
         [](const session& s) {
             std::vector<tsip_packet> ac = s.ac();
             ASSERT_EQ(ac.size(), 8u);
             EXPECT_EQ(ac[3].b.size(), 71u);
             EXPECT_EQ(ac[2].b.size(), 69u);
         }},
        {"repeat", {"--repeat=3"},
         [](const session& s) { EXPECT_EQ(tows(s), (std::vector<int>{0, 1, 2, 3, 3, 4, 5, 6, 7})); }},
        {"skip", {"--skip=3"}, [](const session& s) { EXPECT_EQ(tows(s), (std::vector<int>{0, 1, 2, 4, 5, 6, 7})); }},
        {"burst", {"--burst=3:6000"},
         [](const session& s) {
             size_t bytes = 0;
             for (const tsip_packet& p : packets_matching(s.packets(), {0x49})) bytes += p.b.size() + 3;
             EXPECT_GE(bytes, 6000u);
             EXPECT_LT(bytes, 6100u);
         }},
        {"offset change", {"--offset-at=4:19"},
         [](const session& s) {
             std::vector<tsip_packet> ab = s.ab();
             for (size_t k = 0; k < ab.size(); k++) EXPECT_EQ(ab_offset(ab[k]), k < 4 ? 18 : 19) << k;
         }},
        {"utc switch", {"--utc-at=4", "--start=2024-01-01T00:00:00"},
         [](const session& s) {
             std::vector<tsip_packet> ab = s.ab();
             EXPECT_EQ(ab_flags(ab[3]), 0x00);
             EXPECT_EQ(ab_when(ab[3]), "2024-01-01 00:00:21");
             EXPECT_EQ(ab_flags(ab[4]), 0x03);
             EXPECT_EQ(ab_when(ab[4]), "2024-01-01 00:00:04");
         }},
        {"leap second", {"--utc", "--utc-offset=17", "--start=2016-12-31T23:59:57", "--leap=0"},
         [](const session& s) {
             std::vector<tsip_packet> ab = s.ab(), ac = s.ac();
             std::vector<std::string> want = {"2016-12-31 23:59:57", "2016-12-31 23:59:58", "2016-12-31 23:59:59",
                                              "2016-12-31 23:59:60", "2017-01-01 00:00:00", "2017-01-01 00:00:01"};
             for (size_t k = 0; k < want.size(); k++) {
                 EXPECT_EQ(ab_when(ab[k]), want[k]) << k;
                 EXPECT_EQ(ab_offset(ab[k]), k < 4 ? 17 : 18) << k;
                 EXPECT_EQ(ac_minor(ac[k]) & 0x0080, k < 4 ? 0x0080 : 0) << k; // leap pending
             }
             EXPECT_EQ(tows(s), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
         }},
        {"leap second, ThunderBolt E", {"--model=tbolt-e", "--utc", "--utc-offset=17", "--start=2016-12-31T23:59:57",
                                        "--leap=0"},
         [](const session& s) {
             // Its guide: 23:59:59 twice in UTC timing, where the Thunderbolt shows 23:59:60.
             std::vector<tsip_packet> ab = s.ab();
             std::vector<std::string> want = {"2016-12-31 23:59:57", "2016-12-31 23:59:58", "2016-12-31 23:59:59",
                                              "2016-12-31 23:59:59", "2017-01-01 00:00:00", "2017-01-01 00:00:01"};
             for (size_t k = 0; k < want.size(); k++) {
                 EXPECT_EQ(ab_when(ab[k]), want[k]) << k;
                 EXPECT_EQ(ab_offset(ab[k]), k < 4 ? 17 : 18) << k;
             }
             EXPECT_EQ(tows(s), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
         }},
        {"alarms", {"--alarm=2:minor:0002", "--clear=5:minor:0002", "--alarm=3:critical:0010"},
         [](const session& s) {
             std::vector<tsip_packet> ac = s.ac();
             for (size_t k = 0; k < ac.size(); k++) {
                 bool antenna = k >= 2 && k < 5;
                 EXPECT_EQ(ac_minor(ac[k]) & 0x0002, antenna ? 2 : 0) << k;
                 EXPECT_EQ(ac_critical(ac[k]), k >= 3 ? 0x0010 : 0) << k;
                 // An open antenna loses every satellite: holdover until they come back.
                 EXPECT_EQ(ac_gps_status(ac[k]), antenna ? 8 : 0) << k;
                 EXPECT_EQ(ac_disc_mode(ac[k]), antenna ? 2 : k >= 5 ? 4 : 0) << k;
             }
         }},
        {"corrupt", {"--corrupt=2%"},
         [](const session& s) {
             std::map<std::string, long long> m = sim_summary(&s.sim);
             double rate = (double)m["corrupted_bytes"] / (double)m["sent_bytes"];
             EXPECT_NEAR(rate, 0.02, 0.012);
             EXPECT_EQ((long long)s.peer.raw.size(), m["sent_bytes"]);
         }},
        {"drop", {"--drop=2%"},
         [](const session& s) {
             std::map<std::string, long long> m = sim_summary(&s.sim);
             double rate = (double)m["dropped_bytes"] / (double)(m["sent_bytes"] + m["dropped_bytes"]);
             EXPECT_NEAR(rate, 0.02, 0.012);
             EXPECT_EQ((long long)s.peer.raw.size(), m["sent_bytes"]);
         }},
        {"stall", {"--stall=3:1500"},
         [](const session& s) {
             // The fourth 0x8F-AC comes in two parts 1.5 s apart.
             std::vector<tsip_packet> ac = s.ac();
             ASSERT_EQ(ac.size(), 8u);
             // (Its second part comes at the line's rate, in several reads.)
             double gap = 0;
             for (size_t i = 1; i < s.peer.arrivals.size(); i++)
                 if (s.peer.arrivals[i].second <= ac[3].end && s.peer.arrivals[i - 1].second >= ac[2].end)
                     gap = std::max(gap, s.peer.arrivals[i].first - s.peer.arrivals[i - 1].first);
             EXPECT_GT(gap, 1.4);
             EXPECT_EQ(ac[3].b.size(), 69u);
         }},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        session s;
        std::vector<std::string> args = {"--locked", "--speed=20", "--seconds=8", "--seed=12"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_TRUE(s.start(args));
        ASSERT_TRUE(s.run_out());
        c.check(s);
    }
}

// The arrival time of the read that completed packet p.
double arrival_of(const session& s, const tsip_packet& p)
{
    for (const auto& a : s.peer.arrivals)
        if (a.second >= p.end) return a.first;
    return -1.0;
}

bool has_event(const session& s, long long second, const std::string& what)
{
    for (const sim_event& e : sim_events(&s.sim))
        if (e.second == second && e.what == what) return true;
    return false;
}

TEST(Faults, PokeSetsOneByteOfOneReportAndNothingElse)
{
    // The same seed with and without the pokes: the packets agree but for the poked bytes.
    auto run = [](const std::vector<std::string>& extra, std::vector<tsip_packet>* got, bool* recorded) {
        session s;
        std::vector<std::string> args = {"--locked", "--speed=20", "--seconds=8", "--seed=31",
                                         "--start=2024-01-01T00:00:00"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(s.start(args));
        ASSERT_TRUE(s.run_out());
        *got = s.packets();
        *recorded = has_event(s, 4, "poke 8F-AB byte 12 = 0x15") && has_event(s, 5, "poke 8F-AC byte 1 = 0x10") &&
                    has_event(s, 7, "poke 47 byte 0 = 0x07");
    };
    std::vector<tsip_packet> plain, poked;
    bool rec_plain = false, rec_poked = false;
    run({}, &plain, &rec_plain);
    // The hour of second 4; the receiver mode of second 5 becomes a DLE (stuffed on the
    // wire, one byte here); the count of a report without a sub-code.
    run({"--poke=4:8F-AB:12:0x15", "--poke=5:8F-AC:1:0x10", "--poke=7:47:0:7"}, &poked, &rec_poked);
    EXPECT_FALSE(rec_plain);
    EXPECT_TRUE(rec_poked) << "the pokes are in the record";
    ASSERT_EQ(plain.size(), poked.size());
    std::vector<std::string> diffs;
    int ab = 0, ac = 0, lev = 0;
    for (size_t i = 0; i < plain.size(); i++) {
        const std::vector<uint8_t>&a = plain[i].b, &b = poked[i].b;
        ASSERT_EQ(a.size(), b.size()) << i;
        EXPECT_TRUE(b.size() < 2 || poked[i].ok) << i;
        int* count = b[0] == 0x8F && b[1] == 0xAB ? &ab : b[0] == 0x8F && b[1] == 0xAC ? &ac : b[0] == 0x47 ? &lev : nullptr;
        for (size_t k = 0; k < a.size(); k++) {
            if (a[k] == b[k]) continue;
            char d[64];
            if (b[0] == 0x8F)
                snprintf(d, sizeof d, "%02X-%02X#%d byte %d = %02X", b[0], b[1], count ? *count : -1, (int)k - 1, b[k]);
            else
                snprintf(d, sizeof d, "%02X#%d byte %d = %02X", b[0], count ? *count : -1, (int)k - 1, b[k]);
            diffs.push_back(d);
        }
        if (count) (*count)++;
    }
    // 0x47 comes in seconds 1, 4 and 7.
    EXPECT_EQ(diffs, (std::vector<std::string>{"8F-AB#4 byte 12 = 15", "8F-AC#5 byte 1 = 10", "47#2 byte 0 = 07"}));
    ASSERT_GT(ab, 4);
    EXPECT_EQ(packets_matching(poked, {0x8F, 0xAB})[4].b[13], 21) << "hour 21";
}

TEST(Faults, BacklogHoldsTheLineThenLetsItOutAtOnce)
{
    session s;
    ASSERT_TRUE(s.start({"--locked", "--speed=1", "--seconds=8", "--seed=32", "--backlog=3:1500"}));
    ASSERT_TRUE(s.run_out());
    std::vector<tsip_packet> ab = s.ab();
    ASSERT_EQ(ab.size(), 8u);
    EXPECT_EQ(tows(s), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7})) << "nothing lost";
    for (const tsip_packet& p : s.packets()) EXPECT_TRUE(p.ok);
    double t2 = arrival_of(s, ab[2]), t3 = arrival_of(s, ab[3]), t4 = arrival_of(s, ab[4]), t5 = arrival_of(s, ab[5]);
    // Second 3 is held 1.5 s, and second 4 with it: both come in one burst.
    EXPECT_GT(t3 - t2, 2.3);
    EXPECT_LT(t4 - t3, 0.08);
    EXPECT_GT(t5 - t4, 0.5) << "back to a second apart";
    EXPECT_TRUE(has_event(s, 3, "line backlog 1500 ms"));
}

TEST(Faults, BaudPacesTheLine)
{
    auto burst_seconds = [](bool paced) {
        session s;
        std::vector<std::string> args = {"--locked", "--speed=1", "--seconds=5", "--seed=1", "--burst=1:2000"};
        args.push_back(paced ? "--baud" : "--baud=0");
        EXPECT_TRUE(s.start(args));
        EXPECT_TRUE(s.run_out());
        std::vector<tsip_packet> b = packets_matching(s.packets(), {0x49});
        double first = 0, last = 0;
        for (const auto& a : s.peer.arrivals) {
            if (!first && a.second >= b.front().end) first = a.first;
            if (!last && a.second >= b.back().end) last = a.first;
        }
        return last - first;
    };
    // 2000 bytes at 960 bytes a second take two seconds; unpaced they come at once.
    EXPECT_GT(burst_seconds(true), 1.8);
    EXPECT_LT(burst_seconds(false), 1.0);
}

// ---- The record

TEST(Record, EveryPacketReceivedDeStuffedWithItsArrivalTime)
{
    session s;
    ASSERT_TRUE(s.start({"--locked", "--speed=20", "--seconds=10", "--seed=1", "--wait"}));
    peer_send(&s.peer, {0x8E, 0xA5});
    s.read_seconds(5);
    peer_send(&s.peer, {0x8E, 0xA8, 0x03, 0x10, 0x03, 0x10, 0x10}); // DLEs in the data
    // A packet broken off by the start of the next one.
    const char broken[] = {0x10, 0x37, 0x01, 0x10, 0x1F, 0x10, 0x03};
    ASSERT_EQ(write(s.peer.fd, broken, sizeof broken), (ssize_t)sizeof broken);
    ASSERT_TRUE(s.run_out());
    std::vector<record_line> rec = sim_record(&s.sim);
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ(e2e_hex(rec[0].bytes), "8E A5");
    EXPECT_DOUBLE_EQ(rec[0].t, 0.0); // --wait: the first command starts the clock
    EXPECT_EQ(e2e_hex(rec[1].bytes), "8E A8 03 10 03 10 10");
    EXPECT_GE(rec[1].t, 4.0);
    EXPECT_LT(rec[1].t, 6.5);
    EXPECT_TRUE(rec[1].ok);
    EXPECT_EQ(e2e_hex(rec[2].bytes), "37 01");
    EXPECT_FALSE(rec[2].ok);
    EXPECT_EQ(e2e_hex(rec[3].bytes), "1F");
    EXPECT_GE(rec[3].t, rec[1].t);
    std::map<std::string, long long> m = sim_summary(&s.sim);
    EXPECT_EQ(m["received_packets"], 3);
    EXPECT_EQ(m["received_bad"], 1);
    // The summary also closes the record.
    EXPECT_NE(e2e_read_file(s.sim.record_path).find("# summary seconds=10 "), std::string::npos);
}

// ---- Options

TEST(Options, BadOptionsPrintTheUsageLineExitWithCodeOneAndSayWhy)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--no-such"}, "quorvel-sim: unknown option '--no-such'"},
        {{"--speed=fast"}, "quorvel-sim: bad value for --speed: 'fast'"},
        {{"--speed=0"}, "bad value for --speed"},
        {{"--seconds=-3"}, "bad value for --seconds"},
        {{"--start=2024-02-30T00:00:00"}, "bad value for --start"},
        {{"--start=2024-01-01 00:00:00"}, "bad value for --start"},
        {{"--tcp=70000"}, "bad value for --tcp"},
        {{"--sats=13"}, "bad value for --sats"},
        {{"--corrupt=150%"}, "bad value for --corrupt"},
        {{"--alarm=3:major:0002"}, "bad value for --alarm"},
        {{"--offset-at=4"}, "bad value for --offset-at"},
        {{"--wait=1"}, "--wait takes no value"},
        {{"locked"}, "unexpected argument 'locked'"},
        {{"--poke=40:8F-AB:12"}, "bad value for --poke"},
        {{"--poke=40:8F-AB:12:256"}, "bad value for --poke"},
        {{"--poke=40:8F-AB:17:0"}, "bad value for --poke"},   // past the report's end
        {{"--poke=40:8FAB:12:1"}, "bad value for --poke"},
        {{"--poke=40:8F-XY:12:1"}, "bad value for --poke"},
        {{"--poke=x:8F-AB:12:1"}, "bad value for --poke"},
        {{"--poke=40:8F-AB:12:1:2"}, "bad value for --poke"},
        {{"--seconds=30", "--poke=30:8F-AB:12:1"}, "bad value for --poke (second beyond --seconds): '30'"},
        {{"--backlog=5"}, "bad value for --backlog"},
        {{"--backlog=5:0"}, "bad value for --backlog"},
        {{"--backlog=5:fast"}, "bad value for --backlog"},
        {{"--seconds=5", "--backlog=5:100"}, "bad value for --backlog (second beyond --seconds): '5'"},
        {{"--lag=-1"}, "bad value for --lag"},
        {{"--lag=30:10"}, "bad value for --lag"},
        {{"--lag=10:"}, "bad value for --lag"},
        {{"--lag=901"}, "bad value for --lag"},
        {{"--lag"}, "bad value for --lag"},
        {{"--baud=20"}, "bad value for --baud"},
        {{"--seconds=5", "--no-pps=7"}, "bad value for --no-pps (second beyond --seconds): '7'"},
    };
    for (const auto& c : cases) {
        std::string out, err;
        EXPECT_EQ(sim_run_to_end(c.first, &out, &err, 5000), 1) << c.first.back();
        EXPECT_NE(err.find(c.second), std::string::npos) << c.first.back() << ": " << err;
        EXPECT_NE(err.find("Usage: quorvel-sim [OPTIONS]"), std::string::npos) << c.first.back() << ": " << err;
        EXPECT_EQ(out, "") << c.first.back();
    }
}

TEST(RareContents, SbasPrnsUserTimeAndUnknownCodes)
{
    session s;
    ASSERT_TRUE(s.start({"--locked", "--speed=20", "--seconds=4", "--seed=7", "--sbas=2", "--user-time",
                         "--unknown-codes"}));
    peer_send(&s.peer, {0x27}); // signal levels: every tracked satellite by PRN
    ASSERT_TRUE(s.run_out());
    std::vector<tsip_packet> levels = packets_matching(s.packets(), {0x47});
    ASSERT_FALSE(levels.empty());
    const std::vector<uint8_t>& b = levels.back().b;
    int sbas = 0;
    for (size_t off = 2; off + 5 <= b.size(); off += 5) sbas += b[off] >= 120 && b[off] <= 138;
    EXPECT_EQ(sbas, 2) << e2e_hex(b);
    ASSERT_FALSE(s.ab().empty());
    for (const tsip_packet& p : s.ab()) EXPECT_EQ(p.b[10] & 0x10, 0x10) << "user-time flag";
    ASSERT_FALSE(s.ac().empty());
    tsip_packet ac = s.ac().back();
    EXPECT_EQ(ac_rcvr_mode(ac), 9);
    EXPECT_EQ(ac_disc_mode(ac), 9);
    EXPECT_EQ(ac.b[13], 0x30); // GPS status
    EXPECT_EQ(ac.b[14], 12);   // discipline activity
}

TEST(Options, HelpListsEveryOption)
{
    std::string out, err;
    EXPECT_EQ(sim_run_to_end({"--help"}, &out, &err, 5000), 0);
    for (const char* o : {"--tcp=", "--link=", "--baud", "--wait", "--record=", "--start=", "--speed=", "--seconds=",
                          "--hold", "--seed=", "--locked", "--utc ", "--utc-offset=", "--lat=", "--lon=", "--alt=",
                          "--survey=", "--warmup=", "--sats=", "--sat-change=", "--corrupt=", "--drop=", "--cut=",
                          "--extra=", "--repeat=", "--skip=", "--burst=", "--stall=", "--utc-at=", "--gps-at=",
                          "--offset-at=", "--leap=", "--alarm=", "--clear=", "--rollover", "--hangup=", "--sbas",
                          "--user-time", "--unknown-codes", "--lag=", "--backlog=", "--poke=", "--no-pps=",
                          "--pps-feed=", "--tow-jump=", "--help"})
        EXPECT_NE(out.find(o), std::string::npos) << o;
    // A continued description stays under its own option.
    size_t hangup = out.find("  --hangup=");
    ASSERT_NE(hangup, std::string::npos);
    size_t next = out.find('\n', hangup) + 1;
    EXPECT_EQ(out.compare(next, 35, "                        (default 5)"), 0) << out.substr(hangup, 200);
}

} // namespace
