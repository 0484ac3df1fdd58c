// The simulator's program: the options, the line, and the event loop that runs the
// simulated seconds on time, takes the console's packets and stops when told to.
#include "sim_clock.h"
#include "sim_commands.h"
#include "sim_family.h"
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
static double sec0;           // s, monotonic time simulated second 0 begins (its PPS edge)
static int64_t host_sec0;     // with --host-time: the host's Unix second that is second 0
static double rt_minus_mono;  // s, CLOCK_REALTIME minus CLOCK_MONOTONIC at the start
static int64_t next_tick;     // the next simulated second to run
static double next_lag;       // simulated s after its second that next_tick's report leaves
static int64_t next_edge;     // the next simulated second whose PPS edge is due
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

// Wall seconds the receiver's clock has stood still: only a receiver off the host's
// time stops for a stalled line; one at the host's time keeps its seconds.
static double clock_shift(double now) { return opts.host_time ? 0.0 : line_stall_seconds(now); }

// Simulated seconds since second 0 began.
static double sim_now(double now)
{
    if (!clock_started) return 0.0;
    return (now - sec0 - clock_shift(now)) * opts.speed;
}

// Monotonic time second k begins.
static double second_start(int64_t k, double now) { return sec0 + clock_shift(now) + (double)k / opts.speed; }

static void start_clock(double now)
{
    clock_started = true;
    sec0 = now;
    timespec rt;
    clock_gettime(CLOCK_REALTIME, &rt);
    double mono = mono_now();
    rt_minus_mono = (double)rt.tv_sec + rt.tv_nsec * 1e-9 - mono;
    int64_t start = opts.start_set ? opts.start_unix : (int64_t)time(nullptr);
    if (opts.host_time) {
        // Second 0 is the host's next whole second, whatever its label (--start).
        host_sec0 = (int64_t)rt.tv_sec + 1;
        if (!opts.start_set) start = host_sec0;
        sec0 = mono + (1.0 - rt.tv_nsec * 1e-9);
    }
    model_init(start - GPS_EPOCH_UNIX + opts.utc_offset);
    next_lag = family_lag_s(&lag_rng);
    // Off the host's time the first report leaves now: its second began one lag ago.
    if (!opts.host_time) sec0 = now - next_lag / opts.speed;
    civil_time c = civil_from_unix(start);
    char text[80];
    snprintf(text, sizeof text, "start %04d-%02d-%02dT%02d:%02d:%02d UTC", c.year, c.month, c.day, c.hour, c.min,
             c.sec);
    record_event(0.0, text);
    if (opts.host_time) {
        // Where second 0 is on the host clock, for a reader to find the true time.
        snprintf(text, sizeof text, "host clock %lld at second 0", (long long)host_sec0);
        record_event(0.0, text);
    }
}

static void note(int64_t tick, const char* what)
{
    char text[120];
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
    if (event_at(&opts.tow_jump, k, &ev)) {
        rx.tow_jump_s = ev->value;
        note(k, ev->value ? "time of week jumped" : "time of week right again");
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
    char text[80];
    if ((rx.phase == PH_HOLD_AUTO || rx.phase == PH_HOLD_MANUAL) && rx.holdover_s > 0 && rx.holdover_s % 10 == 0) {
        // The truth a holdover estimate is measured against: the PPS phase against GPS.
        snprintf(text, sizeof text, "holdover %u s, time error %.3f ns", (unsigned)rx.holdover_s, rx.x_ns);
        note(k, text);
    }
    if (event_at(&opts.skip, k, nullptr)) {
        note(k, "skipped");
        return;
    }
    if (event_at(&opts.cut, k, nullptr)) note(k, "0x8F-AC cut short");
    if (event_at(&opts.extra, k, nullptr)) note(k, "0x8F-AC with extra bytes");
    if (event_at(&opts.stall, k, nullptr)) note(k, "stall inside 0x8F-AC");
    if (event_at(&opts.repeat, k, nullptr)) note(k, "sent twice");
    if (event_at(&opts.burst, k, nullptr)) note(k, "burst");
    for (int i = 0; i < opts.poke_n; i++) {
        const poke_event* p = &opts.poke[i];
        if (p->tick != k) continue;
        if (p->sub >= 0)
            snprintf(text, sizeof text, "poke %02X-%02X byte %d = 0x%02X", p->id, p->sub, p->byte, p->value);
        else
            snprintf(text, sizeof text, "poke %02X byte %d = 0x%02X", p->id, p->byte, p->value);
        note(k, text);
    }
    const tick_event* ev;
    if (event_at(&opts.backlog, k, &ev)) {
        line_hold(now + (double)ev->value / 1000.0);
        snprintf(text, sizeof text, "line backlog %lld ms", (long long)ev->value);
        note(k, text);
    }
    send_second(k);
}

// The PPS edge of second k: the host time the second begins, plus where the receiver
// actually put its pulse.
static void send_edge(int64_t k, double now)
{
    if (rx.reboot_left > 0) return; // a board in reset gives no pulse
    if (event_at(&opts.no_pps, k, nullptr)) {
        note(k, "PPS edge left out");
        return;
    }
    int64_t ns;
    if (opts.host_time)
        ns = host_sec0 * 1000000000 + std::llround((double)k / opts.speed * 1e9);
    else
        ns = std::llround((second_start(k, now) + rt_minus_mono) * 1e9);
    ns += std::llround(family_pps_error_ns(k));
    pps_feed_send(opts.pps_feed, (uint64_t)k + 1, ns);
}

static void run_due_ticks(double now)
{
    if (!clock_started || finished) return;
    double s = sim_now(now);
    for (int n = 0; n < CATCH_UP_MAX && next_edge <= s && next_edge <= next_tick; n++) {
        if (opts.pps_feed[0]) send_edge(next_edge, now);
        next_edge++;
    }
    // (A microsecond's grace: the first report off the host's time is due at once.)
    for (int n = 0; n < CATCH_UP_MAX && next_tick + next_lag <= s + 1e-6 && next_tick < next_edge && !finished;
         n++) {
        run_tick(next_tick, now);
        next_tick++;
        next_lag = family_lag_s(&lag_rng);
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
    double due = next_edge <= next_tick ? second_start(next_edge, now)
                                        : second_start(next_tick, now) + next_lag / opts.speed;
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
    rng_seed(&lag_rng, seed ^ 0x1A6C0FFEE5EEDull);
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
    // One start bit, eight data bits, the parity bit of 8O1, one stop bit.
    double bits = family().odd_parity ? 11.0 : 10.0;
    double rate = opts.baud ? (double)opts.baud / bits * opts.speed : 0.0;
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
