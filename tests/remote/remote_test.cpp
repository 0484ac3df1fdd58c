// The unattended services' documents and option values: endpoints, the status
// document's values and names, the metrics' lines, the history's steps, and the
// event text taken from "#!" lines.
#include "frame/settings.h"
#include "logs/log.h"
#include "queues/queues.h"
#include "receiver/rcvr_state.h"
#include "remote/remote.h"
#include "timesvc/timesvc.h"
#include "stats/adev.h"
#include "support/test_env.h"
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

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

TEST_F(Remote, MetricsAreTypedLinesWithLabelledAlarmsAndDeviationRows)
{
    pps_offset = 3.25f;
    critical_alarms = 0x0010;
    minor_alarms = 0x0002;
    packet_count = 42;
    rcvr_mode = 7;
    osc_table.dev_id = 0;
    osc_table.overlap = 1;
    osc_table.count = 1;
    osc_table.tau[0] = 10, osc_table.value[0] = 2.5e-11f, osc_table.n[0] = 7;
    std::string m = metrics_text();
    for (const char* line : {"# TYPE quorvel_pps_offset_ns gauge\nquorvel_pps_offset_ns 3.25\n",
                             "# TYPE quorvel_packets_total counter\nquorvel_packets_total 42\n",
                             "quorvel_alarm{kind=\"critical\",name=\"OSC\"} 1\n",
                             "quorvel_alarm{kind=\"critical\",name=\"ROM\"} 0\n",
                             "quorvel_alarm{kind=\"minor\",name=\"antenna_open\"} 1\n",
                             "quorvel_receiver_mode_info{text=\"Overdetermined clock\"} 1\n",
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
}

// The documents say what the screen's log field says, failures and a log read back too.
TEST_F(Remote, LogStatusIsTheScreensFieldText)
{
    auto log_of = [] { return json::parse(status_json())["log"]; };
    auto info = [](const char* text) {
        return metrics_text().find(std::string("quorvel_log_status_info{text=\"") + text + "\"} 1\n") !=
               std::string::npos;
    };
    EXPECT_EQ(log_of()["status"], "Log: OFF");
    EXPECT_TRUE(info("Log: OFF"));
    log_loaded = 1;
    EXPECT_EQ(log_of()["status"], "Log: loaded");
    EXPECT_TRUE(info("Log: loaded"));

    snprintf(log_name, sizeof log_name, "%s", "/dev/full");
    open_log();
    ASSERT_NE(log_file, nullptr);
    EXPECT_EQ(log_of()["status"], "Log:     1 sec");
    write_log_event("#! time stamp skipped.\n");
    json log = log_of();
    EXPECT_EQ(log["status"], "Log: ERROR");
    EXPECT_EQ(log["file"], "/dev/full");
    EXPECT_TRUE(log["open"].get<bool>());
    EXPECT_EQ(log["write_errors"], 1);
    EXPECT_TRUE(info("Log: ERROR"));
    EXPECT_NE(metrics_text().find("quorvel_log_write_errors_total 1\n"), std::string::npos);
}

TEST_F(Remote, HistoryGoesInViewSizedStepsOverTheHoursAsked)
{
    queue_interval = 10;
    plot_q_size = 10000;
    plot_q_count = 720; // two hours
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

TEST_F(Remote, EachEventLineIsOneRunWithTheTextAfterItsMark)
{
    snprintf(event_program, sizeof event_program, "/nonexistent/quorvel-event-program");
    log_event_hook = remote_event;
    write_log_event("#\n#! Leapsecond: 23:59:60 UTC   31 Dec 2026 - interval 1 secs\n#\n");
    EXPECT_EQ(event_failures, 1u);
    write_log_event("#! time stamp duplicated.\n#! new gps status: Doing fixes: at tow 5\n");
    EXPECT_EQ(event_failures, 3u);
    write_log_event("# a comment line is no event\n");
    EXPECT_EQ(event_failures, 3u);
    EXPECT_TRUE(log_events_wanted()) << "events are made while the program wants them, log or no log";
    log_event_hook = nullptr;
}
