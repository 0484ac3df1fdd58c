// Placeholder until the prompts are built: the message and the wait, decoding
// receiver reports meanwhile.
#include "frame/keys.h"
#include "frame/program.h"
#include "frame/settings.h"
#include "link/com.h"
#include "platform/display.h"
#include "platform/event.h"
#include "screen/video.h"

int16_t show_and_wait(const char* message)
{
    vidstr(plot_row + 3, plot_col, LCYAN, message);
    vidstr(plot_row + 4, plot_col, LCYAN, "Press any key to continue...");
    while (!break_flag.load() && !key_waiting()) {
        if (!display_has_keys()) return 0;
        if (com_enabled) drain_com_q();
        plat_wait_event(50);
    }
    return get_key();
}
