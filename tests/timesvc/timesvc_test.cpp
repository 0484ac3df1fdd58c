// The time service: the gate, the second's label, the leap field, the PPS pairing,
// chrony's datagram against its own layout, and the whole path from the two timing
// reports to a datagram on a socket and a sample in a shared-memory segment.
#include "link/com.h"
#include "link/tsip.h"
#include "logs/log.h"
#include "platform/time/refclock.h"
#include "frame/options.h"
#include "receiver/dispatch.h"
#include "receiver/model.h"
#include "receiver/rcvr_state.h"
#include "receiver/timing.h"
#include "remote/remote.h"
#include "support/test_env.h"
#include "support/tsip_fields.h"
#include "timesvc/timesvc.h"
#include "support/ntp_shm_layout.h"
#include "support/peer_time.h"
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class TimeService : public ::testing::Test {
  protected:
    void SetUp() override
    {
        test_reset();
        host_clock_fixed = 1434760000; // 2015-06-20, the reports' own time
    }
    void TearDown() override { test_reset(); }
};

// A receiver that may be served: time, a surveyed position, locked.
void good_receiver()
{
    time_valid = 1;
    time_flags = 0x03;
    critical_alarms = 0;
    minor_alarms = 0;
    disc_mode = 0;
    disc_activity = 0;
    holdover_secs = 0;
    ts_position_ok = 1;
}

TEST_F(TimeService, GateNamesWhatStopsTheService)
{
    struct {
        const char* what;
        void (*change)();
        const char* reason; // null: served
    } cases[] = {
        {"locked", [] {}, nullptr},
        {"no report yet", [] { time_valid = 0; }, "time not valid"},
        {"no time available", [] { time_flags |= 0x04; }, "time not valid"},
        {"no UTC offset", [] { time_flags |= 0x08; }, "no UTC offset"},
        {"user set time", [] { time_flags |= 0x10; }, "user set time"},
        {"oscillator alarm", [] { critical_alarms = 0x0010; }, "critical alarm"},
        {"any critical bit", [] { critical_alarms = 0x0001; }, "critical alarm"},
        {"minor alarm only", [] { minor_alarms = 0x0001; }, nullptr},
        {"before the survey", [] { ts_position_ok = 0; }, "no position yet"},
        {"placing PPS", [] { disc_activity = 3; }, "not locked"},
        {"recovery", [] { disc_mode = 4; disc_activity = 8; }, "not locked"},
        {"discipline off", [] { disc_mode = 6; disc_activity = 6; }, "not locked"},
        {"holdover at the limit", [] { disc_mode = 2; disc_activity = 5; holdover_secs = 3600; }, nullptr},
        {"holdover past it", [] { disc_mode = 2; disc_activity = 5; holdover_secs = 3601; }, "holdover too long"},
        {"manual holdover past it", [] { disc_mode = 3; disc_activity = 5; holdover_secs = 4000; }, "holdover too long"},
        {"a shorter limit", [] { ts_max_holdover_s = 5; disc_mode = 2; holdover_secs = 6; }, "holdover too long"},
    };
    for (auto& c : cases) {
        ts_max_holdover_s = 3600;
        good_receiver();
        c.change();
        const char* got = timesvc_gate();
        EXPECT_STREQ(got ? got : "(served)", c.reason ? c.reason : "(served)") << c.what;
    }
}

TEST_F(TimeService, LabelIsUtcFromEitherTimeScale)
{
    struct {
        const char* what;
        int flags, offset, sec;
        bool ok;
        int64_t unix_s;
    } cases[] = {
        {"UTC time", 0x03, 18, 15, true, 1434760335},       // 2015-06-20 00:32:15 UTC
        {"GPS time", 0x02, 18, 15, true, 1434760335 - 18},  // the same fields read as GPS
        {"GPS, no offset yet", 0x02, -32768, 15, false, 0},
        {"GPS, offset flagged unknown", 0x0A, 18, 15, false, 0},
        {"a leap second's second 60", 0x03, 18, 60, false, 0},
    };
    for (auto& c : cases) {
        time_valid = 1;
        time_flags = (uint8_t)c.flags;
        utc_offset = (int16_t)c.offset;
        time_year = 2015, time_month = 6, time_day = 20, time_hour = 0, time_min = 32, time_sec = (uint8_t)c.sec;
        int64_t u = 0;
        EXPECT_EQ(timesvc_label_utc(&u), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(u, c.unix_s) << c.what;
        }
    }
}

TEST_F(TimeService, LeapFieldOnlyOnJune30AndDecember31WhileLeapPending)
{
    struct {
        const char* what;
        uint16_t minor;
        int64_t unix_s;
        int leap;
    } cases[] = {
        {"pending, 2016-12-31 12:00", 0x0080, 1483185600, 1},
        {"pending, 2016-12-31 23:59:59", 0x0080, 1483228799, 1},
        {"pending, 2016-12-30 23:59:59 (the day before)", 0x0080, 1483142399, 0},
        {"pending, 2017-01-01 00:00:00 (after)", 0x0080, 1483228800, 0},
        {"pending, 2015-06-30 10:00", 0x0080, 1435658400, 1},
        // The last day of another month is no leap second's day.
        {"pending, 2016-02-29 (leap year's February)", 0x0080, 1456747200, 0},
        {"pending, 2015-02-28", 0x0080, 1425124800, 0},
        {"pending, 2016-01-31", 0x0080, 1454241600, 0},
        {"pending, 2016-06-29", 0x0080, 1467201600, 0},
        {"pending, 2016-12-30 12:00", 0x0080, 1483099200, 0},
        {"not pending, 2016-12-31", 0x0000, 1483185600, 0},
        {"other minor bits, 2016-12-31", 0x0F7F, 1483185600, 0},
    };
    for (auto& c : cases) {
        minor_alarms = c.minor;
        EXPECT_EQ(timesvc_leap(c.unix_s), c.leap) << c.what;
    }
}

TEST_F(TimeService, LeapFieldFromTheReceiversUtcParameters)
{
    // 2026-07-14 is GPS week 2427, day 3 (a Tuesday): a leap second announced for its end.
    const int64_t jul14 = 1783987200;
    struct {
        const char* what;
        int dt_ls, dt_lsf, wn, dn, offset;
        int64_t unix_s;
        int leap;
    } cases[] = {
        {"insert, on the day", 18, 19, 2427, 3, 18, jul14 + 43200, 1},
        {"insert, its last second", 18, 19, 2427, 3, 18, jul14 + 86399, 1},
        {"insert, the day before", 18, 19, 2427, 3, 18, jul14 - 1, 0},
        {"insert, the day after", 18, 19, 2427, 3, 18, jul14 + 86400, 0},
        {"delete, on the day", 18, 17, 2427, 3, 18, jul14 + 43200, 2},
        {"week modulo 256", 18, 19, 2427 % 256, 3, 18, jul14 + 43200, 1},
        {"no leap announced", 18, 18, 2427, 3, 18, jul14 + 43200, 0},
        // Parameters older than the timing report's offset are stale: the alarm rule decides.
        {"stale, 14 July is no month's end", 17, 18, 2427, 3, 18, jul14 + 43200, 0},
        {"stale, 31 July is no June 30 either", 17, 18, 2427, 3, 18, jul14 + 17 * 86400, 0},
        {"stale, 30 June is", 17, 18, 2427, 3, 18, jul14 - 14 * 86400, 1},
    };
    for (auto& c : cases) {
        minor_alarms = 0x0080;
        utc_params_seen = 1;
        utc_dt_ls = (int16_t)c.dt_ls, utc_dt_lsf = (int16_t)c.dt_lsf;
        utc_wn_lsf = (uint16_t)c.wn, utc_dn = (uint16_t)c.dn;
        utc_offset = (int16_t)c.offset;
        EXPECT_EQ(timesvc_leap(c.unix_s), c.leap) << c.what;
    }
}

TEST_F(TimeService, UtcParametersAreKeptOnlyWhenTheyAgreeWithTheTimingReport)
{
    auto report = [](int op, int type, int len, int dt_ls, int dn, int dt_lsf) {
        fields f;
        f.u8(op).u8(type).u8(0).u8(len).bytes(13).f64(0).f32(0).u16(dt_ls).f32(0).u16(2427).u16(2427).u16(dn).u16(dt_lsf);
        decode_report(0x58, f);
    };
    utc_offset = 18;
    report(2, 5, 39, 17, 3, 18); // another offset than the timing report's
    EXPECT_EQ(utc_params_seen, 0);
    report(2, 5, 39, 18, 8, 19); // day 8
    EXPECT_EQ(utc_params_seen, 0);
    report(2, 5, 39, 18, 3, 21); // three seconds at once
    EXPECT_EQ(utc_params_seen, 0);
    report(2, 5, 39, 18, 3, 19);
    EXPECT_EQ(utc_params_seen, 1);
    EXPECT_EQ(utc_dt_lsf, 19);
    EXPECT_EQ(utc_wn_lsf, 2427);
    EXPECT_EQ(utc_dn, 3);
    EXPECT_EQ(bad_packets, 0u);

    // The request while a leap second is pending, and not again for ten minutes.
    snprintf(ts_chrony_path, sizeof ts_chrony_path, "%s", test_path("none.sock").c_str());
    ASSERT_TRUE(timesvc_start());
    clear_sent();
    primary_report ab;
    ab.offset = 18;
    supp_report ac;
    ac.minor = 0x0080;
    const std::vector<uint8_t> ask = {0x10, 0x38, 0x01, 0x05, 0x00, 0x10, 0x03};
    auto asks = [&] {
        std::vector<uint8_t>& s = sent_bytes();
        int n = 0;
        for (size_t i = 0; i + ask.size() <= s.size(); i++) n += std::equal(ask.begin(), ask.end(), s.begin() + (long)i);
        return n;
    };
    for (int k = 0; k < 3; k++) {
        inject(primary_frame(ab));
        inject(supp_frame(ac));
        dispatch_report();
        dispatch_report();
        ab.sec++, ab.tow++;
    }
    EXPECT_EQ(asks(), 1);
}

TEST_F(TimeService, PpsEdgeIsPairedWithTheReportThatFollowsIt)
{
    const int64_t S = 1000000000, ms = 1000000;
    const int64_t R = 1000 * S + 50 * ms; // the report's first byte
    struct {
        const char* what;
        std::vector<int64_t> edges;
        int paired; // index, -1 none
    } cases[] = {
        {"edge 50 ms before", {1000 * S}, 0},
        {"late report: 0.6 s after the edge", {R - 600 * ms}, -1},
        {"report 0.5 s after the edge still pairs", {R - 500 * ms}, 0},
        {"missing edge", {}, -1},
        {"an edge after the report is the next second's", {R + 10 * ms}, -1},
        {"the previous second's edge has expired", {R - 2 * S, R - 50 * ms}, 1},
        {"two edges before one report", {R - 450 * ms, R - 50 * ms}, -1},
        {"the last second's edge is out of the window", {R - 1050 * ms, R - 50 * ms}, 1},
        // The host clock may be that far off (it is what the sample corrects): still paired.
        {"an edge 0.3 s off the second", {1000 * S - 300 * ms}, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(timesvc_pair_edge(c.edges.data(), (int)c.edges.size(), R), c.paired) << c.what;
}

// chrony's refclock_sock.c sample, written out again from its declaration.
struct chrony_sock_sample {
    peer_timeval tv;
    double offset;
    int pulse;
    int leap;
    int _pad;
    int magic;
};

TEST_F(TimeService, SockDatagramHasChronysLayout)
{
    ASSERT_EQ(plat_sock_size(), sizeof(chrony_sock_sample));
    uint8_t buf[128];
    memset(buf, 0xEE, sizeof buf);
    int64_t host = 1434760335LL * 1000000000 + 123456789; // .123456789
    ASSERT_EQ(plat_sock_build(buf, sizeof buf, host, -0.021, 1), sizeof(chrony_sock_sample));
    EXPECT_EQ(plat_sock_build(buf, sizeof(chrony_sock_sample) - 1, host, 0, 0), 0u);
    chrony_sock_sample s;
    memcpy(&s, buf, sizeof s);
    EXPECT_EQ(s.tv.tv_sec, 1434760335);
    EXPECT_EQ(s.tv.tv_usec, 123456);
    // The 789 ns that tv cannot hold move the pair (host, true time) by the same
    // amount: the offset between them stays as it was.
    EXPECT_NEAR(s.offset, -0.021, 1e-12);
    EXPECT_EQ(s.pulse, 0);
    EXPECT_EQ(s.leap, 1);
    EXPECT_EQ(s.magic, 0x534f434b);
    EXPECT_EQ(offsetof(chrony_sock_sample, magic), sizeof(chrony_sock_sample) - sizeof(int));
}

// The sizes the daemons check, as numbers: 32-bit chronyd and ntpd (armhf before its
// time64 transition) take a 32-byte sample and an 80-byte segment whatever width this
// build's own time_t has; 64-bit ones 40 and 96.
TEST_F(TimeService, PeerLayoutsHaveTheDaemonsSizes)
{
#if defined(QUORVEL_PEER_TIME_BITS) && QUORVEL_PEER_TIME_BITS == 32
    EXPECT_EQ(plat_sock_size(), 32u);
    EXPECT_EQ(plat_shm_size(), 80u);
#else
    if (sizeof(void*) != 8) GTEST_SKIP() << "a 32-bit target built for 64-bit daemons";
    EXPECT_EQ(plat_sock_size(), 40u);
    EXPECT_EQ(plat_shm_size(), 96u);
#endif
}

// A datagram socket bound in the tests' folder, standing in for chronyd's.
struct fake_chronyd {
    int fd = -1;
    std::string path;
    explicit fake_chronyd(const std::string& p) : path(p)
    {
        unlink(p.c_str());
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
        bind(fd, (sockaddr*)&a, sizeof a);
    }
    ~fake_chronyd()
    {
        close(fd);
        unlink(path.c_str());
    }
    // The datagrams waiting, without blocking.
    std::vector<chrony_sock_sample> take()
    {
        std::vector<chrony_sock_sample> out;
        chrony_sock_sample s;
        while (recv(fd, &s, sizeof s, MSG_DONTWAIT) == (ssize_t)sizeof s) out.push_back(s);
        return out;
    }
};

std::vector<std::string> events;
void keep_event(const char* text, event_kind kind)
{
    if (!strncmp(text, "#! time service", 15)) {
        EXPECT_EQ(kind, EVENT_TIME) << text;
        events.push_back(text);
    }
}

// One second from the receiver: the primary report's bytes read at host_ns, then the
// supplemental report.
void one_second(const primary_report& ab, const supp_report& ac, int64_t host_ns)
{
    com_rx_time(host_ns);
    inject(primary_frame(ab));
    com_rx_time(host_ns + 30000000); // a later read
    inject(supp_frame(ac));
    dispatch_report();
    dispatch_report();
}

// The two seconds before `ab`, read `lag_ns` after their seconds (label_ns is ab's
// second): the console believes a timeline after three consecutive reports.
void sync_before(primary_report ab, const supp_report& ac, int64_t label_ns, int64_t lag_ns = 21000000)
{
    for (int k = 2; k >= 1; k--) {
        primary_report p = ab;
        p.sec -= k, p.tow -= (uint32_t)k;
        one_second(p, ac, label_ns - k * 1000000000LL + lag_ns);
    }
}

TEST_F(TimeService, ReportsToDatagramGatedWithEvents)
{
    fake_chronyd chronyd(test_path("chrony.sock"));
    snprintf(ts_chrony_path, sizeof ts_chrony_path, "%s", chronyd.path.c_str());
    ASSERT_TRUE(timesvc_start());
    log_event_hook = keep_event;
    events.clear();

    primary_report ab; // 2015-06-20 00:32:15 UTC
    supp_report ac;
    const int64_t label = 1434760335LL * 1000000000;
    sync_before(ab, ac, label);
    EXPECT_TRUE(chronyd.take().empty());
    EXPECT_STREQ(ts_reason, "waiting for the receiver");
    one_second(ab, ac, label + 21000000);
    auto got = chronyd.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tv.tv_sec, 1434760335);
    EXPECT_EQ(got[0].tv.tv_usec, 21000);
    EXPECT_NEAR(got[0].offset, -0.021, 1e-9);
    EXPECT_EQ(got[0].leap, 0);
    EXPECT_EQ(ts_state, TS_SERVING);
    EXPECT_EQ(ts_samples_sent, 1u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "#! time service serving\n");

    // An oscillator alarm: nothing sent, one event; its end: served again.
    ab.sec = 16, ab.tow++;
    ac.critical = 0x10;
    one_second(ab, ac, label + 1021000000);
    EXPECT_TRUE(chronyd.take().empty());
    EXPECT_STREQ(ts_reason, "critical alarm");
    ab.sec = 17, ab.tow++;
    one_second(ab, ac, label + 2021000000);
    EXPECT_TRUE(chronyd.take().empty());
    ab.sec = 18, ab.tow++;
    ac.critical = 0;
    one_second(ab, ac, label + 3021000000);
    EXPECT_EQ(chronyd.take().size(), 1u);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], "#! time service held: critical alarm\n");
    EXPECT_EQ(events[2], "#! time service serving\n");

    // A second whose supplemental report is damaged sends nothing; nor does its label
    // repeated a second later (it would be a second off), and the state says why.
    ab.sec = 19, ab.tow++;
    com_rx_time(label + 4021000000);
    inject(primary_frame(ab));
    std::vector<uint8_t> damaged = supp_frame(ac);
    damaged.insert(damaged.end() - 2, {0x01, 0x02}); // extra bytes: the report fails its end check
    inject(damaged);
    dispatch_report();
    dispatch_report();
    EXPECT_TRUE(chronyd.take().empty());
    one_second(ab, ac, label + 5021000000);
    EXPECT_TRUE(chronyd.take().empty());
    EXPECT_STREQ(ts_reason, "report inconsistent");
    EXPECT_STREQ(ts_last_refusal, "label backwards");
    EXPECT_EQ(ts_refused_backwards, 1u);
    // The next second, two labels on: served again.
    ab.sec = 21, ab.tow += 2;
    one_second(ab, ac, label + 6021000000);
    EXPECT_EQ(chronyd.take().size(), 1u);
    EXPECT_EQ(ts_state, TS_SERVING);

    // A bytes' time that is unknown (a replayed capture) is no sample.
    ab.sec = 22, ab.tow++;
    one_second(ab, ac, 0);
    EXPECT_TRUE(chronyd.take().empty());
    log_event_hook = nullptr;
}

TEST_F(TimeService, MissingSocketIsRetriedEachSecond)
{
    std::string path = test_path("later.sock");
    unlink(path.c_str());
    snprintf(ts_chrony_path, sizeof ts_chrony_path, "%s", path.c_str());
    ASSERT_TRUE(timesvc_start());
    primary_report ab;
    supp_report ac;
    const int64_t label = 1434760335LL * 1000000000;
    sync_before(ab, ac, label);
    one_second(ab, ac, label + 21000000);
    EXPECT_EQ(ts_send_failures, 1u);
    fake_chronyd chronyd(path);
    ab.sec++, ab.tow++;
    one_second(ab, ac, label + 1021000000);
    EXPECT_EQ(chronyd.take().size(), 1u);
    EXPECT_EQ(ts_send_failures, 1u);
}

TEST_F(TimeService, BadOutputsAreRefusedAtStart)
{
    // A path that exists and is no socket.
    std::string file = test_path("plain.txt");
    FILE* f = fopen(file.c_str(), "w");
    fclose(f);
    snprintf(ts_chrony_path, sizeof ts_chrony_path, "%s", file.c_str());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(timesvc_start());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("--chrony=" + file + ": not a socket"), std::string::npos) << out;
    ts_chrony_path[0] = 0;

    // A PPS device that is not one.
    snprintf(ts_pps_device, sizeof ts_pps_device, "/dev/null");
    ts_shm_unit = -1;
    snprintf(ts_chrony_path, sizeof ts_chrony_path, "%s", test_path("x.sock").c_str());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(timesvc_start());
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("--pps=/dev/null: "), std::string::npos) << out;
}

// A unit of 10-99 that nothing else uses, its segment of `size` bytes made here
// exclusively (the whole-program tests take theirs from 100 up); removed afterwards.
struct test_segment {
    int unit = -1;
    explicit test_segment(size_t size)
    {
        for (int i = 0; i < 90 && unit < 0; i++) {
            int u = 10 + (int)((getpid() + i) % 90);
            if (shmget(0x4E545030 + u, size, IPC_CREAT | IPC_EXCL | 0600) >= 0) unit = u;
        }
    }
    ~test_segment()
    {
        int id = unit >= 0 ? shmget(0x4E545030 + unit, 0, 0) : -1;
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
};

TEST_F(TimeService, ShmSampleWithTheCountAndValidHandshake)
{
    test_segment seg(sizeof(ntp_shm_time));
    ASSERT_GE(seg.unit, 0);
    ts_shm_unit = seg.unit;
    ASSERT_TRUE(timesvc_start());
    int id = shmget(0x4E545030 + seg.unit, 0, 0);
    ASSERT_GE(id, 0);
    shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, sizeof(ntp_shm_time));
    auto* s = (ntp_shm_time*)shmat(id, nullptr, SHM_RDONLY);
    ASSERT_NE(s, (void*)-1);
    EXPECT_EQ(s->valid, 0);

    primary_report ab;
    supp_report ac;
    ac.minor = 0x0080; // leap pending, but 2015-06-20 is not a month's last day
    const int64_t label = 1434760335LL * 1000000000;
    sync_before(ab, ac, label, 21000123);
    EXPECT_EQ(s->valid, 0);
    one_second(ab, ac, label + 21000123);
    EXPECT_EQ(s->mode, 1);
    EXPECT_EQ(s->valid, 1);
    EXPECT_EQ(s->count % 2, 0); // even: no write in progress
    int count = s->count;
    EXPECT_EQ(s->clockTimeStampSec, 1434760335);
    EXPECT_EQ(s->clockTimeStampNSec, 0u);
    EXPECT_EQ(s->receiveTimeStampSec, 1434760335);
    EXPECT_EQ(s->receiveTimeStampUSec, 21000);
    EXPECT_EQ(s->receiveTimeStampNSec, 21000123u);
    EXPECT_EQ(s->precision, TS_PRECISION_SERIAL);
    EXPECT_EQ(s->leap, 0);

    // The last day of June with leap pending: the leap field says insert. (Ten days
    // of silence that the host clock saw pass too: the labels follow on.)
    ab.day = 30, ab.sec += 3, ab.tow = 2 * 86400 + 1954; // Tuesday of week 1851
    ab.week += 2;
    int64_t later = label + 10LL * 86400 * 1000000000 + 3000000000;
    one_second(ab, ac, later + 21000000);
    EXPECT_EQ(s->count, count + 2);
    EXPECT_EQ(s->leap, 1);
    EXPECT_EQ(ts_last_leap, 1);
    shmdt((void*)s);
    timesvc_stop();

    // A segment of another size under the key is refused.
    test_segment other(16);
    ASSERT_GE(other.unit, 0);
    reset_timesvc();
    ts_shm_unit = other.unit;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(timesvc_start());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("--ntp-shm=" + std::to_string(other.unit) + ": a segment of another size exists"),
              std::string::npos)
        << out;
}

TEST_F(TimeService, PpsDeviceWhereThereIsOne)
{
    if (access("/dev/pps0", R_OK) != 0)
        GTEST_SKIP() << "no /dev/pps0 on this machine (ldattach PPS or a GPIO pin makes one): only the pairing is tested";
    char err[160];
    EXPECT_TRUE(plat_pps_open("/dev/pps0", false, err, sizeof err)) << err;
    plat_refclock_close();
}


// ---- The checks of each report, fed as the line would deliver them

const int64_t NS = 1000000000;
int64_t real_clock_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
const int64_t LABEL0 = 1434760335LL * NS; // 2015-06-20 00:32:15 UTC, primary_report's own second

// primary_report moved k seconds on, its fields whole.
primary_report second_at(int k)
{
    primary_report p;
    time_t u = (time_t)(LABEL0 / NS + k);
    tm c;
    gmtime_r(&u, &c);
    p.sec = c.tm_sec, p.min = c.tm_min, p.hour = c.tm_hour, p.day = c.tm_mday, p.month = c.tm_mon + 1;
    p.year = c.tm_year + 1900;
    int64_t gps = (int64_t)u + p.offset - 315964800;
    p.tow = (uint32_t)(gps % 604800), p.week = (int)(gps / 604800);
    return p;
}

// A console serving to a socket of the test's own: synchronised on seconds -2..0 of
// LABEL0, each read 21 ms after its second.
struct serving_console {
    fake_chronyd chronyd{test_path("checks.sock")};
    supp_report ac;
    serving_console()
    {
        snprintf(ts_chrony_path, sizeof ts_chrony_path, "%s", chronyd.path.c_str());
        ts_host_synced = [] { return true; };
        EXPECT_TRUE(timesvc_start());
        for (int k = -2; k <= 0; k++) one_second(second_at(k), ac, LABEL0 + k * NS + 21000000);
        EXPECT_EQ(chronyd.take().size(), 1u);
        EXPECT_EQ(ts_state, TS_SERVING);
    }
    // The datagrams since the last call; each one's error against the truth (the bytes
    // were read `lag` after their second), worst first, in s.
    double worst_error(double lag = 0.021, size_t* count = nullptr)
    {
        double worst = 0;
        auto got = chronyd.take();
        for (auto& d : got) {
            // The datagram says: at host time tv the true time was tv + offset; the
            // host clock is true here, less the line's lag that chrony takes off.
            double e = std::fabs(d.offset + lag);
            worst = std::max(worst, e);
        }
        if (count) *count = got.size();
        return worst;
    }
};

TEST_F(TimeService, OneDamagedByteNeverLabelsASecond)
{
    struct {
        const char* what;
        void (*damage)(primary_report*);
        const char* refusal;
    } cases[] = {
        {"hour byte 0 -> 4", [](primary_report* p) { p->hour = 4; }, "week and time of week disagree with the date"},
        {"year byte", [](primary_report* p) { p->year = 2016; }, "week and time of week disagree with the date"},
        {"minute byte", [](primary_report* p) { p->min = 33; }, "week and time of week disagree with the date"},
        {"time of week byte", [](primary_report* p) { p->tow += 65536; }, "week and time of week disagree with the date"},
        {"week byte", [](primary_report* p) { p->week += 256; }, "week and time of week disagree with the date"},
        {"UTC flag lost", [](primary_report* p) { p->flags = 0x02; }, "week and time of week disagree with the date"},
        {"UTC offset byte", [](primary_report* p) { p->offset = 80; }, "week and time of week disagree with the date"},
        {"offset and date changed together", [](primary_report* p) { p->offset = 17, p->sec--; }, "UTC offset changed"},
        {"implausible offset, GPS time", [](primary_report* p) { p->flags = 0x02, p->offset = 200, p->sec += 16; }, "UTC offset implausible"},
    };
    for (auto& c : cases) {
        test_reset();
        host_clock_fixed = 1434760000;
        serving_console con;
        primary_report bad = second_at(1);
        c.damage(&bad);
        one_second(bad, con.ac, LABEL0 + NS + 21000000);
        size_t n = 9;
        EXPECT_LT(con.worst_error(0.021, &n), 0.050) << c.what;
        EXPECT_EQ(n, 0u) << c.what;
        EXPECT_STREQ(ts_reason ? ts_reason : "(none)", "report inconsistent") << c.what;
        EXPECT_STREQ(ts_last_refusal ? ts_last_refusal : "(none)", c.refusal) << c.what;
        EXPECT_EQ(ts_refused_inconsistent, 1u) << c.what;
        // The next sound second is served at once: one second lost, not four hours.
        one_second(second_at(2), con.ac, LABEL0 + 2 * NS + 21000000);
        EXPECT_LT(con.worst_error(0.021, &n), 0.050) << c.what;
        EXPECT_EQ(n, 1u) << c.what;
        EXPECT_EQ(ts_state, TS_SERVING) << c.what;
    }
}

TEST_F(TimeService, LabelJumpsAreNeverServedAndTheOldTimelineIsBelievedAtOnce)
{
    serving_console con;
    log_event_hook = keep_event;
    events.clear();
    // The host clock not trusted yet: only its own progress since the last good sample
    // speaks against a receiver whose time of week jumps 60 s for 15 seconds.
    ts_host_synced = [] { return false; };
    for (int k = 1; k <= 15; k++) {
        one_second(second_at(k + 60), con.ac, LABEL0 + k * NS + 21000000);
        EXPECT_TRUE(con.chronyd.take().empty()) << k;
        EXPECT_EQ(ts_state, TS_HELD) << k;
        if (k >= 3) {
            EXPECT_STREQ(ts_reason, "label jumped: held until the old timeline returns or 60 reports agree") << k;
            EXPECT_STREQ(ts_last_refusal, "label contradicts the host clock's progress") << k;
        }
    }
    // The old timeline back: served at its first report, and the state says so.
    one_second(second_at(16), con.ac, LABEL0 + 16 * NS + 21000000);
    EXPECT_EQ(con.chronyd.take().size(), 1u);
    EXPECT_EQ(ts_state, TS_SERVING);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 2], "#! time service: the old timeline returned\n");

    // A jump that lasts: believed after 60 agreeing reports, with an event, and served
    // once two lags of the new timeline are known; no sample before that.
    size_t first = 0;
    for (int k = 17; k <= 90; k++) {
        one_second(second_at(k + 3600), con.ac, LABEL0 + k * NS + 21000000);
        size_t n = con.chronyd.take().size();
        if (n && !first) first = (size_t)k;
    }
    // Two refused as a jump of the timeline, 60 agreeing (19-78), two lags learnt (78, 79).
    EXPECT_EQ(first, 80u);
    bool told = false;
    for (auto& e : events) told = told || e.find("#! time service: a new timeline (+3600.000 s) believed after 60") == 0;
    EXPECT_TRUE(told);
    // And back: however many consistent reports, a label before the last served is never served.
    for (int k = 91; k <= 160; k++) {
        one_second(second_at(k), con.ac, LABEL0 + k * NS + 21000000);
        EXPECT_TRUE(con.chronyd.take().empty()) << k;
        EXPECT_EQ(ts_state, TS_HELD) << k;
    }
    EXPECT_GE(ts_refused_backwards, 2u);
    log_event_hook = nullptr;
}

// A GPS-time 0x8F-AB of UTC second `unix_s` under `offset` (its date fields GPS time,
// so a wrong offset byte agrees with them): the reports the simulator sends by default.
primary_report gps_report(int64_t unix_s, int offset, int field_offset)
{
    primary_report p;
    int64_t gps = unix_s + offset - 315964800;
    time_t shown = (time_t)(unix_s + offset);
    tm c;
    gmtime_r(&shown, &c);
    p.flags = 0x02;
    p.offset = field_offset;
    p.sec = c.tm_sec, p.min = c.tm_min, p.hour = c.tm_hour, p.day = c.tm_mday, p.month = c.tm_mon + 1;
    p.year = c.tm_year + 1900;
    p.tow = (uint32_t)(gps % 604800), p.week = (int)(gps / 604800);
    return p;
}

TEST_F(TimeService, UtcOffsetIsBelievedAfterAgreeingReportsAndRelearnt)
{
    // Each report read 21 ms after its second on a host clock that is not trusted. The
    // receiver's GPS time is right throughout; `truth` is its UTC offset at second k
    // (what a right label uses), `field` what the report says (a damaged byte, a flag).
    struct change {
        int k;
        int field;   // offset field of report k (-1: flagged unknown, -2: no report)
        bool stays;  // from k on
    };
    struct {
        const char* what;
        int64_t start; // UTC of second 0
        int offset;    // the offset at the start
        std::vector<change> changes;
        uint16_t minor; // leap pending
        int served_from; // first second served after the change (-1 none expected from it on)
        int label_shift; // s the right labels move at the change
        const char* event;
    } cases[] = {
        {"the third report's offset damaged", 1434760335, 16, {{2, 15, false}}, 0, 5, 0, nullptr},
        {"no offset, then a damaged one", 1434760335, 16, {{15, -1, false}, {16, 15, false}}, 0, 17, 0, nullptr},
        {"a persistent change (UTC parameters after a cold start)", 1434760335, 16, {{15, 17, true}}, 0, 17, -1,
         "#! time service: UTC offset 17 s believed (was 16 s)\n"},
        {"a damaged offset at a month's first minute", 1803859190, 18, {{15, 17, false}}, 0, 16, 0, nullptr},
        // Its second 60 (k 10) is not sent here; 00:00:00 is not served (it may carry the old offset).
        {"a leap second announced by the leap flag", 1435708790, 16, {{10, -2, false}, {11, 17, true}}, 0x0080, 12, -1,
         nullptr},
    };
    for (auto& c : cases) {
        test_reset();
        host_clock_fixed = c.start;
        fake_chronyd chronyd(test_path("offset.sock"));
        snprintf(ts_chrony_path, sizeof ts_chrony_path, "%s", chronyd.path.c_str());
        ts_host_synced = [] { return false; };
        log_event_hook = keep_event;
        events.clear();
        ASSERT_TRUE(timesvc_start());
        supp_report ac;
        ac.minor = c.minor;
        int first_after = -1;
        int served = 0;
        for (int k = 0; k < 30; k++) {
            int truth = c.offset, field = c.offset;
            for (auto& ch : c.changes) {
                if (ch.stays && k >= ch.k) truth = field = ch.field;
                if (k == ch.k) field = ch.field;
            }
            if (field == -2) continue;
            int64_t unix_s = c.start + k - (truth - c.offset);
            primary_report ab = gps_report(unix_s, truth, field < 0 ? truth : field);
            if (field < 0) ab.flags |= 0x08;
            one_second(ab, ac, (c.start + k) * NS + 21000000);
            for (auto& d : chronyd.take()) {
                served++;
                // The datagram's true time is the label; the right one is unix_s.
                int64_t label = (int64_t)std::llround((double)d.tv.tv_sec + d.tv.tv_usec * 1e-6 + d.offset);
                EXPECT_EQ(label, unix_s) << c.what << ": second " << k;
                if (k >= c.changes[0].k && first_after < 0) first_after = k;
            }
        }
        EXPECT_GT(served, 5) << c.what;
        EXPECT_EQ(first_after, c.served_from) << c.what;
        EXPECT_EQ(ts_state, TS_SERVING) << c.what;
        bool told = !c.event;
        for (auto& e : events) told = told || e == c.event;
        EXPECT_TRUE(told) << c.what;
        log_event_hook = nullptr;
    }
}

TEST_F(TimeService, LateReportsAreNotServed)
{
    // A line that holds its bytes 2.6 s and lets them go in one read (seconds 1-3),
    // then reads the seconds sound again.
    serving_console con;
    for (int k = 1; k <= 3; k++) one_second(second_at(k), con.ac, LABEL0 + 3 * NS + 621000000);
    size_t n = 9;
    EXPECT_LT(con.worst_error(0.021, &n), 0.050);
    EXPECT_EQ(n, 0u);
    EXPECT_STREQ(ts_reason, "late report");
    EXPECT_EQ(ts_refused_late, 3u);
    one_second(second_at(4), con.ac, LABEL0 + 4 * NS + 21000000);
    EXPECT_EQ(con.chronyd.take().size(), 1u);
    EXPECT_EQ(ts_state, TS_SERVING);

    // Lags a few ms apart are the distribution; one 60 ms late is not served.
    size_t served = 0;
    for (int k = 5; k <= 20; k++) {
        one_second(second_at(k), con.ac, LABEL0 + k * NS + (18 + k % 7) * 1000000);
        served += con.chronyd.take().size();
    }
    EXPECT_EQ(served, 16u);
    // The distribution: the four 21 ms lags before and these sixteen; its spread is the
    // normal-consistent 1.4826 times the median absolute deviation.
    std::vector<double> v = {0.021, 0.021, 0.021, 0.021};
    for (int k = 5; k <= 20; k++) v.push_back((18 + k % 7) * 1e-3);
    auto med = [](std::vector<double> x) {
        std::sort(x.begin(), x.end());
        size_t n = x.size();
        return n % 2 ? x[n / 2] : 0.5 * (x[n / 2 - 1] + x[n / 2]);
    };
    double m = med(v);
    std::vector<double> dev;
    for (double x : v) dev.push_back(std::fabs(x - m));
    EXPECT_NEAR(ts_lag_median_s, m, 1e-12);
    EXPECT_NEAR(ts_lag_spread_s, 1.4826 * med(dev), 1e-12);
    EXPECT_GT(ts_lag_spread_s, 0.0);
    one_second(second_at(21), con.ac, LABEL0 + 21 * NS + 81000000);
    EXPECT_TRUE(con.chronyd.take().empty());
    EXPECT_STREQ(ts_last_refusal, "lag far from the median");
    one_second(second_at(22), con.ac, LABEL0 + 22 * NS + 21000000);
    EXPECT_EQ(con.chronyd.take().size(), 1u);

    // With the host clock trusted, 0.3 s after the second is later than a Thunderbolt sends, however steady.
    served = 0;
    for (int k = 23; k <= 40; k++) {
        one_second(second_at(k), con.ac, LABEL0 + k * NS + 321000000);
        served += con.chronyd.take().size();
    }
    EXPECT_EQ(served, 0u);
    EXPECT_STREQ(ts_last_refusal, "later than the receiver sends");
    // Not trusted (it may be what is being set): the host clock stepped 0.1 s; a steady
    // new lag is the distribution after eight seconds.
    ts_host_synced = [] { return false; };
    ts_real_ns = [] { return real_clock_ns() + 100000000; };
    for (int k = 41; k <= 48; k++) {
        one_second(second_at(k), con.ac, LABEL0 + k * NS + 121000000);
        EXPECT_EQ(con.chronyd.take().size(), k == 48 ? 1u : 0u) << k;
    }
    EXPECT_EQ(ts_state, TS_SERVING);
}

int64_t fake_steady;
// A line whose lag swings widely (7 and 35 ms in turn: a spread of some 21 ms) is still
// bounded: the tolerance stops at 40 ms, so a report 101 ms late (80 ms off the median)
// is not served.
TEST_F(TimeService, LagToleranceIsCappedHoweverWideTheSpread)
{
    serving_console con;
    size_t served = 0;
    for (int k = 1; k <= 40; k++) {
        one_second(second_at(k), con.ac, LABEL0 + k * NS + (k % 2 ? 7 : 35) * 1000000);
        served += con.chronyd.take().size();
    }
    EXPECT_GT(served, 30u);
    EXPECT_GT(5.0 * ts_lag_spread_s, 0.080); // the spread alone would allow it
    one_second(second_at(41), con.ac, LABEL0 + 41 * NS + 101000000);
    EXPECT_TRUE(con.chronyd.take().empty());
    EXPECT_STREQ(ts_last_refusal, "lag far from the median");
    one_second(second_at(42), con.ac, LABEL0 + 42 * NS + 35000000);
    EXPECT_EQ(con.chronyd.take().size(), 1u);
}

TEST_F(TimeService, SilenceHoldsTheService)
{
    fake_steady = 1000 * NS;
    ts_steady_ns = [] { return fake_steady; };
    ts_real_ns = [] { return fake_steady; }; // the host clock steps with it: no step
    serving_console con;
    fake_steady += 2900000000;
    timesvc_poll();
    EXPECT_EQ(ts_state, TS_SERVING);
    fake_steady += 200000000;
    timesvc_poll();
    EXPECT_EQ(ts_state, TS_HELD);
    EXPECT_STREQ(ts_reason, "no timing reports");
    one_second(second_at(4), con.ac, LABEL0 + 4 * NS + 21000000);
    EXPECT_EQ(ts_state, TS_SERVING);
    EXPECT_EQ(con.chronyd.take().size(), 1u);
}

// A Resolution-family 0x8F-AC: clock bias and rate where the Thunderbolt has its
// offsets, the quantization error (ns) in what are its spares.
std::vector<uint8_t> res_frame(int minor, int gps_status, float quant_ns = 0.0f)
{
    fields f;
    f.u8(0xAC).u8(7).u8(0).u8(100).u32(0);
    f.u16(0).u16(minor).u8(gps_status).u8(0).u8(0).u8(0);
    f.f32(-250000.0f).f32(-200.0f).u32(0).f32(0).f32(31.5f);
    f.f64(-0.6594).f64(2.5329).f64(157.55).f32(quant_ns).bytes(4);
    return frame(0x8F, f.b);
}

void res_second(const primary_report& ab, const std::vector<uint8_t>& ac, int64_t host_ns)
{
    com_rx_time(host_ns);
    inject(primary_frame(ab));
    com_rx_time(host_ns + 100000000);
    inject(ac);
    dispatch_report();
    dispatch_report();
}

TEST_F(TimeService, ReceiversWithoutDisciplineGateOnTheirOwnState)
{
    struct {
        const char* what;
        int minor, gps_status, seconds; // `seconds` of it after the console serves
        uint32_t max_holdover;
        const char* reason; // null: still served
    } cases[] = {
        {"sound", 0, 0, 3, 3600, nullptr},
        {"antenna open, no usable satellites", 0x000A, 8, 1, 3600, "antenna fault"},
        {"antenna shorted", 0x0004, 0, 1, 3600, "antenna fault"},
        {"PPS not generated", 0x1000, 0, 1, 3600, "PPS not generated"},
        {"no usable satellites: its own holdover", 0x0008, 8, 5, 3600, nullptr},
        {"its own holdover past --max-holdover", 0x0008, 8, 6, 5, "holdover too long"},
        {"not doing fixes past --max-holdover", 0, 1, 6, 5, "holdover too long"},
        // A receiver on a TCXO: its holdover error passes 1 us in under 25 minutes.
        {"its holdover error past 1 us", 0x0008, 8, 1500, 3600, "holdover error too large"},
    };
    for (int model : {MODEL_RES_T, MODEL_SMTX}) {
        for (auto& c : cases) {
            test_reset();
            host_clock_fixed = 1434760000;
            model_given = model;
            model_set(model);
            ts_max_holdover_s = c.max_holdover;
            snprintf(ts_chrony_path, sizeof ts_chrony_path, "%s", test_path("res.sock").c_str());
            ts_host_synced = [] { return true; };
            ASSERT_TRUE(timesvc_start());
            for (int k = -2; k <= 0; k++) res_second(second_at(k), res_frame(0, 0), LABEL0 + k * NS + 321000000);
            ASSERT_EQ(ts_state, TS_SERVING) << c.what;
            // The gate alone: reports without a host time send nothing and check nothing.
            for (int k = 1; k <= c.seconds; k++) res_second(second_at(k), res_frame(c.minor, c.gps_status), 0);
            EXPECT_STREQ(ts_reason ? ts_reason : "(served)", c.reason ? c.reason : "(served)")
                << model_table[model].option << ": " << c.what;
        }
    }
}

TEST_F(TimeService, HoldoverErrorFollowsTheDisciplinedDrift)
{
    // An oscillator ageing 1e-5 ppb/s (0.86 ppb a day): the loop follows it with its
    // control voltage; in holdover the phase runs off by half the drift times t squared.
    snprintf(ts_chrony_path, sizeof ts_chrony_path, "%s", test_path("hold.sock").c_str());
    ASSERT_TRUE(timesvc_start());
    osc_gain = -3.5f; // Hz/V: 350 ppb/V
    const double drift_ppb_s = 1e-5;
    supp_report ac;
    ac.pps = 0, ac.osc = 0;
    primary_report ab = second_at(0);
    for (int t = 0; t < 3600; t++) {
        ac.dac = (float)(1.2 - drift_ppb_s * t / 350.0);
        one_second(ab, ac, 0);
    }
    EXPECT_EQ(ts_holdover_error_s, 0.0);
    ac.disc_mode = 2, ac.activity = 5;
    for (double hours : {1.0, 3.0, 8.0, 24.0}) {
        double t = hours * 3600;
        ac.holdover = (uint32_t)t;
        one_second(ab, ac, 0);
        double truth = 0.5 * drift_ppb_s * t * t * 1e-9;
        EXPECT_NEAR(ts_holdover_error_s, truth, 0.25 * truth) << hours << " h";
        EXPECT_NEAR(timesvc_holdover_error(t), truth, 0.25 * truth) << hours << " h";
    }
    // 1 us is passed at about 3.9 h; --max-holdover (1 h here) or the error, whichever first.
    ts_max_holdover_s = 86400;
    struct {
        uint32_t held_s;
        double max_error_s;
        const char* reason;
    } limits[] = {
        {3 * 3600, 1e-6, nullptr},
        {5 * 3600, 1e-6, "holdover error too large"},
        {5 * 3600, 1e-5, nullptr},
        {5 * 3600 + 1, 1e-5, nullptr},
    };
    for (auto& l : limits) {
        ts_max_holdover_error_s = l.max_error_s;
        ac.holdover = l.held_s;
        one_second(ab, ac, 0);
        EXPECT_STREQ(timesvc_gate() ? timesvc_gate() : "(served)", l.reason ? l.reason : "(served)") << l.held_s;
    }
    ts_max_holdover_s = 5 * 3600;
    EXPECT_STREQ(timesvc_gate(), "holdover too long");
}

TEST_F(TimeService, HoldoverErrorCountsAFrequencyOffsetOfEitherSign)
{
    // An oscillator 1 ppb off when holdover starts, its phase on time, no drift: after
    // an hour the time is 3.6 us off whichever way the offset went.
    for (float ppb : {-1.0f, 1.0f}) {
        test_reset();
        snprintf(ts_chrony_path, sizeof ts_chrony_path, "%s", test_path("hold.sock").c_str());
        ASSERT_TRUE(timesvc_start());
        supp_report ac;
        ac.pps = 0, ac.osc = ppb;
        primary_report ab = second_at(0);
        for (int t = 0; t < 600; t++) one_second(ab, ac, 0);
        ac.disc_mode = 2, ac.activity = 5, ac.holdover = 3600;
        one_second(ab, ac, 0);
        EXPECT_NEAR(ts_holdover_error_s, 3.6e-6, 0.1e-6) << ppb;
        EXPECT_STREQ(timesvc_gate(), "holdover error too large") << ppb;
    }
}

// Edges handed to the time service as the PPS reader would.
std::vector<int64_t> pending_edges;
int take_edges(int64_t* out, int max)
{
    int n = std::min(max, (int)pending_edges.size());
    std::copy(pending_edges.end() - n, pending_edges.end(), out);
    pending_edges.clear();
    return n;
}

TEST_F(TimeService, PpsEdgeIsTheSecondsTimeAndTheReportOnlyNumbersIt)
{
    test_segment seg(sizeof(ntp_shm_time));
    ASSERT_GE(seg.unit, 0);
    ts_shm_unit = seg.unit;
    fake_chronyd chronyd(test_path("pps.sock"));
    snprintf(ts_chrony_path, sizeof ts_chrony_path, "%s", chronyd.path.c_str());
    ASSERT_TRUE(timesvc_start());
    snprintf(ts_pps_device, sizeof ts_pps_device, "/dev/pps-under-test");
    ts_pps_take = take_edges;
    auto* shm = (ntp_shm_time*)shmat(shmget(0x4E545030 + seg.unit, 0, 0), nullptr, SHM_RDONLY);
    ASSERT_NE(shm, (void*)-1);
    supp_report ac;
    // The host clock 0.2 s behind: the edges come at .8 host time, the reports 20-40 ms later.
    const int64_t skew = -200000000;
    auto edge_of = [&](int k) { return LABEL0 + k * NS + skew + 137; };
    struct {
        const char* what;
        int k;
        bool edge;        // an edge before the report
        int64_t report_after; // ns after this second's edge the report is read
        bool served;
    } steps[] = {
        {"sync 1", -4, true, 21000000, false},
        {"sync 2", -3, true, 32000000, false},
        {"sync 3: the first lag", -2, true, 27000000, false},
        {"sync 4: the second", -1, true, 30000000, false},
        {"served at the edge", 0, true, 25000000, true},
        {"no edge: unpaired", 1, false, 25000000, false},
        {"served", 2, true, 39000000, true},
        {"report 0.6 s after its edge: unpaired", 3, true, 600000000, false},
        {"served", 4, true, 22000000, true},
        // Its own edge missed and the report a second late: the next edge is not its.
        {"late by a second", 5, false, 1025000000, false},
        {"served", 7, true, 30000000, true},
        // One second unpaired, then a report a second late: two seconds after the last
        // served edge, the edges still number themselves.
        {"no edge: unpaired", 8, false, 25000000, false},
        {"late by a second after an unpaired one", 9, false, 1025000000, false},
        {"served", 11, true, 30000000, true},
    };
    uint32_t unpaired = 0;
    for (auto& st : steps) {
        if (st.edge) pending_edges.push_back(edge_of(st.k));
        if (st.k == 5 || st.k == 9) pending_edges.push_back(edge_of(st.k + 1));
        one_second(second_at(st.k), ac, edge_of(st.k) + st.report_after);
        auto got = chronyd.take();
        ASSERT_EQ(got.size(), st.served ? 1u : 0u) << st.what << " " << st.k << " " << (ts_last_refusal ? ts_last_refusal : "-");
        if (st.report_after > NS) {
            EXPECT_STREQ(ts_last_refusal, "report numbers another PPS edge") << st.what;
        }
        if (st.what[0] == 'n' || st.what[0] == 'r') unpaired++;
        if (!st.served) continue;
        // The host time is the edge's, to the microsecond, and the offset is the skew.
        int64_t e = edge_of(st.k);
        EXPECT_EQ(got[0].tv.tv_sec, e / NS) << st.what;
        EXPECT_EQ(got[0].tv.tv_usec, e % NS / 1000) << st.what;
        EXPECT_NEAR(got[0].offset, 0.2 - 137e-9, 1e-9) << st.what;
        EXPECT_EQ(shm->precision, TS_PRECISION_PPS) << st.what;
        EXPECT_EQ(shm->receiveTimeStampNSec, (unsigned)(e % NS)) << st.what;
    }
    EXPECT_EQ(ts_unpaired, unpaired);
    EXPECT_STREQ(ts_last_refusal, "report numbers another PPS edge");
    // The lag published is the reports' against their edges.
    EXPECT_NEAR(ts_lag_median_s, 0.028, 0.006);
    shmdt((void*)shm);
}

TEST_F(TimeService, SawtoothIsTakenOffByThePulseItBelongsTo)
{
    model_given = MODEL_RES_T;
    model_set(MODEL_RES_T);
    fake_chronyd chronyd(test_path("saw.sock"));
    snprintf(ts_chrony_path, sizeof ts_chrony_path, "%s", chronyd.path.c_str());
    ASSERT_TRUE(timesvc_start());
    snprintf(ts_pps_device, sizeof ts_pps_device, "/dev/pps-under-test");
    ts_pps_take = take_edges;
    // Each pulse lands on a 30 ns clock's tick, its error told with the second before.
    auto quant = [](int k) { return std::fmod(k * 7.3 + 1000 * 30.0 + 15.0, 30.0) - 15.0; };
    std::vector<double> raw, corrected;
    for (int k = -2; k < 300; k++) {
        int64_t edge = LABEL0 + k * NS + (int64_t)std::llround(quant(k));
        pending_edges.push_back(edge);
        res_second(second_at(k), res_frame(0, 0, (float)quant(k + 1)), edge + 310000000 + (k % 5) * 2000000);
        // The host clock is true here: a right sample has offset 0; the pulse's
        // error uncorrected would be -quant.
        for (auto& d : chronyd.take()) {
            corrected.push_back(d.offset * 1e9);
            raw.push_back(-quant(k));
        }
    }
    ASSERT_GT(corrected.size(), 250u);
    auto sd = [](const std::vector<double>& v) {
        double m = 0, q = 0;
        for (double x : v) m += x;
        m /= (double)v.size();
        for (double x : v) q += (x - m) * (x - m);
        return std::sqrt(q / (double)v.size());
    };
    EXPECT_GT(sd(raw), 8.0);
    EXPECT_LE(sd(corrected), 0.10 * sd(raw)) << "uncorrected " << sd(raw) << " ns";
}

TEST_F(TimeService, MalformedOptionsAreRefused)
{
    struct {
        const char* arg;
        int result;
    } cases[] = {
        {"--pps-edge=assert", 0}, {"--pps-edge=clear", 0}, {"--pps-edge=rising", 1}, {"--pps-edge=", 1},
        {"--max-holdover-error=2e-6", 0}, {"--max-holdover-error=0.001", 0}, {"--max-holdover-error=0", 1},
        {"--max-holdover-error=-1e-6", 1}, {"--max-holdover-error=1e-6s", 1}, {"--max-holdover-error=abc", 1},
        {"--max-holdover-error=nan", 1}, {"--max-holdover-error=inf", 1}, {"--max-holdover-error=", 1},
    };
    for (auto& c : cases) EXPECT_EQ(parse_long_option(c.arg), c.result) << c.arg;
    parse_long_option("--pps-edge=clear");
    EXPECT_EQ(ts_pps_clear, 1);
    parse_long_option("--max-holdover-error=2e-6");
    EXPECT_DOUBLE_EQ(ts_max_holdover_error_s, 2e-6);
}

TEST_F(TimeService, PpsOnAFifoEndsAtOnceAndABiggerSegmentIsRefused)
{
    // A FIFO that may only be read, in a folder anyone may enter; opened by a child
    // that is not root (root may open it for writing too, which never waits).
    std::string fifo = std::string("/tmp/quorvel-pps-") + std::to_string((long)getpid()) + ".fifo";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0444), 0);
    chmod(fifo.c_str(), 0444);
    pid_t child = fork();
    if (child == 0) {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        char err[160] = "";
        bool ok = plat_pps_open(fifo.c_str(), false, err, sizeof err);
        _exit(ok ? 1 : strcmp(err, "not a character device") == 0 ? 0 : 2);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    if (!test_wait_child(child, 20000, &status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        status = -1;
    }
    unlink(fifo.c_str());
    ASSERT_NE(status, -1) << "opening the FIFO waited";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: taken as a PPS device, 2: another reason, 3: could not drop root";

    test_segment big(4096);
    ASSERT_GE(big.unit, 0);
    ts_shm_unit = big.unit;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(timesvc_start());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("--ntp-shm=" + std::to_string(big.unit) + ": a segment of another size exists"), std::string::npos)
        << out;
}


TEST_F(TimeService, RefusalsLagAndHoldoverErrorAreShown)
{
    serving_console con;
    one_second(second_at(1), con.ac, LABEL0 + NS + 321000000); // late
    primary_report bad = second_at(2);
    bad.hour = 4;
    one_second(bad, con.ac, LABEL0 + 2 * NS + 21000000); // damaged
    auto t = nlohmann::json::parse(status_json())["time_service"];
    EXPECT_EQ(t["state"], "held");
    EXPECT_EQ(t["reason"], "report inconsistent");
    EXPECT_EQ(t["last_refusal"], "week and time of week disagree with the date");
    EXPECT_EQ(t["refusals"]["inconsistent"], 1);
    EXPECT_EQ(t["refusals"]["late"], 1);
    EXPECT_EQ(t["refusals"]["backwards"], 0);
    EXPECT_NEAR(t["lag_median_s"].get<double>(), 0.021, 1e-6);
    EXPECT_NEAR(t["lag_spread_s"].get<double>(), 0.0, 1e-6);
    EXPECT_EQ(t["lag_measured"], false);
    EXPECT_EQ(t["holdover_error_s"], 0.0);
    std::string m = metrics_text();
    for (const char* line : {"quorvel_time_service_refusals_total{kind=\"inconsistent\"} 1\n",
                             "quorvel_time_service_refusals_total{kind=\"late\"} 1\n",
                             "quorvel_time_service_last_refusal_info{reason=\"week and time of week disagree with the date\"} 1\n",
                             "quorvel_time_service_lag_median_seconds 0.021\n",
                             "quorvel_time_service_holdover_error_seconds 0\n"})
        EXPECT_NE(m.find(line), std::string::npos) << line;
    std::string page = page_html(status_json(), {});
    EXPECT_NE(page.find(">held: report inconsistent<"), std::string::npos);
    EXPECT_NE(page.find(">refused 1 inconsistent, 1 late, 0 backwards, 0 unpaired (last: week and time of week "
                        "disagree with the date); report lag 21.0 ms, spread 0.0 ms<"),
              std::string::npos)
        << page;
}

} // namespace
