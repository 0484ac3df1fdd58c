// The fleet kit's own parts: the constant labels of the metrics and their budget of
// series, the page as promtool reads it, the MQTT broker, prefix and credentials file
// options, and the MQTT messages made of a status document.
#include "frame/settings.h"
#include "platform/net/mqtt.h"
#include "receiver/model.h"
#include "receiver/rcvr_state.h"
#include "remote/metrics.h"
#include "remote/mqtt.h"
#include "remote/remote.h"
#include "stats/adev.h"
#include "support/test_env.h"
#include "timesvc/timesvc.h"
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using json = nlohmann::json;

class Fleet : public ::testing::Test {
  protected:
    void SetUp() override { test_reset(); }
    void TearDown() override { test_reset(); }
};

// Every figure the page can carry at once: full deviation tables, a Resolution
// receiver's extra series, the time service's hooks, MQTT, labels.
static void everything_on()
{
    rcvr_model = MODEL_SMTX;
    for (dev_table* t : {&pps_table, &osc_table}) {
        t->count = 23;
        t->dev_id = t == &pps_table ? 1 : 0;
        for (int i = 0; i < 23; i++) t->tau[i] = 1 << i, t->value[i] = 1e-9f, t->n[i] = 100;
    }
    rcvr_serial_number = 2123456;
    snprintf(rcvr_firmware, sizeof rcvr_firmware, "3.0");
    ts_refused_inconsistent = ts_refused_backwards = ts_refused_late = 5;
    ts_last_refusal = "report inconsistent";
    ts_holdover_error_s = 1.5e-7;
    ts_lag_median_s = -0.0217;
    ts_lag_spread_s = 0.004;
    metrics_mqtt.on = true;
    char why[160];
    ASSERT_TRUE(metrics_add_label("site=lab \"north\"", why, sizeof why)) << why;
    ASSERT_TRUE(metrics_add_label("receiver=gpsdo-1", why, sizeof why)) << why;
}

TEST_F(Fleet, ConstantLabelsAreCheckedThenCarriedByEverySeries)
{
    const struct {
        const char* spec;
        bool ok;
    } cases[] = {{"site=lab2", true},      {"Site_2=x y", true},       {"rack=\xc3\xa9t\xc3\xa9", true},
                 {"site", false},          {"=x", false},              {"2site=x", false},
                 {"si-te=x", false},       {"__name__=x", false},      {"kind=x", false},
                 {"instance2=", false},    {"site=a\nb", false},       {"site=\xff", false},
                 {"site=again", false}}; // given twice: the first case took it
    char why[160];
    for (const auto& c : cases) {
        why[0] = 0;
        EXPECT_EQ(metrics_add_label(c.spec, why, sizeof why), c.ok) << c.spec;
        if (!c.ok) {
            EXPECT_NE(why[0], 0) << c.spec;
        }
    }
    std::string long_value = "site2=" + std::string(129, 'x');
    EXPECT_FALSE(metrics_add_label(long_value.c_str(), why, sizeof why));

    std::string m = metrics_text();
    int samples = 0;
    size_t pos = 0;
    while (pos < m.size()) {
        size_t end = m.find('\n', pos);
        std::string line = m.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        samples++;
        EXPECT_NE(line.find("{site=\"lab2\",Site_2=\"x y\",rack=\"\xc3\xa9t\xc3\xa9\""), std::string::npos) << line;
    }
    EXPECT_GT(samples, 50);
    EXPECT_NE(m.find("quorvel_alarm{site=\"lab2\",Site_2=\"x y\",rack=\"\xc3\xa9t\xc3\xa9\",kind=\"critical\",name=\"rom\"} 0\n"),
              std::string::npos);
}

TEST_F(Fleet, EverySeriesAtOnceStaysWithinTheBudget)
{
    everything_on();
    std::string m = metrics_text();
    int n = metrics_series_count(m);
    EXPECT_LT(n, METRICS_SERIES_MAX) << m;
    for (const char* line : {"quorvel_receiver_info{site=\"lab \\\"north\\\"\",receiver=\"gpsdo-1\",model=\"Resolution SMTx\","
                             "serial=\"2123456\",firmware=\"3.0\"} 1\n",
                             "quorvel_time_service_refusals_total{site=\"lab \\\"north\\\"\",receiver=\"gpsdo-1\","
                             "kind=\"late\"} 5\n",
                             "quorvel_time_service_holdover_error_seconds{", "quorvel_time_service_lag_median_seconds{",
                             "quorvel_mqtt_dropped_total{", "quorvel_leap_pending{", "quorvel_receiver_silent{",
                             "quorvel_line_lost{", "quorvel_start_time_seconds{"})
        EXPECT_NE(m.find(line), std::string::npos) << line;
}

// promtool, the engine's own checker, has nothing to say of the fullest page (nor of
// the page of a console that has heard nothing yet).
TEST_F(Fleet, PromtoolFindsNothingToSay)
{
    if (system("command -v promtool >/dev/null 2>&1") != 0) FAIL() << "promtool is missing (package prometheus)";
    for (int full = 0; full < 2; full++) {
        if (full) everything_on();
        std::string path = "/tmp/quorvel_fleet_metrics_" + std::to_string(getpid()) + ".txt";
        std::ofstream(path) << metrics_text();
        std::string out;
        FILE* p = popen(("promtool check metrics < " + path + " 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        size_t k;
        while ((k = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
        EXPECT_EQ(pclose(p), 0) << out;
        EXPECT_EQ(out, "") << (full ? "full page" : "empty page");
        unlink(path.c_str());
    }
}

// The shipped rules and dashboard name only series, alarm names and states the page
// has: a rule on a renamed alarm (or metric) would never fire, and nothing else says so.
TEST_F(Fleet, RulesAndDashboardNameOnlyWhatThePageHas)
{
    everything_on();
    std::string m = metrics_text();
    std::set<std::string> names, alarms, states;
    std::regex sample(R"re(^(quorvel_[a-z_]+)(\{[^}]*\})? )re");
    std::regex alarm_name(R"re(kind="(critical|minor)",name="([a-z_]+)")re");
    std::regex state(R"re(state="([^"]+)")re");
    std::istringstream in(m);
    for (std::string line; std::getline(in, line);) {
        std::smatch g;
        if (!std::regex_search(line, g, sample)) continue;
        names.insert(g[1]);
        std::string labels = g[2];
        if (std::regex_search(labels, g, alarm_name)) alarms.insert(g[2]);
        if (std::regex_search(labels, g, state)) states.insert(g[1]);
    }
    EXPECT_EQ(alarms.size(), 17u);
    for (const std::string& a : alarms)
        for (char c : a) EXPECT_TRUE(islower((unsigned char)c) || c == '_') << a;

    for (const char* file : {"/contrib/prometheus/quorvel.rules.yml", "/contrib/grafana/quorvel.json"}) {
        std::ifstream f(std::string(QUORVEL_SOURCE_DIR) + file);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(text.empty()) << file;
        std::regex used(R"re(quorvel_[a-z_]+)re");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), used); it != std::sregex_iterator(); ++it) {
            std::string n = it->str();
            if (n.find("quorvel_") != 0 || n == "quorvel_") continue;
            EXPECT_TRUE(names.count(n)) << file << " names " << n;
        }
        // name="x" and name=~"x|y" of the alarms, state="x" of the state sets.
        std::regex alarm_used(R"re(name=~?\\?"([a-z_|]+)\\?")re");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), alarm_used); it != std::sregex_iterator(); ++it) {
            std::string list = (*it)[1];
            for (size_t a = 0, b; a <= list.size(); a = b + 1) {
                b = list.find('|', a);
                if (b == std::string::npos) b = list.size();
                EXPECT_TRUE(alarms.count(list.substr(a, b - a))) << file << " names alarm " << list.substr(a, b - a);
            }
        }
        std::regex state_used(R"re(\{[^}]*state=\\?"([a-z ]+)\\?")re");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), state_used); it != std::sregex_iterator(); ++it)
            EXPECT_TRUE(states.count((*it)[1]) || std::string((*it)[1]) == "held") // the time service's
                << file << " names state " << (*it)[1];
    }
}

TEST_F(Fleet, BrokerAndTopicOptionsAreCheckedWithOneLine)
{
    const struct {
        const char* name;
        const char* value;
        int result;
    } cases[] = {{"mqtt", "127.0.0.1:1883", 0},  {"mqtt", "broker.lan:8883", 0}, {"mqtt", "[::1]:1883", 0},
                 {"mqtt", "broker.lan", 3},      {"mqtt", "1883", 3},            {"mqtt", ":1883", 3},
                 {"mqtt", "h:0", 3},             {"mqtt", "h:65536", 3},         {"mqtt", "::1:1883", 3},
                 {"mqtt-topic", "lab/gpsdo1", 0}, {"mqtt-topic", "lab/+", 3},   {"mqtt-topic", "a/#", 3},
                 {"mqtt-topic", "/lab", 3},      {"mqtt-topic", "lab/", 3},      {"metrics-label", "site", 3},
                 {"port", "/dev/ttyS0", -1}};
    for (const auto& c : cases) EXPECT_EQ(fleet_option(c.name, c.value), c.result) << c.name << "=" << c.value;
}

TEST_F(Fleet, CredentialsFileIsReadWholeOrRefused)
{
    char dir[] = "/tmp/quorvel_fleet_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"user=clock\npassword=s3cret=x\n", true},
        {"# the lab's broker\n\n  user = clock\npassword=p\ntls=system\n", true},
        {"cafile=/etc/ssl/certs/ca-certificates.crt\n", true},
        {"", false},                        // nothing in it
        {"# only a comment\n", false},
        {"password=p\n", false},            // a password without a user
        {"user=a\nuser=b\n", false},        // twice
        {"user\n", false},                  // no '='
        {"user=\n", false},                 // no value
        {"login=clock\n", false},           // unknown
        {"tls=yes\n", false},
        {"user=a\ncertfile=/x.pem\n", false}, // a certificate without its key
    };
    for (const auto& c : cases) {
        std::string path = std::string(dir) + "/auth";
        std::ofstream(path) << c.text;
        plat_mqtt_config cfg;
        char why[240] = "";
        EXPECT_EQ(mqtt_read_auth(path.c_str(), &cfg, why, sizeof why), c.ok) << c.text << " -> " << why;
        if (!c.ok) {
            EXPECT_NE(why[0], 0);
        }
        unlink(path.c_str());
    }
    plat_mqtt_config cfg;
    char why[240];
    std::string path = std::string(dir) + "/auth";
    std::ofstream(path) << "user = clock\npassword=s3cret=x\r\n";
    ASSERT_TRUE(mqtt_read_auth(path.c_str(), &cfg, why, sizeof why));
    EXPECT_EQ(cfg.username, "clock");
    EXPECT_EQ(cfg.password, "s3cret=x");
    // A folder, a missing file, a file too long.
    EXPECT_FALSE(mqtt_read_auth(dir, &cfg, why, sizeof why));
    EXPECT_FALSE(mqtt_read_auth((std::string(dir) + "/none").c_str(), &cfg, why, sizeof why));
    std::ofstream(path) << "user=" << std::string(5000, 'a') << "\n";
    EXPECT_FALSE(mqtt_read_auth(path.c_str(), &cfg, why, sizeof why));
    unlink(path.c_str());
    rmdir(dir);
}

TEST_F(Fleet, MqttMessagesAreValidJsonWithUniqueIds)
{
    packet_count = 10;
    temp_unit = 'F';
    temperature = 104.0f; // 40 C
    rcvr_serial_number = 2123456;
    std::string line = status_json();
    std::string status = mqtt_status_payload(line);
    json s = json::parse(status, nullptr, false);
    ASSERT_FALSE(s.is_discarded()) << status;
    EXPECT_EQ(status.find('\n'), std::string::npos);
    EXPECT_FALSE(s.contains("deviations"));
    EXPECT_FALSE(s["satellites"].contains("list"));
    EXPECT_NEAR(s["temperature_c"].get<double>(), 40.0, 1e-3);
    EXPECT_TRUE(s.contains("satellites_used") && s.contains("gps_status_text") && s.contains("time_service_state"));

    auto disc = mqtt_discovery("quorvel/2123456", line);
    ASSERT_GE(disc.size(), 10u);
    std::set<std::string> ids, topics;
    for (const auto& d : disc) {
        json c = json::parse(d.second, nullptr, false);
        ASSERT_FALSE(c.is_discarded()) << d.second;
        EXPECT_EQ(d.first.rfind("homeassistant/", 0), 0u) << d.first;
        EXPECT_EQ(c["state_topic"], "quorvel/2123456/status");
        EXPECT_EQ(c["availability_topic"], "quorvel/2123456/availability");
        EXPECT_TRUE(ids.insert(c["unique_id"].get<std::string>()).second) << c["unique_id"];
        topics.insert(d.first);
        // Each template names a field the status message has.
        std::string tpl = c["value_template"];
        size_t at = tpl.find("value_json.");
        ASSERT_NE(at, std::string::npos);
        std::string field = tpl.substr(at + 11, tpl.find_first_of(" }", at + 11) - at - 11);
        EXPECT_TRUE(s.contains(field)) << field;
    }
    EXPECT_EQ(topics.size(), disc.size());
    // What Home Assistant of 2026 reads: default_entity_id (object_id is gone), the
    // device's maker and a name a person reads, where the message came from, counts as
    // measurements, texts as enums whose every state is one of their options.
    std::map<std::string, json> by_key;
    for (const auto& d : disc) {
        json c = json::parse(d.second);
        std::string key = c["unique_id"].get<std::string>().substr(strlen("quorvel_2123456_"));
        by_key[key] = c;
        EXPECT_FALSE(c.contains("object_id")) << d.second;
        std::string component = d.first.substr(14, d.first.find('/', 14) - 14);
        EXPECT_EQ(c["default_entity_id"], component + ".quorvel_2123456_" + key);
        EXPECT_EQ(c["device"]["manufacturer"], "Trimble");
        EXPECT_EQ(c["device"]["name"], "Thunderbolt 2123456");
        EXPECT_EQ(c["origin"]["name"], "quorvel");
        EXPECT_TRUE(c["origin"]["sw_version"].is_string());
    }
    for (const char* k : {"satellites_used", "satellites_tracked"}) EXPECT_EQ(by_key[k]["state_class"], "measurement") << k;
    const struct {
        const char* key;
        const char* field;
        const char* shown;
        const char* state;
    } enums[] = {{"gps_status", "gps_status_text", "Doing fixes", "Doing fixes"},
                 {"gps_status", "gps_status_text", "GPS status:?05?", "unknown"},
                 {"discipline", "discipline_activity_text", "Phase locked", "Phase locked"},
                 {"discipline", "discipline_activity_text", "Recovery mode", "Recovery mode"},
                 {"time_service", "time_service_state", "held", "held"}};
    for (const auto& e : enums) {
        const json& c = by_key[e.key];
        EXPECT_EQ(c["device_class"], "enum") << e.key;
        EXPECT_FALSE(c.contains("state_class")) << e.key;
        ASSERT_TRUE(c["options"].is_array()) << e.key;
        std::set<std::string> options(c["options"].begin(), c["options"].end());
        EXPECT_TRUE(options.count(e.state)) << e.key << " " << e.state;
        EXPECT_TRUE(options.count("unknown") || !strcmp(e.key, "time_service")) << e.key;
        // The template's own list is the options, and picks the state from the text.
        std::string tpl = c["value_template"];
        std::regex form("\\{\\{ value_json\\.([a-z_]+) if value_json\\.([a-z_]+) in (\\[.*\\]) else 'unknown' \\}\\}");
        std::smatch g;
        ASSERT_TRUE(std::regex_match(tpl, g, form)) << tpl;
        EXPECT_EQ(g[1], e.field);
        EXPECT_EQ(g[2], e.field);
        json list = json::parse(std::string(g[3]));
        EXPECT_EQ(list, c["options"]);
        std::string got = std::find(list.begin(), list.end(), e.shown) != list.end() ? e.shown : "unknown";
        EXPECT_EQ(got, e.state) << e.shown;
    }
    // The discovery prefix is Home Assistant's setting.
    snprintf(mqtt_discovery_prefix, sizeof mqtt_discovery_prefix, "%s", "ha/north");
    for (const auto& d : mqtt_discovery("quorvel/2123456", line)) EXPECT_EQ(d.first.rfind("ha/north/", 0), 0u) << d.first;
    // A receiver without an oscillator or discipline reports has no DAC, holdover or
    // discipline sensor: their configs are emptied (taken back), the others stay.
    rcvr_model = MODEL_RES_T;
    int emptied = 0;
    for (const auto& d : mqtt_discovery("quorvel/2123456", status_json())) {
        bool gone = d.first.find("/dac/") != std::string::npos || d.first.find("/holdover/") != std::string::npos ||
                    d.first.find("/discipline/") != std::string::npos;
        EXPECT_EQ(d.second.empty(), gone) << d.first;
        emptied += d.second.empty();
    }
    EXPECT_EQ(emptied, 3);
    // Another prefix, other ids: two consoles on one broker do not collide.
    auto other = mqtt_discovery("lab/b", line);
    for (const auto& d : other) {
        if (!d.second.empty()) {
            EXPECT_EQ(ids.count(json::parse(d.second)["unique_id"].get<std::string>()), 0u);
        }
    }
}
