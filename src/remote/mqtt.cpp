// What the console publishes to an MQTT broker, under PREFIX (default quorvel/SERIAL):
//   PREFIX/availability  "online" / "offline", retained; "offline" is also the last will
//   PREFIX/status        each second: the status document on one line, without its
//                        deviation tables, configuration and satellite list, with a few
//                        flat fields for dashboards
//   PREFIX/event         each "#!" event: text, receiver_time, utc
//   homeassistant/...    discovery messages for the main sensors, retained (the prefix
//                        is --mqtt-discovery's)
#include "remote/mqtt.h"
#include "platform/display/display.h"
#include "platform/net/mqtt.h"
#include "receiver/model.h"
#include "screen/panels.h"
#include "receiver/rcvr_state.h"
#include "remote/metrics.h"
#include "remote/remote.h"
#include "version.h"
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

using json = nlohmann::ordered_json;

char mqtt_host[128];
int mqtt_port;
char mqtt_prefix[128];
char mqtt_auth_path[256];
char mqtt_discovery_prefix[128] = "homeassistant";
int mqtt_status_interval_s = 1;

static plat_mqtt_config settings;  // checked at start-up
static bool prefix_given;
static bool client_started;
static std::string prefix;           // in use once the client started
static std::string birth_key;        // what the discovery messages were made of
static int state_seen = MQTT_CONNECTING;
static bool failure_said;
static std::chrono::steady_clock::time_point started_at;
static std::string last_status;      // the last status line, for the discovery messages
static bool status_sent;             // a status went out since the client started
static std::chrono::steady_clock::time_point status_sent_at;

static void say(const char* text)
{
    if (presenter != SHOW_TERMINAL) fprintf(stderr, "quorvel: %s\n", text);
}

static bool topic_ok(const char* t)
{
    size_t n = strlen(t);
    if (n == 0 || n >= sizeof mqtt_prefix || t[0] == '/' || t[n - 1] == '/') return false;
    for (const char* p = t; *p; p++)
        if (*p == '+' || *p == '#' || (unsigned char)*p < 0x20 || *p == 0x7F) return false;
    return true;
}

bool mqtt_parse_broker(const char* spec, char* host, size_t host_size, int* port)
{
    // The port is not optional: a broker's address is written in full.
    const char* colon = strrchr(spec, ':');
    if (!colon || colon == spec) return false;
    if (spec[0] != '[' && memchr(spec, ':', (size_t)(colon - spec))) return false;
    return parse_endpoint(spec, host, host_size, port) && strcmp(host, "") != 0;
}

int fleet_option(const char* name, const char* value)
{
    char why[160] = "";
    bool ok = true;
    if (!strcmp(name, "metrics-label")) {
        ok = metrics_add_label(value, why, sizeof why);
    } else if (!strcmp(name, "mqtt")) {
        ok = mqtt_parse_broker(value, mqtt_host, sizeof mqtt_host, &mqtt_port);
        if (!ok) snprintf(why, sizeof why, "HOST:PORT of the broker is wanted");
    } else if (!strcmp(name, "mqtt-topic")) {
        ok = topic_ok(value);
        if (ok) snprintf(mqtt_prefix, sizeof mqtt_prefix, "%s", value);
        else snprintf(why, sizeof why, "a topic prefix without +, # or control characters, not starting or ending with /");
    } else if (!strcmp(name, "mqtt-discovery")) {
        ok = topic_ok(value);
        if (ok) snprintf(mqtt_discovery_prefix, sizeof mqtt_discovery_prefix, "%s", value);
        else snprintf(why, sizeof why, "a topic prefix without +, # or control characters, not starting or ending with /");
    } else if (!strcmp(name, "mqtt-interval")) {
        char* end;
        errno = 0;
        long v = strtol(value, &end, 10);
        ok = *value && !*end && errno == 0 && v >= 1 && v <= 3600;
        if (ok) mqtt_status_interval_s = (int)v;
        else snprintf(why, sizeof why, "whole seconds from 1 to 3600 are wanted");
    } else if (!strcmp(name, "mqtt-auth")) {
        ok = strlen(value) < sizeof mqtt_auth_path;
        if (ok) snprintf(mqtt_auth_path, sizeof mqtt_auth_path, "%s", value);
        else snprintf(why, sizeof why, "the name is too long");
    } else {
        return -1;
    }
    if (ok) return 0;
    fprintf(stderr, "quorvel: bad value in '--%s=%s': %s\n", name, value, why);
    fflush(stderr);
    return 3;
}

bool mqtt_read_auth(const char* path, plat_mqtt_config* cfg, char* why, size_t why_size)
{
    struct stat st;
    if (stat(path, &st) != 0) return snprintf(why, why_size, "%s", strerror(errno)), false;
    if (!S_ISREG(st.st_mode)) return snprintf(why, why_size, "not a regular file"), false;
    if (st.st_size > 4096) return snprintf(why, why_size, "longer than 4096 bytes"), false;
    std::ifstream in(path);
    if (!in) return snprintf(why, why_size, "cannot be read"), false;
    std::string line;
    int n = 0;
    bool any = false;
    while (std::getline(in, line)) {
        n++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t a = line.find_first_not_of(" \t");
        if (a == std::string::npos || line[a] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) return snprintf(why, why_size, "line %d: KEY=VALUE is wanted", n), false;
        std::string key = line.substr(a, eq - a), value = line.substr(eq + 1);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        // Blanks around '=' are the layout's; the value runs to the end of the line.
        value.erase(0, value.find_first_not_of(" \t") == std::string::npos ? value.size() : value.find_first_not_of(" \t"));
        if (value.empty()) return snprintf(why, why_size, "line %d: %s has no value", n, key.c_str()), false;
        if (value.find('\0') != std::string::npos) return snprintf(why, why_size, "line %d: a NUL byte", n), false;
        std::string* into = key == "user" ? &cfg->username : key == "password" ? &cfg->password
                          : key == "cafile" ? &cfg->cafile : key == "capath" ? &cfg->capath
                          : key == "certfile" ? &cfg->certfile : key == "keyfile" ? &cfg->keyfile : nullptr;
        if (key == "tls") {
            if (value != "system") return snprintf(why, why_size, "line %d: tls=system is the only form", n), false;
            cfg->tls_os_certs = true;
        } else if (!into) {
            return snprintf(why, why_size, "line %d: unknown setting '%.40s' (user, password, cafile, capath, certfile, keyfile, tls)", n, key.c_str()), false;
        } else if (!into->empty()) {
            return snprintf(why, why_size, "line %d: %s given twice", n, key.c_str()), false;
        } else {
            *into = value;
        }
        any = true;
    }
    if (!any) return snprintf(why, why_size, "no settings in it"), false;
    if (!cfg->password.empty() && cfg->username.empty()) return snprintf(why, why_size, "a password without a user"), false;
    if (cfg->certfile.empty() != cfg->keyfile.empty()) return snprintf(why, why_size, "certfile and keyfile go together"), false;
    return true;
}

bool mqtt_on() { return mqtt_host[0] != 0; }

bool mqtt_start()
{
    if (!mqtt_on()) return true;
    settings = plat_mqtt_config{};
    settings.host = mqtt_host;
    settings.port = mqtt_port;
    char why[240];
    if (mqtt_auth_path[0] && !mqtt_read_auth(mqtt_auth_path, &settings, why, sizeof why)) {
        printf("*** ERROR: --mqtt-auth %s: %s.\n", mqtt_auth_path, why);
        fflush(stdout);
        return false;
    }
    if (!plat_mqtt_check(settings, why, sizeof why)) {
        printf("*** ERROR: --mqtt-auth %s: %s.\n", mqtt_auth_path[0] ? mqtt_auth_path : "(none)", why);
        fflush(stdout);
        return false;
    }
    prefix_given = mqtt_prefix[0] != 0;
    started_at = std::chrono::steady_clock::now();
    metrics_mqtt.on = true;
    return true;
}

// A prefix as an id Home Assistant takes: letters, digits, _ and -.
static std::string node_id(const std::string& p)
{
    std::string id = "quorvel_";
    for (char c : p.rfind("quorvel/", 0) == 0 ? p.substr(8) : p)
        id += (isalnum((unsigned char)c) || c == '-') ? c : '_';
    return id.substr(0, 64);
}

std::string mqtt_status_payload(const std::string& status_line)
{
    json j = json::parse(status_line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return "";
    j.erase("deviations");
    j.erase("configuration");
    // Flat fields: what a dashboard's template reads without minding nulls inside.
    const json& sats = j["satellites"];
    j["satellites_used"] = sats.is_object() ? sats["used"] : json(nullptr);
    j["satellites_tracked"] = sats.is_object() ? sats["tracked"] : json(nullptr);
    if (sats.is_object()) j["satellites"].erase("list");
    const json& t = j["temperature"];
    j["temperature_c"] = nullptr;
    if (t.is_object() && t["value"].is_number() && t["unit"].is_string()) {
        // metrics_celsius_of reads the console's own unit, which the document names.
        j["temperature_c"] = std::round(metrics_celsius_of(t["value"].get<float>()) * 1000.0) / 1000.0;
    }
    const json& s = j["survey"];
    j["survey_percent"] = s.is_object() ? s["progress_percent"] : json(nullptr);
    for (const char* k : {"receiver_mode", "gps_status", "discipline_mode", "discipline_activity"}) {
        const json& v = j[k];
        j[std::string(k) + "_text"] = v.is_object() ? v["text"] : json(nullptr);
    }
    const json& ts = j["time_service"];
    j["time_service_state"] = ts.is_object() ? ts["state"] : json(nullptr);
    j["mqtt_dropped"] = plat_mqtt_dropped.load();
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

typedef const char* (*code_text_fn)(uint8_t, char*, size_t, int*);

// The texts a code's panel can show, for an enum sensor's options: each code's own text
// (not the ones made of its number), and "unknown" for those.
static json panel_texts(code_text_fn fn)
{
    json out = json::array();
    char buf[32];
    int colour;
    for (int c = 0; c < 256; c++) {
        const char* text = fn((uint8_t)c, buf, sizeof buf, &colour);
        if (text == buf) continue;
        std::string t = text;
        while (!t.empty() && t.back() == ' ') t.pop_back();
        out.push_back(t);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> mqtt_discovery(const std::string& p, const std::string& status_line)
{
    json st = json::parse(status_line, nullptr, false);
    std::string model_name = "receiver";
    if (!st.is_discarded() && st.is_object() && st["receiver"].is_object() && st["receiver"]["model"].is_string())
        model_name = st["receiver"]["model"].get<std::string>();
    std::string node = node_id(p);
    // A name a person reads in Home Assistant's device list: the receiver and its serial
    // number (or the topic prefix until it has said it).
    std::string name = model_name + " " + (rcvr_serial_number ? std::to_string(rcvr_serial_number) : p);
    json device = {{"identifiers", json::array({node})}, {"name", name}, {"manufacturer", "Trimble"}, {"model", model_name}};
    if (rcvr_firmware[0]) device["sw_version"] = rcvr_firmware;
    if (rcvr_serial_number) device["serial_number"] = std::to_string(rcvr_serial_number);
    json origin = {{"name", "quorvel"}, {"sw_version", QUORVEL_REVISION}};
    const model_traits& mt = model();
    json activity = panel_texts(disc_activity_panel_text);
    activity.push_back("Calibrating");
    activity.push_back("--");
    activity.push_back("unknown");
    json gps = panel_texts(gps_status_panel_text);
    gps.push_back("unknown");
    json ts_states = json::array({"off", "serving", "held"});
    enum { PLAIN, MEASURED, ENUM_GPS, ENUM_ACTIVITY, ENUM_TS };
    static const struct {
        const char* component;
        const char* key;
        const char* name;
        const char* field;
        const char* unit;
        const char* device_class;
        int kind;
        int needs; // 1 an oscillator, 2 the discipline reports
    } sensors[] = {
        {"sensor", "pps_offset", "PPS offset", "pps_offset_ns", "ns", nullptr, MEASURED, 0},
        {"sensor", "osc_offset", "Oscillator offset", "osc_offset_ppb", "ppb", nullptr, MEASURED, 0},
        {"sensor", "dac", "DAC", "dac_v", "V", "voltage", MEASURED, 1},
        {"sensor", "temperature", "Temperature", "temperature_c", "\xC2\xB0" "C", "temperature", MEASURED, 0},
        {"sensor", "satellites_used", "Satellites used", "satellites_used", nullptr, nullptr, MEASURED, 0},
        {"sensor", "satellites_tracked", "Satellites tracked", "satellites_tracked", nullptr, nullptr, MEASURED, 0},
        {"sensor", "holdover", "Holdover", "holdover_s", "s", "duration", MEASURED, 2},
        {"sensor", "survey", "Survey progress", "survey_percent", "%", nullptr, MEASURED, 0},
        {"sensor", "gps_status", "GPS status", "gps_status_text", nullptr, "enum", ENUM_GPS, 0},
        {"sensor", "discipline", "Discipline", "discipline_activity_text", nullptr, "enum", ENUM_ACTIVITY, 2},
        {"sensor", "time_service", "Time service", "time_service_state", nullptr, "enum", ENUM_TS, 0},
        {"sensor", "report_age", "Last report age", "last_report_age_s", "s", "duration", MEASURED, 0},
        {"binary_sensor", "alarm", "Alarm", "alarm", nullptr, "problem", PLAIN, 0},
        {"binary_sensor", "warning", "Warning", "warning", nullptr, "problem", PLAIN, 0},
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : sensors) {
        std::string topic = mqtt_discovery_prefix + std::string("/") + s.component + "/" + node + "/" + s.key + "/config";
        // A sensor the receiver does not have is taken back (an empty retained config),
        // so one that came from an earlier model does not stay.
        if (((s.needs & 1) && !mt.oscillator) || ((s.needs & 2) && !mt.discipline)) {
            out.emplace_back(topic, "");
            continue;
        }
        json c = {{"name", s.name},
                  {"unique_id", node + "_" + s.key},
                  {"default_entity_id", std::string(s.component) + "." + node + "_" + s.key},
                  {"state_topic", p + "/status"},
                  {"availability_topic", p + "/availability"},
                  {"device", device},
                  {"origin", origin}};
        if (!strcmp(s.component, "binary_sensor")) {
            c["value_template"] = std::string("{{ 'ON' if value_json.") + s.field + " else 'OFF' }}";
        } else if (s.kind >= ENUM_GPS) {
            const json& options = s.kind == ENUM_GPS ? gps : s.kind == ENUM_ACTIVITY ? activity : ts_states;
            c["options"] = options;
            // A text the options do not hold (a code the panel shows as a number) is
            // "unknown": Home Assistant refuses a state outside them.
            std::string list = options.dump(-1, ' ', false, json::error_handler_t::replace);
            c["value_template"] = std::string("{{ value_json.") + s.field + " if value_json." + s.field + " in " + list +
                                  " else 'unknown' }}";
        } else {
            c["value_template"] = std::string("{{ value_json.") + s.field + " }}";
        }
        if (s.kind == MEASURED) c["state_class"] = "measurement";
        if (s.unit) c["unit_of_measurement"] = s.unit;
        if (s.device_class) c["device_class"] = s.device_class;
        out.emplace_back(topic, c.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    return out;
}

static void set_birth()
{
    std::vector<plat_mqtt_message> b;
    b.push_back({prefix + "/availability", "online", true});
    for (auto& d : mqtt_discovery(prefix, last_status)) b.push_back({d.first, d.second, true});
    plat_mqtt_set_birth(b);
}

static std::string discovery_key()
{
    json st = json::parse(last_status, nullptr, false);
    std::string model = !st.is_discarded() && st.is_object() && st["receiver"].is_object() ? st["receiver"]["model"].dump() : "";
    return model + "|" + std::to_string(rcvr_serial_number) + "|" + rcvr_firmware;
}

void mqtt_poll()
{
    if (!mqtt_on()) return;
    if (!client_started) {
        if (prefix_given) {
            prefix = mqtt_prefix;
        } else if (rcvr_serial_number) {
            prefix = "quorvel/" + std::to_string(rcvr_serial_number);
        } else if (std::chrono::steady_clock::now() - started_at >= std::chrono::seconds(MQTT_SERIAL_WAIT_S)) {
            // A receiver that never says its serial number: the host's name keeps consoles apart.
            char host[64] = "";
            gethostname(host, sizeof host - 1);
            prefix = "quorvel/" + node_id(host).substr(8);
            char text[200];
            snprintf(text, sizeof text, "MQTT: no serial number from the receiver, topics under %s", prefix.c_str());
            say(text);
        } else {
            return;
        }
        plat_mqtt_config cfg = settings;
        cfg.client_id = node_id(prefix) + "_" + std::to_string((long)getpid());
        cfg.will = {prefix + "/availability", "offline", true};
        char err[200];
        client_started = true;
        if (!plat_mqtt_start(cfg, err, sizeof err)) {
            char text[400];
            snprintf(text, sizeof text, "MQTT broker %s:%d: %s", mqtt_host, mqtt_port, err);
            say(text);
            return;
        }
        birth_key = discovery_key();
        set_birth();
    }
    int st = plat_mqtt_state.load();
    metrics_mqtt.connected = st == MQTT_CONNECTED;
    metrics_mqtt.published = plat_mqtt_published.load();
    metrics_mqtt.dropped = plat_mqtt_dropped.load();
    if (st == state_seen) return;
    state_seen = st;
    char text[300];
    const char* fmt = strchr(mqtt_host, ':') ? "MQTT broker [%s]:%d: %s" : "MQTT broker %s:%d: %s";
    if (st == MQTT_FAILED && !failure_said) {
        failure_said = true;
        std::string why = plat_mqtt_failure() + " (tried again every " + std::to_string(MQTT_RETRY_S) + " s)";
        snprintf(text, sizeof text, fmt, mqtt_host, mqtt_port, why.c_str());
        say(text);
    } else if (st == MQTT_CONNECTED && failure_said) {
        failure_said = false;
        snprintf(text, sizeof text, fmt, mqtt_host, mqtt_port, "connected again");
        say(text);
    }
}

void mqtt_second(const std::string& status_line)
{
    if (!mqtt_on()) return;
    last_status = status_line;
    if (!client_started) return;
    std::string key = discovery_key();
    if (key != birth_key) {
        birth_key = key;
        set_birth();
    }
    // Every --mqtt-interval seconds (the document is about 2.4 KB).
    auto now = std::chrono::steady_clock::now();
    if (status_sent && now - status_sent_at < std::chrono::seconds(mqtt_status_interval_s) - std::chrono::milliseconds(100))
        return;
    std::string payload = mqtt_status_payload(status_line);
    if (payload.empty()) return;
    plat_mqtt_publish(prefix + "/status", payload, false);
    status_sent = true;
    status_sent_at = now;
}

void mqtt_event(const std::string& event_line)
{
    if (!mqtt_on() || !client_started) return;
    std::string e = event_line;
    while (!e.empty() && e.back() == '\n') e.pop_back();
    plat_mqtt_publish(prefix + "/event", e, false);
}

void mqtt_stop()
{
    if (!client_started) return;
    plat_mqtt_message last = {prefix + "/availability", "offline", true};
    plat_mqtt_stop(&last);
    client_started = false;
}

void reset_mqtt()
{
    mqtt_stop();
    mqtt_host[0] = mqtt_prefix[0] = mqtt_auth_path[0] = 0;
    snprintf(mqtt_discovery_prefix, sizeof mqtt_discovery_prefix, "%s", "homeassistant");
    mqtt_status_interval_s = 1;
    status_sent = false;
    mqtt_port = 0;
    settings = plat_mqtt_config{};
    prefix_given = client_started = failure_said = false;
    prefix.clear();
    birth_key.clear();
    last_status.clear();
    state_seen = MQTT_CONNECTING;
}
