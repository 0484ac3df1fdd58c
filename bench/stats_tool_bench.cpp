// quorvel-stats whole runs, parse included, at 10^6 and 10^7 phase points: seconds,
// the parse rate (file MB over the run), peak memory against the data as doubles, and
// beside each the floor: the bytes the run must touch over this machine's measured
// memory bandwidth (one read of the file, and for each deviation pass one read of the
// doubles). Files are made once in the temporary directory.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// The phase file of n points (white FM with white PM, %.12e a line); its size in bytes.
std::string phase_file(int64_t n, double* bytes)
{
    std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/quorvel_bench_phase_" +
                       std::to_string(n) + ".txt";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size == 0) {
        FILE* f = fopen(path.c_str(), "we");
        std::mt19937_64 rng(1);
        std::normal_distribution<double> g;
        double p = 0.0;
        for (int64_t i = 0; i < n; i++) {
            p += 1e-11 * g(rng);
            fprintf(f, "%.12e\n", p + 1e-10 * g(rng));
        }
        fclose(f);
        stat(path.c_str(), &st);
    }
    *bytes = (double)st.st_size;
    return path;
}

// Memory read bandwidth, bytes a second: the best of a few sums over 256 MB, in a
// child of its own, so that this process stays small (a spawned tool's peak memory
// starts from the spawner's).
double bandwidth()
{
    static double bw = 0.0;
    if (bw > 0.0) return bw;
    int fds[2];
    if (pipe(fds) != 0) return NAN;
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<double> a((size_t)32 << 20, 1.0);
        double best = 0.0;
        for (int k = 0; k < 5; k++) {
            auto t0 = std::chrono::steady_clock::now();
            double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            for (size_t i = 0; i < a.size(); i += 4) s0 += a[i], s1 += a[i + 1], s2 += a[i + 2], s3 += a[i + 3];
            benchmark::DoNotOptimize(s0 + s1 + s2 + s3);
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            best = std::max(best, (double)a.size() * 8.0 / s);
        }
        ssize_t w = write(fds[1], &best, sizeof best);
        _exit(w == (ssize_t)sizeof best ? 0 : 1);
    }
    close(fds[1]);
    if (read(fds[0], &bw, sizeof bw) != (ssize_t)sizeof bw) bw = NAN;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return bw;
}

// One run of the tool; wall seconds and the child's peak resident kB.
double run_tool(const std::vector<std::string>& args, long* peak_kb)
{
    std::vector<char*> argv;
    std::string bin = std::string(QUORVEL_BUILD_DIR) + "/quorvel-stats";
    argv.push_back(bin.data());
    std::vector<std::string> a = args;
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 01, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) return NAN;
    int status;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    posix_spawn_file_actions_destroy(&fa);
    *peak_kb = ru.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : NAN;
}

// passes: reads of the doubles the run's deviations need, for the floor.
void whole_run(benchmark::State& state, int64_t n, std::vector<std::string> args, double passes)
{
    double bytes;
    std::string path = phase_file(n, &bytes);
    const double bw = bandwidth();
    args.push_back(path);
    long peak = 0;
    double best = INFINITY;
    for (auto _ : state) {
        double s = run_tool(args, &peak);
        state.SetIterationTime(s);
        best = std::min(best, s);
    }
    double floor_s = (bytes + passes * 8.0 * (double)n) / bw;
    state.counters["bandwidth_GB_per_s"] = bw / 1e9;
    state.counters["file_MB_per_s"] = bytes / best / 1e6;
    state.counters["floor_s"] = floor_s;
    state.counters["x_floor"] = best / floor_s;
    state.counters["peak_MB"] = (double)peak / 1024.0;
    state.counters["peak_x_data"] = (double)peak * 1024.0 / (8.0 * (double)n);
}

} // namespace

// Reading alone (TIE rms at one tau: one pass over the doubles).
BENCHMARK_CAPTURE(whole_run, parse_1e7, 10000000, {"--type=tierms", "--taus=1"}, 3)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(whole_run, oadev_octave_1e6, 1000000, {"--taus=octave", "--alpha=0"}, 25)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(whole_run, oadev_octave_1e7, 10000000, {"--taus=octave", "--alpha=0"}, 25)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(whole_run, oadev_decade_bounds_1e6, 1000000, {"--taus=decade"}, 40)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(whole_run, oadev_decade_bounds_1e7, 10000000, {"--taus=decade"}, 46)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(whole_run, mdev_decade_bounds_1e7, 10000000, {"--type=mdev"}, 46)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(whole_run, totdev_decade_bounds_1e7, 10000000, {"--type=totdev"}, 46)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(whole_run, mtie_decade_1e7, 10000000, {"--type=mtie"}, 21)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
