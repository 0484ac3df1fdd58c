// The documents of the unattended services: the status document (the status file and
// /status.json) and the history for the page's charts (the metrics are metrics.cpp's).
// Texts of codes are the panels' own, without their trailing blanks.
#include "frame/settings.h"
#include "link/com.h"
#include "logs/log.h"
#include "link/framing.h"
#include "platform/line/serial.h"
#include "platform/net/share.h"
#include "platform/net/http.h"
#include "queues/queues.h"
#include "receiver/model.h"
#include "screen/panels.h"
#include "receiver/rcvr_state.h"
#include "remote/remote.h"
#include "screen/video.h"
#include "stats/adev.h"
#include "stats/dev_bounds.h"
#include "timesvc/timesvc.h"
#include "timesvc/nmea_out.h"
#include "timesvc/ptp_quality.h"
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

// Texts from outside (file names, receiver strings) may hold bytes that are not UTF-8:
// they are replaced, never a reason for the dump to throw and end the console.
static std::string dump_json(const json& j, int indent)
{
    return j.dump(indent, ' ', false, json::error_handler_t::replace) + "\n";
}

// The text with each byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string utf8_clean(const std::string& in)
{
    std::string out;
    out.reserve(in.size());
    size_t i = 0, n = in.size();
    while (i < n) {
        unsigned char c = (unsigned char)in[i];
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; ok && k < len; k++) {
            unsigned char d = (unsigned char)in[i + k];
            if ((d & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                   (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
            ok = false;
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i++;
        }
    }
    return out;
}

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
    if (model_names_pps_alarm() && (minor_alarms & 0x1000)) {
        minor->push_back("PPS not generated");
        *alarm = true;
    }
    uint16_t unnamed = model_names_pps_alarm() ? 0xE000 : 0xF000;
    if (minor_alarms & unnamed) {
        char text[24];
        snprintf(text, sizeof text, "Alarm?: %04X", minor_alarms & unnamed);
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

// A value kept as a single: its own digits, not the noise of its double.
static json number(float v)
{
    if (!std::isfinite(v)) return nullptr;
    char text[32];
    snprintf(text, sizeof text, "%.8g", (double)v);
    return strtod(text, nullptr);
}

static json dev_table_json(const dev_table& shown)
{
    dev_table t = shown;
    fill_dev_bounds(&t); // the main loop's tables take theirs from the worker
    json rows = json::array();
    int count = t.count < 0 ? 0 : t.count > 23 ? 23 : t.count;
    for (int i = 0; i < count; i++)
        rows.push_back({{"tau_s", t.tau[i]}, {"value", number(t.value[i])}, {"n", t.n[i]},
                        {"alpha", t.alpha[i] >= -2 && t.alpha[i] <= 2 ? json((int)t.alpha[i]) : json(nullptr)},
                        {"min", number(t.lo[i])}, {"max", number(t.hi[i])}});
    return {{"dev_id", t.dev_id},
            {"type", dev_type_names[(t.dev_id >> 1) & 3]},
            {"series", (t.dev_id & 1) ? "PPS" : "OSC"},
            {"overlap", t.overlap != 0},
            {"rows", rows}};
}

// The time service's block, kept apart from the receiver's fields.
static json time_service_json()
{
    json j;
    j["state"] = timesvc_state_text();
    j["reason"] = ts_reason ? json(ts_reason) : json(nullptr);
    j["chrony_socket"] = ts_chrony_path[0] ? json(ts_chrony_path) : json(nullptr);
    j["ntp_shm_unit"] = ts_shm_unit >= 0 ? json(ts_shm_unit) : json(nullptr);
    j["pps_device"] = ts_pps_device[0] ? json(ts_pps_device) : json(nullptr);
    j["max_holdover_s"] = ts_max_holdover_s;
    j["samples_sent"] = ts_samples_sent;
    j["last_offset_s"] = ts_samples_sent ? json(ts_last_offset_s) : json(nullptr);
    j["leap"] = ts_last_leap == 1 ? "insert" : ts_last_leap == 2 ? "delete" : "none";
    j["unpaired"] = ts_unpaired;
    j["pps_bad_datagrams"] = ts_pps_bad;
    j["send_failures"] = ts_send_failures;
    j["pps_edge"] = ts_pps_clear ? "clear" : "assert";
    j["max_holdover_error_s"] = ts_max_holdover_error_s;
    j["last_refusal"] = ts_last_refusal ? json(ts_last_refusal) : json(nullptr);
    j["refusals"] = {{"inconsistent", ts_refused_inconsistent},
                     {"backwards", ts_refused_backwards},
                     {"late", ts_refused_late},
                     {"unpaired", ts_unpaired}};
    // With a PPS the lag is measured against the edges; without, against the host clock.
    j["lag_median_s"] = std::isfinite(ts_lag_median_s) ? json(ts_lag_median_s) : json(nullptr);
    j["lag_spread_s"] = std::isfinite(ts_lag_spread_s) ? json(ts_lag_spread_s) : json(nullptr);
    j["lag_measured"] = ts_pps_device[0] != 0;
    j["holdover_error_s"] = ts_holdover_error_s;
    return j;
}

// The PTP grandmaster quality given to ptp4l and the NMEA time of day; null when off.
static json ptp_json()
{
    if (!ptp_uds_path[0]) return nullptr;
    json j;
    j["socket"] = ptp_uds_path;
    j["clock_class"] = ptp_now.clock_class ? json(ptp_now.clock_class) : json(nullptr);
    j["class_meaning"] = ptp_class_text(ptp_now.clock_class);
    char hex[8];
    snprintf(hex, sizeof hex, "0x%02X", ptp_now.accuracy);
    j["clock_accuracy"] = ptp_now.clock_class ? json(hex) : json(nullptr);
    snprintf(hex, sizeof hex, "0x%04X", ptp_now.variance);
    j["offset_scaled_log_variance"] = ptp_now.clock_class ? json(hex) : json(nullptr);
    snprintf(hex, sizeof hex, "0x%02X", ptp_now.time_source);
    j["time_source"] = ptp_now.clock_class ? json(hex) : json(nullptr);
    j["utc_offset_s"] = (ptp_now.flags & PTP_UTC_OFFSET_VALID) ? json(ptp_now.utc_offset) : json(nullptr);
    j["leap61"] = (ptp_now.flags & PTP_LEAP61) != 0;
    j["leap59"] = (ptp_now.flags & PTP_LEAP59) != 0;
    j["holdover_spec_s"] = ptp_holdover_spec_s;
    j["last_sent"] = ptp_last_sent_unix ? json(ptp_last_sent_unix) : json(nullptr);
    j["sent"] = ptp_sent;
    j["answered"] = ptp_answered;
    j["failures"] = ptp_failures;
    j["rejected"] = ptp_rejected;
    j["unanswered"] = ptp_unanswered;
    j["garbage"] = ptp_garbage;
    return j;
}

static json nmea_out_json()
{
    if (!nmea_target[0]) return nullptr;
    json j;
    j["target"] = nmea_target;
    j["device"] = nmea_device[0] ? json(nmea_device) : json(nullptr);
    j["talker"] = nmea_talker;
    j["seconds_sent"] = nmea_seconds_sent;
    j["valid_sent"] = nmea_valid_sent;
    j["last_status"] = nmea_seconds_sent ? json(nmea_last_valid ? "A" : "V") : json(nullptr);
    j["late"] = nmea_late;
    j["write_failures"] = nmea_write_failures;
    return j;
}

std::string deviations_json(const dev_table& t, int32_t samples, int32_t period_s)
{
    json j = dev_table_json(t);
    j["samples"] = samples;
    j["adev_period_s"] = period_s;
    return dump_json(j, -1);
}

static json status_object()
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

    // Before the receiver's first report its values are unknown: null, not the panels'
    // start-up texts and zeros.
    bool heard = packet_count > 0;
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

    const model_traits& m = model();
    j["receiver"] = {{"model", m.name},
                     {"given", model_given >= 0},
                     {"hardware_code", model_hw_code ? json(model_hw_code) : json(nullptr)},
                     {"reported_model", model_reported >= 0 ? json(model_table[model_reported].name) : json(nullptr)},
                     {"serial", line_odd ? "8O1" : "8N1"},
                     {"refused_requests", refused_requests}};
    if (fw_ident.seen) {
        char version[16], built[16];
        snprintf(version, sizeof version, "%u.%02u", fw_ident.major, fw_ident.minor);
        snprintf(built, sizeof built, "%04u-%02u-%02u", fw_ident.year % 10000u, fw_ident.month % 100u,
                 fw_ident.day % 100u);
        j["receiver"]["firmware"] = {
            {"version", version}, {"build", fw_ident.build}, {"date", built}, {"product", fw_ident.product}};
    } else {
        j["receiver"]["firmware"] = nullptr;
    }
    j["receiver_mode"] = {{"code", rcvr_mode}, {"text", code_text(rcvr_mode_panel_text, rcvr_mode)}};
    if (m.discipline) {
        j["discipline_mode"] = {{"code", disc_mode}, {"text", code_text(disc_mode_panel_text, disc_mode)}};
        j["discipline_activity"] = {{"code", disc_activity},
                                    {"text", rcvr_model == MODEL_TBOLT_E && disc_activity == 9
                                                 ? std::string("Calibrating")
                                                 : code_text(disc_activity_panel_text, disc_activity)}};
    } else {
        // Not reported by this receiver: absent, with the panel's placeholder.
        j["discipline_mode"] = {{"code", nullptr}, {"text", "--"}};
        j["discipline_activity"] = {{"code", nullptr}, {"text", "--"}};
    }
    j["gps_status"] = {{"code", gps_status}, {"text", code_text(gps_status_panel_text, gps_status)}};
    j["survey"] = {{"active", (minor_alarms & 0x20) != 0},
                   {"progress_percent", survey_progress},
                   {"samples", survey_length},
                   {"save", survey_save != 0}};
    j["holdover_s"] = m.discipline ? json(holdover_secs) : json(nullptr);

    json critical, minor;
    bool alarm, warning;
    alarm_names(&critical, &minor, &alarm, &warning);
    j["alarm"] = alarm;
    j["warning"] = warning;
    j["critical_alarms"] = {{"bits", critical_alarms}, {"names", critical}};
    j["minor_alarms"] = {{"bits", minor_alarms}, {"names", minor}};

    j["pps_offset_ns"] = number(pps_offset);
    j["osc_offset_ppb"] = number(osc_offset);
    j["dac_v"] = m.oscillator ? number(dac_voltage) : json(nullptr);
    if (m.dac_value) j["dac_value"] = dac_value;
    if (m.clock_bias) {
        // pps_offset_ns is the PPS series: the quantization error once reported, else the bias.
        j["clock_bias_ns"] = number(clock_bias_ns);
        j["bias_rate_ppb"] = number(bias_rate_ppb);
        j["pps_quantization_error_ns"] = quant_reported ? number(quant_error_ns) : json(nullptr);
        j["pps_series"] = quant_reported ? "quantization error" : "clock bias";
    }
    j["temperature"] = {{"value", number(temperature)}, {"unit", std::string(1, temp_unit)}};
    const double lo = -3.14159265358979, hi = 3.1415927410125732;
    if (lat >= lo && lat <= hi && lon >= lo && lon <= hi && alt <= 10000.0 && alt >= -1000.0)
        j["position"] = {{"lat_deg", lat * 57.29577951308238}, {"lon_deg", lon * 57.29577951308238}, {"alt_m", alt}};
    else
        j["position"] = nullptr;

    json sats = json::array();
    int tracked = 0;
    for (int prn = 1; prn <= sat_prn_last(); prn++) {
        const sat_record& s = sat_info[prn];
        if (!s.tracked) continue;
        tracked++;
        json one = {{"prn", prn},
                    {"used", s.used > 0},
                    {"elevation_deg", number(s.elevation)},
                    {"azimuth_deg", number(s.azimuth)},
                    {"signal", number(s.sig_level)}};
        if (model_other()) one["constellation"] = std::string(1, (char)s.tracked);
        sats.push_back(one);
    }
    j["satellites"] = {{"used", sat_count}, {"tracked", tracked}, {"signal_units", trimmed(sig_units)}, {"list", sats}};
    j["configuration"] = {{"pps_enabled", pps_enabled != 0},
                          {"pps_edge", pps_polarity ? "falling" : "rising"},
                          {"pps_delay_ns", number(pps_delay * 1e9)},
                          {"osc_edge", osc_polarity ? "falling" : "rising"},
                          {"timing_mode", timing_mode},
                          {"time_constant_s", number(time_constant)},
                          {"damping", number(damping)},
                          {"osc_gain_hz_per_v", number(osc_gain)},
                          {"min_dac_v", number(min_dac_volts)},
                          {"max_dac_v", number(max_dac_volts)},
                          {"jam_sync_threshold_ns", number(jam_sync_thresh)},
                          {"max_freq_offset_ppb", number(max_freq_offset)},
                          {"initial_dac_v", number(initial_dac)},
                          {"disciplining", disc_enabled != 0},
                          {"manual_holdover", manual_holdover != 0},
                          {"filters", {{"pv", filter_pv != 0}, {"static", filter_static != 0},
                                       {"altitude", filter_alt != 0}, {"kalman", filter_kalman != 0}}}};
    if (!heard) {
        j["configuration"] = nullptr;
        // A log read back has set the clock, as the screen shows it; the rest is unknown.
        if (!log_loaded) j["time"] = nullptr;
        for (const char* key : {"receiver_mode", "discipline_mode", "discipline_activity", "gps_status",
                                "survey", "holdover_s", "alarm", "warning", "critical_alarms", "minor_alarms",
                                "pps_offset_ns", "osc_offset_ppb", "dac_v", "position", "satellites"})
            j[key] = nullptr;
        j["temperature"]["value"] = nullptr;
    }
    j["deviations"] = {{"pps", dev_table_json(pps_table)}, {"osc", dev_table_json(osc_table)}};

    j["counters"] = {{"packets", packet_count},
                     {"bad_packets", bad_packets},
                     {"unframed_packets", unframed_packets},
                     {"serial_errors", com_errors.load()},
                     {"reconnects", plat_serial_reconnects.load()},
                     {"rollover_repairs", rollover_repairs},
                     {"math_errors", math_errors},
                     {"events_dropped", events_dropped},
                     {"event_failures", event_failures},
                     {"status_failures", status_failures},
                     {"share_clients", plat_share_clients.load()},
                     {"share_clients_dropped", plat_share_dropped.load()},
                     {"http_requests", plat_http_requests.load()},
                     {"http_streams", plat_http_streams.load()},
                     {"http_streams_dropped", plat_http_streams_dropped.load()},
                     {"http_streams_refused", plat_http_streams_refused.load()},
                     {"line_backlog_peak_bytes", plat_serial_backlog_peak_bytes.load()}};
    char log_status[32];
    log_status_text(log_status, sizeof log_status);
    j["log"] = {{"open", log_file != nullptr},
                {"status", trimmed(log_status)},
                {"file", log_name},
                {"interval_s", log_interval},
                {"write_errors", log_write_errors}};
    double age = report_age_s();
    j["last_report_age_s"] = age >= 0 ? json(std::round(age * 10) / 10) : json(nullptr);
    j["time_service"] = time_service_json();
    if (ptp_uds_path[0]) j["ptp"] = ptp_json();
    if (nmea_target[0]) j["nmea_out"] = nmea_out_json();
    return j;
}

std::string status_json() { return dump_json(status_object(), 1); }

void status_docs(std::string* pretty, std::string* compact, std::string* satellites)
{
    json j = status_object();
    *pretty = dump_json(j, 1);
    *compact = dump_json(j, -1);
    json sats = j["satellites"];
    if (sats.is_null()) sats = {{"used", nullptr}, {"tracked", 0}, {"signal_units", nullptr}, {"list", json::array()}};
    sats["written"] = j["written"];
    *satellites = dump_json(sats, -1);
}

// Event records as /events.json and the event stream carry them.
std::string event_json(const char* text, const char* receiver_time, const char* utc)
{
    json j = {{"text", text}, {"receiver_time", receiver_time}, {"utc", utc}};
    return dump_json(j, -1);
}
