// The /metrics page: Prometheus' text format, base units (seconds, ratios, Celsius),
// every series of one receiver well under METRICS_SERIES_MAX, the constant labels of
// --metrics-label on each. Texts of codes are the panels' own, without trailing blanks.
#include "remote/metrics.h"
#include "frame/settings.h"
#include "link/com.h"
#include "logs/log.h"
#include "platform/line/serial.h"
#include "platform/net/share.h"
#include "receiver/model.h"
#include "timesvc/nmea_out.h"
#include "timesvc/ptp_quality.h"
#include "screen/panels.h"
#include "receiver/rcvr_state.h"
#include "receiver/watch.h"
#include "remote/remote.h"
#include "stats/adev.h"
#include "timesvc/timesvc.h"
#include "version.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

int metrics_label_count;
char metrics_label_keys[METRICS_LABELS_MAX][64];
char metrics_label_values[METRICS_LABELS_MAX][METRICS_LABEL_VALUE_MAX + 1];
metrics_mqtt_figures metrics_mqtt;

double report_age_s(); // remote.cpp

static const time_t started_at = time(nullptr); // the console's start, for rules that need its age
static std::string const_labels;                // the constant labels, escaped, without braces

// The labels the console's own series carry: a constant label of the same name would
// give a series two of them.
static const char* const own_labels[] = {"kind", "name", "series", "type", "overlap", "tau", "model", "serial",
                                         "firmware", "text", "state", "reason", "version"};

static bool valid_utf8_text(const char* s)
{
    const unsigned char* p = (const unsigned char*)s;
    while (*p) {
        unsigned c = *p;
        if (c < 0x20 || c == 0x7F) return false;
        int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (!len) return false;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len; k++) {
            if ((p[k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        p += len;
    }
    return true;
}

static std::string label_value(const std::string& v)
{
    std::string s;
    for (char c : utf8_clean(v)) {
        if (c == '\\' || c == '"') s += '\\';
        if (c == '\n') {
            s += "\\n";
            continue;
        }
        s += c;
    }
    return s;
}

bool metrics_add_label(const char* spec, char* why, size_t why_size)
{
    const char* eq = strchr(spec, '=');
    size_t klen = eq ? (size_t)(eq - spec) : strlen(spec);
    if (!eq) return snprintf(why, why_size, "KEY=VALUE is wanted"), false;
    if (klen == 0 || klen >= sizeof metrics_label_keys[0])
        return snprintf(why, why_size, "a label name of 1 to %d characters is wanted", (int)sizeof metrics_label_keys[0] - 1), false;
    for (size_t i = 0; i < klen; i++) {
        char c = spec[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return snprintf(why, why_size, "a label name is letters, digits and _, not starting with a digit"), false;
    }
    std::string key(spec, klen);
    if (key.rfind("__", 0) == 0) return snprintf(why, why_size, "names starting with __ are Prometheus' own"), false;
    for (const char* own : own_labels)
        if (key == own) return snprintf(why, why_size, "the console's own series use the label %s", own), false;
    for (int i = 0; i < metrics_label_count; i++)
        if (key == metrics_label_keys[i]) return snprintf(why, why_size, "label %s given twice", key.c_str()), false;
    const char* value = eq + 1;
    if (!*value || strlen(value) > METRICS_LABEL_VALUE_MAX)
        return snprintf(why, why_size, "a value of 1 to %d bytes is wanted", (int)METRICS_LABEL_VALUE_MAX), false;
    if (!valid_utf8_text(value)) return snprintf(why, why_size, "the value is not UTF-8 text without control characters"), false;
    if (metrics_label_count >= METRICS_LABELS_MAX)
        return snprintf(why, why_size, "at most %d labels", METRICS_LABELS_MAX), false;
    snprintf(metrics_label_keys[metrics_label_count], sizeof metrics_label_keys[0], "%s", key.c_str());
    snprintf(metrics_label_values[metrics_label_count], sizeof metrics_label_values[0], "%s", value);
    metrics_label_count++;
    const_labels.clear();
    for (int i = 0; i < metrics_label_count; i++) {
        if (i) const_labels += ",";
        const_labels += std::string(metrics_label_keys[i]) + "=\"" + label_value(metrics_label_values[i]) + "\"";
    }
    return true;
}

static void metric_head(std::string* out, const char* name, const char* type, const char* help)
{
    char line[256];
    snprintf(line, sizeof line, "# HELP quorvel_%s %s\n# TYPE quorvel_%s %s\n", name, help, name, type);
    *out += line;
}

static void metric(std::string* out, const char* name, const std::string& labels, double v)
{
    char num[48];
    if (std::isnan(v)) snprintf(num, sizeof num, "NaN");
    else if (std::isinf(v)) snprintf(num, sizeof num, v > 0 ? "+Inf" : "-Inf");
    else snprintf(num, sizeof num, "%.10g", v);
    *out += "quorvel_";
    *out += name;
    if (!labels.empty() || !const_labels.empty()) {
        *out += "{";
        *out += const_labels;
        if (!labels.empty() && !const_labels.empty()) *out += ",";
        *out += labels;
        *out += "}";
    }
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

static std::string trimmed(const char* text)
{
    std::string s = text;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

typedef const char* (*code_text_fn)(uint8_t, char*, size_t, int*);

// A code and its panel text as an enum state set: one series per text the panel knows
// (1 for the current one, 0 for the others) and "unknown" for a code it does not, so a
// rule or a chart selects a state by name instead of matching a text that comes and goes.
static void mode(std::string* out, const char* name, const char* help, uint8_t code, code_text_fn fn)
{
    gauge(out, name, help, code);
    std::string set = std::string(name) + "_state";
    char buf[32];
    int colour;
    metric_head(out, set.c_str(), "gauge", "1 for the panel's text of the code, 0 for its other texts");
    // The codes whose text is the panel's own (not made from the code's number).
    bool known = false;
    for (int c = 0; c < 256; c++) {
        const char* text = fn((uint8_t)c, buf, sizeof buf, &colour);
        if (text == buf) continue;
        known |= c == code;
        metric(out, set.c_str(), "state=\"" + label_value(trimmed(text)) + "\"", c == code ? 1 : 0);
    }
    metric(out, set.c_str(), "state=\"unknown\"", known ? 0 : 1);
}

double metrics_celsius_of(float shown)
{
    double t = shown;
    switch (temp_unit) {
    case 'F': return (t - 32.0) / 1.8;
    case 'R': return t / 1.8 - 273.15;
    case 'K': return t - 273.15;
    case 'D': return 100.0 - t / 1.5;
    case 'N': return t / 0.33;
    case 'O':
    case 'E': return (t - 7.5) / 0.525;
    default: return t;
    }
}

// The time service's metrics, kept apart from the receiver's.
static void time_service_metrics(std::string* m)
{
    gauge(m, "time_service_serving", "1 while the receiver's time is served to the time daemons",
          ts_state == TS_SERVING ? 1 : 0);
    metric_head(m, "time_service_info", "gauge", "The time service's state and why it is held, as labels");
    metric(m, "time_service_info",
           std::string("state=\"") + timesvc_state_text() + "\",reason=\"" + label_value(ts_reason ? ts_reason : "") + "\"",
           1);
    counter(m, "time_service_samples_total", "Seconds handed to the time daemons", ts_samples_sent);
    counter(m, "time_service_unpaired_total", "Seconds without a single PPS edge for the report", ts_unpaired);
    counter(m, "time_service_pps_bad_datagrams_total", "PPS feed datagrams that were no edge, skipped", ts_pps_bad);
    counter(m, "time_service_send_failures_total", "Seconds the chrony socket did not take", ts_send_failures);
    gauge(m, "time_service_last_offset_seconds", "Receiver time minus host time of the last sample",
          ts_samples_sent ? ts_last_offset_s : NAN);
    gauge(m, "time_service_leap", "Leap field of the last sample: 0 none, 1 insert, 2 delete", ts_last_leap);
    gauge(m, "time_service_max_holdover_seconds", "Seconds of holdover during which the time is still served",
          ts_max_holdover_s);
    metric_head(m, "time_service_refusals_total", "counter", "Timing reports that labelled no second, by kind");
    metric(m, "time_service_refusals_total", "kind=\"inconsistent\"", ts_refused_inconsistent);
    metric(m, "time_service_refusals_total", "kind=\"backwards\"", ts_refused_backwards);
    metric(m, "time_service_refusals_total", "kind=\"late\"", ts_refused_late);
    metric(m, "time_service_refusals_total", "kind=\"unpaired\"", ts_unpaired);
    metric_head(m, "time_service_last_refusal_info", "gauge", "Why the last timing report labelled no second, as a label");
    metric(m, "time_service_last_refusal_info",
           std::string("reason=\"") + label_value(ts_last_refusal ? ts_last_refusal : "") + "\"", 1);
    gauge(m, "time_service_lag_median_seconds", "Median lag of the timing reports after their second (or PPS edge)",
          ts_lag_median_s);
    gauge(m, "time_service_lag_spread_seconds", "Robust standard deviation of the same", ts_lag_spread_s);
    gauge(m, "time_service_holdover_error_seconds", "Estimated time error accumulated in holdover", ts_holdover_error_s);
}

// The PTP grandmaster quality and the NMEA output, when configured.
static void ptp_nmea_metrics(std::string* m)
{
    if (ptp_uds_path[0]) {
        gauge(m, "ptp_clock_class", "Clock class given to ptp4l (6 locked, 7 holdover in spec, 140 beyond, 248 never locked)",
              ptp_now.clock_class ? (double)ptp_now.clock_class : NAN);
        gauge(m, "ptp_clock_accuracy", "IEEE 1588 clockAccuracy given to ptp4l (0x21 within 100 ns ... 0xFE unknown)",
              ptp_now.clock_class ? (double)ptp_now.accuracy : NAN);
        gauge(m, "ptp_last_sent_seconds", "When ptp4l's socket last took the quality, seconds since 1970",
              ptp_last_sent_unix ? (double)ptp_last_sent_unix : NAN);
        metric_head(m, "ptp_messages_total", "counter", "Management messages to ptp4l, by what became of them");
        metric(m, "ptp_messages_total", "result=\"sent\"", ptp_sent);
        metric(m, "ptp_messages_total", "result=\"answered\"", ptp_answered);
        metric(m, "ptp_messages_total", "result=\"failed\"", ptp_failures);
        metric(m, "ptp_messages_total", "result=\"rejected\"", ptp_rejected);
        metric(m, "ptp_messages_total", "result=\"unanswered\"", ptp_unanswered);
        counter(m, "ptp_garbage_replies_total", "Datagrams on the management socket that were no answer of ptp4l's",
                ptp_garbage);
    }
    if (nmea_target[0]) {
        metric_head(m, "nmea_seconds_total", "counter", "Seconds written as NMEA, by status");
        metric(m, "nmea_seconds_total", "status=\"A\"", nmea_valid_sent);
        metric(m, "nmea_seconds_total", "status=\"V\"", nmea_seconds_sent - nmea_valid_sent);
        counter(m, "nmea_late_total", "Seconds not written as NMEA: decided too late after their edge", nmea_late);
        counter(m, "nmea_write_failures_total", "Seconds no NMEA reader took", nmea_write_failures);
    }
}

std::string metrics_text()
{
    std::string m;
    m.reserve(16384);
    metric_head(&m, "build_info", "gauge", "The console's revision, as a label");
    metric(&m, "build_info", "version=\"" + label_value(QUORVEL_REVISION) + "\"", 1);
    gauge(&m, "start_time_seconds", "When the console started, seconds since 1970", (double)started_at);
    gauge(&m, "time_valid", "1 when the receiver has given the time", time_valid ? 1 : 0);
    gauge(&m, "tow_seconds", "GPS time of week of the last timing report", tow);
    gauge(&m, "utc_offset_seconds", "GPS-UTC offset", utc_offset != -32768 ? utc_offset : NAN);
    // Base units, as the tools that read metrics expect: seconds, a ratio, Celsius.
    const model_traits& mt = model();
    gauge(&m, "pps_offset_seconds", "PPS offset", pps_offset * 1e-9);
    gauge(&m, "osc_offset_ratio", "Oscillator fractional frequency offset", osc_offset * 1e-9);
    gauge(&m, "dac_volts", "DAC voltage", mt.oscillator ? dac_voltage : NAN);
    gauge(&m, "temperature_celsius", "Receiver temperature, in Celsius whatever the screen shows",
          metrics_celsius_of(temperature));
    gauge(&m, "holdover_seconds", "Holdover seconds reported", mt.discipline ? (double)holdover_secs : NAN);
    metric_head(&m, "receiver_info", "gauge", "The receiver's model, serial number and firmware, as labels");
    // Labels not known yet are left out (in Prometheus an empty label is no label).
    std::string info = "model=\"" + label_value(mt.name) + "\"";
    if (rcvr_serial_number) info += ",serial=\"" + std::to_string(rcvr_serial_number) + "\"";
    if (rcvr_firmware[0]) info += ",firmware=\"" + label_value(rcvr_firmware) + "\"";
    metric(&m, "receiver_info", info, 1);
    if (mt.clock_bias) {
        gauge(&m, "clock_bias_seconds", "Receiver clock bias", clock_bias_ns * 1e-9);
        gauge(&m, "clock_bias_rate_ratio", "Receiver clock bias rate, fractional", bias_rate_ppb * 1e-9);
        gauge(&m, "pps_quantization_error_seconds", "PPS quantization error",
              quant_reported ? quant_error_ns * 1e-9 : NAN);
    }
    counter(&m, "refused_requests_total", "Requests the receiver refused (0x13)", refused_requests);
    gauge(&m, "survey_progress_ratio", "Self-survey progress, 0 to 1", survey_progress / 100.0);
    gauge(&m, "leap_pending", "1 while the receiver announces a leap second", (minor_alarms & 0x0080) ? 1 : 0);
    gauge(&m, "satellites_used", "Satellites used in the fix", sat_count);
    int tracked = 0;
    for (int prn = 1; prn <= sat_prn_last(); prn++) tracked += sat_info[prn].tracked ? 1 : 0;
    gauge(&m, "satellites_tracked", "Satellites tracked", tracked);
    mode(&m, "receiver_mode", "Receiver mode code", rcvr_mode, rcvr_mode_panel_text);
    mode(&m, "discipline_mode", "Discipline mode code", disc_mode, disc_mode_panel_text);
    mode(&m, "discipline_activity", "Discipline activity code", disc_activity, disc_activity_panel_text);
    mode(&m, "gps_status", "GPS decoding status code", gps_status, gps_status_panel_text);
    gauge(&m, "critical_alarm_flags", "Critical alarm word, one bit per alarm", critical_alarms);
    gauge(&m, "minor_alarm_flags", "Minor alarm word, one bit per alarm", minor_alarms);

    static const char* const critical_labels[5] = {"rom", "ram", "power", "fpga", "osc"};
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

    static const char* const dev_type_names[4] = {"ADEV", "HDEV", "MDEV", "TDEV"};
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
    counter(&m, "reconnects_total", "Serial line reconnects", plat_serial_reconnects.load());
    gauge(&m, "receiver_silent", "1 while no packet came from the receiver for 10 s", rcvr_silent ? 1 : 0);
    gauge(&m, "line_lost", "1 while the receiver's line is gone (device away, peer hung up)", line_lost ? 1 : 0);
    counter(&m, "rollover_repairs_total", "Timing reports moved forward by 1024-week cycles", rollover_repairs);
    counter(&m, "math_errors_total", "Main-loop passes that found a divide or overflow", math_errors);
    counter(&m, "events_dropped_total", "Events not given to the event program", events_dropped);
    counter(&m, "event_failures_total", "Events whose program could not be started", event_failures);
    counter(&m, "share_clients_dropped_total", "Sharing clients dropped for falling behind", plat_share_dropped.load());
    gauge(&m, "share_clients", "Sharing clients connected", plat_share_clients.load());
    gauge(&m, "log_open", "1 while a log file is open", log_file ? 1 : 0);
    // The log field as a state set: off, logging, loaded (a log read back), error.
    char log_status[32];
    log_status_text(log_status, sizeof log_status);
    std::string shown = trimmed(log_status);
    const char* log_state = shown == "Log: ERROR" ? "error" : shown == "Log: loaded" ? "loaded" : shown == "Log: OFF" ? "off" : "logging";
    metric_head(&m, "log_status", "gauge", "1 for the log field's state (off, logging, loaded, error), 0 for the others");
    for (const char* st : {"off", "logging", "loaded", "error"})
        metric(&m, "log_status", std::string("state=\"") + st + "\"", strcmp(st, log_state) == 0 ? 1 : 0);
    counter(&m, "log_write_errors_total", "Log writes, flushes, syncs and closes the system refused",
            log_write_errors);
    double age = report_age_s();
    gauge(&m, "last_report_age_seconds", "Seconds since the last packet", age >= 0 ? age : NAN);
    time_service_metrics(&m);
    ptp_nmea_metrics(&m);
    if (metrics_mqtt.on) {
        gauge(&m, "mqtt_connected", "1 while the MQTT broker's connection is up", metrics_mqtt.connected ? 1 : 0);
        counter(&m, "mqtt_messages_total", "Messages handed to the MQTT broker's connection", (double)metrics_mqtt.published);
        counter(&m, "mqtt_dropped_total", "MQTT messages dropped: the broker away or not reading",
                (double)metrics_mqtt.dropped);
    }
    return m;
}

int metrics_series_count(const std::string& page)
{
    int n = 0;
    size_t pos = 0;
    while (pos < page.size()) {
        size_t end = page.find('\n', pos);
        if (end == std::string::npos) end = page.size();
        if (end > pos && page[pos] != '#') n++;
        pos = end + 1;
    }
    return n;
}

void reset_metrics()
{
    metrics_label_count = 0;
    const_labels.clear();
    metrics_mqtt = {};
}
