// The console's PPS path driven without hardware: the simulator at the host's time
// sends each second's edge to the console's --pps-feed socket, and the samples the
// console serves (read here from its --chrony socket, a reader of the test's own) carry
// the edge's time, not the report's arrival; an edge the simulator leaves out is a
// second the console counts as unpaired and does not serve.
#include "harness.h"
#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "sock_listener.h"

using json = nlohmann::json;

namespace {

// The label (UTC second) a sample serves: its host time plus its offset.
long long label_of(const sock_sample& s) { return std::llround((double)s.tv.tv_sec + s.tv.tv_usec * 1e-6 + s.offset); }

long long status_unpaired(const std::string& path)
{
    json j = json::parse(e2e_read_file(path), nullptr, false);
    if (!j.is_object() || !j.contains("time_service") || !j["time_service"]["unpaired"].is_number()) return -1;
    return j["time_service"]["unpaired"].get<long long>();
}

} // namespace

TEST(PpsFeed, SamplesCarryTheEdgeAndAMissingEdgeIsUnpaired)
{
    std::string dir = e2e_make_dir();
    sock_listener chrony;
    ASSERT_TRUE(chrony.bind_at(dir + "/ref.sock"));
    sim_proc sim;
    console_proc con;
    const std::string feed = dir + "/pps.sock";
    // The edge of second 10 is left out.
    ASSERT_TRUE(sim_start(&sim, dir, {"--wait", "--hold", "--locked", "--host-time", "--seed=41", "--pps-feed=" + feed,
                                      "--no-pps=10"}));
    ASSERT_TRUE(console_start(&con, dir,
                              {"--port=" + sim.device, "--status=" + dir + "/status.json", "--chrony=" + dir + "/ref.sock",
                               "--pps-feed=" + feed}));
    // Counted from the fourth sample on (second 10 is later): the console's start-up request for a timing
    // report gets one more report of second 0, which has no edge of its own.
    long long unpaired_at_start = -1;
    bool enough = e2e_wait_until(
        [&] {
            chrony.drain();
            if (unpaired_at_start < 0 && chrony.got.size() >= 4) unpaired_at_start = status_unpaired(dir + "/status.json");
            return chrony.got.size() >= 16;
        },
        40000);
    EXPECT_TRUE(enough) << chrony.got.size() << " samples\n" << console_errors(&con) << e2e_read_file(sim.err_path);
    ASSERT_GE(chrony.got.size(), 2u);
    // Every sample is the edge: on the host's whole second within the PPS error of a
    // few ns (a report's arrival would be 9 ms or more late).
    for (const sock_sample& s : chrony.got) {
        EXPECT_EQ(s.pulse, 0);
        EXPECT_TRUE(s.tv.tv_usec == 0 || s.tv.tv_usec == 999999) << s.tv.tv_sec << "." << s.tv.tv_usec;
        EXPECT_LT(std::fabs(s.offset), 1e-6) << "offset " << s.offset << " at " << s.tv.tv_sec << "." << s.tv.tv_usec;
    }
    // The labels run on but for the one second without its edge, which was counted.
    int gaps = 0;
    for (size_t i = 1; i < chrony.got.size(); i++) {
        long long step = label_of(chrony.got[i]) - label_of(chrony.got[i - 1]);
        EXPECT_TRUE(step == 1 || step == 2) << step;
        gaps += step == 2;
    }
    EXPECT_EQ(gaps, 1);
    EXPECT_GE(unpaired_at_start, 0);
    EXPECT_EQ(status_unpaired(dir + "/status.json") - unpaired_at_start, 1);
    console_stop(&con);
    sim_stop(&sim);
    e2e_remove_dir(dir);
}

// Datagrams that are no edge ("XXXX", twice a second) are counted and skipped: the edges
// between them are served each second. Three seconds without an edge hold the service,
// and the state never says "serving" while no sample has come for two seconds.
TEST(PpsFeed, MalformedDatagramsAreSkippedAndTheStateFollowsTheSamples)
{
    std::string dir = e2e_make_dir();
    sock_listener chrony;
    ASSERT_TRUE(chrony.bind_at(dir + "/ref.sock"));
    sim_proc sim;
    console_proc con;
    const std::string feed = dir + "/pps.sock";
    ASSERT_TRUE(sim_start(&sim, dir, {"--wait", "--hold", "--locked", "--host-time", "--seed=42", "--pps-feed=" + feed,
                                      "--no-pps=10", "--no-pps=11", "--no-pps=12"}));
    ASSERT_TRUE(console_start(&con, dir,
                              {"--port=" + sim.device, "--status=" + dir + "/status.json", "--chrony=" + dir + "/ref.sock",
                               "--pps-feed=" + feed}));
    int junk = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(junk, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", feed.c_str());
    auto now_s = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return (double)t.tv_sec + t.tv_nsec * 1e-9;
    };
    double next_junk = 0, last_sample = -1;
    int sent = 0, serving_without = 0, held_seen = 0;
    std::string why_held;
    bool enough = e2e_wait_until(
        [&] {
            double now = now_s();
            size_t before = chrony.got.size();
            chrony.drain(now);
            if (chrony.got.size() > before) last_sample = now;
            if (now >= next_junk && last_sample > 0) {
                sent += sendto(junk, "XXXX", 4, 0, (const sockaddr*)&a, sizeof a) == 4;
                next_junk = now + 0.5;
            }
            json j = json::parse(e2e_read_file(dir + "/status.json"), nullptr, false);
            if (j.is_object() && j.contains("time_service") && last_sample > 0) {
                const json& t = j["time_service"];
                if (t["state"] == "serving" && now - last_sample > 2.0) serving_without++;
                if (t["state"] == "held" && t["reason"].is_string()) held_seen++, why_held = t["reason"];
            }
            return chrony.got.size() >= 20;
        },
        60000, 50);
    close(junk);
    EXPECT_TRUE(enough) << chrony.got.size() << " samples\n" << console_errors(&con) << e2e_read_file(sim.err_path);
    EXPECT_GE(sent, 20);
    // The labels run on, but for the three seconds without an edge.
    int gaps = 0;
    for (size_t i = 1; i < chrony.got.size(); i++) {
        long long step = label_of(chrony.got[i]) - label_of(chrony.got[i - 1]);
        EXPECT_TRUE(step == 1 || step == 4) << step << " at sample " << i;
        gaps += step == 4;
    }
    EXPECT_EQ(gaps, 1);
    EXPECT_EQ(serving_without, 0);
    EXPECT_GT(held_seen, 0);
    EXPECT_EQ(why_held, "no single PPS edge");
    json j = json::parse(e2e_read_file(dir + "/status.json"), nullptr, false);
    ASSERT_TRUE(j.is_object());
    EXPECT_GE(j["time_service"]["pps_bad_datagrams"].get<int>(), sent - 2);
    console_stop(&con);
    sim_stop(&sim);
    e2e_remove_dir(dir);
}
