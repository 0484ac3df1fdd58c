// The help screen: every command, with the lines that name what a key will do now.
#include "frame/settings.h"
#include "logs/log.h"
#include "receiver/rcvr_state.h"
#include "screen/video.h"
#include "ui/prompts.h"
#include "version.h"
#include <cstdio>

static const char* const help_left[13] = {
    "a - select adev type (a/h/m/t/o/p)",
    "c - Clear the plot and adev queues",
    "d - set osc Disciplining / DAC voltage",
    "e - save current config to EEPROM",
    "f - toggle Filter (p/s/a/k)",
    "g - redraw screen or toggle a Graph",
    "h - toggle manual Holdover mode",
    "i - set the plot queue update Interval",
    nullptr, // j
    nullptr, // l
    "m - Modify scaling of graphs",
    nullptr, // o
    nullptr, // p
};

static const char* const help_middle[13] = {
    "r - Read in a log file",
    "s - start Survey and save results",
    "t - select Time reference (GPS/UTC)",
    nullptr, // u
    "v - set View time span of plot window",
    "w - Write queue data to a log file",
    nullptr, // x
    nullptr, // y
    "z - set graph Zero line reference vals",
    "+ - sync PPS rising edge to GPS",
    "- - sync PPS falling edge to GPS",
    "^ - toggle OSC polarity",
    "! - do a Warm, Cold, or Hard reset",
};

static const char* const help_scroll_long[13] = {
    "HOME - scroll plot to beginning of data",
    "END - scroll plot to end of data",
    "LEFT - scroll plot forward one division",
    "RIGHT - scroll plot back one division",
    "PG UP - scroll plot forward one screen",
    "PG DN - scroll plot back one screen",
    "UP - scroll plot forward one hour",
    "DOWN - scroll plot back one hour",
    "< - scroll plot forward one day",
    "> - scroll plot back one day",
    "@ - zoom display to mouse cursor",
    "DEL - return plotting back to normal",
    "& - change oscillator parameters",
};

static const char* const help_scroll_short[13] = {
    "HOME - scrl to start",
    "END - scroll to end",
    "LEFT - scroll -1div",
    "RIGHT - scroll +1div",
    "PG UP - scroll -1scr",
    "PG DN - scroll +1scr",
    "UP - scroll -1 hr",
    "DOWN - scroll +1 hr",
    "< - scroll -1 day",
    "> - scroll +1 day",
    "@ - zoom display",
    "DEL - end scrl mode",
    "& - set osc params",
};

void show_help()
{
    int row;
    if (text_mode) {
        set_display_page(1);
        set_text_page(1);
        clear_text_screen();
        row = 0;
    } else {
        erase_plot_area();
        row = plot_row - 2;
    }
    int c = plot_col;
    char line[160];
    const char* control = text_mode && ems_use ? "" : "Control ";
    if (ems_use)
        snprintf(line, sizeof line, "Quorvel's Disciplined Oscillator %sProgram.  Rev %s - %s - EMS", control,
                 QUORVEL_REVISION, QUORVEL_BUILD_DATE);
    else
        snprintf(line, sizeof line, "Quorvel's Disciplined Oscillator %sProgram.  Rev %s - %s", control,
                 QUORVEL_REVISION, QUORVEL_BUILD_DATE);
    vidstr(row, c, GREY, line);
    if (plot_height / 16 >= 13 || text_mode) {
        vidstr(row + 1, c, GREY, "Press any key to continue...");
        row += 3;
    } else {
        row += 1;
    }

    char x_line[48], y_line[48];
    if (view_stride == 1) snprintf(x_line, sizeof x_line, "x - view graphs at 1 hr/div");
    else snprintf(x_line, sizeof x_line, "x - view graphs at %ld min/div", (long)queue_interval);
    if (view_stride == 1)
        snprintf(y_line, sizeof y_line, "y - view graphs at %d hr/screen", day_plot_hours ? (int)day_plot_hours : 24);
    else
        snprintf(y_line, sizeof y_line, "y - view graphs at %ld min/div", (long)queue_interval);

    const char* const* scroll = nullptr;
    if (!text_mode && text_cols >= 120) scroll = help_scroll_long;
    else if (!text_mode && text_cols >= 100) scroll = help_scroll_short;

    for (int i = 0; i < 13; i++) {
        const char* left = help_left[i];
        if (i == 8) left = (timing_mode & 0x02) ? "j - Jam sync PPS to UTC time" : "j - Jam sync PPS to GPS time";
        if (i == 9) left = log_file ? "l - stop Logging data to file" : "l - Log incomming data to file";
        if (i == 11) left = adev_overlap ? "o - calc non-Overlapping adevs" : "o - calculate Overlapping adevs";
        if (i == 12) left = pps_enabled ? "p - disable PPS signal" : "p - enable PPS signal";
        const char* mid = help_middle[i];
        if (i == 3) mid = updates_paused ? "u - resume plot/adev queue Updates" : "u - pause plot/adev queue Updates";
        if (i == 6) mid = x_line;
        if (i == 7) mid = y_line;
        vidstr(row + i, c, GREY, left);
        vidstr(row + i, c + 40, GREY, mid);
        if (scroll) vidstr(row + i, c + 80, GREY, scroll[i]);
    }
    if (text_mode) set_text_page(0);
}
