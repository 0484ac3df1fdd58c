// The web server's page: the console's dashboard. Served by the console itself (the lab
// may be offline): the HTML here, rendered with the values of the moment so that it
// shows the status and the tables without JavaScript; its script and style as files
// of their own (the security policy forbids inline ones); the charts by dygraphs from
// the Debian package. The script follows the event stream (/events) and updates the
// page in place, and draws the history, the deviations and the sky plot.
#include "remote/remote.h"
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

using json = nlohmann::json;

static std::string esc(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

static std::string text_of(const json& v)
{
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "-";
    if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

static std::string fixed(const json& v, int digits, const char* unit)
{
    if (!v.is_number()) return "-";
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f %s", digits, v.get<double>(), unit);
    return buf;
}

// A temperature unit as written: degrees but for kelvin.
static std::string temp_unit_text(const json& u)
{
    std::string t = text_of(u);
    return t == "K" ? t : "\u00b0" + t;
}

static std::string degrees(const json& v)
{
    if (!v.is_number()) return "-";
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f\u00b0", v.get<double>());
    return buf;
}

static const json& at(const json& j, const char* key)
{
    static const json none;
    if (!j.is_object()) return none;
    auto it = j.find(key);
    return it == j.end() ? none : *it;
}

// One row of the status table: its label and value named after id (id_label, id), the
// row row_id, hidden where the receiver has no such field.
static void row(std::string* out, const char* label, const char* id, const std::string& value, const char* cls = "",
                bool shown = true)
{
    *out += std::string("<tr id=\"row_") + id + "\"" + (shown ? "" : " hidden") + "><th id=\"" + id + "_label\">";
    *out += label;
    *out += "</th><td id=\"";
    *out += id;
    *out += "\"";
    if (cls[0]) {
        *out += " class=\"";
        *out += cls;
        *out += "\"";
    }
    *out += ">";
    *out += esc(value);
    *out += "</td></tr>\n";
}

// What the receiver reports, as the status document shows it: a disciplined
// oscillator's PPS and frequency offsets, DAC and discipline, or a receiver clock's
// bias, bias rate and quantization error (the Resolution family). The script decides
// the same way (layout() in page.js).
struct page_layout {
    bool bias, dac, discipline;
    std::string pps, osc; // the PPS and OSC series' names
};

static page_layout layout_of(const json& s)
{
    page_layout l;
    l.bias = s.is_object() && s.contains("clock_bias_ns");
    l.dac = !(s.is_object() && s.contains("dac_v") && at(s, "dac_v").is_null());
    l.discipline = !at(at(s, "discipline_mode"), "code").is_null() || !s.is_object() || !s.contains("discipline_mode");
    l.pps = l.bias ? (text_of(at(s, "pps_series")) == "quantization error" ? "PPS quantization error" : "Clock bias")
                   : "PPS offset";
    l.osc = l.bias ? "Bias rate" : "OSC offset";
    return l;
}

// The time service's state in a few words, as the script writes it too.
static std::string time_service_text(const json& t)
{
    if (!t.is_object()) return "-";
    std::string state = text_of(at(t, "state"));
    if (state == "held") return "held: " + text_of(at(t, "reason"));
    if (state != "serving") return "off";
    char buf[160];
    snprintf(buf, sizeof buf, "serving, %s samples, last offset %s%s", text_of(at(t, "samples_sent")).c_str(),
             at(t, "last_offset_s").is_number() ? fixed(json(at(t, "last_offset_s").get<double>() * 1000), 3, "ms").c_str()
                                                : "-",
             text_of(at(t, "leap")) == "insert" ? ", leap second tonight" : "");
    return buf;
}

// The time service's checks in a few words, as the script writes them too.
static std::string time_service_checks_text(const json& t)
{
    if (!t.is_object() || text_of(at(t, "state")) == "off") return "-";
    const json& r = at(t, "refusals");
    std::string out = "refused " + text_of(at(r, "inconsistent")) + " inconsistent, " + text_of(at(r, "late")) +
                      " late, " + text_of(at(r, "backwards")) + " backwards, " + text_of(at(r, "unpaired")) + " unpaired";
    if (at(t, "last_refusal").is_string()) out += " (last: " + text_of(at(t, "last_refusal")) + ")";
    const json& med = at(t, "lag_median_s");
    const json& spr = at(t, "lag_spread_s");
    out += "; report lag ";
    out += med.is_number() ? fixed(json(med.get<double>() * 1000), 1, "ms") : std::string("-");
    out += ", spread ";
    out += spr.is_number() ? fixed(json(spr.get<double>() * 1000), 1, "ms") : std::string("-");
    const json& h = at(t, "holdover_error_s");
    if (h.is_number() && h.get<double>() > 0) out += "; holdover error " + fixed(json(h.get<double>() * 1e9), 0, "ns");
    return out;
}

// The PTP quality given to ptp4l in a few words, as the script writes it too.
static std::string ptp_text(const json& p)
{
    if (!p.is_object()) return "-";
    std::string out = at(p, "clock_class").is_number()
                          ? "class " + text_of(at(p, "clock_class")) + " (" + text_of(at(p, "class_meaning")) +
                                "), accuracy " + text_of(at(p, "clock_accuracy"))
                          : std::string("not decided yet");
    out += "; sent " + text_of(at(p, "sent")) + ", failures " + text_of(at(p, "failures"));
    const json& last = at(p, "last_sent");
    if (last.is_number()) {
        time_t t = (time_t)last.get<long long>();
        struct tm tmv;
        char when[16];
        gmtime_r(&t, &tmv);
        strftime(when, sizeof when, "%H:%M:%S", &tmv);
        out += ", last sent " + std::string(when) + " UTC";
    }
    return out;
}

static std::string nmea_text(const json& n)
{
    if (!n.is_object()) return "-";
    std::string out = text_of(at(n, "seconds_sent")) + " seconds (" + text_of(at(n, "valid_sent")) + " valid)";
    if (at(n, "last_status").is_string()) out += ", last " + text_of(at(n, "last_status"));
    if (at(n, "device").is_string()) out += ", on " + text_of(at(n, "device"));
    return out;
}

// The values of the status document, as the script writes them too.
static void status_rows(std::string* out, const json& s)
{
    const json& t = at(s, "time");
    std::string when = "-";
    if (t.is_object()) {
        when = text_of(at(t, "date")) + " " + text_of(at(t, "clock")) + " " + text_of(at(t, "scale"));
        if (!at(t, "valid").is_boolean() || !at(t, "valid").get<bool>()) when += " (not valid)";
    }
    row(out, "Time", "time", when, "value");
    row(out, "GPS week, time of week", "week", t.is_object() ? text_of(at(t, "week")) + ", " + text_of(at(t, "tow")) + " s" : "-", "value");
    row(out, "UTC offset", "utc_offset", t.is_object() ? text_of(at(t, "utc_offset_s")) + " s" : "-", "value");
    const json& r = at(s, "receiver");
    const json& fw = at(r, "firmware");
    std::string rcvr = text_of(at(r, "model"));
    if (fw.is_object())
        rcvr += ", " + text_of(at(fw, "product")) + ", firmware " + text_of(at(fw, "version")) + " build " +
                text_of(at(fw, "build")) + " of " + text_of(at(fw, "date"));
    row(out, "Receiver", "receiver", r.is_object() ? rcvr : "-");
    row(out, "Receiver mode", "rcvr_mode", text_of(at(at(s, "receiver_mode"), "text")));
    const page_layout lay = layout_of(s);
    row(out, "Discipline", "discipline",
        text_of(at(at(s, "discipline_mode"), "text")) + ", " + text_of(at(at(s, "discipline_activity"), "text")), "",
        lay.discipline);
    row(out, "GPS status", "gps_status", text_of(at(at(s, "gps_status"), "text")));
    const json& sv = at(s, "survey");
    row(out, "Survey", "survey",
        sv.is_object() ? (at(sv, "active").is_boolean() && at(sv, "active").get<bool>()
                              ? "in progress, " + text_of(at(sv, "progress_percent")) + "%"
                              : "not running")
                       : "-");
    row(out, "Holdover", "holdover", at(s, "holdover_s").is_number() ? text_of(at(s, "holdover_s")) + " s" : "-", "value",
        lay.discipline);
    std::string crit, minor;
    for (const json& n : at(at(s, "critical_alarms"), "names")) crit += (crit.empty() ? "" : ", ") + text_of(n);
    for (const json& n : at(at(s, "minor_alarms"), "names")) minor += (minor.empty() ? "" : ", ") + text_of(n);
    row(out, "Critical alarms", "critical", s.is_object() && at(s, "critical_alarms").is_object() ? (crit.empty() ? "none" : crit) : "-");
    row(out, "Minor alarms", "minor", s.is_object() && at(s, "minor_alarms").is_object() ? (minor.empty() ? "none" : minor) : "-");
    if (lay.bias) {
        // As the screen's panel: Qerr, Rate and the clock bias.
        row(out, "PPS quantization error", "pps", fixed(at(s, "pps_quantization_error_ns"), 3, "ns"), "value");
        row(out, "Bias rate", "osc", fixed(at(s, "bias_rate_ppb"), 3, "ppb"), "value");
    } else {
        row(out, "PPS offset", "pps", fixed(at(s, "pps_offset_ns"), 6, "ns"), "value");
        row(out, "OSC offset", "osc", fixed(at(s, "osc_offset_ppb"), 6, "ppb"), "value");
    }
    row(out, "Clock bias", "bias", fixed(at(s, "clock_bias_ns"), 3, "ns"), "value", lay.bias);
    row(out, "DAC", "dac", fixed(at(s, "dac_v"), 6, "V"), "value", lay.dac);
    row(out, "Temperature", "temp",
        fixed(at(at(s, "temperature"), "value"), 3, temp_unit_text(at(at(s, "temperature"), "unit")).c_str()), "value");
    const json& p = at(s, "position");
    char pos[96] = "-";
    if (p.is_object() && at(p, "lat_deg").is_number())
        snprintf(pos, sizeof pos, "%.6f, %.6f, %.1f m", at(p, "lat_deg").get<double>(), at(p, "lon_deg").get<double>(),
                 at(p, "alt_m").get<double>());
    row(out, "Position", "position", pos, "value");
    const json& sats = at(s, "satellites");
    row(out, "Satellites", "satcount",
        sats.is_object() ? text_of(at(sats, "used")) + " used, " + text_of(at(sats, "tracked")) + " tracked" : "-");
    const json& c = at(s, "configuration");
    std::string conf = "-";
    if (c.is_object() && !lay.dac) {
        // No oscillator of its own: no loop parameters to show.
        conf = std::string("PPS ") + (at(c, "pps_enabled").is_boolean() && at(c, "pps_enabled").get<bool>() ? "on" : "off") +
               ", " + text_of(at(c, "pps_edge")) + " edge, delay " + text_of(at(c, "pps_delay_ns")) + " ns";
    } else if (c.is_object()) {
        char buf[320];
        snprintf(buf, sizeof buf,
                 "PPS %s, %s edge, delay %s ns; OSC %s edge; time constant %s s, damping %s, gain %s Hz/V, "
                 "DAC %s to %s V",
                 at(c, "pps_enabled").is_boolean() && at(c, "pps_enabled").get<bool>() ? "on" : "off",
                 text_of(at(c, "pps_edge")).c_str(), text_of(at(c, "pps_delay_ns")).c_str(),
                 text_of(at(c, "osc_edge")).c_str(), text_of(at(c, "time_constant_s")).c_str(),
                 text_of(at(c, "damping")).c_str(), text_of(at(c, "osc_gain_hz_per_v")).c_str(),
                 text_of(at(c, "min_dac_v")).c_str(), text_of(at(c, "max_dac_v")).c_str());
        conf = buf;
    }
    row(out, "Configuration", "config", conf);
    const json& k = at(s, "counters");
    row(out, "Packets", "packets",
        k.is_object() ? text_of(at(k, "packets")) + " (" + text_of(at(k, "bad_packets")) + " bad, " +
                            text_of(at(k, "serial_errors")) + " serial errors, " + text_of(at(k, "reconnects")) +
                            " reconnects)"
                      : "-",
        "value");
    const json& l = at(s, "log");
    row(out, "Log", "log", l.is_object() ? text_of(at(l, "status")) + " " + text_of(at(l, "file")) : "-");
    row(out, "Last report", "age",
        at(s, "last_report_age_s").is_number() ? text_of(at(s, "last_report_age_s")) + " s ago" : "none yet", "value");
    row(out, "Time service", "time_service", time_service_text(at(s, "time_service")));
    row(out, "Time service checks", "time_service_checks", time_service_checks_text(at(s, "time_service")));
    if (s.contains("ptp")) row(out, "PTP quality", "ptp", ptp_text(at(s, "ptp")));
    if (s.contains("nmea_out")) row(out, "NMEA time of day", "nmea_out", nmea_text(at(s, "nmea_out")));
}

static void dev_rows(std::string* out, const json& d, const char* id)
{
    *out += std::string("<table id=\"") + id + "\" class=\"devs\"><caption>";
    *out += esc(d.is_object() ? text_of(at(d, "series")) + " " + (at(d, "overlap").is_boolean() && at(d, "overlap").get<bool>() ? "overlapping " : "") + text_of(at(d, "type")) : "-");
    *out += "</caption><thead><tr><th>tau, s</th><th>value</th><th>n</th><th>alpha</th><th>min</th><th>max</th></tr>"
            "</thead><tbody>";
    for (const json& r : at(d, "rows")) {
        char buf[256], lo[24] = "-", hi[24] = "-";
        if (at(r, "min").is_number()) snprintf(lo, sizeof lo, "%.4e", at(r, "min").get<double>());
        if (at(r, "max").is_number()) snprintf(hi, sizeof hi, "%.4e", at(r, "max").get<double>());
        snprintf(buf, sizeof buf, "<tr><td>%s</td><td>%.4e</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>",
                 text_of(at(r, "tau_s")).c_str(), at(r, "value").is_number() ? at(r, "value").get<double>() : NAN,
                 text_of(at(r, "n")).c_str(), text_of(at(r, "alpha")).c_str(), lo, hi);
        *out += buf;
    }
    *out += "</tbody></table>\n";
}

std::string page_html(const std::string& status_doc, const std::vector<std::string>& events)
{
    json s = json::parse(status_doc, nullptr, false);
    if (s.is_discarded()) s = json::object();
    // Red for a critical alarm, yellow for a minor one (whatever colour the screen's
    // panel gives it).
    bool alarm = !at(at(s, "critical_alarms"), "names").empty();
    bool warning = !alarm && ((at(s, "alarm").is_boolean() && at(s, "alarm").get<bool>()) ||
                              (at(s, "warning").is_boolean() && at(s, "warning").get<bool>()));
    bool stale = !at(s, "last_report_age_s").is_number() || at(s, "last_report_age_s").get<double>() > 5;
    std::string out;
    out.reserve(16384);
    out += R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quorvel</title>
<link rel="stylesheet" href="/dygraph.min.css">
<link rel="stylesheet" href="/page.css">
</head>
)";
    out += std::string("<body class=\"") + (alarm ? "alarm" : stale ? "stale" : warning ? "warning" : "ok") + "\">\n";
    out += "<header><h1>quorvel <span id=\"version\">" + esc(text_of(at(s, "version"))) + "</span></h1>";
    out += "<div id=\"banner\">";
    out += alarm ? "ALARM" : stale ? "No recent report from the receiver" : warning ? "Warning" : "OK";
    out += "</div><div id=\"live\">";
    out += "as of " + esc(text_of(at(s, "written")));
    out += "</div></header>\n<main>\n<section id=\"status_card\"><h2>Status</h2><table id=\"status\">\n";
    status_rows(&out, s);
    out += "</table>\n<noscript><p>Without JavaScript this page shows the values of the moment it was loaded; "
           "reload it for newer ones. The charts need JavaScript.</p></noscript></section>\n";

    out += R"(<section id="history_card"><h2>History</h2>
<div class="controls" id="spans"><button data-span="3600">1 h</button><button data-span="21600" class="on">6 h</button><button data-span="86400">24 h</button><button data-span="259200">3 days</button><button data-span="31622400">all</button>
<button id="tz">UTC</button></div>
<p class="hint" id="history_note">Drag across a chart to zoom, double-click to reset. Each step shows its mean and its min-max band.</p>
<div class="charts">
)";
    {
        const page_layout l = layout_of(s);
        const json& u = at(at(s, "temperature"), "unit");
        std::string unit = u.is_string() ? temp_unit_text(u) : "\u00b0C";
        out += "<div class=\"chart\" id=\"c_pps\"><h3 id=\"t_pps\">" + l.pps +
               ", ns</h3><div class=\"plot\" id=\"h_pps\"></div></div>\n";
        out += "<div class=\"chart\" id=\"c_osc\"><h3 id=\"t_osc\">" + l.osc +
               ", ppb</h3><div class=\"plot\" id=\"h_osc\"></div></div>\n";
        out += std::string("<div class=\"chart\" id=\"c_dac\"") + (l.dac ? "" : " hidden") +
               "><h3 id=\"t_dac\">DAC, V</h3><div class=\"plot\" id=\"h_dac\"></div></div>\n";
        out += "<div class=\"chart\" id=\"c_temp\"><h3 id=\"t_temp\">Temperature, " + esc(unit) +
               "</h3><div class=\"plot\" id=\"h_temp\"></div></div>\n";
        out += "<div class=\"chart\" id=\"c_sats\"><h3 id=\"t_sats\">Satellites used, count</h3><div class=\"plot\" "
               "id=\"h_sats\"></div></div>\n";
    }
    out += R"(</div></section>
<section id="dev_card"><h2>Deviations</h2>
<div class="controls"><select id="dev_type"><option value="adev">ADEV</option><option value="hdev">HDEV</option><option value="mdev">MDEV</option><option value="tdev">TDEV</option></select>
<label><input type="checkbox" id="dev_overlap" checked> overlapping</label></div>
<div class="chart"><div class="plot" id="dev_plot"></div></div>
<div class="tables">
)";
    dev_rows(&out, at(at(s, "deviations"), "pps"), "dev_pps");
    dev_rows(&out, at(at(s, "deviations"), "osc"), "dev_osc");
    out += "</div></section>\n<section id=\"sat_card\"><h2>Satellites</h2><canvas id=\"sky\" width=\"320\" "
           "height=\"320\"></canvas>\n<div class=\"scroll\"><table id=\"sats\"><thead><tr><th>PRN</th><th>used</th>"
           "<th>elevation</th><th>azimuth</th><th>signal</th></tr></thead><tbody>";
    std::string units = text_of(at(at(s, "satellites"), "signal_units"));
    if (units == "dB") units = "dB-Hz"; // carrier to noise density
    for (const json& v : at(at(s, "satellites"), "list")) {
        char buf[260];
        // The constellation's letter before the PRN where the receiver gives one.
        const json& gnss = at(v, "constellation");
        std::string prn = (gnss.is_string() ? esc(gnss.get<std::string>()) : "") + text_of(at(v, "prn"));
        snprintf(buf, sizeof buf, "<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>",
                 prn.c_str(), text_of(at(v, "used")).c_str(), degrees(at(v, "elevation_deg")).c_str(),
                 degrees(at(v, "azimuth_deg")).c_str(), esc(fixed(at(v, "signal"), 1, units.c_str())).c_str());
        out += buf;
    }
    out += "</tbody></table></div></section>\n<section id=\"events_card\"><h2>Events</h2><div class=\"scroll\"><table "
           "id=\"events\"><thead><tr><th>receiver time</th><th>UTC</th><th>event</th></tr></thead><tbody>";
    for (size_t i = events.size(); i-- > 0;) {
        json e = json::parse(events[i], nullptr, false);
        if (e.is_discarded()) continue;
        out += "<tr><td>" + esc(text_of(at(e, "receiver_time"))) + "</td><td>" + esc(text_of(at(e, "utc"))) +
               "</td><td>" + esc(text_of(at(e, "text"))) + "</td></tr>";
    }
    // Said, not left blank: a table with no rows reads as a page still loading.
    out += std::string("</tbody><tfoot><tr id=\"no_events\"") + (events.empty() ? "" : " hidden") +
           "><td colspan=\"3\">No events since the console started.</td></tr></tfoot></table></div></section>\n</main>";
    out += "\n<script src=\"/dygraph.min.js\"></script>\n<script "
           "src=\"/page.js\"></script>\n</body>\n</html>\n";
    return out;
}
