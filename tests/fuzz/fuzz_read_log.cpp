// Arbitrary file contents through the log reader: no crash, no hang, queues that stay
// consistent, and one of its three results.
#include "frame/program.h"
#include "frame/settings.h"
#include "logs/log.h"
#include "platform/ems.h"
#include "queues/queues.h"
#include "receiver/rcvr_state.h"
#include "screen/video.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

static std::string path;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    set_defaults();
    text_mode = 2; // the text-only screen: the reader's messages without drawing glyphs
    reset_screen();
    set_layout();
    com_enabled = 0;
    plot_q_size = 5000; // small enough that long inputs wrap it
    plot_q_size_set = 1;
    adev_q_size = 700;
    adev_q_size_set = 1;
    FILE* out = stdout;
    stdout = fopen("/dev/null", "w");
    detect_ems();
    alloc_queues();
    fclose(stdout);
    stdout = out;
    path = std::string(P_tmpdir) + "/quorvel_fuzz_read_log_" + std::to_string((long)getpid()) + ".log";
    atexit([] { remove(path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);

    // The first byte picks the settings the reader depends on.
    uint8_t pick = size ? data[0] : 0;
    queue_interval = 1 + (pick & 3);
    adev_period = pick & 4 ? 0 : 1 + (pick >> 5);
    event_log = (pick >> 3) & 1;
    updates_paused = (pick >> 4) & 1;
    uint8_t paused = updates_paused;

    int r = read_log(path.c_str());
    if (r != 0 && r != 2) abort();
    if (updates_paused != paused) abort();
    if (plot_q_in < 0 || plot_q_in >= plot_q_size || plot_q_out < 0 || plot_q_out >= plot_q_size) abort();
    if (plot_q_count < 0 || plot_q_count > plot_q_size) abort();
    if (adev_q_count < 0 || adev_q_count >= adev_q_size) abort();
    if (time_month > 12) abort(); // only the names of the table are months
    return 0;
}
