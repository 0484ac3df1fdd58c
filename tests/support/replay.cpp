#include "support/replay.h"
#include "link/com.h"
#include "link/commands.h"
#include "receiver/dispatch.h"
#include "receiver/model.h"
#include "receiver/rcvr_state.h"
#include "screen/video.h"
#include <cstdarg>
#include <cstdio>

std::vector<uint8_t> read_capture(const std::string& path)
{
    std::vector<uint8_t> data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return data;
    int c;
    while ((c = fgetc(f)) != EOF) data.push_back((uint8_t)c);
    fclose(f);
    size_t start = 0;
    while (start < data.size() && data[start] == '#') {
        while (start < data.size() && data[start] != '\n') start++;
        if (start < data.size()) start++;
    }
    data.erase(data.begin(), data.begin() + (long)start);
    // Recorders that write comment lines end the file with a line end, which is not TSIP.
    if (start > 0 && !data.empty() && data.back() == '\n') data.pop_back();
    return data;
}

void replay_bytes(const std::vector<uint8_t>& bytes)
{
    size_t pos = 0;
    while (pos < bytes.size() || com_q_ready()) {
        while (pos < bytes.size() && com_q_space() > 64) com_rx_byte(bytes[pos++]);
        dispatch_report();
    }
}

static void line(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void line(std::string& out, const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    out += buf;
    out += '\n';
}

// Printable ASCII as it is, the PC characters (degree sign, arrows) as \xNN.
static std::string escaped(const std::string& s)
{
    std::string out;
    char buf[8];
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += (char)c;
        } else {
            snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string state_dump(const std::string& log)
{
    std::string out;
    line(out, "packets %lu bad %lu", (unsigned long)packet_count, (unsigned long)bad_packets);
    line(out, "time %04u-%02u-%02u %02u:%02u:%02u flags %02X utc_offset %d tow %lu valid %u repairs %lu", time_year,
         time_month, time_day, time_hour, time_min, time_sec, time_flags, utc_offset, (unsigned long)tow, time_valid,
         (unsigned long)rollover_repairs);
    line(out, "rcvr_mode %u disc_mode %u survey %u holdover %lu gps_status %u disc_activity %u", rcvr_mode,
         disc_mode, survey_progress, (unsigned long)holdover_secs, gps_status, disc_activity);
    line(out, "critical %04X minor %04X", critical_alarms, minor_alarms);
    line(out, "pps %.6f osc %.6f dac %.6f temp %.6f", pps_offset, osc_offset, dac_voltage, temperature);
    line(out, "last pps %.6f osc %.6f dac %.6f temp %.6f", last_pps_offset, last_osc_offset, last_dac_voltage,
         last_temperature);
    line(out, "lat %.9f lon %.9f alt %.6f", lat, lon, alt);
    line(out, "sat_count %d used_mask %08lX sat_change %02X sig_units '%s' sat_rows %d ident %u", sat_count,
         (unsigned long)sats_used_mask, sat_change, sig_units, sat_rows, ident_seen);
    for (int prn = 0; prn <= sat_prn_last(); prn++) {
        const sat_record& s = sat_info[prn];
        if (!s.tracked && !s.used && s.sig_level == 0.0f && s.elevation == 0.0f) continue;
        line(out, "sat %02d tracked %c used %d sig %.2f el %.2f az %.2f", prn, s.tracked ? s.tracked : '-', s.used,
             s.sig_level, s.elevation, s.azimuth);
    }
    line(out, "pps_enabled %u polarity %u delay %.9g osc_polarity %u timing_mode %u", pps_enabled, pps_polarity,
         pps_delay, osc_polarity, timing_mode);
    line(out, "survey_save %u length %lu filters %u %u %u %u poll_step %d", survey_save,
         (unsigned long)survey_length, filter_pv, filter_static, filter_alt, filter_kalman, poll_step);
    if (model_other()) // the Thunderbolt's dumps stay as they were
        line(out, "model %s given %d hw_code %u reported %d bias %.3f ns rate %.3f ppb quant %.3f ns%s refused %lu",
             model().name, model_given, model_hw_code, model_reported, clock_bias_ns, bias_rate_ppb, quant_error_ns,
             quant_reported ? "" : " (none)", (unsigned long)refused_requests);
    out += "-- log\n";
    out += log;
    out += "-- screen\n";
    for (int row = 0; row < text_rows; row++) {
        char buf[CELL_COLS_MAX + 1];
        screen_row_text(0, row, buf, sizeof buf);
        std::string s(buf);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        line(out, "%02d|%s", row, escaped(s).c_str());
    }
    return out;
}
