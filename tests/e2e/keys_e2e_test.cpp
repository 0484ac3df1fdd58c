// Key scripts typed into the real console, checked against what the simulator
// recorded on the line: each command goes out once its second key has come, and a
// key that cancels a prompt sends nothing.
#include "harness.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using packet = std::vector<uint8_t>;

// The first packet at or after *from that the test accepts; its index, or -1.
int find_from(const std::vector<record_line>& rec, size_t* from, const std::function<bool(const packet&)>& want)
{
    for (size_t i = *from; i < rec.size(); i++)
        if (rec[i].ok && want(rec[i].bytes)) {
            *from = i + 1;
            return (int)i;
        }
    return -1;
}

std::function<bool(const packet&)> is(const packet& p)
{
    return [p](const packet& b) { return b == p; };
}

std::function<bool(const packet&)> starts(const packet& p, size_t size)
{
    return [p, size](const packet& b) { return b.size() == size && std::equal(p.begin(), p.end(), b.begin()); };
}

packet cat(packet a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// tmux_size: the console runs in a tmux pane of that size (the graphics screen in the
// terminal, the keys as the terminal's bytes), else headless with keys on standard input.
void scripts_send_their_commands(const std::string& tmux_size)
{
    e2e_case c;
    c.tmux_size = tmux_size;
    c.sim_args = {"--locked", "--speed=20", "--seconds=20", "--seed=12"};
    c.keys = "jj" "jk" "fs" "^^" "ds\x1b" "7\r" "!w" "!c" "!h" "ee" "tu" "tg" "&t\x1b" "100\r"
             "ss\x1b" "5000\r" "pp" "++" "--" "hh" "hh";
    e2e_result r = run_console_with_sim(c);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // In the pane the graphics screen ran: no fall-back to the text-only one was said.
    if (!tmux_size.empty()) {
        EXPECT_EQ(r.out.find("text-only"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Text only"), std::string::npos) << r.out;
    }
    const struct {
        const char* what;
        std::function<bool(const packet&)> want;
    } steps[] = {
        {"j j: jam sync", is({0x8E, 0xA3, 0x00})},
        {"f s: the four filter switches", starts({0x70}, 5)},
        {"^ ^: the OSC edge flipped", is({0x8E, 0xA1, 0x01})},
        {"d s: disciplining off", is({0x8E, 0xA3, 0x04})},
        {"d s 7: the DAC held to 5 V", is(cat({0x8E, 0xA0, 0x00}, bytes_single(5.0f)))},
        {"! w", is({0x25})},
        {"! c", is({0x1E, 0x4B})},
        {"! h", is({0x1E, 0x46})},
        {"e e", is({0x8E, 0x4C, 0xFF})},
        {"t u", is({0x8E, 0xA2, 0x03})},
        {"t u: asked back", is({0x8E, 0xA2})},
        {"t g", is({0x8E, 0xA2, 0x00})},
        {"t g: asked back", is({0x8E, 0xA2})},
        {"& t 100: loop dynamics", starts(cat({0x8E, 0xA8, 0x00}, bytes_single(100.0f)), 11)},
        {"& t 100: oscillator", starts({0x8E, 0xA8, 0x01}, 15)},
        {"& t 100: recovery", starts({0x8E, 0xA8, 0x02}, 11)},
        {"& t 100: initial DAC", starts({0x8E, 0xA8, 0x03}, 7)},
        {"& t 100: asked back", is({0x8E, 0xA8, 0x00})},
        {"s s 5000: survey settings", is({0x8E, 0xA9, 0x01, 0x01, 0x00, 0x00, 0x13, 0x88, 0x00, 0x00, 0x00, 0x00})},
        {"s s 5000: survey started", is({0x8E, 0xA6, 0x00})},
        {"p p", starts({0x8E, 0x4A}, 17)},
        {"+ +", starts({0x8E, 0x4A, 0x01, 0x00, 0x00}, 17)},
        {"- -", starts({0x8E, 0x4A, 0x01, 0x00, 0x01}, 17)},
        {"h h: into holdover", is({0x8E, 0xA3, 0x02})},
        {"h h: out of holdover", is({0x8E, 0xA3, 0x03})},
    };
    size_t from = 0;
    for (const auto& s : steps) {
        int at = find_from(r.record, &from, s.want);
        EXPECT_GE(at, 0) << s.what;
        if (at < 0) break;
    }
    // "j k" sent nothing: one jam sync, and no discipline command other than the four typed.
    int discipline = 0;
    for (const record_line& l : r.record)
        if (l.bytes.size() >= 2 && l.bytes[0] == 0x8E && l.bytes[1] == 0xA3) discipline++;
    EXPECT_EQ(discipline, 4);
    // Cable delay and threshold ride along with every PPS setting.
    for (const record_line& l : record_matching(r.record, {0x8E, 0x4A}))
        if (l.bytes.size() == 17) {
            EXPECT_NEAR(be_double(l.bytes, 5), 7.703472522287884e-08, 1e-20);
            EXPECT_EQ(be_single(l.bytes, 13), 300.0f);
        }
}

TEST(KeysWithSim, ScriptsSendTheirCommandsInOrder) { scripts_send_their_commands(""); }

TEST(KeysWithSim, ScriptsSendTheirCommandsInOrderThroughTheGraphicTerminal)
{
    ASSERT_EQ(access("/usr/bin/tmux", X_OK), 0) << "tmux is missing";
    scripts_send_their_commands("130x50");
}

void escape_twice_ends_the_program(const std::string& tmux_size)
{
    std::string dir = e2e_make_dir();
    sim_proc sim;
    ASSERT_TRUE(sim_start(&sim, dir, {"--locked", "--speed=20", "--seconds=600", "--seed=3", "--wait", "--hold"}));
    console_proc con;
    con.tmux_size = tmux_size;
    ASSERT_TRUE(console_start(&con, dir, {"--port=" + sim.device}));
    // Once reports are flowing (the answers to the start-up requests are decoded)...
    ASSERT_TRUE(e2e_wait_until([&] { return sim_record(&sim).size() >= 22; }, 20000));
    console_keys(&con, "\x1b");
    console_keys(&con, "\x1b");
    EXPECT_EQ(console_wait_exit(&con, 20000), 0);
    std::string out = after_startup(console_output(&con));
    std::vector<std::string> lines = e2e_lines(out);
    ASSERT_FALSE(lines.empty()) << out;
    console_counts n = parse_counts(out);
    EXPECT_GT(n.packets, 0) << out;
    EXPECT_EQ(n.bad, 0) << out;
    EXPECT_NE(lines.back().find(" packets.  0 bad packets"), std::string::npos) << out;
    sim_stop(&sim);
    e2e_remove_dir(dir);
}

TEST(KeysWithSim, EscapeTwiceEndsTheProgramWithItsCounters) { escape_twice_ends_the_program(""); }
TEST(KeysWithSim, EscapeTwiceEndsTheProgramThroughTheGraphicTerminal) { escape_twice_ends_the_program("130x50"); }

// A burst of keys typed faster than a person could, each prompt cancelled, each entry
// abandoned or given a file name that cannot be opened: no command reaches the
// receiver, every message is answered by the next key, and ESC ESC still ends the
// program in order.
void burst_of_cancelled_keys(const std::string& tmux_size)
{
    std::string dir = e2e_make_dir();
    sim_proc sim;
    ASSERT_TRUE(sim_start(&sim, dir, {"--locked", "--speed=20", "--seconds=600", "--seed=4", "--wait", "--hold"}));
    console_proc con;
    con.tmux_size = tmux_size;
    ASSERT_TRUE(console_start(&con, dir, {"--port=" + sim.device}));
    ASSERT_TRUE(e2e_wait_until([&] { return sim_record(&sim).size() >= 22; }, 20000));
    std::string keys;
    for (char k : std::string("cehjpsu+-^")) keys += std::string(1, k) + "x"; // another key cancels
    for (char k : std::string("adfgmztw!&")) keys += std::string(1, k) + "q"; // no menu has a q
    keys += "bq" "i\x1b" "v\x1b\x1b" "ss\x1b\x1b" "r" + std::string(85, 'x') + "\x1b\x1b";
    // An extended key closes a menu: LEFT, as the terminal sends it there.
    keys += "g" + (tmux_size.empty() ? key_ext(0x4B) : std::string("\x1b[D"));
    keys += "rno_such_dir/x.log\r" " " "wa\x1bno_such_dir/d.log\r" " "; // each message takes a key
    keys += "\x1b\x1b";
    console_keys(&con, keys);
    EXPECT_EQ(console_wait_exit(&con, 30000), 0) << console_output(&con);
    console_counts n = parse_counts(after_startup(console_output(&con)));
    EXPECT_GT(n.packets, 0);
    sim_stop(&sim);

    auto is_command = [](const std::vector<uint8_t>& b) {
        if (b.empty()) return false;
        if (b[0] == 0x25 || b[0] == 0x1E) return true;          // resets
        if (b[0] == 0x70) return b.size() > 1;                  // filters set
        if (b[0] != 0x8E || b.size() < 2) return false;
        switch (b[1]) {
        case 0xA3: case 0xA6: case 0x4C: return true;           // discipline, survey start, EEPROM
        case 0xA0: case 0xA1: case 0xA2: case 0x4A: case 0xA9: return b.size() > 2;
        case 0xA8: return b.size() > 3;                         // parameters set, not asked
        default: return false;
        }
    };
    for (const record_line& l : sim_record(&sim)) EXPECT_FALSE(l.ok && is_command(l.bytes)) << e2e_hex(l.bytes);
    e2e_remove_dir(dir);
}

TEST(KeysWithSim, BurstOfCancelledKeysSendsNoCommand) { burst_of_cancelled_keys(""); }
TEST(KeysWithSim, BurstOfCancelledKeysSendsNoCommandThroughTheGraphicTerminal) { burst_of_cancelled_keys("130x50"); }
