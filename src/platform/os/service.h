// The platform's side of running as a service: the messages to the service manager
// (sd_notify: ready, the state line, the watchdog's keep-alive) and SIGHUP as the
// request to reopen the log. Without a manager (no NOTIFY_SOCKET, or a build without
// libsystemd) the messages are nothing.
#pragma once
#include <atomic>
#include <cstdint>

// Tells the manager the console has started (READY=1), with its first state line.
void plat_service_ready(const char* status);
// The state line shown by `systemctl status` (STATUS=).
void plat_service_status(const char* status);
// Microseconds within which the manager wants a keep-alive; 0 when it wants none.
uint64_t plat_service_watchdog_usec();
// The keep-alive (WATCHDOG=1).
void plat_service_watchdog();
// From now on SIGHUP sets *flag to 1 and wakes the main thread instead of ending the
// program (a daemon's SIGHUP: logrotate's request to reopen).
void plat_service_hup_reopens(std::atomic<int>* flag);
