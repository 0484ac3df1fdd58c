// Command senders: the start-up configuration, the request group and the
// rotating poll, byte for byte as they go on the line.
#include "frame/keys.h"
#include "frame/options.h"
#include "link/commands.h"
#include "receiver/dispatch.h"
#include "support/test_env.h"
#include "support/tsip_fields.h"
#include <gtest/gtest.h>

class Commands : public ::testing::Test {
  protected:
    void SetUp() override { test_reset(); }
    void TearDown() override { test_reset(); }
};

// Frames of (id, data) packets, stuffed, one after the other.
static std::vector<uint8_t> frames(const std::vector<std::vector<uint8_t>>& packets)
{
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& p : packets) {
        std::vector<uint8_t> f = frame(p[0], std::vector<uint8_t>(p.begin() + 1, p.end()));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

static const std::vector<std::vector<uint8_t>> start_up = {
    {0x8E, 0xA5, 0x00, 0x55, 0x00, 0x00}, {0x35, 0x13, 0x03, 0x01, 0x08}, {0x8E, 0xAB},
    // request_config
    {0x1F}, {0x8E, 0x41}, {0x8E, 0x42}, {0x1C, 0x01}, {0x1C, 0x03}, {0x8E, 0x4A}, {0x8E, 0xA2}, {0x70},
    {0x8E, 0xA9}, {0x8E, 0xA8, 0x00}, {0x8E, 0xA8, 0x01}, {0x8E, 0xA8, 0x02}, {0x8E, 0xA8, 0x03},
    {0x26}, {0x27}, {0x3A, 0x00}, {0x3C, 0x00}, {0x3B, 0x00}};

TEST_F(Commands, StartUpWithoutOptions)
{
    init_receiver();
    EXPECT_EQ(hex(sent_bytes()), hex(frames(start_up)));
}

TEST_F(Commands, StartUpWithOptions)
{
    struct {
        const char* option;
        std::vector<std::vector<uint8_t>> extra;
    } cases[] = {
        // 100 ns cable delay: PPS on, rising edge, 1.0e-7 s, threshold 300.0
        {"/c=100",
         {{0x8E, 0x4A, 0x01, 0x00, 0x00, 0x3E, 0x7A, 0xD7, 0xF2, 0x9A, 0xBC, 0xAF, 0x48, 0x43, 0x96, 0x00, 0x00}}},
        {"/ss=5000",
         {{0x8E, 0xA9, 0x01, 0x01, 0x00, 0x00, 0x13, 0x88, 0x00, 0x00, 0x00, 0x00}, {0x8E, 0xA6, 0x00}}},
        {"/tu", {{0x8E, 0xA2, 0x03}}},
        {"/tg", {{0x8E, 0xA2, 0x00}}},
        {"/^", {{0x8E, 0xA1, 0x01}}},
    };
    for (auto& c : cases) {
        test_reset();
        ASSERT_EQ(parse_option(c.option), 0) << c.option;
        init_receiver();
        std::vector<std::vector<uint8_t>> want = start_up;
        want.insert(want.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(hex(sent_bytes()), hex(frames(want))) << c.option;
    }
}

TEST_F(Commands, ValuesWithDleAreStuffed)
{
    set_dac_voltage(2.25f); // 40 10 00 00
    set_survey_params(1, 1, 0x10);
    EXPECT_EQ(hex(sent_bytes()), "10 8E A0 00 40 10 10 00 00 10 03 "
                                 "10 8E A9 01 01 00 00 00 10 10 00 00 00 00 10 03");
}

TEST_F(Commands, SendersWithArguments)
{
    new_time_constant = 2.0f;  // 40 00 00 00
    new_damping = 1.5f;        // 3F C0 00 00
    new_osc_gain = -0.5f;      // BF 00 00 00
    new_min_dac_volts = 0.0f;
    new_max_dac_volts = 4.0f;  // 40 80 00 00
    new_jam_sync_thresh = 300.0f;
    new_max_freq_offset = 50.0f; // 42 48 00 00
    new_initial_dac = 3.0f;    // 40 40 00 00
    set_disc_params();
    EXPECT_EQ(hex(sent_bytes()), "10 8E A8 00 40 00 00 00 3F C0 00 00 10 03 "
                                 "10 8E A8 01 BF 00 00 00 00 00 00 00 40 80 00 00 10 03 "
                                 "10 8E A8 02 43 96 00 00 42 48 00 00 10 03 "
                                 "10 8E A8 03 40 40 00 00 10 03");
    clear_sent();
    set_filter_config(1, 0, 1, 0);
    save_segments(0xFF);
    discipline_cmd(5);
    send_cold_reset();
    send_factory_reset();
    send_warm_reset();
    EXPECT_EQ(hex(sent_bytes()), "10 70 01 00 01 00 10 03 10 8E 4C FF 10 03 10 8E A3 05 10 03 "
                                 "10 1E 4B 10 03 10 1E 46 10 03 10 25 10 03");
}

TEST_F(Commands, PollCycleTakesTwentyFiveReports)
{
    static const std::vector<std::vector<uint8_t>> steps[25] = {
        {{0x35}}, {{0x29}}, {{0x8E, 0x41}}, {{0x37}}, {{0x1F}}, {{0x27}}, {{0x3B, 0x00}}, {{0x3C, 0x00}},
        {{0x3F, 0x11}}, {{0x24}}, {{0x70}}, {{0x8E, 0x42}}, {{0x8E, 0x4A}}, {{0x8E, 0xA0}}, {{0x8E, 0xA1}},
        {{0x8E, 0xA2}}, {{0x8E, 0xA5}}, {{0x8E, 0xA9}}, {{0x3A, 0x00}},
        {{0x8E, 0xA8, 0x00}, {0x8E, 0xA8, 0x01}, {0x8E, 0xA8, 0x02}, {0x8E, 0xA8, 0x03}},
        {{0x39, 0x03, 0x00}, {0x39, 0x06, 0x00}}, {{0xBB, 0x00}}, {{0x8E, 0x15}}, {}, {}};
    // Two cycles through the dispatcher: every primary timing report, even a
    // rejected one (year 2007), advances the poll by one step.
    for (int n = 0; n < 50; n++) {
        clear_sent();
        primary_report r;
        r.year = (n % 3 == 0) ? 2007 : 2015;
        inject(primary_frame(r));
        dispatch_report();
        EXPECT_EQ(hex(sent_bytes()), hex(frames(steps[n % 25])))
            << "report " << n + 1;
    }
    EXPECT_EQ(poll_step, 0);
}
