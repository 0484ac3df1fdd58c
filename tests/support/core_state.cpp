#include "support/core_state.h"
#include "link/com.h"
#include "queues/queues.h"
#include "receiver/changes.h"
#include "receiver/dispatch.h"
#include "receiver/model.h"
#include "receiver/rcvr_state.h"
#include <cstdarg>
#include <cstdio>

void core_replay(const std::vector<uint8_t>& bytes)
{
    com_read_timeout_ms = 1; // all the bytes came: a packet cut off at their end waits for nothing
    size_t pos = 0;
    while (pos < bytes.size() || com_q_ready()) {
        while (pos < bytes.size() && com_q_space() > 64) com_rx_byte(bytes[pos++]);
        dispatch_report();
    }
}

static void line(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void line(std::string& out, const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    out += buf;
    out += '\n';
}

std::string core_state_text()
{
    std::string s;
    line(s, "model %s", model().option);
    line(s, "packets %lu bad %lu", (unsigned long)packet_count, (unsigned long)bad_packets);
    line(s, "time %04u-%02u-%02u %02u:%02u:%02u flags %02X valid %u utc_offset %d tow %lu", time_year, time_month,
         time_day, time_hour, time_min, time_sec, time_flags, time_valid, utc_offset, (unsigned long)tow);
    line(s, "modes rcvr %u disc %u gps %u activity %u alarms %04X %04X", rcvr_mode, disc_mode, gps_status,
         disc_activity, critical_alarms, minor_alarms);
    line(s, "pps %.6g ns osc %.6g ppb dac %.6g V temp %.6g", pps_offset, osc_offset, dac_voltage, temperature);
    line(s, "position %.9f %.9f %.3f", lat, lon, alt);
    line(s, "queues plot %ld adev %ld", (long)plot_q_count, (long)adev_q_count);
    line(s, "told seconds %lu satellites %lu time %lu plot entries %lu", (unsigned long)change_counts[CHANGE_SECOND],
         (unsigned long)change_counts[CHANGE_SATELLITES], (unsigned long)change_counts[CHANGE_TIME],
         (unsigned long)change_counts[CHANGE_PLOT_ENTRY]);
    return s;
}
