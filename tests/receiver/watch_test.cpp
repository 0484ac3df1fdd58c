// The receiver watch: ten seconds without a packet is told once, and so is the next
// packet; a line lost and back is told once each; nothing without serial processing
// or with the "#!" lines turned off; the log reader skips the lines it writes.
#include "frame/settings.h"
#include "logs/log.h"
#include "logs/log_fixture.h"
#include "queues/queues.h"
#include "receiver/rcvr_state.h"
#include "receiver/watch.h"
#include "support/test_env.h"
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct told {
    std::string text;
    event_kind kind;
    bool operator==(const told& o) const { return text == o.text && kind == o.kind; }
};
std::vector<told> events;

class Watch : public ::testing::Test {
  protected:
    void SetUp() override
    {
        test_reset();
        events.clear();
        log_event_hook = [](const char* text, event_kind kind) { events.push_back({text, kind}); };
    }
    void TearDown() override
    {
        log_event_hook = nullptr;
        test_reset();
    }
};

} // namespace

TEST_F(Watch, SilenceAndTheLineAreToldOnceEachWay)
{
    const told silent = {"#! no reports from the receiver for 10 s\n", EVENT_SILENT};
    const told again = {"#! reports from the receiver again\n", EVENT_SILENT};
    const told lost = {"#! receiver line lost\n", EVENT_LINE};
    const told back = {"#! receiver line back\n", EVENT_LINE};
    const struct {
        int64_t ms;
        int packets; // packets decoded since the step before
        bool line;
        std::vector<told> want;
    } steps[] = {
        {1000, 0, true, {}},               // the first look only takes note
        {10999, 0, true, {}},              // 9.999 s
        {11000, 0, true, {silent}},        // 10 s without a packet
        {25000, 0, true, {}},              // said once
        {25050, 1, true, {again}},         // the next packet
        {34000, 1, true, {}},              // packets keep the clock at bay
        {43999, 0, true, {}},
        {44000, 0, false, {silent, lost}}, // both at once
        {46000, 0, false, {}},
        {48000, 2, true, {again, back}},
        {48050, 0, false, {lost}},         // a line lost again at once
        {48100, 0, true, {back}},
    };
    for (const auto& s : steps) {
        events.clear();
        packet_count += (uint32_t)s.packets;
        watch_receiver(s.ms, s.line);
        EXPECT_EQ(events, s.want) << s.ms;
    }
}

TEST_F(Watch, NothingToldWithoutSerialProcessingOrEventLines)
{
    // A line that was not open at the first look (a network line still connecting)
    // and opens: nothing was lost.
    watch_receiver(0, false);
    watch_receiver(100, true);
    EXPECT_TRUE(events.empty());

    test_reset();
    com_enabled = 0; // reading a log only: no receiver to miss
    watch_receiver(0, true);
    watch_receiver(60000, false);
    EXPECT_TRUE(events.empty());

    test_reset();
    event_log = 0; // /e
    watch_receiver(0, true);
    watch_receiver(60000, false);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(rcvr_silent, 1) << "the watch still follows the receiver";
}

// The lines go into the log between its data lines, and the reader skips them.
TEST_F(Watch, TheLogHoldsTheLinesAndTheReaderSkipsThem)
{
    log_event_hook = nullptr;
    test_alloc_queues();
    set_time(10, 0, 0, 7, 3, 2026);
    time_valid = 1;
    tow = 200000;
    log_interval = 1;
    open_log();
    ASSERT_NE(log_file, nullptr);
    watch_receiver(0, true);
    for (int s = 0; s < 30; s++) {
        set_time(10, 0, s, 7, 3, 2026);
        tow = 200000 + (uint32_t)s;
        write_log_line();
        if (s == 10) watch_receiver(20000, true);  // silent
        if (s == 12) watch_receiver(20001, false); // lost
        if (s == 14) {
            packet_count++;
            watch_receiver(21000, true); // again, back
        }
    }
    close_log();
    FILE* f = fopen(log_name, "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[256];
    while (fgets(buf, sizeof buf, f))
        text += buf;
    fclose(f);
    for (const char* line : {"#! no reports from the receiver for 10 s\n", "#! receiver line lost\n",
                             "#! reports from the receiver again\n", "#! receiver line back\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;

    EXPECT_EQ(read_log(log_name), 0);
    EXPECT_EQ(plot_q_count, 30);
    int marked = 0;
    for (int32_t i = 0; i < 30; i++)
        marked += (get_plot_q(i).flags & flag_time_error) != 0;
    EXPECT_EQ(marked, 0) << "no second lost or doubled by the event lines";
}
