// Placeholder until the keyboard commands are built: keys are ignored. The full
// redraw is already what the identity reports need.
#include "frame/keys.h"
#include "frame/settings.h"
#include "link/commands.h"
#include "logs/log.h"
#include "screen/graph.h"
#include "screen/video.h"

uint8_t show_osc_params;
float new_time_constant, new_damping, new_osc_gain, new_min_dac_volts, new_max_dac_volts;
float new_jam_sync_thresh, new_max_freq_offset, new_initial_dac;

uint16_t key_command(uint16_t key)
{
    if (key >= 0x100 || key == '<' || key == '>') scroll_key(key); // the scroll keys, meanwhile
    return 0;
}

// The pointer is not drawn over a rebuilt screen until the mouse code exists.
static void refresh_cursor() {}

void redraw_all()
{
    refresh_cursor();
    if (text_mode) {
        display_page = 0;
        set_text_page(0);
    }
    clear_text_screen();
    show_log_status();
    request_config();
    draw_plots(1);
}

void reset_keys()
{
    show_osc_params = 0;
    new_time_constant = new_damping = new_osc_gain = new_min_dac_volts = new_max_dac_volts = 0.0f;
    new_jam_sync_thresh = new_max_freq_offset = new_initial_dac = 0.0f;
}
