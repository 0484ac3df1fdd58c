// The time service owns the console's role as a reference clock for chrony and ntpd:
// its settings (--chrony, --ntp-shm, --pps, --max-holdover), the gate that decides
// from rcvr_state whether the receiver's time may be served, the pairing of each
// second's label with the host time it belongs to (the timing report's first byte, or
// a PPS edge), the leap indicator, and its counters and state for the status
// document, the metrics and the "#!" events. The sockets, the shared memory segment
// and the PPS device are the platform's (platform/refclock.h).
#pragma once
#include <cstddef>
#include <cstdint>

extern char ts_chrony_path[256];   // chrony SOCK socket path; empty = none
extern int ts_shm_unit;            // NTP SHM unit 0-255; -1 = none
extern char ts_pps_device[256];    // PPS device; empty = the report's arrival time is the sample
extern uint32_t ts_max_holdover_s; // seconds of holdover still served (default 3600)

enum { TS_OFF, TS_HELD, TS_SERVING };
extern int ts_state;                 // TS_ kind
extern const char* ts_reason;        // why it is held (a fixed text); null while serving or off
extern uint32_t ts_samples_sent;     // seconds handed to the daemons
extern uint32_t ts_unpaired;         // seconds dropped because no single PPS edge matched the report
extern uint32_t ts_send_failures;    // seconds the chrony socket did not take
extern double ts_last_offset_s;      // seconds, receiver time minus host time of the last sample
extern int ts_last_leap;             // leap field of the last sample: 0 none, 1 insert
extern uint8_t ts_position_ok;       // flag: a survey completed or a position fix came (latched)

// Precision (log2 seconds) given to ntpd, without and with a PPS edge.
constexpr int TS_PRECISION_SERIAL = -10;
constexpr int TS_PRECISION_PPS = -20;
constexpr int64_t TS_PPS_WINDOW_NS = 1500000000; // an edge waits this long for its report

// True when any output is configured.
bool timesvc_wanted();
// Opens the outputs and the PPS device; on a bad one prints one line naming it and
// returns false (the program then ends with code 1, before the screen opens).
bool timesvc_start();
void timesvc_stop();

// The primary timing report was accepted; `host_ns` is the host time (CLOCK_REALTIME,
// ns since 1970) at which its first byte arrived, 0 when unknown.
void timesvc_timing_report(int64_t host_ns);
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
// or 2 (delete); without them, 1 while "leap pending" is set on the last day of a UTC
// month, when a leap second can end the day; else 0. The parameters are asked for
// (every 10 minutes) while "leap pending" is set.
int timesvc_leap(int64_t unix_s);
// PPS pairing: of the edges (host ns, oldest first), the one the report arriving at
// report_ns labels: the only edge in the TS_PPS_WINDOW_NS before it. Returns its index,
// or -1 when there is none (a late report, a missing edge) or more than one (two edges).
int timesvc_pair_edge(const int64_t* edges, int n, int64_t report_ns);

// The status document's and the metrics' text of the state.
const char* timesvc_state_text();

void reset_timesvc();
