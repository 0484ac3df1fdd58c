// The grandmaster clock quality: the class decision, the management message, the
// answers, and the hand-over to the platform's socket.
#include "timesvc/ptp_quality.h"
#include "frame/settings.h"
#include "logs/log.h"
#include "platform/time/ptp_uds.h"
#include "receiver/model.h"
#include "receiver/changes.h"
#include "receiver/rcvr_state.h"
#include "timesvc/timesvc.h"
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

char ptp_uds_path[108];
double ptp_holdover_spec_s = 1.1e-6;

ptp_quality ptp_now;
int64_t ptp_last_sent_unix;
uint32_t ptp_sent;
uint32_t ptp_answered;
uint32_t ptp_failures;
uint32_t ptp_rejected;
uint32_t ptp_unanswered;
uint32_t ptp_garbage;
uint8_t ptp_ever_locked;

static bool socket_open;
static bool send_failing;  // the last send was refused (said once)
static bool last_served;   // the last decided second was served
static bool decided;       // ptp_now holds a decision
static uint16_t seq;       // sequence number of the last message sent
static bool awaiting;      // its answer is awaited
static int64_t sent_ms;    // steady ms of the last send attempt
static int64_t sent_ok_ms; // steady ms it was sent at

uint8_t ptp_accuracy_of(double error_s)
{
    if (!std::isfinite(error_s)) return PTP_ACCURACY_UNKNOWN;
    // IEEE 1588 clockAccuracy: "within" each bound, from 100 ns (a GNSS receiver's own
    // error budget does not support the 25 ns step) up to 10 s, then "beyond 10 s".
    static const double bound_s[] = {100e-9, 250e-9, 1e-6,  2.5e-6, 10e-6,  25e-6,  100e-6, 250e-6,
                                     1e-3,   2.5e-3, 10e-3, 25e-3,  100e-3, 250e-3, 1.0,    10.0};
    double e = std::fabs(error_s);
    for (size_t i = 0; i < sizeof bound_s / sizeof bound_s[0]; i++)
        if (e <= bound_s[i]) return (uint8_t)(0x21 + i);
    return 0x31;
}

ptp_quality ptp_decide(const ptp_inputs& in)
{
    ptp_quality q{};
    q.flags = PTP_TIMESCALE;
    if (in.gps_utc_offset != -32768) {
        q.utc_offset = (int16_t)(in.gps_utc_offset + 19); // TAI - GPS is 19 s
        q.flags |= PTP_UTC_OFFSET_VALID;
        if (in.leap == 1) q.flags |= PTP_LEAP61;
        if (in.leap == 2) q.flags |= PTP_LEAP59;
    }
    if (in.served && !in.holdover) {
        q.clock_class = 6;
        q.accuracy = ptp_accuracy_of(in.locked_error_s);
        q.variance = PTP_VARIANCE_PRTC;
        q.flags |= PTP_TIME_TRACEABLE | PTP_FREQ_TRACEABLE;
        q.time_source = PTP_SOURCE_GNSS;
        return q;
    }
    q.time_source = in.holdover ? PTP_SOURCE_OSCILLATOR : PTP_SOURCE_GNSS;
    if (!in.ever_locked) {
        q.clock_class = 248;
        q.accuracy = PTP_ACCURACY_UNKNOWN;
        q.variance = PTP_VARIANCE_UNKNOWN;
        q.time_source = PTP_SOURCE_OSCILLATOR;
        return q;
    }
    // Held or in holdover after a lock: the error is what holdover has added (the
    // oscillator stays disciplined while only the reports are held).
    double err = in.holdover ? in.holdover_error_s : in.locked_error_s;
    if (!in.holdover || in.holdover_error_s <= in.spec_s) {
        q.clock_class = 7;
        q.accuracy = ptp_accuracy_of(err);
        q.variance = PTP_VARIANCE_PRTC;
        q.flags |= PTP_TIME_TRACEABLE | PTP_FREQ_TRACEABLE;
        return q;
    }
    q.clock_class = 140;
    q.accuracy = ptp_accuracy_of(err);
    q.variance = PTP_VARIANCE_UNKNOWN;
    return q;
}

static void put16(uint8_t* p, unsigned v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static unsigned get16(const uint8_t* p) { return (unsigned)p[0] << 8 | p[1]; }

size_t ptp_gm_settings_message(uint8_t* out, size_t size, const ptp_quality& q, uint16_t sequence, uint16_t port)
{
    if (size < PTP_GM_SETTINGS_LEN) return 0;
    memset(out, 0, PTP_GM_SETTINGS_LEN);
    // Common header (IEEE 1588 13.3).
    out[0] = 0x0D; // transportSpecific 0, messageType management
    out[1] = 0x02; // versionPTP 2
    put16(out + 2, PTP_GM_SETTINGS_LEN);
    // domainNumber 0, flags 0, correction 0; sourcePortIdentity: clock 0, port `port`.
    put16(out + 28, port);
    put16(out + 30, sequence);
    out[32] = 0x04; // controlField: management
    out[33] = 0x7F; // logMessageInterval
    // Management fields (15.4.1): targetPortIdentity all ones (every clock and port);
    // boundary hops 0 (ptp4l keeps it); actionField SET.
    memset(out + 34, 0xFF, 10);
    out[46] = 0x01;
    // Management TLV (15.5.2): type, length (id and body), id, body.
    put16(out + 48, 0x0001);
    put16(out + 50, 2 + 8);
    put16(out + 52, 0xC001);
    out[54] = q.clock_class;
    out[55] = q.accuracy;
    put16(out + 56, q.variance);
    put16(out + 58, (uint16_t)q.utc_offset);
    out[60] = q.flags;
    out[61] = q.time_source;
    return PTP_GM_SETTINGS_LEN;
}

int ptp_reply_kind(const uint8_t* b, size_t n, uint16_t sequence)
{
    if (n < 54 || (b[0] & 0x0F) != 0x0D || (b[1] & 0x0F) != 2) return PTP_REPLY_GARBAGE;
    unsigned len = get16(b + 2);
    if (len < 54 || len > n) return PTP_REPLY_GARBAGE;
    unsigned tlv_type = get16(b + 48), tlv_len = get16(b + 50);
    if (48u + 4u + tlv_len > len || tlv_len < 2) return PTP_REPLY_GARBAGE;
    int action = b[46] & 0x0F;
    bool ours = get16(b + 30) == sequence;
    if (tlv_type == 0x0002) { // MANAGEMENT_ERROR_STATUS: error, then the id
        if (tlv_len < 8 || get16(b + 54) != 0xC001) return PTP_REPLY_GARBAGE;
        return ours ? PTP_REPLY_ERROR : PTP_REPLY_STALE;
    }
    if (tlv_type != 0x0001 || action != 2 || get16(b + 52) != 0xC001 || tlv_len != 10) return PTP_REPLY_GARBAGE;
    return ours ? PTP_REPLY_OK : PTP_REPLY_STALE;
}

// ---- Glue

static int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Messages go where a person or the service's journal sees them (the program knows
// where: never over a terminal screen).
static void note(const char* text) { tell(CHANGE_SERVICE_NOTE, 0, text); }

const char* ptp_class_text(int clock_class)
{
    switch (clock_class) {
    case 6: return "locked";
    case 7: return "holdover within spec";
    case 140: return "holdover beyond spec";
    case 248: return "never locked";
    default: return "none";
    }
}

void ptp_quality_start()
{
    if (!ptp_uds_path[0]) return;
    char err[160], line[400];
    socket_open = plat_ptp_open(ptp_uds_path, err, sizeof err);
    if (!socket_open) {
        snprintf(line, sizeof line, "--ptp=%.200s: %s (no clock quality to ptp4l)", ptp_uds_path, err);
        note(line);
    }
}

void ptp_quality_stop()
{
    plat_ptp_close();
    socket_open = false;
}

static void send_now()
{
    uint8_t msg[PTP_GM_SETTINGS_LEN];
    seq++;
    size_t n = ptp_gm_settings_message(msg, sizeof msg, ptp_now, seq, (uint16_t)getpid());
    char err[160], line[400];
    int64_t now = steady_ms();
    if (awaiting && now - sent_ok_ms >= PTP_ANSWER_WAIT_MS) ptp_unanswered++;
    awaiting = false;
    sent_ms = now;
    if (plat_ptp_send(msg, n, err, sizeof err)) {
        ptp_sent++;
        ptp_last_sent_unix =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        awaiting = true;
        sent_ok_ms = now;
        if (send_failing) {
            send_failing = false;
            snprintf(line, sizeof line, "ptp4l's socket %.200s takes the clock quality again", ptp_uds_path);
            note(line);
        }
    } else {
        ptp_failures++;
        if (!send_failing) {
            send_failing = true;
            snprintf(line, sizeof line, "cannot reach ptp4l at %.200s: %s (retried every %d s)", ptp_uds_path, err,
                     PTP_RESEND_S);
            note(line);
        }
    }
}

static void decide(bool served)
{
    const model_traits& m = model();
    bool holdover = m.discipline ? (disc_mode == 2 || disc_mode == 3) : ts_own_holdover_s > 0;
    // "Never locked" is the oscillator's history, not the service's: a receiver that
    // locked while its reports were held has still locked.
    if (!holdover && (m.discipline ? disc_mode == 0 && disc_activity == 0 : served)) ptp_ever_locked = 1;
    ptp_inputs in{};
    in.served = served;
    in.holdover = holdover;
    in.ever_locked = ptp_ever_locked != 0;
    in.holdover_error_s = ts_holdover_error_s;
    in.locked_error_s = m.discipline && std::isfinite(pps_offset) ? std::fabs(pps_offset) * 1e-9 : NAN;
    in.spec_s = ptp_holdover_spec_s;
    in.gps_utc_offset = (time_flags & 0x08) ? -32768 : utc_offset;
    int64_t u;
    in.leap = timesvc_label_utc(&u) ? timesvc_leap(u) : 0;
    ptp_quality q = ptp_decide(in);
    bool changed = !decided || memcmp(&q, &ptp_now, sizeof q) != 0;
    int old_class = decided ? ptp_now.clock_class : 0;
    ptp_now = q;
    decided = true;
    if (q.clock_class != old_class && event_log) {
        char line[96];
        snprintf(line, sizeof line, "#! PTP clock class %d: %s\n", q.clock_class, ptp_class_text(q.clock_class));
        write_log_event(line, EVENT_TIME);
    }
    if (socket_open && (changed || steady_ms() - sent_ms >= PTP_RESEND_S * 1000)) send_now();
}

void ptp_quality_second(bool served)
{
    if (!ptp_uds_path[0]) return;
    last_served = served;
    decide(served);
}

void ptp_quality_poll()
{
    if (!ptp_uds_path[0]) return;
    uint8_t buf[512];
    for (int i = 0; i < 16 && socket_open; i++) {
        size_t n = plat_ptp_recv(buf, sizeof buf);
        if (n == 0) break;
        switch (ptp_reply_kind(buf, n, seq)) {
        case PTP_REPLY_OK:
            if (awaiting) ptp_answered++;
            awaiting = false;
            break;
        case PTP_REPLY_ERROR:
            if (awaiting) ptp_rejected++;
            awaiting = false;
            break;
        case PTP_REPLY_STALE: break;
        default: ptp_garbage++; break;
        }
    }
    int64_t now = steady_ms();
    if (awaiting && now - sent_ok_ms >= PTP_ANSWER_WAIT_MS) {
        ptp_unanswered++;
        awaiting = false;
    }
    // A receiver gone silent is held by the time service between seconds.
    if (last_served && ts_state != TS_SERVING) {
        last_served = false;
        decide(false);
    } else if (!decided || now - sent_ms >= PTP_RESEND_S * 1000) {
        decide(last_served && ts_state == TS_SERVING);
    }
}

void reset_ptp_quality()
{
    plat_ptp_close();
    ptp_uds_path[0] = 0;
    ptp_holdover_spec_s = 1.1e-6;
    ptp_now = ptp_quality{};
    ptp_last_sent_unix = 0;
    ptp_sent = ptp_answered = ptp_failures = ptp_rejected = ptp_unanswered = ptp_garbage = 0;
    ptp_ever_locked = 0;
    socket_open = send_failing = last_served = decided = awaiting = false;
    seq = 0;
    sent_ms = sent_ok_ms = 0;
}
