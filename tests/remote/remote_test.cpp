// The unattended services' documents and option values: endpoints, the status
// document's values and names, the metrics' lines, the history's steps, and the
// event text taken from "#!" lines.
#include "frame/settings.h"
#include "logs/log.h"
#include "queues/queues.h"
#include "receiver/rcvr_state.h"
#include "receiver/sample.h"
#include "remote/remote.h"
#include "timesvc/timesvc.h"
#include "stats/adev.h"
#include <cstring>
#include <vector>
#include "support/test_env.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using json = nlohmann::json;

class Remote : public ::testing::Test {
  protected:
    void SetUp() override { test_reset(); }
    void TearDown() override { test_reset(); }
};

TEST_F(Remote, EndpointsTakeAnOptionalAddressAndRefuseBadPorts)
{
    struct endpoint_case {
        const char* spec;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080},   {"0.0.0.0:80", true, "0.0.0.0", 80}, {"[::1]:9000", true, "::1", 9000},
        {"localhost:65535", true, "localhost", 65535}, {"0", false, "", 0},      {"65536", false, "", 0},
        {"80x", false, "", 0},               {":80", false, "", 0},             {"host:", false, "", 0},
        {"::1:80", false, "", 0},            {"[::1]80", false, "", 0},         {"", false, "", 0},
    };
    for (const endpoint_case& c : cases) {
        char host[128] = "";
        int port = 0;
        EXPECT_EQ(parse_endpoint(c.spec, host, sizeof host, &port), c.ok) << c.spec;
        if (!c.ok) continue;
        EXPECT_STREQ(host, c.host) << c.spec;
        EXPECT_EQ(port, c.port) << c.spec;
    }
}

TEST_F(Remote, StatusDocumentCarriesTheStateWithThePanelsTexts)
{
    packet_count = 1; // the receiver has spoken
    time_valid = 1;
    time_year = 2026, time_month = 12, time_day = 22, time_hour = 6, time_min = 5, time_sec = 7;
    time_flags = 0x01; // UTC
    utc_offset = 18;
    tow = 194725;
    rcvr_mode = 7;
    disc_mode = 9; // no text of its own
    disc_activity = 0;
    gps_status = 0;
    critical_alarms = 0x0011;
    minor_alarms = 0x0006 | 0x0080 | 0x0020; // antenna open and short, leap pending, survey
    pps_offset = 12.5f;
    osc_offset = NAN;
    dac_voltage = 0.25f;
    temperature = 40.0f;
    lat = 0.5, lon = -0.1, alt = 11000.0; // an altitude out of range hides the position
    sat_info[5] = {'G', 45.0f, 0, 0, 0, 30.0f, 120.0f, 5, 0};
    sat_info[9] = {'G', 20.0f, 0, 0, 0, 10.0f, 200.0f, -9, 0};
    sat_count = 1;
    pps_table.dev_id = 1;
    pps_table.overlap = 1;
    pps_table.count = 2;
    pps_table.tau[0] = 1, pps_table.value[0] = 1e-9f, pps_table.n[0] = 100;
    pps_table.tau[1] = 2, pps_table.value[1] = 5e-10f, pps_table.n[1] = 50;
    osc_table.dev_id = 6;
    osc_table.count = 0;

    json j = json::parse(status_json());
    EXPECT_EQ(j["time"]["date"], "2026-12-22");
    EXPECT_EQ(j["time"]["clock"], "06:05:07");
    EXPECT_EQ(j["time"]["scale"], "UTC");
    EXPECT_EQ(j["time"]["week"], 2450); // 2026-12-22 06:05:25 GPS
    EXPECT_EQ(j["receiver_mode"]["text"], "Overdetermined clock");
    EXPECT_EQ(j["discipline_mode"]["text"], "Discipline ?09?");
    EXPECT_EQ(j["discipline_activity"]["text"], "Phase locked");
    EXPECT_EQ(j["critical_alarms"]["names"], json({"ROM:  BAD", "OSC:  BAD"}));
    // Open wins over short on the panel's antenna row; the survey is no alarm.
    EXPECT_EQ(j["minor_alarms"]["names"], json({"Antenna open", "LEAP PENDING!"}));
    EXPECT_TRUE(j["alarm"].get<bool>());
    EXPECT_TRUE(j["warning"].get<bool>());
    EXPECT_TRUE(j["survey"]["active"].get<bool>());
    EXPECT_EQ(j["pps_offset_ns"], 12.5);
    EXPECT_TRUE(j["osc_offset_ppb"].is_null()) << "not a number is null, not invalid JSON";
    EXPECT_EQ(j["dac_v"], 0.25);
    EXPECT_TRUE(j["position"].is_null());
    EXPECT_EQ(j["satellites"]["tracked"], 2);
    EXPECT_EQ(j["satellites"]["used"], 1);
    EXPECT_EQ(j["satellites"]["list"][0]["prn"], 5);
    EXPECT_TRUE(j["satellites"]["list"][0]["used"].get<bool>());
    EXPECT_FALSE(j["satellites"]["list"][1]["used"].get<bool>());
    EXPECT_EQ(j["deviations"]["pps"]["type"], "ADEV");
    EXPECT_EQ(j["deviations"]["pps"]["series"], "PPS");
    EXPECT_EQ(j["deviations"]["pps"]["rows"].size(), 2u);
    EXPECT_EQ(j["deviations"]["pps"]["rows"][1]["tau_s"], 2);
    EXPECT_EQ(j["deviations"]["pps"]["rows"][1]["n"], 50);
    EXPECT_EQ(j["deviations"]["osc"]["type"], "TDEV");
    EXPECT_TRUE(j["last_report_age_s"].is_null());

    critical_alarms = 0;
    minor_alarms = 0x0080;
    j = json::parse(status_json());
    EXPECT_FALSE(j["alarm"].get<bool>()) << "a pending leap second is a warning only";
    EXPECT_TRUE(j["warning"].get<bool>());
}

TEST_F(Remote, BeforeTheFirstReportTheReceiversValuesAreNull)
{
    json j = json::parse(status_json());
    for (const char* key : {"time", "receiver_mode", "discipline_mode", "discipline_activity", "gps_status", "survey",
                            "holdover_s", "alarm", "warning", "critical_alarms", "minor_alarms", "pps_offset_ns",
                            "osc_offset_ppb", "dac_v", "position", "satellites"})
        EXPECT_TRUE(j[key].is_null()) << key << ": " << j[key].dump();
    EXPECT_TRUE(j["temperature"]["value"].is_null());
    EXPECT_EQ(j["program"], "quorvel");
    EXPECT_EQ(j["counters"]["packets"], 0);
    EXPECT_EQ(j["log"]["status"], "Log: OFF");
    // A log read back without a receiver (/0 /r=) sets the clock the screen shows.
    log_loaded = 1;
    j = json::parse(status_json());
    EXPECT_TRUE(j["time"].is_object());
    EXPECT_TRUE(j["receiver_mode"].is_null());
    log_loaded = 0;
    packet_count = 1;
    j = json::parse(status_json());
    EXPECT_EQ(j["receiver_mode"]["code"], 0);
    EXPECT_EQ(j["time"]["valid"], false);
}

TEST_F(Remote, QueryNumbersArePlainDigitsAndHostsMustNameLoopback)
{
    const struct {
        const char* text;
        bool ok;
        long long value;
    } numbers[] = {{"16", true, 16},  {"0x10", false, 0}, {" 1", false, 0},  {"1 ", false, 0}, {"+1", false, 0},
                   {"-1", false, 0},  {"1e3", false, 0},  {"1.5", false, 0}, {"", false, 0},   {"0", false, 0},
                   {"8784", true, 8784}, {"8785", false, 0}, {"0000000000000000001", false, 0}};
    for (const auto& c : numbers) {
        long long v = -1;
        EXPECT_EQ(query_number(c.text, 1, 8784, &v), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    const struct {
        const char* host;
        const char* bound;
        bool ok;
    } hosts[] = {{"127.0.0.1:8080", "127.0.0.1", true}, {"localhost:8080", "127.0.0.1", true},
                 {"LOCALHOST", "127.0.0.1", true},      {"[::1]:8080", "::1", true},
                 {"[::1]", "127.0.0.1", true},          {nullptr, "127.0.0.1", true},
                 {"evil.example:8080", "127.0.0.1", false}, {"127.0.0.1:9999", "127.0.0.1", false},
                 {"127.0.0.1.evil.example", "localhost", false}, {"localhost:80x", "127.0.0.1", false},
                 {"", "127.0.0.1", false},              {"evil.example", "0.0.0.0", true},
                 {"board.lan:8080", "192.168.1.5", true}};
    for (const auto& c : hosts)
        EXPECT_EQ(host_allowed(c.host, c.bound, 8080), c.ok) << (c.host ? c.host : "(none)") << " on " << c.bound;
}

TEST_F(Remote, MetricsAreTypedLinesWithLabelledAlarmsAndDeviationRows)
{
    pps_offset = 3.25f;
    critical_alarms = 0x0010;
    minor_alarms = 0x0002;
    packet_count = 42;
    survey_progress = 37;
    rcvr_mode = 7;
    osc_table.dev_id = 0;
    osc_table.overlap = 1;
    osc_table.count = 1;
    osc_table.tau[0] = 10, osc_table.value[0] = 2.5e-11f, osc_table.n[0] = 7;
    std::string m = metrics_text();
    for (const char* line : {"# TYPE quorvel_pps_offset_seconds gauge\nquorvel_pps_offset_seconds 3.25e-09\n",
                             "quorvel_critical_alarm_flags 16\n", "quorvel_minor_alarm_flags 2\n",
                             "# TYPE quorvel_build_info gauge\nquorvel_build_info{version=\"",
                             "# TYPE quorvel_packets_total counter\nquorvel_packets_total 42\n",
                             "quorvel_alarm{kind=\"critical\",name=\"osc\"} 1\n",
                             "quorvel_alarm{kind=\"critical\",name=\"rom\"} 0\n",
                             "quorvel_alarm{kind=\"minor\",name=\"antenna_open\"} 1\n",
                             "quorvel_receiver_mode_state{state=\"Overdetermined clock\"} 1\n",
                             "quorvel_receiver_mode_state{state=\"3D positioning\"} 0\n",
                             "quorvel_receiver_mode_state{state=\"unknown\"} 0\n",
                             "quorvel_survey_progress_ratio 0.37\n",
                             "quorvel_deviation{series=\"osc\",type=\"ADEV\",overlap=\"1\",tau=\"10\"} 2.500000033e-11\n",
                             "quorvel_deviation_terms{series=\"osc\",type=\"ADEV\",overlap=\"1\",tau=\"10\"} 7\n",
                             "quorvel_utc_offset_seconds NaN\n"})
        EXPECT_NE(m.find(line), std::string::npos) << line;
    // Every sample line belongs to a declared metric.
    size_t pos = 0;
    std::string declared;
    while (pos < m.size()) {
        size_t end = m.find('\n', pos);
        std::string line = m.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("# TYPE ", 0) == 0) declared = line.substr(7, line.find(' ', 7) - 7);
        if (line.empty() || line[0] == '#') continue;
        EXPECT_EQ(line.rfind(declared, 0), 0u) << line;
    }
}

// The metrics' temperature is Celsius whatever unit the screen shows.
TEST_F(Remote, MetricsTemperatureIsCelsiusInEveryDisplayUnit)
{
    osc_offset = 2.5f;
    std::string m = metrics_text();
    EXPECT_NE(m.find("quorvel_osc_offset_ratio 2.5e-09\n"), std::string::npos) << m;
    for (char unit : {'C', 'F', 'R', 'K', 'D', 'N', 'E', 'O'}) {
        temp_unit = unit;
        temperature = (float)convert_temp(41.25f);
        m = metrics_text();
        size_t at = m.find("\nquorvel_temperature_celsius ");
        ASSERT_NE(at, std::string::npos) << unit;
        EXPECT_NEAR(strtod(m.c_str() + at + strlen("\nquorvel_temperature_celsius "), nullptr), 41.25, 1e-3) << unit;
    }
}

TEST_F(Remote, TimeServiceStateInTheDocumentAndTheMetrics)
{
    json t = json::parse(status_json())["time_service"];
    EXPECT_EQ(t["state"], "off");
    EXPECT_TRUE(t["last_offset_s"].is_null());
    EXPECT_NE(metrics_text().find("quorvel_time_service_serving 0\n"), std::string::npos);

    ts_shm_unit = 3;
    ts_state = TS_HELD;
    ts_reason = "holdover too long";
    ts_samples_sent = 120;
    ts_last_offset_s = -0.0218;
    t = json::parse(status_json())["time_service"];
    EXPECT_EQ(t["state"], "held");
    EXPECT_EQ(t["reason"], "holdover too long");
    EXPECT_EQ(t["ntp_shm_unit"], 3);
    EXPECT_TRUE(t["chrony_socket"].is_null());
    EXPECT_EQ(t["samples_sent"], 120);
    EXPECT_DOUBLE_EQ(t["last_offset_s"].get<double>(), -0.0218);
    std::string m = metrics_text();
    for (const char* line : {"quorvel_time_service_serving 0\n",
                             "quorvel_time_service_info{state=\"held\",reason=\"holdover too long\"} 1\n",
                             "# TYPE quorvel_time_service_samples_total counter\nquorvel_time_service_samples_total 120\n",
                             "quorvel_time_service_last_offset_seconds -0.0218\n"})
        EXPECT_NE(m.find(line), std::string::npos) << line;
    // The events table says when it has none.
    EXPECT_NE(page_html(status_json(), {}).find("<tr id=\"no_events\"><td colspan=\"3\">No events"), std::string::npos);
    EXPECT_NE(page_html(status_json(), {event_json("x", "t", "u")}).find("<tr id=\"no_events\" hidden>"), std::string::npos);
    // The page's server-rendered row says the same, for a browser without scripts.
    EXPECT_NE(page_html(status_json(), {}).find(">held: holdover too long<"), std::string::npos);
    ts_state = TS_SERVING;
    EXPECT_NE(page_html(status_json(), {}).find(">serving, 120 samples, last offset -21.800 ms<"), std::string::npos);
}

// The documents say what the screen's log field says, failures and a log read back too.
TEST_F(Remote, LogStatusIsTheScreensFieldText)
{
    auto log_of = [] { return json::parse(status_json())["log"]; };
    // The state set: exactly the one state at 1.
    auto info = [](const char* state) {
        std::string m = metrics_text();
        for (const char* st : {"off", "logging", "loaded", "error"}) {
            std::string line = std::string("quorvel_log_status{state=\"") + st + "\"} " + (strcmp(st, state) ? "0" : "1") + "\n";
            if (m.find(line) == std::string::npos) return false;
        }
        return true;
    };
    EXPECT_EQ(log_of()["status"], "Log: OFF");
    EXPECT_TRUE(info("off"));
    log_loaded = 1;
    EXPECT_EQ(log_of()["status"], "Log: loaded");
    EXPECT_TRUE(info("loaded"));

    snprintf(log_name, sizeof log_name, "%s", "/dev/full");
    open_log();
    ASSERT_NE(log_file, nullptr);
    EXPECT_EQ(log_of()["status"], "Log:     1 sec");
    EXPECT_TRUE(info("logging"));
    write_log_event("#! time stamp skipped.\n", EVENT_STAMP);
    json log = log_of();
    EXPECT_EQ(log["status"], "Log: ERROR");
    EXPECT_EQ(log["file"], "/dev/full");
    EXPECT_TRUE(log["open"].get<bool>());
    EXPECT_EQ(log["write_errors"], 1);
    EXPECT_TRUE(info("error"));
    EXPECT_NE(metrics_text().find("quorvel_log_write_errors_total 1\n"), std::string::npos);
}

// A name that is not UTF-8 (a Latin-1 terminal's "é", a file given in bytes) is
// replaced in the documents, never a reason for the dump to end the console.
TEST_F(Remote, TextsThatAreNotUtf8AreReplacedInTheDocuments)
{
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {{"\xff\xfe.log", "\uFFFD\uFFFD.log"},
                 {"caf\xe9.log", "caf\uFFFD.log"},
                 {"\xc0\xafx", "\uFFFD\uFFFDx"},          // an overlong '/'
                 {"\xed\xa0\x80y", "\uFFFD\uFFFD\uFFFDy"}, // a surrogate
                 {"d\xc3\xa9j\xc3", "d\u00e9j\uFFFD"}};     // valid, then cut short
    for (const auto& c : cases) {
        snprintf(log_name, sizeof log_name, "%s", c.name);
        std::string doc;
        ASSERT_NO_THROW(doc = status_json()) << c.shown;
        json j = json::parse(doc, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << doc;
        EXPECT_EQ(j["log"]["file"], json::parse(std::string("\"") + c.shown + "\"")) << c.shown;
        ASSERT_NO_THROW(metrics_text());
    }
}

TEST_F(Remote, HistoryGoesInViewSizedStepsOverTheHoursAsked)
{
    queue_interval = 10;
    plot_q_size = 10000;
    plot_q_count = 720; // two hours
    plot_q_out = 0, plot_q_in = 720;
    struct history_case {
        double hours;
        size_t points;
        int step_s;
    } cases[] = {{1.0, 360, 10}, {2.0, 360, 20}, {24.0, 360, 20}, {0.5, 180, 10}};
    for (const history_case& c : cases) {
        json h = json::parse(history_json(c.hours));
        EXPECT_EQ(h["time"].size(), c.points) << c.hours;
        EXPECT_EQ(h["pps_ns"].size(), c.points) << c.hours;
        EXPECT_EQ(h["step_s"], c.step_s) << c.hours;
    }
    queue_interval = 0; // no graphs, no history
    EXPECT_TRUE(json::parse(history_json(1.0))["time"].empty());
}

// A ring that wrapped holds one entry still being summed: the history ends before it,
// with no empty "0000-00-00" point and no step diluted by it.
TEST_F(Remote, HistoryOfAWrappedQueueHoldsOnlyCompletedEntries)
{
    ems_use = 0;
    plot_q_size = 100;
    plot_q_size_set = 1;
    alloc_queues();
    time_valid = 1;
    time_year = 2026, time_month = 12, time_day = 24, time_hour = 10, time_min = 0;
    pps_offset = 1.0f, osc_offset = 2.0f, dac_voltage = 3.0f, temperature = 4.0f;
    for (int n = 0; n < 250; n++) {
        time_sec = (uint8_t)(n % 60);
        update_plot_q(0);
    }
    ASSERT_EQ(plot_q_wrapped, 1);
    json h = json::parse(history_json(1.0));
    ASSERT_EQ(h["time"].size(), 99u) << "the ring's 100 slots less the one being summed";
    EXPECT_EQ(h["time"].back(), "2026-12-24 10:00:09"); // the 250th second, n = 249
    for (const char* key : {"pps_ns", "osc_ppb", "dac_v", "temperature"})
        for (const json& v : h[key]) ASSERT_EQ(v, json(key[0] == 'p' ? 1.0 : key[0] == 'o' ? 2.0 : key[0] == 'd' ? 3.0 : 4.0)) << key;
}

// Dates past 2038, where a 32-bit time_t ends (armhf is built with 64-bit time for
// this): entries of 2040-03-01 in GPS time keep their UTC day, 2040-02-29, in the
// history's stamps and in the phase export's MJD.
TEST_F(Remote, DatesPast2038KeepTheirDayInTheHistoryAndThePhaseExport)
{
    ems_use = 0;
    plot_q_size = 100;
    plot_q_size_set = 1;
    alloc_queues();
    time_valid = 1;
    time_flags = 0; // GPS time
    utc_offset = 18;
    time_year = 2040, time_month = 3, time_day = 1, time_hour = 0, time_min = 0;
    for (int n = 0; n < 10; n++) {
        time_sec = (uint8_t)n;
        update_plot_q(0);
    }
    json h = json::parse(history_span_json(3600, 2000));
    ASSERT_FALSE(h["time_utc"].empty());
    EXPECT_EQ(h["time_utc"].front(), "2040-02-29T23:59:42Z");
    phase_read p;
    phase_begin(&p, 3600);
    while (!phase_slice(&p, 10.0)) {
    }
    std::string csv = phase_csv(p);
    EXPECT_NE(csv.find("\n66213.999"), std::string::npos) << csv; // MJD 66213 is 2040-02-29
}

// A three-day queue of one-second entries that has wrapped, with one spike.
static std::vector<plot_entry> fill_three_days(int spike_at)
{
    plot_q_size = 259200;
    plot_q_size_set = 1;
    test_alloc_queues(); // in the paged memory, as by default
    time_valid = 1;
    time_flags = 0x01; // UTC
    time_year = 2026, time_month = 12, time_day = 20;
    for (int n = 0; n < 259200 + 7000; n++) {
        int s = n % 86400;
        time_hour = (uint8_t)(s / 3600), time_min = (uint8_t)(s / 60 % 60), time_sec = (uint8_t)(s % 60);
        pps_offset = (float)(5.0 * sin(n * 0.001)) + (n == spike_at ? 1000.0f : 0.0f);
        osc_offset = (float)(0.01 * cos(n * 0.0007));
        dac_voltage = 0.2f + (float)(n % 97) * 1e-6f;
        temperature = 40.0f + (float)(n % 1000) * 1e-3f;
        sat_count = 4 + n % 7;
        update_plot_q(0);
    }
    std::vector<plot_entry> held;
    for (int32_t k = 0; k < plot_q_held(); k++) held.push_back(get_plot_q((plot_q_out + k) % plot_q_size));
    return held;
}

// Steps of a plain loop over the entries, newest-aligned, as the document must give them.
static void expect_steps_match(const json& h, const std::vector<plot_entry>& held, int32_t steps_max, long long span)
{
    int32_t n = (int32_t)std::min<long long>(span, (long long)held.size());
    int32_t step = (n + steps_max - 1) / steps_max;
    int32_t count = n / step;
    ASSERT_EQ(h["time_utc"].size(), (size_t)count);
    ASSERT_EQ(h["step_s"], step);
    EXPECT_EQ(h["covered_s"], (long long)count * step);
    size_t first = held.size() - (size_t)count * step;
    const char* names[5] = {"pps_ns", "osc_ppb", "dac_v", "temperature", "sats"};
    for (int32_t s = 0; s < count; s++) {
        double mn[5], mx[5], sum[5] = {0, 0, 0, 0, 0};
        for (int32_t i = 0; i < step; i++) {
            const plot_entry& e = held[first + (size_t)s * step + i];
            double v[5] = {e.pps_sum, e.osc_sum, e.dac_sum, e.temp_sum, (double)(e.flags & 0x0F)};
            for (int k = 0; k < 5; k++) {
                mn[k] = i == 0 ? v[k] : std::min(mn[k], v[k]);
                mx[k] = i == 0 ? v[k] : std::max(mx[k], v[k]);
                sum[k] += v[k];
            }
        }
        for (int k = 0; k < 5; k++) {
            const json& series = h[names[k]];
            double want[3] = {mn[k], mx[k], sum[k] / step};
            const char* parts[3] = {"min", "max", "mean"};
            for (int p = 0; p < 3; p++)
                ASSERT_NEAR(series[parts[p]][s].get<double>(), want[p], 1e-6 * std::max(1.0, std::fabs(want[p])))
                    << names[k] << " " << parts[p] << " step " << s;
        }
    }
    const plot_entry& last = held.back();
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02uZ", last.year, last.month, last.day, last.hour,
             last.minute, last.second);
    EXPECT_EQ(h["time_utc"].back(), stamp);
}

TEST_F(Remote, HistoryStepsOfAWrappedThreeDayQueueAreThoseOfAPlainLoopAndKeepASpike)
{
    int spike_at = 259200 + 7000 - 50000; // a second in the held part
    std::vector<plot_entry> held = fill_three_days(spike_at);
    ASSERT_EQ(held.size(), 259199u);
    const struct {
        long long span;
        int32_t steps;
    } cases[] = {{259200, 2000}, {3600, 2000}, {86400, 500}, {100, 2000}, {31622400, 7}};
    for (const auto& c : cases) {
        json h = json::parse(history_span_json(c.span, c.steps));
        SCOPED_TRACE(std::to_string(c.span) + " s in " + std::to_string(c.steps));
        expect_steps_match(h, held, c.steps, c.span);
    }
    // The spike is a step's maximum over three days, though its mean hides it.
    json h = json::parse(history_span_json(259200, 2000));
    double top = 0;
    for (const json& v : h["pps_ns"]["max"]) top = std::max(top, v.get<double>());
    EXPECT_NEAR(top, 1000.0 + 5.0 * sin(spike_at * 0.001), 1e-3);
    double top_mean = 0;
    for (const json& v : h["pps_ns"]["mean"]) top_mean = std::max(top_mean, v.get<double>());
    EXPECT_LT(top_mean, 20.0);
}

// Read in slices while the ring goes on, the document is that of the entries at the
// start; a queue started afresh in between ends the read instead of mixing two.
TEST_F(Remote, HistoryReadInSlicesIsThatOfTheQueueAtItsStart)
{
    std::vector<plot_entry> held = fill_three_days(-1);
    history_read h;
    history_begin(&h, 259200, 2000);
    int slices = 0;
    while (!history_slice(&h, 0.0)) {
        update_plot_q(0); // a second goes by between two passes of the main loop
        slices++;
    }
    EXPECT_GT(slices, 10);
    EXPECT_FALSE(h.failed);
    expect_steps_match(json::parse(history_doc(h)), held, 2000, 259200);

    history_begin(&h, 259200, 2000);
    ASSERT_FALSE(history_slice(&h, 0.0));
    reset_queues();
    for (int i = 0; i < 10; i++) update_plot_q(0);
    EXPECT_TRUE(history_slice(&h, 0.0));
    EXPECT_TRUE(h.failed);
}

// The deviations computed off the main thread from a copy of the series are those of
// the log's blocks over the same samples, row by row and to the printed digit. The
// ring has wrapped, so the copy starts at its oldest sample, not at slot 0.
TEST_F(Remote, DeviationsDocumentEqualsTheLogBlockOfTheSameType)
{
    adev_q_size = 3000;
    adev_q_size_set = 1;
    test_alloc_queues();
    srand(5);
    double phase = 0.0;
    for (int k = 0; k < 4000; k++) {
        phase += rand() / (double)RAND_MAX - 0.5;
        pps_offset = (float)phase;
        osc_offset = (float)(phase * 0.1 + 0.01 * (k % 13));
        put_adev_q();
    }
    ASSERT_GE(adev_q_count, 2999);
    ASSERT_NE(adev_q_out, 0) << "the ring wrapped";
    snprintf(log_name, sizeof log_name, "%s", test_path("devs.log").c_str());
    open_log();
    ASSERT_NE(log_file, nullptr);
    write_all_devs();
    close_log();
    // The log's blocks: a heading line "#  PPS OADEV over ..." then rows, in the writer's order.
    std::vector<std::vector<std::string>> blocks;
    FILE* f = fopen(log_name, "re");
    ASSERT_NE(f, nullptr);
    char line[256];
    while (fgets(line, sizeof line, f)) {
        if (strstr(line, " over ") && strstr(line, "sample period")) blocks.emplace_back();
        else if (!blocks.empty() && strstr(line, " tau ")) blocks.back().push_back(line);
    }
    fclose(f);
    ASSERT_EQ(blocks.size(), 12u);
    static const struct {
        int dev_id, overlap;
    } order[12] = {{1, 1}, {1, 0}, {3, 1}, {3, 0}, {5, 0}, {7, 0}, {0, 1}, {0, 0}, {2, 1}, {2, 0}, {4, 0}, {6, 0}};
    for (int b = 0; b < 12; b++) {
        std::vector<float> x((size_t)adev_q_count);
        copy_dev_series(order[b].dev_id, 0, adev_q_count, x.data());
        dev_table t;
        calc_dev_table(order[b].dev_id, order[b].overlap, x.data(), adev_q_count, adev_period, &t);
        json d = json::parse(deviations_json(t, adev_q_count, adev_period));
        SCOPED_TRACE("block " + std::to_string(b));
        EXPECT_EQ(d["samples"], adev_q_count);
        ASSERT_EQ(d["rows"].size(), blocks[b].size());
        ASSERT_GT(d["rows"].size(), 5u);
        for (size_t r = 0; r < blocks[b].size(); r++) {
            const json& row = d["rows"][r];
            char mine[256];
            snprintf(mine, sizeof mine, "# %8ld tau  %.4le (n=%ld)\n", row["tau_s"].get<long>(),
                     row["value"].get<double>(), row["n"].get<long>());
            EXPECT_EQ(mine, blocks[b][r]);
        }
    }
}

TEST_F(Remote, EachEventLineIsOneRunWithTheTextAfterItsMark)
{
    snprintf(event_program, sizeof event_program, "/nonexistent/quorvel-event-program");
    log_event_hook = remote_event;
    write_log_event("#\n#! Leapsecond: 23:59:60 UTC   31 Dec 2026 - interval 1 secs\n#\n", EVENT_LEAP);
    EXPECT_EQ(event_failures, 1u);
    write_log_event("#! time stamp duplicated.\n#! new gps status: Doing fixes: at tow 5\n", EVENT_STAMP);
    EXPECT_EQ(event_failures, 3u);
    write_log_event("# a comment line is no event\n", EVENT_STAMP);
    EXPECT_EQ(event_failures, 3u);
    EXPECT_TRUE(log_events_wanted()) << "events are made while the program wants them, log or no log";
    log_event_hook = nullptr;
}

// The program gets the text as its argument and in QUORVEL_EVENT, the kind's keyword,
// the host's UTC time and the receiver's time of the moment, in place of any such
// variable the console itself was given.
TEST_F(Remote, TheEventProgramsEnvironmentDescribesTheEvent)
{
    std::string out = test_path("event.out"), prog = test_path("event.sh");
    remove(out.c_str());
    FILE* f = fopen(prog.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#!/bin/sh\nprintf '%%s|%%s|%%s|%%s|%%s\\n' \"$1\" \"$QUORVEL_EVENT\" \"$QUORVEL_KIND\" \"$QUORVEL_UTC\" "
               "\"$QUORVEL_RECEIVER_TIME\" > %s.tmp && mv %s.tmp %s\n",
            out.c_str(), out.c_str(), out.c_str());
    fclose(f);
    chmod(prog.c_str(), 0755);
    setenv("QUORVEL_KIND", "stale", 1);
    snprintf(event_program, sizeof event_program, "%s", prog.c_str());
    log_event_hook = remote_event;
    time_valid = 1;
    time_flags = 1;
    time_year = 2026, time_month = 12, time_day = 31, time_hour = 23, time_min = 59, time_sec = 45;
    write_log_event("#! receiver line lost\n", EVENT_LINE);
    log_event_hook = nullptr;
    unsetenv("QUORVEL_KIND");
    std::string got;
    for (int waited = 0; got.empty() && waited < 20000; waited += 10) {
        FILE* r = fopen(out.c_str(), "r");
        char line[256];
        if (r && fgets(line, sizeof line, r)) got = line;
        if (r) fclose(r);
        if (got.empty()) usleep(10000);
    }
    ASSERT_FALSE(got.empty()) << "the program ran";
    EXPECT_EQ(event_failures, 0u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got, m, std::regex(R"(([^|]*)\|([^|]*)\|([^|]*)\|(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\|(.*)\n)")))
        << got;
    EXPECT_EQ(m[1], "receiver line lost");
    EXPECT_EQ(m[2], "receiver line lost");
    EXPECT_EQ(m[3], "line");
    EXPECT_EQ(m[5], "2026-12-31T23:59:45 UTC");
    time_t now = time(nullptr);
    tm utc;
    gmtime_r(&now, &utc);
    char year[8];
    strftime(year, sizeof year, "%Y", &utc);
    EXPECT_EQ(m[4].str().substr(0, 4), year);
    time_valid = 0; // before the receiver's first valid time
    EXPECT_EQ(event_receiver_time(), "");
    remove(out.c_str());
    remove(prog.c_str());
}
