// Silence and line watch: a change is told once, as a "#!" line for the log and the
// event program, and its end once more.
#include "receiver/watch.h"
#include "frame/settings.h"
#include "link/com.h"
#include "logs/log.h"
#include "receiver/rcvr_state.h"

uint8_t rcvr_silent;
uint8_t line_lost;
int64_t last_packet_ms;

static bool watching;         // the first look has been taken
static uint32_t seen_packets; // packet_count at the last look
static bool line_was_open;    // the line as the last look found it

static void tell(const char* text, event_kind kind)
{
    if (event_log && log_events_wanted()) write_log_event(text, kind);
}

void watch_receiver(int64_t now_ms, bool line_open)
{
    if (!com_enabled) return;
    if (!watching) {
        watching = true;
        seen_packets = packet_count;
        last_packet_ms = now_ms;
        line_was_open = line_open;
        return;
    }
    if (packet_count != seen_packets) {
        seen_packets = packet_count;
        last_packet_ms = now_ms;
        if (rcvr_silent) {
            rcvr_silent = 0;
            tell("#! reports from the receiver again\n", EVENT_SILENT);
        }
    } else if (!rcvr_silent && now_ms - last_packet_ms >= SILENCE_MS) {
        rcvr_silent = 1;
        tell("#! no reports from the receiver for 10 s\n", EVENT_SILENT);
    }
    if (line_open != line_was_open) {
        line_was_open = line_open;
        if (!line_open) {
            line_lost = 1;
            tell("#! receiver line lost\n", EVENT_LINE);
        } else if (line_lost) {
            line_lost = 0;
            tell("#! receiver line back\n", EVENT_LINE);
        }
    }
}

void reset_watch()
{
    rcvr_silent = line_lost = 0;
    last_packet_ms = 0;
    watching = false;
    seen_packets = 0;
    line_was_open = false;
}
