// The state line the service manager shows (systemctl status): what the receiver's
// discipline and the time service say, in the words a user reads at a glance.
#include "frame/service.h"
#include "receiver/rcvr_state.h"
#include "receiver/watch.h"
#include "support/test_env.h"
#include "timesvc/timesvc.h"
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

struct state_case {
    uint32_t seconds; // supplemental reports read
    uint8_t silent, disc, chrony;
    int shm, ts;
    const char* reason;
    uint32_t holdover_s;
    const char* line;
};

TEST(ServiceState, LineFromReceiverAndTimeService)
{
    const state_case cases[] = {
        {0, 0, 0, 0, -1, TS_OFF, nullptr, 0, "waiting for the receiver"},
        {5, 0, 0, 0, -1, TS_OFF, nullptr, 0, "locked"},
        {5, 0, 0, 1, -1, TS_SERVING, nullptr, 0, "locked, serving chrony"},
        {5, 0, 0, 0, 2, TS_SERVING, nullptr, 0, "locked, serving ntpd"},
        {5, 0, 0, 1, 2, TS_SERVING, nullptr, 0, "locked, serving chrony and ntpd"},
        {5, 0, 2, 1, -1, TS_SERVING, nullptr, 120, "holdover 120 s, serving chrony"},
        {5, 0, 3, 1, -1, TS_HELD, "holdover too long", 7200, "holdover 7200 s, time held: holdover too long"},
        {5, 0, 1, 1, -1, TS_HELD, nullptr, 0, "warming up, time held: not yet"},
        {5, 1, 0, 1, -1, TS_HELD, "receiver silent", 0, "receiver silent, time held: receiver silent"},
    };
    for (const state_case& c : cases) {
        test_reset();
        supplemental_count = c.seconds;
        rcvr_silent = c.silent;
        disc_mode = c.disc;
        holdover_secs = c.holdover_s;
        snprintf(ts_chrony_path, sizeof ts_chrony_path, "%s", c.chrony ? "/run/chrony-quorvel.sock" : "");
        ts_shm_unit = c.shm;
        ts_state = c.ts;
        ts_reason = c.reason;
        char line[160];
        service_state_line(line, sizeof line);
        EXPECT_EQ(std::string(line), c.line);
    }
    test_reset();
}

} // namespace
