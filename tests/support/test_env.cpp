#include "support/test_env.h"
#include "frame/keys.h"
#include "frame/program.h"
#include "frame/settings.h"
#include "link/com.h"
#include "link/commands.h"
#include "link/tsip.h"
#include "logs/log.h"
#include "platform/ems.h"
#include "platform/serial.h"
#include "screen/graph.h"
#include "queues/queues.h"
#include "receiver/rcvr_state.h"
#include "receiver/timing.h"
#include "remote/remote.h"
#include "screen/video.h"
#include "stats/adev.h"
#include <cstdio>

static std::vector<uint8_t> sent;

void test_reset()
{
    reset_remote();
    reset_log();
    reset_rcvr_state();
    reset_com();
    reset_commands();
    reset_keys();
    free_queues();
    reset_ems();
    reset_graph();
    reset_queues();
    reset_timing();
    reset_screen();
    reset_adevs();
    set_defaults();
    set_layout();
    probe_byte_order();
    tsip_error = 0;
    com_read_timeout_ms = 0; // an empty ring in a test is the end of the stream
    sent.clear();
    plat_serial_sink = &sent;
}

void inject(std::initializer_list<int> bytes)
{
    for (int b : bytes) com_rx_byte((uint8_t)b);
}

void inject(const std::vector<uint8_t>& bytes)
{
    for (uint8_t b : bytes) com_rx_byte(b);
}

void test_alloc_queues()
{
    detect_ems();
    alloc_queues();
}

std::vector<uint8_t>& sent_bytes() { return sent; }
void clear_sent() { sent.clear(); }

std::vector<uint8_t> frame(uint8_t id, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> f = {0x10, id};
    if (id == 0x10) f.push_back(0x10);
    for (uint8_t b : data) {
        f.push_back(b);
        if (b == 0x10) f.push_back(0x10);
    }
    f.push_back(0x10);
    f.push_back(0x03);
    return f;
}

std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i) s += ' ';
        s += buf;
    }
    return s;
}
