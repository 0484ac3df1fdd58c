// The documents of the unattended services: the status document (the status file and
// /status.json), the metrics in the Prometheus text format and the history for the
// page's charts. Texts of codes are the panels' own, without their trailing blanks.
#include "frame/settings.h"
#include "link/com.h"
#include "logs/log.h"
#include "platform/serial.h"
#include "platform/share.h"
#include "platform/http.h"
#include "queues/queues.h"
#include "receiver/panels.h"
#include "receiver/rcvr_state.h"
#include "remote/remote.h"
#include "screen/video.h"
#include "stats/adev.h"
#include "version.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

// Ordered: the documents read in the order of the panels.
using json = nlohmann::ordered_json;

double report_age_s(); // remote.cpp

static std::string trimmed(const char* text)
{
    std::string s = text;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

typedef const char* (*code_text_fn)(uint8_t, char*, size_t, int*);

static std::string code_text(code_text_fn fn, uint8_t code)
{
    char buf[32];
    int colour;
    return trimmed(fn(code, buf, sizeof buf, &colour));
}

static const char* const dev_type_names[4] = {"ADEV", "HDEV", "MDEV", "TDEV"};

// The alarms that are set, by the panels' names; *alarm when one is shown in red,
// *warning when one is shown in yellow.
static void alarm_names(json* critical, json* minor, bool* alarm, bool* warning)
{
    *critical = json::array();
    *minor = json::array();
    *alarm = *warning = false;
    for (int bit = 0; bit < 5; bit++) {
        if (critical_alarms & (1u << bit)) {
            critical->push_back(trimmed(critical_alarm_text(bit, 1)));
            *alarm = true;
        }
    }
    for (int row = 0; row < 10; row++) {
        int colour;
        const char* text = minor_alarm_text(row, minor_alarms, &colour);
        if (colour == GREEN) continue;
        minor->push_back(trimmed(text));
        if (colour == LRED) *alarm = true;
        else *warning = true;
    }
    if (minor_alarms & 0xF000) {
        char text[24];
        snprintf(text, sizeof text, "Alarm?: %04X", minor_alarms & 0xF000);
        minor->push_back(text);
        *alarm = true;
    }
}

// Seconds of the GPS week count from the receiver's date and time.
static long gps_week()
{
    if (!time_valid || time_month < 1 || time_month > 12) return -1;
    // Days from 1970-01-01 of the civil date (proleptic Gregorian).
    int y = time_year, m = time_month, d = time_day;
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long days = era * 146097 + doe - 719468;
    long long secs = (long long)days * 86400 + time_hour * 3600 + time_min * 60 + time_sec;
    if ((time_flags & 0x01) && utc_offset != -32768) secs += utc_offset; // UTC back to GPS
    long long since_gps = secs - 315964800LL;                            // 1980-01-06
    return since_gps < 0 ? -1 : (long)(since_gps / 604800);
}

static json number(double v)
{
    if (!std::isfinite(v)) return nullptr;
    return v;
}

// A value kept as a single: its own digits, not the noise of its double.
static json number(float v)
{
    if (!std::isfinite(v)) return nullptr;
    char text[32];
    snprintf(text, sizeof text, "%.8g", (double)v);
    return strtod(text, nullptr);
}

static json dev_table_json(const dev_table& t)
{
    json rows = json::array();
    int count = t.count < 0 ? 0 : t.count > 23 ? 23 : t.count;
    for (int i = 0; i < count; i++) rows.push_back({{"tau_s", t.tau[i]}, {"value", number(t.value[i])}, {"n", t.n[i]}});
    return {{"dev_id", t.dev_id},
            {"type", dev_type_names[(t.dev_id >> 1) & 3]},
            {"series", (t.dev_id & 1) ? "PPS" : "OSC"},
            {"overlap", t.overlap != 0},
            {"rows", rows}};
}

std::string status_json()
{
    json j;
    j["program"] = "quorvel";
    j["version"] = QUORVEL_REVISION;
    time_t now = time(nullptr);
    char stamp[32];
    tm utc;
    gmtime_r(&now, &utc);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    j["written"] = stamp;
    j["written_unix"] = (long long)now;

    char date[16], clock[16];
    snprintf(date, sizeof date, "%04u-%02u-%02u", time_year % 10000u, time_month % 100u, time_day % 100u);
    snprintf(clock, sizeof clock, "%02u:%02u:%02u", time_hour % 100u, time_min % 100u, time_sec % 100u);
    long week = gps_week();
    j["time"] = {{"valid", time_valid != 0},
                 {"scale", (time_flags & 0x01) ? "UTC" : "GPS"},
                 {"date", date},
                 {"clock", clock},
                 {"tow", tow},
                 {"week", week >= 0 ? json(week) : json(nullptr)},
                 {"utc_offset_s", utc_offset != -32768 ? json(utc_offset) : json(nullptr)}};

    j["receiver_mode"] = {{"code", rcvr_mode}, {"text", code_text(rcvr_mode_panel_text, rcvr_mode)}};
    j["discipline_mode"] = {{"code", disc_mode}, {"text", code_text(disc_mode_panel_text, disc_mode)}};
    j["discipline_activity"] = {{"code", disc_activity},
                                {"text", code_text(disc_activity_panel_text, disc_activity)}};
    j["gps_status"] = {{"code", gps_status}, {"text", code_text(gps_status_panel_text, gps_status)}};
    j["survey"] = {{"active", (minor_alarms & 0x20) != 0},
                   {"progress_percent", survey_progress},
                   {"samples", survey_length},
                   {"save", survey_save != 0}};
    j["holdover_s"] = holdover_secs;

    json critical, minor;
    bool alarm, warning;
    alarm_names(&critical, &minor, &alarm, &warning);
    j["alarm"] = alarm;
    j["warning"] = warning;
    j["critical_alarms"] = {{"bits", critical_alarms}, {"names", critical}};
    j["minor_alarms"] = {{"bits", minor_alarms}, {"names", minor}};

    j["pps_offset_ns"] = number(pps_offset);
    j["osc_offset_ppb"] = number(osc_offset);
    j["dac_v"] = number(dac_voltage);
    j["temperature"] = {{"value", number(temperature)}, {"unit", std::string(1, temp_unit)}};
    const double lo = -3.14159265358979, hi = 3.1415927410125732;
    if (lat >= lo && lat <= hi && lon >= lo && lon <= hi && alt <= 10000.0 && alt >= -1000.0)
        j["position"] = {{"lat_deg", lat * 57.29577951308238}, {"lon_deg", lon * 57.29577951308238}, {"alt_m", alt}};
    else
        j["position"] = nullptr;

    json sats = json::array();
    int tracked = 0;
    for (int prn = 1; prn <= 32; prn++) {
        const sat_record& s = sat_info[prn];
        if (!s.tracked) continue;
        tracked++;
        sats.push_back({{"prn", prn},
                        {"used", s.used > 0},
                        {"elevation_deg", number(s.elevation)},
                        {"azimuth_deg", number(s.azimuth)},
                        {"signal", number(s.sig_level)}});
    }
    j["satellites"] = {{"used", sat_count}, {"tracked", tracked}, {"signal_units", trimmed(sig_units)}, {"list", sats}};
    j["deviations"] = {{"pps", dev_table_json(pps_table)}, {"osc", dev_table_json(osc_table)}};

    j["counters"] = {{"packets", packet_count},
                     {"bad_packets", bad_packets},
                     {"serial_errors", com_errors.load()},
                     {"reconnects", plat_serial_reconnects},
                     {"rollover_repairs", rollover_repairs},
                     {"math_errors", math_errors},
                     {"events_dropped", events_dropped},
                     {"event_failures", event_failures},
                     {"status_failures", status_failures},
                     {"share_clients", plat_share_clients.load()},
                     {"share_clients_dropped", plat_share_dropped.load()},
                     {"http_requests", plat_http_requests.load()}};
    char log_status[32];
    log_status_text(log_status, sizeof log_status);
    j["log"] = {{"open", log_file != nullptr},
                {"status", trimmed(log_status)},
                {"file", log_name},
                {"interval_s", log_interval},
                {"write_errors", log_write_errors}};
    double age = report_age_s();
    j["last_report_age_s"] = age >= 0 ? json(std::round(age * 10) / 10) : json(nullptr);
    return j.dump(1) + "\n";
}

// ---- Metrics

static void metric_head(std::string* out, const char* name, const char* type, const char* help)
{
    char line[256];
    snprintf(line, sizeof line, "# HELP quorvel_%s %s\n# TYPE quorvel_%s %s\n", name, help, name, type);
    *out += line;
}

static std::string label_value(const std::string& v)
{
    std::string s;
    for (char c : v) {
        if (c == '\\' || c == '"') s += '\\';
        if (c == '\n') {
            s += "\\n";
            continue;
        }
        s += c;
    }
    return s;
}

static void metric(std::string* out, const char* name, const std::string& labels, double v)
{
    char num[48];
    if (std::isnan(v)) snprintf(num, sizeof num, "NaN");
    else if (std::isinf(v)) snprintf(num, sizeof num, v > 0 ? "+Inf" : "-Inf");
    else snprintf(num, sizeof num, "%.10g", v);
    *out += "quorvel_";
    *out += name;
    if (!labels.empty()) *out += "{" + labels + "}";
    *out += " ";
    *out += num;
    *out += "\n";
}

static void gauge(std::string* out, const char* name, const char* help, double v)
{
    metric_head(out, name, "gauge", help);
    metric(out, name, "", v);
}

static void counter(std::string* out, const char* name, const char* help, double v)
{
    metric_head(out, name, "counter", help);
    metric(out, name, "", v);
}

static void mode(std::string* out, const char* name, const char* help, uint8_t code, code_text_fn fn)
{
    gauge(out, name, help, code);
    std::string info = std::string(name) + "_info";
    metric_head(out, info.c_str(), "gauge", "The panel's text of the code, as a label");
    metric(out, info.c_str(), "text=\"" + label_value(code_text(fn, code)) + "\"", 1);
}

std::string metrics_text()
{
    std::string m;
    m.reserve(8192);
    gauge(&m, "time_valid", "1 when the receiver has given the time", time_valid ? 1 : 0);
    gauge(&m, "tow_seconds", "GPS time of week of the last timing report", tow);
    gauge(&m, "utc_offset_seconds", "GPS-UTC offset", utc_offset != -32768 ? utc_offset : NAN);
    gauge(&m, "pps_offset_ns", "PPS offset, ns", pps_offset);
    gauge(&m, "osc_offset_ppb", "Oscillator offset, ppb", osc_offset);
    gauge(&m, "dac_volts", "DAC voltage, V", dac_voltage);
    metric_head(&m, "temperature", "gauge", "Temperature in the console's unit");
    metric(&m, "temperature", "unit=\"" + label_value(std::string(1, temp_unit)) + "\"", temperature);
    gauge(&m, "holdover_seconds", "Holdover seconds reported", holdover_secs);
    gauge(&m, "survey_progress_percent", "Self-survey progress", survey_progress);
    gauge(&m, "satellites_used", "Satellites used in the fix", sat_count);
    int tracked = 0;
    for (int prn = 1; prn <= 32; prn++) tracked += sat_info[prn].tracked ? 1 : 0;
    gauge(&m, "satellites_tracked", "Satellites tracked", tracked);
    mode(&m, "receiver_mode", "Receiver mode code", rcvr_mode, rcvr_mode_panel_text);
    mode(&m, "discipline_mode", "Discipline mode code", disc_mode, disc_mode_panel_text);
    mode(&m, "discipline_activity", "Discipline activity code", disc_activity, disc_activity_panel_text);
    mode(&m, "gps_status", "GPS decoding status code", gps_status, gps_status_panel_text);
    gauge(&m, "critical_alarm_bits", "Critical alarm bits", critical_alarms);
    gauge(&m, "minor_alarm_bits", "Minor alarm bits", minor_alarms);

    static const char* const critical_labels[5] = {"ROM", "RAM", "Power", "FPGA", "OSC"};
    static const struct {
        uint16_t bit;
        const char* name;
    } minor_labels[] = {{0x0001, "osc_age"},        {0x0002, "antenna_open"},       {0x0004, "antenna_short"},
                        {0x0008, "no_sats_usable"}, {0x0010, "undisciplined"},      {0x0020, "survey"},
                        {0x0040, "no_saved_position"}, {0x0080, "leap_pending"},   {0x0100, "test_mode"},
                        {0x0200, "saved_position_bad"}, {0x0400, "eeprom_corrupt"}, {0x0800, "no_almanac"}};
    metric_head(&m, "alarm", "gauge", "1 while the alarm is set");
    for (int bit = 0; bit < 5; bit++)
        metric(&m, "alarm", std::string("kind=\"critical\",name=\"") + critical_labels[bit] + "\"",
               (critical_alarms >> bit) & 1);
    for (const auto& l : minor_labels)
        metric(&m, "alarm", std::string("kind=\"minor\",name=\"") + l.name + "\"", (minor_alarms & l.bit) ? 1 : 0);

    metric_head(&m, "deviation", "gauge", "Last deviation table rows");
    std::string terms;
    for (const dev_table* t : {&pps_table, &osc_table}) {
        int count = t->count < 0 ? 0 : t->count > 23 ? 23 : t->count;
        for (int i = 0; i < count; i++) {
            char labels[128];
            snprintf(labels, sizeof labels, "series=\"%s\",type=\"%s\",overlap=\"%d\",tau=\"%ld\"",
                     (t->dev_id & 1) ? "pps" : "osc", dev_type_names[(t->dev_id >> 1) & 3], t->overlap ? 1 : 0,
                     (long)t->tau[i]);
            metric(&m, "deviation", labels, t->value[i]);
            metric(&terms, "deviation_terms", labels, t->n[i]);
        }
    }
    metric_head(&m, "deviation_terms", "gauge", "Terms each deviation row summed");
    m += terms;

    counter(&m, "packets_total", "Packets started", packet_count);
    counter(&m, "bad_packets_total", "Packets found faulty", bad_packets);
    counter(&m, "serial_errors_total", "Receive ring overruns", com_errors.load());
    counter(&m, "reconnects_total", "Serial line reconnects", plat_serial_reconnects);
    counter(&m, "rollover_repairs_total", "Timing reports moved forward by 1024-week cycles", rollover_repairs);
    counter(&m, "math_errors_total", "Main-loop passes that found a divide or overflow", math_errors);
    counter(&m, "events_dropped_total", "Events not given to the event program", events_dropped);
    counter(&m, "event_failures_total", "Events whose program could not be started", event_failures);
    counter(&m, "share_clients_dropped_total", "Sharing clients dropped for falling behind", plat_share_dropped.load());
    gauge(&m, "share_clients", "Sharing clients connected", plat_share_clients.load());
    gauge(&m, "log_open", "1 while a log file is open", log_file ? 1 : 0);
    char log_status[32];
    log_status_text(log_status, sizeof log_status);
    metric_head(&m, "log_status_info", "gauge", "The log status field's text, as a label");
    metric(&m, "log_status_info", "text=\"" + label_value(trimmed(log_status)) + "\"", 1);
    counter(&m, "log_write_errors_total", "Log writes, flushes, syncs and closes the system refused",
            log_write_errors);
    double age = report_age_s();
    gauge(&m, "last_report_age_seconds", "Seconds since the last packet", age >= 0 ? age : NAN);
    return m;
}

// ---- History

std::string history_json(double hours)
{
    json j;
    json t = json::array(), pps = json::array(), osc = json::array(), dac = json::array(), temp = json::array();
    int32_t step = 1;
    if (queue_interval > 0 && plot_q_size > 0 && hours > 0) {
        double want = hours * 3600.0 / queue_interval;
        int32_t count = plot_q_count < 0 ? 0 : plot_q_count > plot_q_size ? plot_q_size : plot_q_count;
        // A full queue holds one entry fewer than its size whole: the last slot is the
        // entry being accumulated, still empty.
        if (count >= plot_q_size) count = plot_q_size - 1;
        int32_t n = want < count ? (int32_t)want : count;
        const int32_t points_max = 360; // a phone's chart width
        step = (n + points_max - 1) / points_max;
        if (step < 1) step = 1;
        int32_t first = count - n; // offset from the oldest entry
        for (int32_t k = first; k + step <= count; k += step) {
            double s_pps = 0, s_osc = 0, s_dac = 0, s_temp = 0;
            plot_entry e{};
            for (int32_t i = 0; i < step; i++) {
                e = get_plot_q((int32_t)(((int64_t)plot_q_out + k + i) % plot_q_size));
                s_pps += e.pps_sum;
                s_osc += e.osc_sum;
                s_dac += e.dac_sum;
                s_temp += e.temp_sum;
            }
            double div = (double)queue_interval * step;
            char stamp[24];
            snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u", e.year % 10000u, e.month % 100u,
                     e.day % 100u, e.hour % 100u, e.minute % 100u, e.second % 100u);
            t.push_back(stamp);
            pps.push_back(number(s_pps / div));
            osc.push_back(number(s_osc / div));
            dac.push_back(number(s_dac / div));
            temp.push_back(number(s_temp / div));
        }
    }
    j["hours"] = hours;
    j["step_s"] = (long long)step * queue_interval;
    j["temperature_unit"] = std::string(1, temp_unit);
    j["time"] = t;
    j["pps_ns"] = pps;
    j["osc_ppb"] = osc;
    j["dac_v"] = dac;
    j["temperature"] = temp;
    return j.dump() + "\n";
}
