// The time service owns the console's role as a reference clock for chrony and ntpd:
// its settings (--chrony, --ntp-shm, --pps, --pps-edge, --max-holdover,
// --max-holdover-error), the gate that decides from rcvr_state whether the receiver's
// time may be served (per receiver family), the checks every timing report passes
// before it labels a second (its fields against each other, its UTC offset against
// the believed one, its label against the previous one and against the host's own
// progress since the last good sample, its arrival against the running distribution
// of report lags), the
// pairing of each second's label with the host time it belongs to (the timing
// report's first byte, or a PPS edge corrected by its quantization error), the
// holdover time error estimate, the leap indicator, and its counters and state for
// the status document, the metrics and the "#!" events. The sockets, the shared memory segment
// and the PPS device are the platform's (platform/refclock.h).
#pragma once
#include <cstddef>
#include <cstdint>

extern char ts_chrony_path[256];   // chrony SOCK socket path; empty = none
extern int ts_shm_unit;            // NTP SHM unit 0-255; -1 = none
extern char ts_pps_device[256];    // PPS device; empty = the report's arrival time is the sample
extern uint32_t ts_max_holdover_s; // seconds of holdover still served (default 3600)
extern uint8_t ts_pps_clear;       // flag: --pps-edge=clear, the clear edge marks the second
extern double ts_max_holdover_error_s; // s, estimated holdover time error still served (default 1e-6)

enum { TS_OFF, TS_HELD, TS_SERVING };
extern int ts_state;                 // TS_ kind
extern const char* ts_reason;        // why it is held (a fixed text); null while serving or off
extern uint32_t ts_samples_sent;     // seconds handed to the daemons
extern uint32_t ts_unpaired;         // seconds dropped because no single PPS edge matched the report
extern uint32_t ts_send_failures;    // seconds the chrony socket did not take
extern uint32_t ts_pps_bad;          // PPS feed datagrams that were no edge (counted and skipped)
extern double ts_last_offset_s;      // seconds, receiver time minus host time of the last sample
extern int ts_last_leap;             // leap field of the last sample: 0 none, 1 insert
extern uint8_t ts_position_ok;       // flag: a survey completed or a position fix came (latched)
// Refusals: timing reports that labelled no second, by kind.
extern uint32_t ts_refused_inconsistent; // fields disagree, offset implausible or changed, label jumped
extern uint32_t ts_refused_backwards;    // label not after the last one
extern uint32_t ts_refused_late;         // arrival out of the lag distribution, or with the previous report
extern const char* ts_last_refusal;      // reason of the last refusal (a fixed text); null none yet
// Report lag: the first byte's arrival after the second it labels (with a PPS, after
// the paired edge: measured; without, against the host clock: an estimate).
extern double ts_lag_median_s;      // s, median of the recent lags; NaN until known
extern double ts_lag_spread_s;      // s, robust standard deviation of the same (1.4826 MAD); NaN until known
extern double ts_holdover_error_s;  // s, estimated time error accumulated in holdover; 0 when not in holdover
extern uint32_t ts_own_holdover_s;  // s since the last good fix, on a receiver that reports no holdover
// Host time source for the silence hold and the arrival bookkeeping (ns, monotonic); tests replace it.
extern int64_t (*ts_steady_ns)();
// The host clock (ns since 1970, CLOCK_REALTIME) beside it, to put a report's arrival
// on the monotonic clock; tests replace it to step the host clock.
extern int64_t (*ts_real_ns)();
// Whether the host clock may be trusted for the absolute lag bound; tests replace it.
extern bool (*ts_host_synced)();
// A host clock never trusted (--host-unsynced, a testing aid: a simulator whose time is
// not the host's, on a machine whose clock is synchronised).
bool timesvc_host_unsynced();
// Where the PPS edges come from (the platform's reader); tests replace it.
extern int (*ts_pps_take)(int64_t* edges, int max);

// Precision (log2 seconds) given to ntpd, without and with a PPS edge.
constexpr int TS_PRECISION_SERIAL = -10;
constexpr int TS_PRECISION_PPS = -20;
constexpr int64_t TS_PPS_WINDOW_NS = 500000000; // an edge waits this long for its report
// A jump in the labels is believed as a timeline (and another UTC offset) after this
// many consecutive consistent reports; a label that the host's progress contradicts
// still waits for the old timeline or a much longer agreement.
constexpr int TS_RESYNC_REPORTS = 3;

// True when any output is configured.
bool timesvc_wanted();
// Opens the outputs and the PPS device; on a bad one prints one line naming it and
// returns false (the program then ends with code 1, before the screen opens).
bool timesvc_start();
void timesvc_stop();

// The primary timing report was accepted; `host_ns` is the host time (CLOCK_REALTIME,
// ns since 1970) at which its first byte arrived, 0 when unknown; `week` its GPS week
// (the rest of it is in rcvr_state: tow, utc_offset, time_flags, the calendar).
void timesvc_timing_report(int64_t host_ns, uint16_t week);
// The supplemental timing report was read (tsip_error says whether it was whole): the
// gate is decided with it and the second's sample, if any, is sent.
void timesvc_second();
// Once per pass of the main loop: a receiver that went silent holds the service.
void timesvc_poll();

// Why the receiver's time may not be served now, from rcvr_state; null when it may.
const char* timesvc_gate();
// UTC seconds since 1970 of the receiver's current label (the calendar fields of
// rcvr_state, GPS or UTC by time_flags); false when it has none (no UTC offset, a
// leap second's second 60).
bool timesvc_label_utc(int64_t* unix_s);
// Leap field for a label: on the UTC day the receiver's UTC parameters name, 1 (insert)
// or 2 (delete); without them, 1 while "leap pending" is set on June 30 or December 31
// (the days leap seconds have always ended); else 0. The parameters are asked for
// (every 10 minutes) while "leap pending" is set.
int timesvc_leap(int64_t unix_s);
// PPS pairing: of the edges (host ns, oldest first), the one the report arriving at
// report_ns labels: the only edge in the TS_PPS_WINDOW_NS before it. Returns its index,
// or -1 when there is none (a late report, a missing edge) or more than one (two edges).
int timesvc_pair_edge(const int64_t* edges, int n, int64_t report_ns);

// Estimated time error (s) after holdover_s seconds of holdover, from the last
// disciplined frequency offset and its drift.
double timesvc_holdover_error(double holdover_s);

// The status document's and the metrics' text of the state.
const char* timesvc_state_text();

void reset_timesvc();
