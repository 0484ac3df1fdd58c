// The receiver models: chosen from the identity reports or --receiver, what the
// Resolution family's supplemental timing report means, the ThunderBolt E's extra
// codes, the absent fields, refusals (0x13) and the refused keys.
#include "frame/options.h"
#include "frame/settings.h"
#include "link/commands.h"
#include "link/framing.h"
#include "link/tsip.h"
#include "logs/log.h"
#include "platform/line/serial.h"
#include "receiver/dispatch.h"
#include "receiver/model.h"
#include "screen/panels.h"
#include "receiver/rcvr_state.h"
#include "remote/remote.h"
#include "screen/video.h"
#include "support/test_env.h"
#include "support/tsip_fields.h"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>

namespace {

class Model : public ::testing::Test {
  protected:
    void SetUp() override
    {
        test_reset();
        test_alloc_queues();
        layout_medium();
    }
    void TearDown() override { test_reset(); }
};

fields hw_version(int code)
{
    return fields().u8(0x83).u32(1195000112).u8(11).u8(4).u16(2019).u8(13).u16(code).u8(3).bytes(3, 'R');
}

// A 0x8F-AC in the Resolution family's layout: clock bias and rate, no DAC, the
// quantization error at bytes 60-63.
fields res_supplemental(float bias_ns, float rate_ppb, float quant_ns, int minor = 0, int critical = 0,
                        int disc_mode = 0, int activity = 0, uint32_t dac = 0)
{
    fields f;
    f.u8(0xAC).u8(7).u8(disc_mode).u8(100).u32(0).u16(critical).u16(minor).u8(0).u8(activity).u8(0).u8(0);
    f.f32(bias_ns).f32(rate_ppb).u32(dac).f32(0.0f).f32(31.5f).f64(0.7691).f64(-2.1173).f64(1116.8);
    f.f32(quant_ns).u32(0);
    return f;
}

std::string row_text(int row, int col, int len) { return cells(row, col, len); }

TEST_F(Model, HardwareCodeChoosesTheModel)
{
    struct {
        int code;
        int model;
    } cases[] = {{3002, MODEL_RES_T},      {3007, MODEL_TBOLT_E},    {3009, MODEL_RES_SMT},
                 {3017, MODEL_SMTX},       {3023, MODEL_RES_SMT360}, {3026, MODEL_ICM_SMT360},
                 {3031, MODEL_RES_3031},   {3100, MODEL_RES_3100},
                 {3001, MODEL_THUNDERBOLT}, {45, MODEL_THUNDERBOLT}};
    for (auto& c : cases) {
        test_reset();
        layout_medium();
        decode_report(0x1C, hw_version(c.code));
        EXPECT_EQ(tsip_error, 0);
        EXPECT_EQ(rcvr_model, c.model) << c.code;
        EXPECT_EQ(model_hw_code, c.code);
        char ser[24];
        snprintf(ser, sizeof ser, "Ser: %d.1195000112", c.code); // a code not in the table still shows
        EXPECT_EQ(row_text(4, 38, (int)strlen(ser)), ser);
        if (c.model == MODEL_THUNDERBOLT) {
            EXPECT_EQ(model_reported, -1);
            EXPECT_EQ(row_text(0, 66, 15), "               ") << "a Thunderbolt screen gains no name";
        } else {
            EXPECT_EQ(row_text(0, 66, (int)strlen(model_table[c.model].name)), model_table[c.model].name);
        }
    }
}

TEST_F(Model, MachineIdDecidesOnlyWithoutAHardwareCode)
{
    decode_report(0x4B, fields().u8(0x96).u8(2).u8(2)); // shared with other receivers
    EXPECT_EQ(rcvr_model, MODEL_THUNDERBOLT);
    decode_report(0x4B, fields().u8(0x00).u8(2).u8(2));
    EXPECT_EQ(rcvr_model, MODEL_SMTX);
    decode_report(0x1C, hw_version(3023));
    EXPECT_EQ(rcvr_model, MODEL_RES_SMT360);
    decode_report(0x4B, fields().u8(0x00).u8(2).u8(2));
    EXPECT_EQ(rcvr_model, MODEL_RES_SMT360) << "the hardware code stays the witness";
    // Another receiver behind the line, with a code not in the table: the Thunderbolt's meaning.
    decode_report(0x1C, hw_version(3001));
    EXPECT_EQ(rcvr_model, MODEL_THUNDERBOLT);
    EXPECT_EQ(model_hw_code, 3001);
}

TEST_F(Model, GivenModelIsKeptAndAContradictionSaidOnce)
{
    ASSERT_EQ(parse_long_option("--receiver=smtx"), 0);
    EXPECT_EQ(rcvr_model, MODEL_SMTX);
    EXPECT_EQ(graph_dac, 0);
    decode_report(0x1C, hw_version(3023));
    EXPECT_EQ(rcvr_model, MODEL_SMTX);
    EXPECT_EQ(model_reported, MODEL_RES_SMT360);
    EXPECT_EQ(row_text(5, 56, 25), "Receiver says RES SMT 360");
    vidstr(5, 56, GREY, "                         ");
    decode_report(0x1C, hw_version(3023));
    EXPECT_EQ(row_text(5, 56, 25), "                         ");
    // The model given agrees: nothing is said.
    test_reset();
    layout_medium();
    ASSERT_EQ(parse_long_option("--receiver=res-smt360"), 0);
    decode_report(0x1C, hw_version(3023));
    EXPECT_EQ(model_conflict_said, 0);
}

TEST_F(Model, ReceiverAndSerialOptions)
{
    struct {
        const char* arg;
        int result;
    } cases[] = {{"--receiver=auto", 0},   {"--receiver=tbolt-e", 0}, {"--receiver=icm-smt360", 0},
                 {"--receiver=", 1},       {"--receiver", 1},         {"--receiver=SMTX", 1},
                 {"--receiver=res", 1},    {"--serial=8N1", 0},       {"--serial=8O1", 0},
                 {"--serial=8E1", 1},      {"--serial=", 1},          {"--serial=8o1", 1}};
    for (auto& c : cases) EXPECT_EQ(parse_long_option(c.arg), c.result) << c.arg;
    EXPECT_EQ(serial_given, 1);
    EXPECT_EQ(rcvr_model, MODEL_ICM_SMT360);
    EXPECT_EQ(parse_long_option("--receiver=auto"), 0);
    EXPECT_EQ(rcvr_model, MODEL_THUNDERBOLT);
    EXPECT_EQ(model_given, -1);
}

TEST_F(Model, BadReceiverOrSerialValuePrintsTheUsage)
{
    for (const char* arg : {"--receiver=", "--receiver=tbolt", "--serial=", "--serial=7N2"}) {
        char* argv[] = {(char*)"quorvel", (char*)arg};
        fflush(stdout);
        FILE* tmp = tmpfile();
        int saved = dup(1);
        dup2(fileno(tmp), 1);
        int r = parse_command_line(2, argv);
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        rewind(tmp);
        std::string out;
        char buf[512];
        while (fgets(buf, sizeof buf, tmp)) out += buf;
        fclose(tmp);
        EXPECT_EQ(r, 1) << arg;
        EXPECT_NE(out.find("Valid options are:"), std::string::npos) << arg;
    }
}

TEST_F(Model, ResolutionReportUnderItsOwnNames)
{
    model_given = rcvr_model = MODEL_SMTX;
    open_test_log();
    // Every Thunderbolt-only bit set: the critical alarms, oscillator age, undisciplined, EEPROM.
    decode_report(0x8F, res_supplemental(-683894.4f, -128.97f, 0.0f, 0x0411, 0x001F, 3, 6));
    EXPECT_EQ(tsip_error, 0);
    EXPECT_EQ(critical_alarms, 0);
    EXPECT_EQ(minor_alarms, 0);
    EXPECT_FLOAT_EQ(clock_bias_ns, -683894.4f);
    EXPECT_FLOAT_EQ(pps_offset, -683894.4f) << "no quantization error yet: the PPS series is the bias";
    EXPECT_FLOAT_EQ(osc_offset, -128.97f);
    EXPECT_STREQ(pps_series_label(), "BIAS");
    EXPECT_EQ(row_text(4, 15, 18), "Bias:  -683.894 us");
    EXPECT_EQ(row_text(3, 15, 19), "Rate:  -128.970 ppb");
    EXPECT_EQ(row_text(1, 15, 18), "Qerr:     0.000 ns");
    EXPECT_EQ(row_text(0, 15, 14), "Discipline: --");
    EXPECT_EQ(row_text(panel_top + 7, 40, 16), "--              ");
    EXPECT_EQ(row_text(panel_top + 8, 40, 20), "Holdover: --        ");
    for (int r : {6, 9, 14}) EXPECT_EQ(row_text(r, 66, 14), "              ") << "minor row " << r;
    EXPECT_EQ(row_text(7, 66, 14), "Antenna OK    ");
    for (int r = 1; r < 5; r++) EXPECT_EQ(row_text(r, 66, 9), "         ") << "critical row " << r;
    // Discipline mode 3 and activity 6 mean nothing here: no event lines for them.
    EXPECT_EQ(test_log_events().find("discipline"), std::string::npos) << test_log_events();

    decode_report(0x8F, res_supplemental(-683900.0f, -129.0f, -3.96f));
    EXPECT_FLOAT_EQ(quant_error_ns, -3.96f);
    EXPECT_FLOAT_EQ(pps_offset, -3.96f) << "the PPS series is the pulse's quantization error";
    EXPECT_STREQ(pps_series_label(), "PPS");
    EXPECT_EQ(row_text(1, 15, 18), "Qerr:    -3.960 ns");
}

TEST_F(Model, ClockBiasInTheUnitThatFits)
{
    struct {
        float ns;
        const char* text;
    } cases[] = {{12.5f, "Bias:    12.500 ns"},   {-99999.0f, "Bias:-99999.000 ns"},
                 {150000.0f, "Bias:   150.000 us"}, {-2.5e8f, "Bias:  -250.000 ms"}};
    char buf[40];
    for (auto& c : cases) EXPECT_STREQ(clock_bias_text(c.ns, buf, sizeof buf), c.text);
}

TEST_F(Model, ThunderboltEBitsAndCodes)
{
    model_given = rcvr_model = MODEL_TBOLT_E;
    open_test_log();
    supp_report s;
    s.critical = 0x0011; // only the DAC-at-rail bit is the ThunderBolt E's
    s.activity = 9;
    inject(supp_frame(s));
    dispatch_report();
    s.minor = 0x1000;
    inject(supp_frame(s));
    dispatch_report();
    EXPECT_EQ(critical_alarms, 0x0010);
    EXPECT_EQ(row_text(4, 66, 9), "OSC:  BAD");
    EXPECT_EQ(row_text(0, 66, 13), "ThunderBolt E");
    EXPECT_EQ(row_text(0, 15, 14), "Calibrating   ");
    EXPECT_EQ(row_text(1, 15, 6), "DAC:  ");
    EXPECT_EQ(row_text(16, 66, 17), "PPS not generated");
    std::string events = test_log_events();
    EXPECT_NE(events.find("#! new discipline state: Calibration"), std::string::npos) << events;
    EXPECT_NE(events.find("#! new minor alarm state 1000:  PPS not generated"), std::string::npos) << events;
}

TEST_F(Model, MinorAlarmBit12IsNamedWhereTheModelSetsIt)
{
    struct {
        int model;
        const char* panel; // row 16, column 66
        const char* event; // the minor-alarm line's text after its head
        const char* name;  // in the status document
    } cases[] = {
        {MODEL_THUNDERBOLT, "Alarm?: 1000  ", ": at tow", "Alarm?: 1000"},
        {MODEL_TBOLT_E, "PPS not generated", "PPS not generated", "PPS not generated"},
        {MODEL_RES_T, "PPS not generated", "PPS not generated", "PPS not generated"},
        {MODEL_RES_SMT, "PPS not generated", "PPS not generated", "PPS not generated"},
        {MODEL_RES_SMT360, "PPS not generated", "PPS not generated", "PPS not generated"},
        {MODEL_ICM_SMT360, "PPS not generated", "PPS not generated", "PPS not generated"},
        {MODEL_SMTX, "PPS not generated", "PPS not generated", "PPS not generated"},
    };
    for (auto& c : cases) {
        test_reset();
        layout_medium();
        model_given = rcvr_model = c.model;
        open_test_log();
        // A second without the alarm, then one with it.
        for (int minor : {0x0000, 0x1000}) {
            if (model().clock_bias) {
                decode_report(0x8F, res_supplemental(10.0f, 1.0f, 2.0f, minor));
            } else {
                supp_report s;
                s.minor = minor;
                inject(supp_frame(s));
                dispatch_report();
            }
        }
        EXPECT_EQ(minor_alarms, 0x1000) << model().name;
        EXPECT_EQ(row_text(16, 66, (int)strlen(c.panel)), c.panel) << model().name;
        std::string events = test_log_events();
        std::string head = "#! new minor alarm state 1000:  ";
        EXPECT_NE(events.find(head + c.event), std::string::npos) << model().name << ": " << events;
        nlohmann::json j = nlohmann::json::parse(status_json());
        EXPECT_NE(std::find(j["minor_alarms"]["names"].begin(), j["minor_alarms"]["names"].end(), c.name),
                  j["minor_alarms"]["names"].end())
            << model().name << ": " << j["minor_alarms"].dump();
    }
}

TEST_F(Model, DacValueOfTheIcmSmt360)
{
    struct {
        int model;
        bool shown;
    } cases[] = {{MODEL_ICM_SMT360, true}, {MODEL_RES_SMT360, false}, {MODEL_SMTX, false}, {MODEL_THUNDERBOLT, false}};
    for (auto& c : cases) {
        test_reset();
        layout_medium();
        model_given = rcvr_model = c.model;
        if (model().clock_bias) {
            decode_report(0x8F, res_supplemental(10.0f, 1.0f, 2.0f, 0, 0, 0, 0, 524288));
        } else {
            inject(supp_frame(supp_report{}));
            dispatch_report();
        }
        ASSERT_EQ(tsip_error, 0);
        nlohmann::json j = nlohmann::json::parse(status_json());
        EXPECT_EQ(j.contains("dac_value"), c.shown) << model().name;
        EXPECT_EQ(row_text(1, 66, 20) == "DAC value:    524288", c.shown) << model().name << ": " << row_text(1, 66, 20);
        if (c.shown) {
            EXPECT_EQ(j["dac_value"], 524288);
        }
    }
}

TEST_F(Model, FirmwareProductNameIsBoundedText)
{
    struct {
        std::string name;
        const char* product;
    } cases[] = {{"ResSMT 360", "ResSMT 360"},
                 {std::string("A\x01<b>\xFF", 6), "A?<b>?"},
                 {std::string(200, 'x'), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
                 {"", ""}};
    for (auto& c : cases) {
        test_reset();
        layout_medium();
        fields f = fields().u8(0x81).u8(0).u8(2).u8(2).u8(7).u8(12).u8(31).u16(2021).u8((int)c.name.size());
        for (char ch : c.name) f.u8((uint8_t)ch);
        decode_report(0x1C, f);
        ASSERT_EQ(tsip_error, 0);
        EXPECT_STREQ(fw_ident.product, c.product);
        nlohmann::json j = nlohmann::json::parse(status_json());
        EXPECT_EQ(j["receiver"]["firmware"]["version"], "2.02");
        EXPECT_EQ(j["receiver"]["firmware"]["build"], 7);
        EXPECT_EQ(j["receiver"]["firmware"]["date"], "2021-12-31");
        EXPECT_EQ(j["receiver"]["firmware"]["product"], c.product);
        // A cut one keeps what the sound one said.
        decode_report(0x1C, fields().u8(0x81).u8(0).u8(9).u8(9).u8(9).u8(1).u8(1).u16(2030).u8(4).u8('Z'));
        EXPECT_NE(tsip_error, 0);
        EXPECT_EQ(fw_ident.major, 2);
        EXPECT_STREQ(fw_ident.product, c.product);
    }
}

TEST_F(Model, RefusalsCountedAndSaidOnce)
{
    // The Thunderbolt's screen stays as it is; the count goes on.
    decode_report(0x13, fields().u8(0x8E).u8(0xA8));
    EXPECT_EQ(refused_requests, 1u);
    EXPECT_EQ(row_text(5, 56, 16), "                ");
    model_given = rcvr_model = MODEL_RES_SMT360;
    for (int k = 0; k < 5; k++) {
        decode_report(0x13, fields().u8(0x8E).u8(0x15));
        if (k == 0) {
            EXPECT_EQ(row_text(5, 56, 18), "Rcvr refused 8E-15");
            vidstr(5, 56, GREY, "                  ");
        }
    }
    EXPECT_EQ(refused_requests, 6u);
    EXPECT_EQ(bad_packets, 0u);
    EXPECT_EQ(row_text(5, 56, 18), "                  ") << "said once, not again";
}

TEST_F(Model, RequestsTheModelRefusesAreNotSentAgain)
{
    // The start-up configuration went out while the receiver was taken for a
    // Thunderbolt; the refusals come back once it is known to have no oscillator.
    struct {
        int model;
        uint8_t id, sub;
        uint32_t refused, expected; // counted as the receiver's fault, as the model's lack
        bool said;
        bool sent_again;
    } cases[] = {
        {MODEL_THUNDERBOLT, 0x8E, 0xA8, 1, 0, false, true}, // the Thunderbolt's bytes stay as they are
        {MODEL_RES_T, 0x8E, 0xA8, 0, 1, false, false},      // no oscillator: no loop parameters
        {MODEL_RES_T, 0x8E, 0xA0, 0, 1, false, false},
        {MODEL_ICM_SMT360, 0x8E, 0xA3, 1, 0, true, false}, // it disciplines: a refusal is news
        {MODEL_SMTX, 0x8E, 0x15, 1, 0, true, false},       // not known to lack it: said, then not asked again
    };
    for (auto& c : cases) {
        test_reset();
        layout_medium();
        decode_report(0x13, fields().u8(c.id).u8(c.sub)); // before the identity reports
        model_set(c.model);
        EXPECT_EQ(refused_requests, c.refused) << std::hex << (int)c.sub;
        EXPECT_EQ(refused_expected, c.expected) << std::hex << (int)c.sub;
        decode_report(0x13, fields().u8(c.id).u8(c.sub)); // one more, after
        EXPECT_EQ(row_text(5, 56, 18) != std::string(18, ' '), c.said) << row_text(5, 56, 30);
        clear_sent();
        request_disc_params(0);
        request_dac();
        discipline_cmd(2);
        request_datum();
        std::string sent = hex(sent_bytes());
        char pkt[16];
        snprintf(pkt, sizeof pkt, "10 %02X %02X", c.id, c.sub);
        EXPECT_EQ(sent.find(pkt) != std::string::npos, c.sent_again) << pkt << " in " << sent;
    }
}

TEST_F(Model, FifteenByteSurveyParameters)
{
    model_given = rcvr_model = MODEL_RES_SMT360;
    decode_report(0x8F, fields().u8(0xA9).u8(1).u8(1).u32(2000).f32(100.0f).f32(100.0f));
    EXPECT_EQ(tsip_error, 0);
    EXPECT_EQ(survey_save, 1);
    EXPECT_EQ(survey_length, 2000u);
}

TEST_F(Model, OscillatorKeysAndPollsFollowTheModel)
{
    struct {
        int model;
        const char* keys;
        bool sends;
    } cases[] = {{MODEL_SMTX, "jj", false},        {MODEL_SMTX, "dd", false},       {MODEL_SMTX, "hh", false},
                 {MODEL_SMTX, "^^", false},        {MODEL_SMTX, "&t", false},       {MODEL_ICM_SMT360, "ds", false},
                 {MODEL_ICM_SMT360, "^^", false},  {MODEL_ICM_SMT360, "jj", true},  {MODEL_TBOLT_E, "jj", true},
                 {MODEL_TBOLT_E, "^^", true}};
    for (auto& c : cases) {
        test_reset();
        test_alloc_queues();
        layout_medium();
        model_given = rcvr_model = c.model;
        type_keys(c.keys);
        type_keys("\x1b"); // whatever opened closes
        std::string sent = hex(sent_bytes());
        bool osc = sent.find("8E A3") != std::string::npos || sent.find("8E A1") != std::string::npos ||
                   sent.find("8E A0") != std::string::npos;
        EXPECT_EQ(osc, c.sends) << c.keys << " on " << model().name << ": " << sent;
        if (!c.sends) {
            EXPECT_EQ(row_text(5, 56, 30), "not available on this receiver") << c.keys;
        }
    }
    // A receiver without an oscillator is not asked for its DAC, OSC edge or loop.
    test_reset();
    rcvr_model = MODEL_RES_T;
    for (int k = 0; k < 25; k++) poll_next();
    std::string sent = hex(sent_bytes());
    for (const char* p : {"8E A0", "8E A1", "8E A8"}) EXPECT_EQ(sent.find(p), std::string::npos) << p;
    EXPECT_NE(sent.find("8E A2"), std::string::npos);
}

// A 0x5D satellite of constellation gnss, in channel ch.
fields gnss_track(int prn, int ch, int gnss, int in_fix, float el_rad, float az_rad, float sig)
{
    fields f;
    f.u8(prn).u8(ch).u8(1).u8(in_fix).f32(sig).f32(254134.0f).f32(el_rad).f32(az_rad).u8(0).u8(0).u8(0).u8(1);
    f.u8(3).u8(gnss);
    return f;
}

TEST_F(Model, MultiGnssSatelliteReports)
{
    // The Thunderbolt drops both as before.
    decode_report(0x5D, gnss_track(78, 0, 1, 1, 0.73f, 2.72f, 36.0f));
    decode_report(0x6C, fields().u8(0x0D).f32(0).f32(0).f32(0).f32(1.0f).u8(1).u8(78));
    EXPECT_EQ(packet_count, 2u);
    EXPECT_EQ(bad_packets, 0u);
    EXPECT_EQ(sat_info[0].tracked, 0);
    EXPECT_EQ(sat_info[0].used, 0);

    model_given = rcvr_model = MODEL_RES_SMT360;
    decode_report(0x5D, gnss_track(6, 0, 0, 1, 0.89f, 0.98f, 35.0f));
    decode_report(0x5D, gnss_track(78, 1, 1, 0, 0.73f, 2.72f, 36.0f));
    decode_report(0x5D, gnss_track(133, 2, 3, 1, 0.2f, 1.0f, 30.0f));
    EXPECT_EQ(tsip_error, 0);
    EXPECT_EQ(sat_info[78].tracked, 'R');
    EXPECT_EQ(sat_info[133].tracked, 'E');
    EXPECT_NEAR(sat_info[78].elevation, 41.83, 0.01);
    EXPECT_EQ(sat_info[78].used, -78);
    // Galileo's numbers pass 127: the PRNs of 0x6C are unsigned.
    decode_report(0x6C, fields().u8(0x0D).f32(0).f32(0).f32(0).f32(1.0f).u8(2).u8(78).u8(133));
    EXPECT_EQ(tsip_error, 0);
    EXPECT_EQ(sat_info[78].used, 78);
    EXPECT_EQ(sat_info[133].used, 133);
    EXPECT_EQ(sat_info[6].used, 0);
    EXPECT_EQ(sat_count, 2);
    int r = panel_top + 11 + 1; // the table's first row under its header
    EXPECT_EQ(row_text(r, 0, 10), "G  6  56.1");
    EXPECT_EQ(row_text(r + 1, 0, 4), "R 78");
    EXPECT_EQ(row_text(r + 2, 0, 4), "E133");
    // A new round (channel 0) forgets the satellites it no longer lists.
    decode_report(0x5D, gnss_track(11, 0, 0, 1, 1.2f, 2.4f, 35.0f));
    EXPECT_EQ(sat_info[78].tracked, 0);
    EXPECT_EQ(sat_info[11].tracked, 'G');
}

TEST_F(Model, ConstellationAsTheReportGivesIt)
{
    model_given = rcvr_model = MODEL_RES_SMT360;
    struct {
        int prn, gnss; // as 0x5D gives them; -1 never in a 0x5D
        char letter;
    } cases[] = {{125, 9, 'S'}, {70, 1, 'R'}, {5, 0, 'G'}, {100, -1, 'E'}};
    int ch = 0;
    for (auto& c : cases)
        if (c.gnss >= 0) decode_report(0x5D, gnss_track(c.prn, ch++, c.gnss, 1, 0.5f, 1.0f, 40.0f));
    // The old-style signal levels list them all: numbering alone would call 125 Galileo.
    fields levels = fields().u8(4);
    for (auto& c : cases) levels.u8(c.prn).f32(41.0f);
    decode_report(0x47, levels);
    ASSERT_EQ(tsip_error, 0);
    nlohmann::json j = nlohmann::json::parse(status_json());
    std::string page = page_html(status_json(), {});
    for (auto& c : cases) {
        EXPECT_EQ(sat_info[c.prn].tracked, c.letter) << c.prn;
        bool found = false;
        for (auto& s : j["satellites"]["list"])
            if (s["prn"] == c.prn) {
                found = true;
                EXPECT_EQ(s["constellation"], std::string(1, c.letter)) << c.prn;
            }
        EXPECT_TRUE(found) << c.prn;
        std::string cell = "<td>" + std::string(1, c.letter) + std::to_string(c.prn) + "</td>";
        EXPECT_NE(page.find(cell), std::string::npos) << cell;
    }
}

TEST_F(Model, StatusDocumentAndMetricsFollowTheModel)
{
    packet_count = 1; // a receiver heard from: the document carries values, not nulls
    nlohmann::json j = nlohmann::json::parse(status_json());
    EXPECT_EQ(j["receiver"]["model"], "Thunderbolt");
    EXPECT_TRUE(j["dac_v"].is_number());
    EXPECT_FALSE(j.contains("clock_bias_ns"));

    model_given = rcvr_model = MODEL_SMTX;
    decode_report(0x8F, res_supplemental(27000.0f, -300.0f, 12.5f));
    j = nlohmann::json::parse(status_json());
    EXPECT_EQ(j["receiver"]["model"], "Resolution SMTx");
    EXPECT_EQ(j["receiver"]["given"], true);
    EXPECT_TRUE(j["dac_v"].is_null());
    EXPECT_TRUE(j["holdover_s"].is_null());
    EXPECT_TRUE(j["discipline_mode"]["code"].is_null());
    EXPECT_EQ(j["clock_bias_ns"], 27000.0);
    EXPECT_EQ(j["pps_quantization_error_ns"], 12.5);
    EXPECT_EQ(j["pps_offset_ns"], 12.5);
    EXPECT_EQ(j["pps_series"], "quantization error");
    std::string m = metrics_text();
    for (const char* line : {"quorvel_receiver_info{model=\"Resolution SMTx\"} 1\n", "quorvel_dac_volts NaN\n",
                             "quorvel_clock_bias_seconds 2.7e-05\n", "quorvel_refused_requests_total 0\n"})
        EXPECT_NE(m.find(line), std::string::npos) << line;
}

TEST_F(Model, LineFramingFollowsTheModelUnlessGiven)
{
    // Recognised before any sound packet: the model's framing.
    model_set(MODEL_RES_T);
    EXPECT_EQ(line_odd, 1);
    // One that already gives packets keeps its framing, whatever the model says.
    test_reset();
    framing_packet_ok();
    model_set(MODEL_SMTX);
    EXPECT_EQ(line_odd, 0);
    test_reset();
    ASSERT_EQ(parse_long_option("--serial=8N1"), 0);
    model_set(MODEL_RES_SMT);
    EXPECT_EQ(line_odd, 0);

    // A reconnect asks the receiver who it is again; a line that is no tty is never switched.
    test_reset();
    unsigned long before = plat_serial_reconnects;
    plat_serial_reconnects = before + 1;
    framing_watch(1000);
    EXPECT_EQ(hex(sent_bytes()), "10 1C 01 10 03 10 1C 03 10 03");
    framing_watch(1000 + 6000);
    EXPECT_EQ(framing_tries, 0u);
    plat_serial_reconnects = before;
}

} // namespace
