#include "sim_opts.h"
#include "sim_clock.h"
#include "sim_family.h"
#include "sim_wire.h"
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

sim_options opts;

static void set_defaults()
{
    memset(&opts, 0, sizeof opts);
    opts.tcp_port = -1;
    opts.speed = 1.0;
    opts.utc_offset = 18;
    opts.lat_deg = 46.948090;
    opts.lon_deg = 7.447440;
    opts.alt_m = 549.3;
    opts.survey_len = 2000;
    opts.warmup_s = 120;
    opts.drift_ppb_day = 0.5;
    opts.sats = 10;
    opts.sat_change_s = 300;
    opts.leap_tick = -1;
    opts.model = -1;
    opts.baud = 9600;
}

static void print_help()
{
    printf(
        "Usage: quorvel-sim [OPTIONS]\n"
        "Emulates a Trimble Thunderbolt GPSDO speaking TSIP, on a pseudo-terminal (default)\n"
        "or on a TCP port. The first line on standard output is the device to give the\n"
        "console: the pty path (the --link path when given) or tcp:127.0.0.1:PORT. A pty that\n"
        "comes back after --hangup prints its new path on another line. Counters go to\n"
        "standard error as one line \"quorvel-sim: summary key=value ...\" (and into the record).\n"
        "\n"
        "Line:\n"
        "  --tcp=PORT            listen on 127.0.0.1:PORT instead of a pty (0: any free port)\n"
        "  --link=PATH           keep a symbolic link PATH to the pty, re-pointed when it comes back\n"
        "  --baud=RATE           line rate in bit/s (default 9600; 0: unpaced, every second's bytes at\n"
        "                        once): bytes leave one at a time, 10 bits each at 8N1, 11 at the 8O1\n"
        "                        of the Resolution family; above --speed=1 the rate is scaled with\n"
        "                        the speed, so a second's bytes take the same share of the second\n"
        "  --wait                send nothing until the console's first command has come and its\n"
        "                        start-up burst is over (0.3 s without a byte); then answer it\n"
        "  --go-file=PATH        with --wait, also wait until PATH exists (a test's go-ahead)\n"
        "  --record=FILE         write every packet received, de-stuffed, one line each:\n"
        "                        simulated seconds since the start, then the bytes in hex\n"
        "Time:\n"
        "  --start=YYYY-MM-DDTHH:MM:SS  UTC time of the first second (default: now)\n"
        "  --speed=N             simulated seconds per wall-clock second (default 1)\n"
        "  --seconds=N           stop after N simulated seconds\n"
        "  --hold                after --seconds, keep the line open until a signal\n"
        "  --seed=N              seed of the noise and of the faults (default: from the clock)\n"
        "  --host-time[=MS]      run at the host's time: each second starts on the host clock's\n"
        "                        second (labelled from --start when given) and its primary timing\n"
        "                        report's first byte leaves the model's lag later (MS: as --lag=MS)\n"
        "  --lag=MS|MIN:MAX      the primary timing report's first byte leaves MS ms (or MIN to MAX\n"
        "                        ms, drawn each second) after its second (default: the model's; the\n"
        "                        Thunderbolts 9 to 32 ms with the satellites tracked)\n"
        "  --pps-feed=SOCKET     testing aid: send each second's PPS edge (host time of the second's\n"
        "                        start, plus the model's PPS error) as a datagram to the Unix socket\n"
        "                        SOCKET, where the console's --pps-feed takes it as a PPS device's\n"
        "Receiver:\n"
        "  --locked              start surveyed and phase locked (default: a cold power-up)\n"
        "  --utc                 UTC timing (default GPS)\n"
        "  --utc-offset=N        GPS-UTC offset in seconds (default 18)\n"
        "  --lat=DEG, --lon=DEG, --alt=M   surveyed position (default 46.94809 7.44744 549.3)\n"
        "  --survey=N            self-survey length in fixes, one a second (default 2000)\n"
        "  --warmup=N            oscillator warm-up after a cold power-up, seconds (default 120)\n"
        "  --drift=PPB_PER_DAY   ageing of the oscillator's frequency (default 0.5, -1000 to 1000):\n"
        "                        disciplined, the control voltage follows it; in holdover the PPS\n"
        "                        error grows by its integral, and --record gets the true time error\n"
        "                        every 10 s of holdover\n"
        "  --sats=N              satellites in view at the start, 8 to 12 (default 10)\n"
        "  --sat-change=N        seconds between changes of the satellite set (default 300, 0 none)\n"
        "Faults (N is a simulated second counted from 0, the first second sent; each may repeat):\n"
        "  --corrupt=RATE        replace bytes sent by random ones at RATE (0.01 or 1%%)\n"
        "  --drop=RATE           drop bytes sent at RATE\n"
        "  --cut=N               cut the 0x8F-AC report of second N short\n"
        "  --extra=N             two extra bytes before the end of second N's 0x8F-AC report\n"
        "  --repeat=N            send second N twice\n"
        "  --skip=N              send nothing for second N\n"
        "  --burst=N[:BYTES]     at second N, BYTES (default 6000) of extra reports at once\n"
        "  --stall=N[:MS]        stop for MS wall-clock ms (default 3000) inside second N's 0x8F-AC;\n"
        "                        with --host-time the clock goes on: the bytes come out late\n"
        "  --backlog=N:MS        hold everything on the line for MS wall-clock ms from second N,\n"
        "                        then let out at once what crossed the line meanwhile (an adapter's buffer)\n"
        "  --poke=N:ID-SUB:BYTE:VALUE  set byte BYTE (the sub-code is byte 0, before DLE stuffing) of\n"
        "                        second N's report ID-SUB (hex, e.g. 8F-AB; ID alone: no sub-code,\n"
        "                        the first data byte is byte 0) to VALUE (0-255, 0x.. for hex)\n"
        "  --no-pps=N            leave out the PPS edge of second N (with --pps-feed)\n"
        "  --utc-at=N            switch to UTC timing at second N\n"
        "  --gps-at=N            switch to GPS timing at second N\n"
        "  --offset-at=N:SECS    the UTC offset becomes SECS at second N\n"
        "  --tow-jump=N:SECS     from second N the reported time (time of week and date) is\n"
        "                        SECS seconds off the true time (0: right again)\n"
        "  --leap=N              a leap second (second 60) ends the UTC minute of second N\n"
        "  --alarm=N:KIND:MASK   set alarm bits at second N (KIND critical or minor, MASK hex);\n"
        "                        minor bit 1 or 2 (antenna) also takes the satellites away\n"
        "  --clear=N:KIND:MASK   clear alarm bits set by --alarm\n"
        "  --rollover            dates 1024 weeks early, as these receivers report since 2017\n"
        "  --hangup=N[:SECS]     the line goes away at second N for SECS simulated seconds\n"
        "                        (default 5): the pty closes, or the TCP peer is dropped\n"
        "  --no-time=N[:SECS]    the receiver loses its time at second N for SECS seconds (default 5)\n"
        "  --sbas[=N]            N (1 to 3, default 1) satellites in view have SBAS-style PRNs 120-138\n"
        "  --user-time           the primary timing report flags the time as set by the user\n"
        "  --unknown-codes       report receiver, discipline and GPS status codes outside the known ones\n"
        "Model:\n"
        "  --model=NAME          thunderbolt, tbolt-e, res-t, res-smt, res-smt360, icm-smt360 or smtx:\n"
        "                        its identity, framing (8O1 but for the Thunderbolts), report layout,\n"
        "                        and 0x13 for what it does not support; a console on the wrong\n"
        "                        framing gets what a UART would make of the bytes\n"
        "  --help                this text\n"
        "In --sim=... of the console, options are separated by blanks or commas and the\n"
        "leading -- may be left out (--sim=locked,speed=10).\n");
}

static bool bad(const char* opt, const char* val)
{
    fprintf(stderr, "quorvel-sim: bad value for %s: '%.64s' (see --help)\n", opt, val ? val : "");
    return false;
}

static bool read_i64(const char* text, int64_t lo, int64_t hi, int64_t* out)
{
    if (!text || !*text) return false;
    char* end;
    errno = 0;
    long long v = strtoll(text, &end, 0);
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

static bool read_double(const char* text, double lo, double hi, double* out)
{
    if (!text || !*text) return false;
    char* end;
    double v = strtod(text, &end);
    if (*end || !std::isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// 0.01 or 1%
static bool read_rate(const char* text, double* out)
{
    char buf[64];
    if (!text || strlen(text) >= sizeof buf) return false;
    snprintf(buf, sizeof buf, "%s", text);
    size_t n = strlen(buf);
    double scale = 1.0;
    if (n > 0 && buf[n - 1] == '%') {
        buf[n - 1] = 0;
        scale = 0.01;
    }
    double v;
    if (!read_double(buf, 0.0, scale == 1.0 ? 1.0 : 100.0, &v)) return false;
    *out = v * scale;
    return true;
}

// "N" or "N:VALUE" into an event; VALUE within lo..hi, def when absent.
static bool read_event(const char* text, event_list* list, bool value_allowed, int64_t lo, int64_t hi,
                       int64_t def)
{
    if (!text || list->n >= MAX_EVENTS) return false;
    char buf[64];
    if (strlen(text) >= sizeof buf) return false;
    snprintf(buf, sizeof buf, "%s", text);
    char* colon = strchr(buf, ':');
    if (colon) *colon = 0;
    tick_event ev{};
    if (!read_i64(buf, 0, 1000000000, &ev.tick)) return false;
    ev.value = def;
    if (colon) {
        if (!value_allowed || !read_i64(colon + 1, lo, hi, &ev.value)) return false;
    }
    list->e[list->n++] = ev;
    return true;
}

// "N:KIND:MASK"
static bool read_alarm(const char* text, bool on)
{
    if (!text || opts.alarms.n >= MAX_EVENTS) return false;
    char buf[64];
    if (strlen(text) >= sizeof buf) return false;
    snprintf(buf, sizeof buf, "%s", text);
    char* k = strchr(buf, ':');
    if (!k) return false;
    *k++ = 0;
    char* m = strchr(k, ':');
    if (!m) return false;
    *m++ = 0;
    tick_event ev{};
    ev.on = on;
    if (!read_i64(buf, 0, 1000000000, &ev.tick)) return false;
    if (!strcmp(k, "critical") || !strcmp(k, "c"))
        ev.kind = 0;
    else if (!strcmp(k, "minor") || !strcmp(k, "m"))
        ev.kind = 1;
    else
        return false;
    char* end;
    unsigned long mask = strtoul(m, &end, 16);
    if (!*m || *end || mask == 0 || mask > 0xFFFF) return false;
    ev.value = (int64_t)mask;
    opts.alarms.e[opts.alarms.n++] = ev;
    return true;
}

// "N:ID-SUB:BYTE:VALUE" or "N:ID:BYTE:VALUE"
static bool read_poke(const char* text)
{
    if (!text || opts.poke_n >= MAX_EVENTS) return false;
    char buf[64];
    if (strlen(text) >= sizeof buf) return false;
    snprintf(buf, sizeof buf, "%s", text);
    char* part[4];
    int n = 0;
    char* s = buf;
    while (n < 4) {
        part[n++] = s;
        char* colon = strchr(s, ':');
        if (!colon) break;
        *colon = 0;
        s = colon + 1;
    }
    int colons = 0;
    for (const char* t = text; *t; t++) colons += *t == ':';
    if (n != 4 || colons != 3) return false;
    poke_event ev{};
    int64_t v;
    if (!read_i64(part[0], 0, 1000000000, &ev.tick)) return false;
    char* dash = strchr(part[1], '-');
    if (dash) *dash = 0;
    char* end;
    unsigned long id = strtoul(part[1], &end, 16);
    if (!*part[1] || *end || strlen(part[1]) > 2 || id > 0xFF) return false;
    ev.id = (uint8_t)id;
    ev.sub = -1;
    if (dash) {
        unsigned long sub = strtoul(dash + 1, &end, 16);
        if (!dash[1] || *end || strlen(dash + 1) > 2 || sub > 0xFF) return false;
        ev.sub = (int)sub;
    }
    // The timing reports' lengths are fixed: a byte past their end is a mistake.
    int64_t last = ev.id == 0x8F && ev.sub == 0xAB ? 16 : ev.id == 0x8F && ev.sub == 0xAC ? 67 : PKT_MAX - 2;
    if (!read_i64(part[2], 0, last, &v)) return false;
    ev.byte = (int)v;
    if (!read_i64(part[3], 0, 255, &v)) return false;
    ev.value = (uint8_t)v;
    opts.poke[opts.poke_n++] = ev;
    return true;
}

// "MS" or "MIN:MAX"
static bool read_lag(const char* text)
{
    char buf[32];
    if (!text || strlen(text) >= sizeof buf) return false;
    snprintf(buf, sizeof buf, "%s", text);
    char* colon = strchr(buf, ':');
    if (colon) *colon = 0;
    int64_t lo, hi;
    if (!read_i64(buf, 0, 900, &lo)) return false;
    hi = lo;
    if (colon && (!read_i64(colon + 1, 0, 900, &hi) || hi < lo)) return false;
    opts.lag_set = true;
    opts.lag_min_ms = (int)lo;
    opts.lag_max_ms = (int)hi;
    return true;
}

static bool copy_path(char* dst, size_t size, const char* val)
{
    if (!val || !*val || strlen(val) >= size) return false;
    snprintf(dst, size, "%s", val);
    return true;
}

// Applies one option; false (after a message) when it is unknown or its value is bad.
static bool apply(const char* name, const char* val)
{
    int64_t i = 0;
    bool ok = true;
    static const char* const flags[] = {"wait", "hold", "locked", "utc", "rollover", "user-time", "unknown-codes"};
    for (const char* f : flags) {
        if (!strcmp(name, f) && val) {
            fprintf(stderr, "quorvel-sim: --%s takes no value (see --help)\n", f);
            return false;
        }
    }
    if (!strcmp(name, "tcp")) {
        ok = read_i64(val, 0, 65535, &i);
        opts.tcp_port = (int)i;
    } else if (!strcmp(name, "link")) {
        ok = copy_path(opts.link_path, sizeof opts.link_path, val);
    } else if (!strcmp(name, "baud")) {
        opts.baud = 9600;
        if (val) {
            ok = read_i64(val, 0, 10000000, &i) && (i == 0 || i >= 50);
            opts.baud = (long)i;
        }
    } else if (!strcmp(name, "wait")) {
        opts.wait_cmd = true;
    } else if (!strcmp(name, "go-file")) {
        ok = copy_path(opts.go_path, sizeof opts.go_path, val);
    } else if (!strcmp(name, "record")) {
        ok = copy_path(opts.record_path, sizeof opts.record_path, val);
    } else if (!strcmp(name, "start")) {
        ok = val && parse_datetime(val, &opts.start_unix);
        opts.start_set = true;
    } else if (!strcmp(name, "speed")) {
        ok = read_double(val, 0.001, 100000.0, &opts.speed);
    } else if (!strcmp(name, "seconds")) {
        ok = read_i64(val, 1, 1000000000, &opts.seconds);
    } else if (!strcmp(name, "hold")) {
        opts.hold = true;
    } else if (!strcmp(name, "seed")) {
        ok = read_i64(val, 0, INT64_MAX, &i);
        opts.seed = (uint64_t)i;
        opts.seed_set = true;
    } else if (!strcmp(name, "locked")) {
        opts.locked = true;
    } else if (!strcmp(name, "utc")) {
        opts.utc = true;
    } else if (!strcmp(name, "utc-offset")) {
        ok = read_i64(val, -100, 100, &i);
        opts.utc_offset = (int)i;
    } else if (!strcmp(name, "lat")) {
        ok = read_double(val, -90.0, 90.0, &opts.lat_deg);
    } else if (!strcmp(name, "lon")) {
        ok = read_double(val, -180.0, 180.0, &opts.lon_deg);
    } else if (!strcmp(name, "alt")) {
        ok = read_double(val, -500.0, 9000.0, &opts.alt_m);
    } else if (!strcmp(name, "survey")) {
        ok = read_i64(val, 1, 1000000, &i);
        opts.survey_len = (uint32_t)i;
    } else if (!strcmp(name, "drift")) {
        ok = read_double(val, -1000.0, 1000.0, &opts.drift_ppb_day);
    } else if (!strcmp(name, "warmup")) {
        ok = read_i64(val, 0, 100000, &i);
        opts.warmup_s = (int)i;
    } else if (!strcmp(name, "sats")) {
        ok = read_i64(val, 8, 12, &i);
        opts.sats = (int)i;
    } else if (!strcmp(name, "sat-change")) {
        ok = read_i64(val, 0, 1000000, &i);
        opts.sat_change_s = (int)i;
    } else if (!strcmp(name, "corrupt")) {
        ok = read_rate(val, &opts.corrupt_rate);
    } else if (!strcmp(name, "drop")) {
        ok = read_rate(val, &opts.drop_rate);
    } else if (!strcmp(name, "cut")) {
        ok = read_event(val, &opts.cut, false, 0, 0, 0);
    } else if (!strcmp(name, "extra")) {
        ok = read_event(val, &opts.extra, false, 0, 0, 0);
    } else if (!strcmp(name, "repeat")) {
        ok = read_event(val, &opts.repeat, false, 0, 0, 0);
    } else if (!strcmp(name, "skip")) {
        ok = read_event(val, &opts.skip, false, 0, 0, 0);
    } else if (!strcmp(name, "burst")) {
        ok = read_event(val, &opts.burst, true, 1, 1000000, 6000);
    } else if (!strcmp(name, "stall")) {
        ok = read_event(val, &opts.stall, true, 1, 600000, 3000);
    } else if (!strcmp(name, "utc-at")) {
        ok = read_event(val, &opts.utc_at, false, 0, 0, 0);
    } else if (!strcmp(name, "gps-at")) {
        ok = read_event(val, &opts.gps_at, false, 0, 0, 0);
    } else if (!strcmp(name, "tow-jump")) {
        ok = val && strchr(val, ':') && read_event(val, &opts.tow_jump, true, -604800, 604800, 0);
    } else if (!strcmp(name, "offset-at")) {
        ok = val && strchr(val, ':') && read_event(val, &opts.offset_at, true, -100, 100, 0);
    } else if (!strcmp(name, "leap")) {
        ok = read_i64(val, 0, 1000000000, &opts.leap_tick);
    } else if (!strcmp(name, "alarm")) {
        ok = read_alarm(val, true);
    } else if (!strcmp(name, "clear")) {
        ok = read_alarm(val, false);
    } else if (!strcmp(name, "rollover")) {
        opts.rollover = true;
    } else if (!strcmp(name, "sbas")) {
        opts.sbas = 1;
        if (val) {
            ok = read_i64(val, 1, 3, &i);
            opts.sbas = (int)i;
        }
    } else if (!strcmp(name, "user-time")) {
        opts.user_time = true;
    } else if (!strcmp(name, "unknown-codes")) {
        opts.unknown_codes = true;
    } else if (!strcmp(name, "model")) {
        opts.model = val ? family_by_option(val) : -1;
        ok = opts.model >= 0;
    } else if (!strcmp(name, "no-time")) {
        ok = read_event(val, &opts.no_time, true, 1, 1000000, 5);
    } else if (!strcmp(name, "host-time")) {
        opts.host_time = true;
        if (val) ok = read_i64(val, 0, 900, &i) && read_lag(val);
    } else if (!strcmp(name, "lag")) {
        ok = read_lag(val);
    } else if (!strcmp(name, "backlog")) {
        ok = val && strchr(val, ':') && read_event(val, &opts.backlog, true, 1, 600000, 0);
    } else if (!strcmp(name, "poke")) {
        ok = read_poke(val);
    } else if (!strcmp(name, "no-pps")) {
        ok = read_event(val, &opts.no_pps, false, 0, 0, 0);
    } else if (!strcmp(name, "pps-feed")) {
        ok = copy_path(opts.pps_feed, sizeof opts.pps_feed, val);
    } else if (!strcmp(name, "hangup")) {
        ok = read_event(val, &opts.hangup, true, 1, 1000000, 5);
    } else {
        fprintf(stderr, "quorvel-sim: unknown option '--%.64s%s%.64s' (see --help)\n", name, val ? "=" : "",
                val ? val : "");
        return false;
    }
    if (!ok) {
        char opt[80];
        snprintf(opt, sizeof opt, "--%.64s", name);
        return bad(opt, val);
    }
    return true;
}

static int usage_exit()
{
    fprintf(stderr, "Usage: quorvel-sim [OPTIONS] (--help lists them)\n");
    return 1;
}

// The faults aimed at one second must fall inside the run.
static bool within_run()
{
    if (!opts.seconds) return true;
    char text[32];
    for (int i = 0; i < opts.poke_n; i++) {
        if (opts.poke[i].tick < opts.seconds) continue;
        snprintf(text, sizeof text, "%lld", (long long)opts.poke[i].tick);
        return bad("--poke (second beyond --seconds)", text);
    }
    const event_list* lists[] = {&opts.backlog, &opts.no_pps};
    const char* names[] = {"--backlog (second beyond --seconds)", "--no-pps (second beyond --seconds)"};
    for (int l = 0; l < 2; l++) {
        for (int i = 0; i < lists[l]->n; i++) {
            if (lists[l]->e[i].tick < opts.seconds) continue;
            snprintf(text, sizeof text, "%lld", (long long)lists[l]->e[i].tick);
            return bad(names[l], text);
        }
    }
    return true;
}

int parse_sim_options(int argc, char** argv)
{
    set_defaults();
    for (int a = 1; a < argc; a++) {
        const char* arg = argv[a];
        if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
            print_help();
            return 0;
        }
        if (strncmp(arg, "--", 2) != 0 || !arg[2]) {
            fprintf(stderr, "quorvel-sim: unexpected argument '%.64s' (see --help)\n", arg);
            return usage_exit();
        }
        char name[64];
        const char* eq = strchr(arg + 2, '=');
        size_t len = eq ? (size_t)(eq - arg - 2) : strlen(arg + 2);
        if (len >= sizeof name) {
            fprintf(stderr, "quorvel-sim: unknown option '%.64s' (see --help)\n", arg);
            return usage_exit();
        }
        memcpy(name, arg + 2, len);
        name[len] = 0;
        if (!apply(name, eq ? eq + 1 : nullptr)) return usage_exit();
    }
    if (!within_run()) return usage_exit();
    return -1;
}

bool event_at(const event_list* list, int64_t tick, const tick_event** ev)
{
    for (int i = 0; i < list->n; i++) {
        if (list->e[i].tick == tick) {
            if (ev) *ev = &list->e[i];
            return true;
        }
    }
    return false;
}
