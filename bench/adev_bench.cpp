// What the deviations cost: the whole 1-2-5 table of each type over a
// 1,000,000-sample queue, the twelve log blocks over it, and one per-second
// recomputation of both shown tables at the default queue size.
#include "frame/settings.h"
#include "logs/log.h"
#include "queues/queues.h"
#include "receiver/rcvr_state.h"
#include "screen/video.h"
#include "stats/adev.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>

// A queue of `samples` noisy samples (a random walk of frequency plus white phase).
static void fill_queue(int32_t samples)
{
    free_queues();
    reset_screen();
    set_defaults();
    set_layout();
    adev_q_size = samples;
    adev_q_size_set = 1;
    alloc_queues();
    srand(1);
    double phase = 0.0, freq = 0.0;
    for (int32_t k = 0; k < samples; k++) {
        freq += (rand() / (double)RAND_MAX - 0.5) * 1e-3;
        phase += freq;
        pps_offset = (float)(phase + (rand() / (double)RAND_MAX - 0.5) * 2.0);
        osc_offset = (float)(freq * 10.0);
        put_adev_q();
    }
}

static void bench_table(benchmark::State& state, int dev_id, int overlap)
{
    fill_queue(1000000);
    for (auto _ : state) {
        int rows = calc_adevs(dev_id, overlap, &pps_table);
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = pps_table.count;
}

static void BM_OverlappingAdev1M(benchmark::State& state) { bench_table(state, 1, 1); }
static void BM_OverlappingHdev1M(benchmark::State& state) { bench_table(state, 3, 1); }
static void BM_OverlappingMdev1M(benchmark::State& state) { bench_table(state, 5, 1); }
static void BM_OverlappingTdev1M(benchmark::State& state) { bench_table(state, 7, 1); }
static void BM_BlockMdev1M(benchmark::State& state) { bench_table(state, 5, 0); }
BENCHMARK(BM_OverlappingAdev1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlappingHdev1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlappingMdev1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlappingTdev1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockMdev1M)->Unit(benchmark::kMillisecond);

// The twelve blocks written to a real file, as at shutdown.
static void BM_WriteAllDevs1M(benchmark::State& state)
{
    fill_queue(1000000);
    char name[] = "/tmp/quorvel-adev-bench-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    log_file = fdopen(fd, "w");
    for (auto _ : state) {
        write_all_devs();
        fflush(log_file);
    }
    fclose(log_file);
    log_file = nullptr;
    remove(name);
}
BENCHMARK(BM_WriteAllDevs1M)->Unit(benchmark::kMillisecond);

// One update_adevs call that recomputes and shows both tables (the tenth second).
static void BM_UpdateAdevs33000(benchmark::State& state)
{
    fill_queue(33000);
    for (auto _ : state) {
        pps_recalc_count = osc_recalc_count = 9;
        update_adevs(0);
    }
    state.counters["rows"] = pps_table.count;
}
BENCHMARK(BM_UpdateAdevs33000)->Unit(benchmark::kMicrosecond);
