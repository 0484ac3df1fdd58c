// The grandmaster clock quality owns --ptp and --ptp-holdover-spec: from the time
// service's decision and the receiver's holdover, the clock class of an ITU-T
// telecom grandmaster (6 locked and served, 7 in holdover within the holdover limit,
// 140 beyond it, 248 never locked), the clock accuracy from the measured error, the
// time properties (UTC offset, leap flags, traceability, time source), the management
// message SET GRANDMASTER_SETTINGS_NP that carries them to ptp4l (IEEE 1588 management
// TLV, linuxptp's id 0xC001 and body), sent on every change and every PTP_RESEND_S,
// the check of ptp4l's answers, and the counters. The socket is the platform's
// (platform/time/ptp_uds.h).
#pragma once
#include <cstddef>
#include <cstdint>

extern char ptp_uds_path[108];     // --ptp: ptp4l's management socket; empty = none
extern double ptp_holdover_spec_s; // s, --ptp-holdover-spec: holdover time error still class 7 (default 1.1e-6)

// The clock quality and time properties ptp4l is given.
struct ptp_quality {
    uint8_t clock_class;
    uint8_t accuracy;    // IEEE 1588 clockAccuracy enumeration; 0xFE unknown
    uint16_t variance;   // offsetScaledLogVariance
    int16_t utc_offset;  // s, TAI - UTC
    uint8_t flags;       // PTP_LEAP61 ... PTP_FREQ_TRACEABLE
    uint8_t time_source; // PTP_SOURCE_GNSS or PTP_SOURCE_OSCILLATOR
};
constexpr uint8_t PTP_LEAP61 = 0x01, PTP_LEAP59 = 0x02, PTP_UTC_OFFSET_VALID = 0x04, PTP_TIMESCALE = 0x08,
                  PTP_TIME_TRACEABLE = 0x10, PTP_FREQ_TRACEABLE = 0x20;
constexpr uint8_t PTP_SOURCE_GNSS = 0x20, PTP_SOURCE_OSCILLATOR = 0xA0;
constexpr uint8_t PTP_ACCURACY_UNKNOWN = 0xFE;
constexpr uint16_t PTP_VARIANCE_PRTC = 0x4E5D, PTP_VARIANCE_UNKNOWN = 0xFFFF;
constexpr int PTP_RESEND_S = 16;           // a restarted ptp4l learns the quality within this
constexpr int PTP_ANSWER_WAIT_MS = 2000;   // an answer later than this is counted missing
constexpr size_t PTP_GM_SETTINGS_LEN = 62; // header 34, management fields 14, TLV 4 + id 2 + body 8

// What the decision is made from.
struct ptp_inputs {
    bool served;             // the time service served this second
    bool holdover;           // the receiver is in holdover (its own, or counted for it)
    bool ever_locked;        // the receiver has been locked since the start
    double holdover_error_s; // s, the time service's holdover time error estimate
    double locked_error_s;   // s, the receiver's measured PPS error while locked; NaN unknown
    double spec_s;           // s, --ptp-holdover-spec
    int gps_utc_offset;      // s, GPS - UTC; -32768 unknown
    int leap;                // the time service's leap field: 0 none, 1 insert, 2 delete
};
ptp_quality ptp_decide(const ptp_inputs& in);
// clockAccuracy of a time error (s): 0x21 within 100 ns, 0x22 250 ns, ... 0x31 beyond
// 10 s; 0xFE when it is not known (NaN).
uint8_t ptp_accuracy_of(double error_s);
// The management message SET GRANDMASTER_SETTINGS_NP into out (PTP_GM_SETTINGS_LEN
// bytes, 0 when it does not fit), from port `port` with sequence number `seq`.
size_t ptp_gm_settings_message(uint8_t* out, size_t size, const ptp_quality& q, uint16_t seq, uint16_t port);
// What an answer is: ptp4l's RESPONSE to our SET of sequence `seq`, a management
// error status for it, an answer to an earlier one, or nothing ptp4l would send.
enum { PTP_REPLY_OK, PTP_REPLY_ERROR, PTP_REPLY_STALE, PTP_REPLY_GARBAGE };
int ptp_reply_kind(const uint8_t* b, size_t n, uint16_t seq);

// State for the status document, the metrics and the page.
extern ptp_quality ptp_now;        // what was decided last (class 0 before the first decision)
extern int64_t ptp_last_sent_unix; // s since 1970 of the last message ptp4l's socket took; 0 none
extern uint32_t ptp_sent;          // messages the socket took
extern uint32_t ptp_answered;      // RESPONSEs to them
extern uint32_t ptp_failures;      // messages the socket refused (ptp4l not running, no socket)
extern uint32_t ptp_rejected;      // management error statuses ptp4l answered
extern uint32_t ptp_unanswered;    // messages no answer came for within PTP_ANSWER_WAIT_MS
extern uint32_t ptp_garbage;       // datagrams that were no answer of ptp4l's
extern uint8_t ptp_ever_locked;    // flag: the receiver has been locked

// Opens the socket (one line on standard error when it cannot: the console runs on).
void ptp_quality_start();
void ptp_quality_stop();
// The time service decided a second (served or not).
void ptp_quality_second(bool served);
// Each pass of the main loop: answers read, the silence of the receiver and the
// periodic resend.
void ptp_quality_poll();
const char* ptp_class_text(int clock_class);
void reset_ptp_quality();
