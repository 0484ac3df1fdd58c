// The grandmaster quality: the class decision of a telecom grandmaster, the
// clock accuracy steps, and SET GRANDMASTER_SETTINGS_NP against bytes laid out by hand
// from IEEE 1588 (common header 13.3, management message 15.4, management TLV 15.5)
// and linuxptp's body (clockQuality, currentUtcOffset, time flags, time source).
#include "timesvc/ptp_quality.h"
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

ptp_inputs base()
{
    ptp_inputs in{};
    in.served = true;
    in.ever_locked = true;
    in.locked_error_s = 20e-9;
    in.spec_s = 1.1e-6;
    in.gps_utc_offset = 18;
    return in;
}

} // namespace

TEST(PtpQuality, ClassFollowsLockHoldoverAndSpec)
{
    struct row {
        const char* what;
        bool served, holdover, ever_locked;
        double holdover_error_s;
        int clock_class;
        uint8_t accuracy, source;
        bool traceable;
    } rows[] = {
        {"locked and served", true, false, true, 0, 6, 0x21, PTP_SOURCE_GNSS, true},
        {"holdover, served, within spec", true, true, true, 300e-9, 7, 0x23, PTP_SOURCE_OSCILLATOR, true},
        {"holdover, held, at the limit", false, true, true, 1.1e-6, 7, 0x24, PTP_SOURCE_OSCILLATOR, true},
        {"holdover beyond spec", false, true, true, 1.2e-6, 140, 0x24, PTP_SOURCE_OSCILLATOR, false},
        {"held with the oscillator locked", false, false, true, 0, 7, 0x21, PTP_SOURCE_GNSS, true},
        {"never locked", false, false, false, 0, 248, 0xFE, PTP_SOURCE_OSCILLATOR, false},
        {"never locked, in holdover", false, true, false, 0, 248, 0xFE, PTP_SOURCE_OSCILLATOR, false},
    };
    for (const row& r : rows) {
        ptp_inputs in = base();
        in.served = r.served, in.holdover = r.holdover, in.ever_locked = r.ever_locked;
        in.holdover_error_s = r.holdover_error_s;
        ptp_quality q = ptp_decide(in);
        EXPECT_EQ(q.clock_class, r.clock_class) << r.what;
        EXPECT_EQ(q.accuracy, r.accuracy) << r.what;
        EXPECT_EQ(q.time_source, r.source) << r.what;
        EXPECT_EQ((q.flags & PTP_TIME_TRACEABLE) != 0, r.traceable) << r.what;
        EXPECT_EQ((q.flags & PTP_FREQ_TRACEABLE) != 0, r.traceable) << r.what;
        EXPECT_EQ(q.variance, r.clock_class <= 7 ? PTP_VARIANCE_PRTC : PTP_VARIANCE_UNKNOWN) << r.what;
        EXPECT_TRUE(q.flags & PTP_TIMESCALE) << r.what;
        EXPECT_EQ(q.utc_offset, 37) << r.what;
        EXPECT_TRUE(q.flags & PTP_UTC_OFFSET_VALID) << r.what;
    }
    // The leap flags from the UTC parameters; no offset known: neither it nor a leap.
    ptp_inputs in = base();
    in.leap = 1;
    EXPECT_EQ(ptp_decide(in).flags & (PTP_LEAP61 | PTP_LEAP59), PTP_LEAP61);
    in.leap = 2;
    EXPECT_EQ(ptp_decide(in).flags & (PTP_LEAP61 | PTP_LEAP59), PTP_LEAP59);
    in.gps_utc_offset = -32768;
    ptp_quality q = ptp_decide(in);
    EXPECT_EQ(q.flags & (PTP_LEAP61 | PTP_LEAP59 | PTP_UTC_OFFSET_VALID), 0);
}

TEST(PtpQuality, AccuracySteps)
{
    struct row {
        double error_s;
        uint8_t accuracy;
    } rows[] = {{0, 0x21},    {100e-9, 0x21}, {101e-9, 0x22}, {-240e-9, 0x22}, {1e-6, 0x23}, {1.01e-6, 0x24},
                {9e-6, 0x25}, {1e-3, 0x29},   {0.5, 0x2F},    {10.0, 0x30},    {11.0, 0x31}, {NAN, 0xFE}};
    for (const row& r : rows) EXPECT_EQ(ptp_accuracy_of(r.error_s), r.accuracy) << r.error_s;
}

TEST(PtpQuality, GrandmasterSettingsBytes)
{
    ptp_quality q{6,
                  0x21,
                  0x4E5D,
                  37,
                  PTP_UTC_OFFSET_VALID | PTP_TIMESCALE | PTP_TIME_TRACEABLE | PTP_FREQ_TRACEABLE,
                  PTP_SOURCE_GNSS};
    const uint8_t want[62] = {
        0x0D, 0x02, 0x00, 0x3E,                                     // management, PTP 2, 62 bytes
        0x00, 0x00, 0x00, 0x00,                                     // domain 0, reserved, flags
        0,    0,    0,    0,    0,    0,    0,    0,                // correction
        0,    0,    0,    0,                                        // message type specific
        0,    0,    0,    0,    0,    0,    0,    0,    0x01, 0x02, // source port identity
        0x12, 0x34,                                                 // sequence
        0x04, 0x7F,                                                 // control, log interval
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, // target: every port
        0x00, 0x00, 0x01, 0x00,                                     // hops, SET, reserved
        0x00, 0x01, 0x00, 0x0A, 0xC0, 0x01,                         // MANAGEMENT TLV, length 10, id
        0x06, 0x21, 0x4E, 0x5D, 0x00, 0x25, 0x3C, 0x20,             // class, accuracy, variance, 37 s, flags, GNSS
    };
    uint8_t got[80];
    ASSERT_EQ(ptp_gm_settings_message(got, sizeof got, q, 0x1234, 0x0102), sizeof want);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 62), std::vector<uint8_t>(want, want + 62));
    EXPECT_EQ(ptp_gm_settings_message(got, 61, q, 1, 1), 0u);
}

TEST(PtpQuality, AnswersTold)
{
    ptp_quality q{7, 0x23, 0x4E5D, 37, PTP_TIMESCALE, PTP_SOURCE_OSCILLATOR};
    uint8_t m[62];
    ptp_gm_settings_message(m, sizeof m, q, 9, 1);
    // ptp4l answers a SET with a RESPONSE carrying the same TLV.
    uint8_t resp[62];
    memcpy(resp, m, sizeof m);
    resp[46] = 0x02;
    EXPECT_EQ(ptp_reply_kind(resp, sizeof resp, 9), PTP_REPLY_OK);
    EXPECT_EQ(ptp_reply_kind(resp, sizeof resp, 10), PTP_REPLY_STALE);
    // Our own SET echoed, cut short, or a length that promises more than came.
    EXPECT_EQ(ptp_reply_kind(m, sizeof m, 9), PTP_REPLY_GARBAGE);
    EXPECT_EQ(ptp_reply_kind(resp, 50, 9), PTP_REPLY_GARBAGE);
    uint8_t longer[62];
    memcpy(longer, resp, sizeof resp);
    longer[3] = 0x50;
    EXPECT_EQ(ptp_reply_kind(longer, sizeof longer, 9), PTP_REPLY_GARBAGE);
    // A management error status (NOT_SUPPORTED) for our id.
    uint8_t err[62] = {};
    memcpy(err, resp, 48);
    const uint8_t tlv[] = {0x00, 0x02, 0x00, 0x08, 0x00, 0x06, 0xC0, 0x01, 0, 0, 0, 0};
    memcpy(err + 48, tlv, sizeof tlv);
    err[3] = 60;
    EXPECT_EQ(ptp_reply_kind(err, 60, 9), PTP_REPLY_ERROR);
    // Not PTP at all.
    uint8_t junk[64];
    for (size_t i = 0; i < sizeof junk; i++) junk[i] = (uint8_t)(i * 37 + 5);
    EXPECT_EQ(ptp_reply_kind(junk, sizeof junk, 9), PTP_REPLY_GARBAGE);
}
