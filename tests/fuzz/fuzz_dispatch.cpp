// Arbitrary bytes through the dispatcher: no crash, no hang, consistent counters.
#include "frame/settings.h"
#include "link/com.h"
#include "link/commands.h"
#include "link/tsip.h"
#include "platform/serial.h"
#include "receiver/dispatch.h"
#include "receiver/rcvr_state.h"
#include "screen/video.h"
#include <cstdint>
#include <cstdlib>
#include <vector>

static std::vector<uint8_t> sent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    set_defaults();
    set_layout(); // a report may redraw the screen, as after start-up
    reset_rcvr_state();
    reset_com();
    reset_commands();
    probe_byte_order();
    com_read_timeout_ms = 0; // the stream ends where the input ends
    sent.clear();
    plat_serial_sink = &sent;

    size_t pos = 0;
    unsigned long passes = 0;
    while (pos < size || com_q_ready()) {
        // Keep the ring fed without overrunning it, as a live line would between reads.
        while (pos < size && com_q_space() > 64) com_rx_byte(data[pos++]);
        uint32_t before = packet_count + bad_packets;
        dispatch_report();
        // Every call takes one packet start or counts one bad packet at least.
        if (packet_count + bad_packets <= before) abort();
        if (++passes > size + 16) abort(); // each call consumes at least one byte
    }
    if (packet_count > size || bad_packets > size + passes) abort();
    return 0;
}
