// The once-a-second status document keeps its cadence when the receiver stops in the
// middle of a packet: the decoder's wait for the rest of it does not hold it up.
#include "harness.h"
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

TEST(Cadence, StatusFileGoesOnThroughAStallInsideAPacket)
{
    std::string dir = e2e_make_dir();
    sim_proc sim;
    // Second 3's supplemental report stops for 6 s of wall time half-way.
    ASSERT_TRUE(sim_start(&sim, dir, {"--locked", "--seed=8", "--stall=3:6000", "--seconds=12", "--hold"}));
    console_proc con;
    std::string status = dir + "/status.json";
    ASSERT_TRUE(console_start(&con, dir, {"--port=" + sim.device, "--status=" + status}));
    // The time of each new document, from the file's modification time.
    double last = -1, longest = 0;
    int writes = 0;
    bool done = e2e_wait_until(
        [&] {
            struct stat st;
            if (stat(status.c_str(), &st) == 0) {
                double t = st.st_mtim.tv_sec + st.st_mtim.tv_nsec * 1e-9;
                if (t != last) {
                    if (last >= 0 && t - last > longest) longest = t - last;
                    last = t;
                    writes++;
                }
            }
            return e2e_read_file(sim.err_path).find("quorvel-sim: summary ") != std::string::npos;
        },
        60000);
    EXPECT_TRUE(done);
    EXPECT_EQ(console_stop(&con), 0);
    sim_stop(&sim);
    EXPECT_GT(writes, 12);
    // Once a second after the reports, every 1.5 s without them: never 2 s apart.
    EXPECT_LT(longest, 1.9) << writes << " documents";
    e2e_remove_dir(dir);
}

} // namespace
