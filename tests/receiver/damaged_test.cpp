// A damaged report changes no state: every decoder that stores something reads its
// fields into temporaries and takes them only from a whole, sound packet.
#include "link/tsip.h"
#include "receiver/dispatch.h"
#include "receiver/model.h"
#include "receiver/rcvr_state.h"
#include "support/replay.h"
#include "support/test_env.h"
#include "support/tsip_fields.h"
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <regex>

class Damaged : public ::testing::Test {
  protected:
    void SetUp() override
    {
        test_reset();
        layout_medium();
    }
    void TearDown() override { test_reset(); }
};

// Everything a decoder may store, the packet counters and the request schedule left out.
static std::string snapshot()
{
    std::string s = state_dump("");
    s = s.substr(s.find('\n') + 1);
    s = std::regex_replace(s, std::regex("poll_step [0-9]+"), "");
    // A damaged second's offsets, DAC and temperature are the last sound second's by design.
    s = std::regex_replace(s, std::regex("\npps [^\n]*"), "");
    char extra[512];
    snprintf(extra, sizeof extra, "loop %g %g %g %g %g %g %g %g survey %u %lu hw %u model %d utc %u %d %d %u %u\n",
             time_constant, damping, osc_gain, min_dac_volts, max_dac_volts, jam_sync_thresh, max_freq_offset,
             initial_dac, survey_save, (unsigned long)survey_length, model_hw_code, rcvr_model, utc_params_seen,
             utc_dt_ls, utc_dt_lsf, utc_wn_lsf, utc_dn);
    s += extra;
    for (int prn = 0; prn < SAT_SLOTS; prn++) {
        const sat_record& r = sat_info[prn];
        snprintf(extra, sizeof extra, "%d %g %g %g %g %g %u\n", prn, r.carrier, r.doppler, r.accu, r.clock_bias,
                 r.azimuth, sat_gnss[prn]);
        s += extra;
    }
    return s;
}

// The same report with its last data byte lost: the end token falls into a field.
static std::vector<uint8_t> cut(std::vector<uint8_t> frame)
{
    frame.erase(frame.end() - 3);
    return frame;
}

static fields sats_fix(int mode_n) // 0x6D: PRNs 5 and -9 (3 and 7 in the sound copy)
{
    return fields().u8(mode_n << 4).f32(1.5f).f32(1.2f).f32(0.9f).f32(0.7f);
}

// 0x58 type 5: the UTC parameters (offset now, the leap second's week and day, the offset after it).
static std::vector<uint8_t> utc_params(int dt_ls, int wn_lsf, int dn, int dt_lsf)
{
    fields f;
    f.u8(2).u8(5).u8(0).u8(39).bytes(13).f64(0).f32(0).u16(dt_ls).f32(0).u16(wn_lsf).u16(wn_lsf).u16(dn).u16(dt_lsf);
    return frame(0x58, f.b);
}

TEST_F(Damaged, ACutReportOfAnyKindChangesNothing)
{
    primary_report t; // the sound second before, and a cut one an hour later
    primary_report t2;
    t2.hour = 1;
    t2.flags = 0x00;
    supp_report s2;
    s2.rcvr_mode = 3;
    s2.minor = 0x0222;
    s2.critical = 0x0011;
    s2.lat = 1.0e-292; // what a cut report left in the status document
    s2.lon = 0.5;
    struct {
        const char* what;
        int model;              // model of the receiver, -1 the Thunderbolt
        std::vector<uint8_t> sound; // a report that sets the state first
        std::vector<uint8_t> damaged;
        void (*before)() = nullptr; // state the sound report needs
    } cases[] = {
        {"0x4A position", -1, frame(0x4A, fields().f32(0.5f).f32(0.6f).f32(100.0f).f32(0).f32(0).b),
         cut(frame(0x4A, fields().f32(-0.5f).f32(-0.6f).f32(200.0f).f32(0).f32(0).b))},
        {"0x84 position", -1, frame(0x84, fields().f64(0.5).f64(0.6).f64(100.0).f64(0).f32(0).b),
         cut(frame(0x84, fields().f64(-0.5).f64(-0.6).f64(200.0).f64(0).f32(0).b))},
        {"0x55 I/O options", -1, frame(0x55, fields().u8(0).u8(0).u8(0).u8(0x00).b),
         cut(frame(0x55, fields().u8(0).u8(0).u8(0).u8(0x08).b))},
        {"0x70 filters", -1, frame(0x70, fields().u8(1).u8(0).u8(1).u8(0).b),
         cut(frame(0x70, fields().u8(0).u8(1).u8(0).u8(1).b))},
        {"0x8F-4A PPS", -1, frame(0x8F, fields().u8(0x4A).u8(1).u8(0).u8(0).f64(50e-9).f32(300).b),
         cut(frame(0x8F, fields().u8(0x4A).u8(0).u8(0).u8(1).f64(77e-9).f32(300).b))},
        {"0x8F-A1 OSC edge", -1, frame(0x8F, fields().u8(0xA1).u8(0).b), cut(frame(0x8F, fields().u8(0xA1).u8(1).b))},
        {"0x8F-A2 timing mode", -1, frame(0x8F, fields().u8(0xA2).u8(3).b),
         cut(frame(0x8F, fields().u8(0xA2).u8(0).b))},
        {"0x8F-A8 loop", -1, frame(0x8F, fields().u8(0xA8).u8(0).f32(100).f32(1.2f).b),
         cut(frame(0x8F, fields().u8(0xA8).u8(0).f32(500).f32(0.7f).b))},
        {"0x8F-A8 oscillator", -1, frame(0x8F, fields().u8(0xA8).u8(1).f32(0.1f).f32(-5).f32(5).b),
         cut(frame(0x8F, fields().u8(0xA8).u8(1).f32(0.3f).f32(-1).f32(1).b))},
        {"0x8F-A8 recovery", -1, frame(0x8F, fields().u8(0xA8).u8(2).f32(300).f32(50).b),
         cut(frame(0x8F, fields().u8(0xA8).u8(2).f32(100).f32(10).b))},
        {"0x8F-A8 initial DAC", -1, frame(0x8F, fields().u8(0xA8).u8(3).f32(1.5f).b),
         cut(frame(0x8F, fields().u8(0xA8).u8(3).f32(2.5f).b))},
        {"0x8F-A9 survey", -1, frame(0x8F, fields().u8(0xA9).u8(1).u8(1).u32(2000).u32(0).b),
         cut(frame(0x8F, fields().u8(0xA9).u8(1).u8(0).u32(500).u32(0).b))},
        {"0x8F-AB time", -1, primary_frame(t), cut(primary_frame(t2))},
        {"0x8F-AC sample", -1, supp_frame(supp_report{}), cut(supp_frame(s2))},
        {"0x47 signal levels", -1, frame(0x47, fields().u8(1).u8(3).f32(40).b),
         cut(frame(0x47, fields().u8(2).u8(4).f32(30).u8(5).f32(35).b))},
        {"0x5A raw data", -1, frame(0x5A, fields().u8(3).f32(0).f32(40).f32(100).f32(200).f64(0).b),
         cut(frame(0x5A, fields().u8(3).f32(0).f32(20).f32(300).f32(400).f64(0).b))},
        {"0x5B ephemeris", -1, frame(0x5B, fields().u8(3).f32(0).u8(0).u8(0).f32(0).u8(0).f32(4.5f).b),
         cut(frame(0x5B, fields().u8(3).f32(0).u8(0).u8(0).f32(0).u8(0).f32(9.5f).b))},
        {"0x5C tracking", -1,
         frame(0x5C, fields().u8(3).u8(0).u8(1).u8(1).f32(40).f32(0).f32(0.5f).f32(1.0f).bytes(4).b),
         cut(frame(0x5C, fields().u8(3).u8(0).u8(1).u8(1).f32(20).f32(0).f32(0.9f).f32(2.0f).bytes(4).b))},
        {"0x6D fix satellites", -1, frame(0x6D, sats_fix(2).u8(3).u8(0xF9).b),
         cut(frame(0x6D, sats_fix(2).u8(5).u8(0xF7).b))},
        {"0x8F-A7 satellite clocks", -1,
         frame(0x8F, [] {
             fields f = fields().u8(0xA7).u8(0).u32(1000).f32(1e-7f).f32(0);
             for (int k = 1; k <= 8; k++) f.u8(k).f32(k * 1e-9f);
             return f;
         }().b),
         cut(frame(0x8F, [] {
             fields f = fields().u8(0xA7).u8(0).u32(1001).f32(2e-7f).f32(0);
             for (int k = 1; k <= 8; k++) f.u8(k).f32(k * -1e-9f);
             return f;
         }()
                             .b))},
        {"0x1C-83 hardware", -1,
         frame(0x1C, fields().u8(0x83).u32(1234).u8(1).u8(2).u16(2019).u8(3).u16(3002).u8(0).b),
         cut(frame(0x1C, fields().u8(0x83).u32(5678).u8(1).u8(2).u16(2019).u8(3).u16(3023).u8(0).b))},
        // A wrong leap field is a one-second step in the daemons the time is served to. The
        // cut offset after the leap reads as its high byte and the end token's 0x03: with
        // an offset of 3 (only here) the cut report looks whole and cancels the leap.
        {"0x58 UTC parameters", -1, utc_params(3, 2427, 3, 4), cut(utc_params(3, 2428, 5, 4)),
         [] { utc_offset = 3; }},
        {"0x6C fix satellites", MODEL_RES_SMT360,
         frame(0x6C, fields().u8(4).f32(1).f32(1).f32(1).f32(1).u8(2).u8(3).u8(70).b),
         cut(frame(0x6C, fields().u8(4).f32(1).f32(1).f32(1).f32(1).u8(2).u8(5).u8(80).b))},
        {"0x5D tracking", MODEL_RES_SMT360,
         frame(0x5D, fields().u8(70).u8(0).u8(1).u8(1).f32(40).f32(0).f32(0.5f).f32(1).bytes(5).u8(1).b),
         cut(frame(0x5D, fields().u8(70).u8(0).u8(1).u8(0).f32(20).f32(0).f32(0.9f).f32(2).bytes(5).u8(3).b))},
    };
    for (auto& c : cases) {
        test_reset();
        layout_medium();
        if (c.model >= 0) model_given = rcvr_model = c.model;
        if (c.before) c.before();
        inject(c.sound);
        dispatch_report();
        ASSERT_EQ(tsip_error, 0) << c.what;
        std::string before = snapshot();
        inject(c.damaged);
        dispatch_report();
        EXPECT_NE(tsip_error, 0) << c.what;
        EXPECT_EQ(snapshot(), before) << c.what;
    }
}
