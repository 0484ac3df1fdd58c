// Command-line options of the simulator: what the user asked for, checked and put
// into units, with the schedule of faults. Set once at start-up, then read-only.
#pragma once
#include <cstdint>

const int MAX_EVENTS = 32; // occurrences of one repeatable option

// One scheduled event: `tick` is a simulated second counted from 0, the first second sent.
struct tick_event {
    int64_t tick;
    int64_t value;  // per list: bytes, milliseconds, offset seconds, seconds, alarm mask
    int kind;       // alarms: 0 critical, 1 minor
    bool on;        // alarms: set (true) or clear
};

struct event_list {
    tick_event e[MAX_EVENTS];
    int n;
};

// --poke: one byte of one report at one second.
struct poke_event {
    int64_t tick;
    uint8_t id;
    int sub;        // sub-code the report must carry; -1: a report without one
    int byte;       // counted from the sub-code (or the first data byte) as byte 0, de-stuffed
    uint8_t value;
};

struct sim_options {
    // Line
    int tcp_port;             // -1: a pseudo-terminal; 0: any free port
    char link_path[256];      // symbolic link kept pointing at the pty; empty = none
    long baud;                // bit/s of simulated time, 10 bits a byte at 8N1, 11 at 8O1; 0 = unpaced
    bool wait_cmd;            // hold all output until the console's first packet
    char go_path[256];        // --wait also waits until this file exists; empty = no such wait
    char record_path[256];    // empty = no record
    // Time
    bool start_set;
    int64_t start_unix;       // s, UTC of the first second
    double speed;             // simulated seconds per wall-clock second
    bool host_time;           // seconds begin on the host clock's seconds, at its time of day
    bool lag_set;             // --lag (or --host-time=MS) overrides the model's report lag
    int lag_min_ms, lag_max_ms; // ms, the primary timing report's first byte after its second
    int64_t seconds;          // simulated seconds to run; 0 = until a signal
    bool hold;                // after `seconds`, keep the line open until a signal
    bool seed_set;
    uint64_t seed;
    // Receiver
    bool locked;              // start surveyed and phase locked
    double drift_ppb_day;     // ppb/day, deterministic ageing of the oscillator's frequency
    bool utc;                 // UTC timing at start
    int utc_offset;           // s, GPS minus UTC
    double lat_deg, lon_deg;  // degrees, surveyed position
    double alt_m;             // metres
    uint32_t survey_len;      // fixes (one a second)
    int warmup_s;             // s, oscillator warm-up after a cold power-up
    int sats;                 // satellites in view at start, 8-12
    int sat_change_s;         // s between changes of the satellite set; 0 = none
    // Faults
    double corrupt_rate;      // probability per byte sent
    double drop_rate;         // probability per byte sent
    event_list cut, extra, repeat, skip, burst, stall, utc_at, gps_at, offset_at, alarms, hangup, no_time;
    event_list backlog;       // value: ms the line holds everything from that second
    event_list tow_jump;      // value: s the reported time runs ahead (negative: behind) from that second
    event_list no_pps;        // seconds whose PPS edge is left out
    poke_event poke[MAX_EVENTS];
    int poke_n;
    char pps_feed[108];       // Unix datagram socket the PPS edges go to; empty = none
    int64_t leap_tick;        // -1: no leap second
    bool rollover;            // dates 1024 weeks early
    // Rarer report contents
    int sbas;                 // satellites in view with SBAS-style PRNs 120-138, 0-3
    bool user_time;           // the primary timing report says the time was set by the user
    bool unknown_codes;       // receiver mode, discipline mode and activity, GPS status outside the known codes
    // Model
    int model;                // index of sim_families; -1 = the Thunderbolt without framing checks
};

extern sim_options opts;

// Parses the command line into opts. Returns -1 to go on, or the exit code:
// 0 after --help, 1 after a bad option (with a message and the usage line on standard error).
int parse_sim_options(int argc, char** argv);
// True when list holds an event at tick; *ev (may be null) receives the first one.
bool event_at(const event_list* list, int64_t tick, const tick_event** ev);
