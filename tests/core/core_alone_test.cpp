// The core alone (quorvel_core_check: the core library and nothing above it, no
// observer) decodes a capture to the same state as the whole program does with its
// screen watching: nothing the core keeps depends on a presenter being there.
#include "queues/queues.h"
#include "receiver/changes.h"
#include "receiver/timing.h"
#include "frame/settings.h"
#include "support/core_state.h"
#include "support/test_env.h"
#include <cstdio>
#include <gtest/gtest.h>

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

TEST(CoreAlone, DecodesCapturesToTheStateTheWholeProgramReaches)
{
    const long long host = 1748736000; // 2025-06-01
    for (const char* name : {"thunderbolt-2015-06-20.tsip", "trimble-smtx.log", "trimble-ressmt360-dr.log"}) {
        std::string capture = std::string(QUORVEL_SHARED_DIR) + "/captures/" + name;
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
