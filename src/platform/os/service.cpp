#include "platform/os/service.h"
#include "platform/os/event.h"
#include <csignal>
#include <cstdio>
#include <cstdlib>
#ifdef QUORVEL_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

static void notify(const char* what, const char* status)
{
#ifdef QUORVEL_HAVE_SYSTEMD
    char msg[320];
    if (status)
        snprintf(msg, sizeof msg, "%sSTATUS=%s", what, status);
    else
        snprintf(msg, sizeof msg, "%s", what);
    sd_notify(0, msg);
#else
    (void)what;
    (void)status;
#endif
}

void plat_service_ready(const char* status) { notify("READY=1\n", status); }

void plat_service_status(const char* status) { notify("", status); }

uint64_t plat_service_watchdog_usec()
{
#ifdef QUORVEL_HAVE_SYSTEMD
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) return usec;
#endif
    return 0;
}

void plat_service_watchdog() { notify("WATCHDOG=1", nullptr); }

static std::atomic<int>* hup_flag;

static void on_hup(int)
{
    if (hup_flag) hup_flag->store(1);
    plat_wake();
}

void plat_service_hup_reopens(std::atomic<int>* flag)
{
    hup_flag = flag;
    struct sigaction sa {};
    sa.sa_handler = on_hup;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
}
