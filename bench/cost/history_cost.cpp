// /history.json over a full three-day queue of one-second entries (?hours=72), made N
// times after the queue is filled: scripts/measure_cost.sh counts the instructions of
// runs with different N, so the difference is the documents' alone, on any
// architecture (under qemu-user for the boards).
#include "frame/program.h"
#include "frame/settings.h"
#include "queues/queues.h"
#include "receiver/rcvr_state.h"
#include "remote/remote.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    int docs = argc > 1 ? atoi(argv[1]) : 1;
    set_defaults();
    plot_q_size = 259200;
    plot_q_size_set = 1;
    detect_ems();
    alloc_queues();
    time_valid = 1;
    time_flags = 0x01;
    time_year = 2026, time_month = 12, time_day = 20;
    for (int n = 0; n < 259200 + 100; n++) {
        int s = n % 86400;
        if (s == 0 && n > 0) time_day++;
        time_hour = (uint8_t)(s / 3600), time_min = (uint8_t)(s / 60 % 60), time_sec = (uint8_t)(s % 60);
        pps_offset = (float)(5.0 * sin(n * 0.001));
        osc_offset = (float)(0.01 * cos(n * 0.0007));
        dac_voltage = 0.2f;
        temperature = 40.0f;
        sat_count = 8;
        update_plot_q(0);
    }
    size_t bytes = 0;
    for (int k = 0; k < docs; k++) bytes += history_json(72.0).size();
    printf("%d documents, %zu bytes\n", docs, bytes);
    return bytes > 0 ? 0 : 1;
}
