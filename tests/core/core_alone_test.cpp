// The core alone (quorvel_core_check: the core library and nothing above it, no
// observer) decodes a capture to the same state as the whole program does with its
// screen watching: nothing the core keeps depends on a presenter being there.
#include "queues/queues.h"
#include "receiver/changes.h"
#include "receiver/timing.h"
#include "frame/settings.h"
#include "support/core_state.h"
#include "support/test_env.h"
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

static std::string run_core_alone(const std::string& capture, long long host)
{
    std::string cmd = std::string("'") + QUORVEL_CORE_CHECK + "' '" + capture + "' " + std::to_string(host);
    FILE* p = popen(cmd.c_str(), "re");
    if (!p) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    if (status != 0) return "exit status " + std::to_string(status) + "\n" + out;
    // The queues' allocation says what it does; the state follows.
    size_t at = out.find("model ");
    return at == std::string::npos ? out : out.substr(at);
}

static std::vector<uint8_t> raw_bytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    int c;
    while ((c = fgetc(f)) != EOF) bytes.push_back((uint8_t)c);
    fclose(f);
    return bytes;
}

// What the simulator sends on its line over its --seconds (unpaced, sped up), read from
// its pty until it hangs up; empty when it did not end within the deadline.
static std::vector<uint8_t> sim_bytes(const std::string& args)
{
    std::vector<uint8_t> bytes;
    std::string cmd = std::string("'") + QUORVEL_SIM + "' --baud=0 --speed=50 " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "re");
    if (!p) return bytes;
    char path[256] = "";
    int fd = -1;
    if (fgets(path, sizeof path, p)) {
        path[strcspn(path, "\n")] = 0;
        fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    while (fd >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 1000) < 0 && errno != EINTR) break;
        uint8_t buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) bytes.insert(bytes.end(), buf, buf + n);
        else if (n == 0 || errno == EIO) { // the simulator hung up: all its seconds are sent
            ended = true;
            break;
        }
    }
    if (fd >= 0) close(fd);
    pclose(p);
    if (!ended) bytes.clear();
    return bytes;
}

TEST(CoreAlone, DecodesCapturesToTheStateTheWholeProgramReaches)
{
    const long long host = 1748736000; // 2025-06-01
    // A damaged line from the simulator (bytes replaced and dropped, a report cut short,
    // extra bytes, a second twice and one missing), beside the real receivers' captures.
    std::vector<uint8_t> sim = sim_bytes("--seconds=240 --locked --seed=33 --start=2025-05-31T23:58:00 "
                                         "--corrupt=0.2% --drop=0.1% --cut=40 --extra=70 --repeat=100 --skip=130");
    ASSERT_GT(sim.size(), 20000u);
    const std::string sim_file = test_path("sim.tsip");
    FILE* out = fopen(sim_file.c_str(), "wbe");
    ASSERT_NE(out, nullptr);
    fwrite(sim.data(), 1, sim.size(), out);
    fclose(out);
    for (std::string capture : {sim_file, std::string(QUORVEL_SHARED_DIR) + "/captures/thunderbolt-2015-06-20.tsip",
                                std::string(QUORVEL_SHARED_DIR) + "/captures/trimble-smtx.log",
                                std::string(QUORVEL_SHARED_DIR) + "/captures/trimble-ressmt360-dr.log"}) {
        const std::string& name = capture;
        std::vector<uint8_t> bytes = raw_bytes(capture);
        ASSERT_FALSE(bytes.empty()) << capture;

        test_reset(); // the screen and the program watch the core
        // The stand-ins of a damaged second are truncated to the DAC and TEMP graphs'
        // scales, which the screen's autoscale moves: held at their defaults here, as
        // they are with no screen.
        autoscale = 0;
        ems_use = 0;
        alloc_queues();
        host_clock_fixed = host;
        core_replay(bytes);
        std::string whole = core_state_text();
        free_queues();
        test_reset();

        // Seconds were decoded and told, and the plot queue took them.
        EXPECT_NE(whole.find("told seconds "), std::string::npos);
        EXPECT_EQ(whole.find("told seconds 0 "), std::string::npos) << name << "\n" << whole;
        EXPECT_EQ(run_core_alone(capture, host), whole) << name;
    }
}
