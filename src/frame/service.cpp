#include "frame/service.h"
#include "logs/log.h"
#include "platform/os/service.h"
#include "receiver/rcvr_state.h"
#include "receiver/watch.h"
#include "timesvc/timesvc.h"
#include <cstdio>
#include <cstring>

std::atomic<int> service_reopen_wanted;
int64_t service_status_ms = -1;
int64_t service_watchdog_ms = -1;
static char last_line[160]; // the state line last told
static uint64_t watchdog_us;  // us, the manager's watchdog period; 0 = none

void reset_service()
{
    service_reopen_wanted.store(0);
    service_status_ms = -1;
    service_watchdog_ms = -1;
    last_line[0] = 0;
    watchdog_us = 0;
}

void service_state_line(char* buf, size_t size)
{
    char rcvr[48];
    if (supplemental_count == 0 || rcvr_silent)
        snprintf(rcvr, sizeof rcvr, "%s", rcvr_silent ? "receiver silent" : "waiting for the receiver");
    else if (disc_mode == 0)
        snprintf(rcvr, sizeof rcvr, "locked");
    else if (disc_mode == 2 || disc_mode == 3)
        snprintf(rcvr, sizeof rcvr, "holdover %lu s", (unsigned long)holdover_secs);
    else if (disc_mode == 1)
        snprintf(rcvr, sizeof rcvr, "warming up");
    else if (disc_mode == 4)
        snprintf(rcvr, sizeof rcvr, "recovering");
    else
        snprintf(rcvr, sizeof rcvr, "discipline mode %u", (unsigned)disc_mode);

    char served[48] = "";
    if (ts_chrony_path[0] && ts_shm_unit >= 0)
        snprintf(served, sizeof served, "chrony and ntpd");
    else if (ts_chrony_path[0])
        snprintf(served, sizeof served, "chrony");
    else if (ts_shm_unit >= 0)
        snprintf(served, sizeof served, "ntpd");

    if (!served[0])
        snprintf(buf, size, "%s", rcvr);
    else if (ts_state == TS_SERVING)
        snprintf(buf, size, "%s, serving %s", rcvr, served);
    else
        snprintf(buf, size, "%s, time held: %s", rcvr, ts_reason ? ts_reason : "not yet");
}

void service_ready(bool headless)
{
    if (headless) plat_service_hup_reopens(&service_reopen_wanted);
    watchdog_us = plat_service_watchdog_usec();
    char line[sizeof last_line];
    service_state_line(line, sizeof line);
    plat_service_ready(line);
    snprintf(last_line, sizeof last_line, "%s", line);
}

void service_poll(int64_t now_ms)
{
    if (service_reopen_wanted.exchange(0) && !log_dumping) reopen_log();
    // Twice within each period, as sd_watchdog_enabled(3) advises.
    if (watchdog_us && (service_watchdog_ms < 0 || now_ms - service_watchdog_ms >= (int64_t)(watchdog_us / 2000))) {
        plat_service_watchdog();
        service_watchdog_ms = now_ms;
    }
    if (service_status_ms >= 0 && now_ms - service_status_ms < 1000) return;
    service_status_ms = now_ms;
    char line[sizeof last_line];
    service_state_line(line, sizeof line);
    if (strcmp(line, last_line)) {
        plat_service_status(line);
        snprintf(last_line, sizeof last_line, "%s", line);
    }
}
