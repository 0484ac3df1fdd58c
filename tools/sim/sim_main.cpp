// The simulator's program: the options, the line, and the event loop that runs the
// simulated seconds on time, takes the console's packets and stops when told to.
#include "sim_clock.h"
#include "sim_commands.h"
#include "sim_line.h"
#include "sim_model.h"
#include "sim_opts.h"
#include "sim_output.h"
#include "sim_rand.h"
#include "sim_record.h"
#include "sim_wire.h"
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

static const int CATCH_UP_MAX = 1000;  // seconds run back to back after the process was held up
static const double DRAIN_WAIT_S = 5.0; // s the end of a run waits for the console to read the line
// s of quiet after the console's first command before --wait lets the receiver start: the
// console sends its start-up commands as one burst and then skips whatever is already
// waiting up to the next packet end, so nothing may arrive before the burst is over.
static const double BURST_QUIET_S = 0.3;
static const double BURST_WAIT_MAX_S = 2.0; // s after the first command --wait gives up waiting for quiet
static const int HELD_MAX = 256;        // commands held while --wait waits

static int sig_pipe[2] = {-1, -1};
static volatile sig_atomic_t got_signal;
static cmd_reader reader;
static bool clock_started;
static double t0;             // s, monotonic time of simulated second 0
static int64_t next_tick;     // the next simulated second to run
static bool finished;         // --seconds have run: the receiver sends nothing more
static double finish_deadline; // s
static bool summary_done;

struct held_packet {
    uint8_t b[PKT_MAX];
    int len;
};
static held_packet held[HELD_MAX]; // commands that came while --wait waited, answered at the start
static int held_n;
static double quiet_until;         // s: --wait starts the receiver at this time
static double first_command;       // s: when the first command came

static void on_signal(int)
{
    got_signal = 1;
    char c = 1;
    ssize_t r = write(sig_pipe[1], &c, 1);
    (void)r;
}

// Simulated seconds since second 0 began; the time stands still while the output stalls.
static double sim_now(double now)
{
    if (!clock_started) return 0.0;
    return (now - t0 - line_stall_seconds(now)) * opts.speed;
}

static void start_clock(double now)
{
    clock_started = true;
    t0 = now;
    int64_t start = opts.start_set ? opts.start_unix : (int64_t)time(nullptr);
    if (opts.host_time) {
        // Second 0 is the host's next whole second; its report leaves lag_ms after it.
        timespec rt;
        clock_gettime(CLOCK_REALTIME, &rt);
        start = (int64_t)rt.tv_sec + 1;
        t0 = now + (1.0 - rt.tv_nsec * 1e-9) + opts.lag_ms / 1000.0;
    }
    model_init(start - GPS_EPOCH_UNIX + opts.utc_offset);
    civil_time c = civil_from_unix(start);
    char text[80];
    snprintf(text, sizeof text, "start %04d-%02d-%02dT%02d:%02d:%02d UTC", c.year, c.month, c.day, c.hour, c.min,
             c.sec);
    record_event(0.0, text);
}

static void note(int64_t tick, const char* what)
{
    char text[80];
    snprintf(text, sizeof text, "second %lld: %s", (long long)tick, what);
    record_event((double)tick, text);
}

// Events of second k that change the receiver before it reports.
static void apply_events(int64_t k, double now)
{
    const tick_event* ev;
    if (event_at(&opts.utc_at, k, nullptr)) {
        rx.timing_mode = 3;
        note(k, "UTC timing");
    }
    if (event_at(&opts.gps_at, k, nullptr)) {
        rx.timing_mode = 0;
        note(k, "GPS timing");
    }
    if (event_at(&opts.offset_at, k, &ev)) {
        rx.utc_offset = (int)ev->value;
        note(k, "UTC offset changed");
    }
    for (int i = 0; i < opts.alarms.n; i++) {
        const tick_event* a = &opts.alarms.e[i];
        if (a->tick != k) continue;
        uint16_t* bits = a->kind == 0 ? &rx.inj_critical : &rx.inj_minor;
        if (a->on)
            *bits = (uint16_t)(*bits | a->value);
        else
            *bits = (uint16_t)(*bits & ~a->value);
        note(k, a->on ? "alarm set" : "alarm cleared");
    }
    if (event_at(&opts.no_time, k, &ev)) {
        rx.time_lost_until = k + ev->value;
        note(k, "time lost");
    }
    if (event_at(&opts.hangup, k, &ev)) {
        line_hangup(now, (double)ev->value / opts.speed);
        note(k, "line hung up");
    }
}

static void run_tick(int64_t k, double now)
{
    out_tick = k;
    apply_events(k, now);
    bool on = model_tick(k);
    if (rx.leap_gps >= 0 && rx.gps_s == rx.leap_gps) note(k, "leap second");
    if (!on) return; // rebooting: silent
    if (event_at(&opts.skip, k, nullptr)) {
        note(k, "skipped");
        return;
    }
    if (event_at(&opts.cut, k, nullptr)) note(k, "0x8F-AC cut short");
    if (event_at(&opts.extra, k, nullptr)) note(k, "0x8F-AC with extra bytes");
    if (event_at(&opts.stall, k, nullptr)) note(k, "stall inside 0x8F-AC");
    if (event_at(&opts.repeat, k, nullptr)) note(k, "sent twice");
    if (event_at(&opts.burst, k, nullptr)) note(k, "burst");
    send_second(k);
}

static void run_due_ticks(double now)
{
    if (!clock_started || finished) return;
    double s = sim_now(now);
    for (int n = 0; n < CATCH_UP_MAX && next_tick <= s && !finished; n++) {
        run_tick(next_tick, now);
        next_tick++;
        if (opts.seconds && next_tick >= opts.seconds) {
            finished = true;
            finish_deadline = now + DRAIN_WAIT_S;
        }
    }
}

static void on_packet(const uint8_t* b, int len, bool ok)
{
    double now = mono_now();
    if (!clock_started && !opts.wait_cmd) start_clock(now);
    record_packet(sim_now(now), b, len, ok);
    if (!clock_started) {
        // --wait: the first command wakes the receiver once the console's burst is over.
        if (first_command == 0.0) first_command = now;
        quiet_until = now + BURST_QUIET_S;
        if (quiet_until > first_command + BURST_WAIT_MAX_S) quiet_until = first_command + BURST_WAIT_MAX_S;
        if (ok && held_n < HELD_MAX && len <= PKT_MAX) {
            memcpy(held[held_n].b, b, (size_t)len);
            held[held_n].len = len;
            held_n++;
        }
        return;
    }
    bool rebooting = rx.reboot_left > 0 || rx.power_pending;
    if (ok && !finished && !rebooting) handle_command(b, len);
}

// The test's go-ahead file, when one is named, exists.
static bool go_ahead() { return !opts.go_path[0] || access(opts.go_path, F_OK) == 0; }

// --wait is over: second 0 goes out, then the answers to what the console sent.
static void wake_after_burst(double now)
{
    start_clock(now);
    run_due_ticks(now);
    for (int i = 0; i < held_n && !finished; i++) handle_command(held[i].b, held[i].len);
    held_n = 0;
}

static void on_bytes(const uint8_t* b, int n)
{
    for (int i = 0; i < n; i++) reader_feed(&reader, b[i], on_packet);
}

static int tick_timeout_ms(double now)
{
    if (!clock_started || finished) return -1;
    double due = t0 + line_stall_seconds(now) + (double)next_tick / opts.speed;
    double ms = (due - now) * 1000.0;
    return ms <= 0.0 ? 0 : (int)std::ceil(ms);
}

static int min_timeout(int a, int b)
{
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

int main(int argc, char** argv)
{
    int r = parse_sim_options(argc, argv);
    if (r >= 0) return r;

    uint64_t seed = opts.seed_set ? opts.seed : (uint64_t)time(nullptr) ^ ((uint64_t)getpid() << 32);
    rng_seed(&model_rng, seed);
    rng_seed(&fault_rng, seed ^ 0xA5A5F00DC0FFEEull);
    fprintf(stderr, "quorvel-sim: seed %llu\n", (unsigned long long)seed);

    if (pipe2(sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN); // a console that is gone, or nobody reading our output

    if (!record_open(opts.record_path)) {
        fprintf(stderr, "quorvel-sim: cannot write the record %s\n", opts.record_path);
        return 1;
    }
    double rate = opts.baud ? opts.baud / 10.0 * opts.speed : 0.0;
    if (!line_open(on_bytes, rate)) return 1;

    while (!got_signal) {
        double now = mono_now();
        if (!clock_started && !opts.wait_cmd && line_peer_ready()) start_clock(now);
        if (!clock_started && quiet_until > 0.0 && now >= quiet_until && go_ahead()) wake_after_burst(now);
        run_due_ticks(now);
        line_service(now, nullptr, 0);
        if (finished && !summary_done && (line_drained() || now >= finish_deadline)) {
            record_summary(next_tick);
            summary_done = true;
            if (!opts.hold) break;
        }

        pollfd fds[4];
        fds[0] = pollfd{sig_pipe[0], POLLIN, 0};
        int n = 1 + line_poll_fds(fds + 1, 3);
        int timeout = min_timeout(line_timeout_ms(now), tick_timeout_ms(now));
        if (finished && !summary_done) timeout = min_timeout(timeout, 20);
        if (!clock_started && quiet_until > 0.0)
            timeout = min_timeout(timeout, quiet_until > now ? (int)std::ceil((quiet_until - now) * 1000.0)
                                           : go_ahead()              ? 0
                                                                     : 20);
        poll(fds, (nfds_t)n, timeout);
        if (got_signal) break;
        line_service(mono_now(), fds + 1, n - 1);
    }
    if (!summary_done) record_summary(next_tick);
    line_close();
    record_close();
    return 0;
}
