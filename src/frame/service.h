// The service module owns the console's ties to its service manager: the exit code of
// a configuration that cannot run, the state line told to the manager (STATUS=), the
// ready message and the watchdog's keep-alive from the main loop, and SIGHUP's request
// to reopen the log (logrotate) when the console runs headless.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// Exit code of a configuration that cannot run (an option refused, a port taken, an
// output that cannot be opened): EX_CONFIG, so that the unit's RestartPreventExitStatus
// keeps a restart from repeating it.
constexpr int QUORVEL_EXIT_CONFIG = 78;

extern std::atomic<int> service_reopen_wanted; // flag: SIGHUP came, the log is reopened on the next pass
extern int64_t service_status_ms;              // ms (monotonic): when the state line was last told; -1 never
extern int64_t service_watchdog_ms;            // ms (monotonic): when the last keep-alive went; -1 never

// The state line: the receiver's discipline ("locked", "holdover 120 s", "waiting for
// the receiver") and the time service's ("serving chrony", "time held: REASON").
void service_state_line(char* buf, size_t size);
// The console has started: SIGHUP reopens from now on when headless; READY=1.
void service_ready(bool headless);
// Each pass of the main loop: the reopen a SIGHUP asked for, the keep-alive, and the
// state line once a second.
void service_poll(int64_t now_ms);
void reset_service();
