// Confirmations and menus: the first press of a key shows what it will do, the
// second press of the same key carries it out, any other key closes the prompt.
#include "frame/keys.h"
#include "frame/settings.h"
#include "receiver/rcvr_state.h"
#include "screen/graph.h"
#include "screen/video.h"
#include "ui/prompts.h"
#include <cstdio>

enum { PROMPT_NONE, PROMPT_CONFIRM, PROMPT_MENU };

// The key's prompt line and whether it is a confirmation or a menu.
static int prompt_line(int key, const char** line)
{
    switch (key) {
    case 27: *line = "This will exit the program"; return PROMPT_CONFIRM;
    case 'a': *line = "Select adev type: (A)dev  (H)dev  (M)dev  (T)dev  (O)sc all  (P)ps all"; return PROMPT_MENU;
    case 'c': *line = "This will Clear the adev and plot queues"; return PROMPT_CONFIRM;
    case 'd': *line = "Oscillator discipline:  E)nable   D)isable   S)et DAC voltage"; return PROMPT_MENU;
    case 'e': *line = "This will save the current configuration to EEPROM"; return PROMPT_CONFIRM;
    case 'f': *line = "Enter filter to toggle: (P)v  (S)tatic  (A)ltitude  (K)alman"; return PROMPT_MENU;
    case 'g':
        *line = "Select Graph: (A)dev  (C)ount  (D)ac  (O)sc  (P)ps  (R)edraw  (S)kips  (T)emp";
        return PROMPT_MENU;
    case 'h':
        *line = manual_holdover ? "This will exit user Holdover mode" : "This will enter user Holdover mode";
        return PROMPT_CONFIRM;
    case 'j':
        *line = (timing_mode & 0x02) ? "This will Jam sync the PPS output to UTC time"
                                     : "This will Jam sync the PPS output to GPS time";
        return PROMPT_CONFIRM;
    case 'm':
        *line = autoscale ? "(A)utoscale disable or Modify graph scale factor (D)ac (O)sc (P)ps (T)emp"
                          : "(A)utoscale enable or Modify graph scale factor (D)ac (O)sc (P)ps (T)emp";
        return PROMPT_MENU;
    case 'p':
        *line = pps_enabled ? "This will disable the PPS signal" : "This will enable the PPS signal";
        return PROMPT_CONFIRM;
    case 's': *line = "This will start a Survey and save the results"; return PROMPT_CONFIRM;
    case 't': *line = "Select (G)PS or (U)TC time"; return PROMPT_MENU;
    case 'u':
        *line = updates_paused ? "This will resume plot/adev queue Updates" : "This will pause plot/adev queue Updates";
        return PROMPT_CONFIRM;
    case 'w': *line = "Select data range to Write to log file: (A)ll  (S)creen"; return PROMPT_MENU;
    case 'z': *line = "Select graph to modify Zero line reference (D)ac  (O)sc  (P)ps  (T)emp"; return PROMPT_MENU;
    case '&': *line = "D)amping  G)ain  max F)req  J)am thresh  T)ime const   DAC: I)initial  mi(N)  ma(X)"; return PROMPT_MENU;
    case '!': *line = "W)arm reset  C)old reset  H)ard factory reset"; return PROMPT_MENU;
    case '+': *line = "This will sync the PPS rising edge to the time signal"; return PROMPT_CONFIRM;
    case '-': *line = "This will sync the PPS falling edge to the time signal"; return PROMPT_CONFIRM;
    case '^':
        *line = osc_polarity ? "This will sync the OSC rising edge to the time signal"
                             : "This will sync the OSC falling edge to the time signal";
        return PROMPT_CONFIRM;
    }
    *line = "";
    return PROMPT_NONE;
}

int16_t confirm_key(int key)
{
    if (key != '&') show_osc_params = 0;
    if (pending_key != 0 && key == pending_key) {
        if (key != '?') sound_beep();
        pending_key = 0;
        if (text_mode) set_display_page(0);
        draw_plots();
        return (int16_t)key;
    }
    if (pending_key != 0) {
        if (text_mode) set_display_page(0);
        pending_key = 0;
        draw_plots();
        return 0;
    }
    pending_key = (int16_t)key;
    erase_plot_area();
    if (key == '?') {
        show_help();
        return 0;
    }
    if (text_mode) {
        set_display_page(1);
        set_text_page(1);
        clear_text_screen();
    }
    const char* line;
    int kind = prompt_line(key, &line);
    vidstr(plot_row, plot_col, LCYAN, line);
    if (kind == PROMPT_CONFIRM) {
        char again[48];
        char own[2] = {(char)key, 0};
        snprintf(again, sizeof again, "Press '%s' again if you are sure...", key == 27 ? "ESC" : own);
        vidstr(plot_row + 2, plot_col, LCYAN, again);
    }
    vidstr(plot_row + 3, plot_col, LCYAN, "Press any other key to ignore...");
    if (text_mode) set_text_page(0);
    return 0;
}
