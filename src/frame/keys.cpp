// Keyboard commands. Most commands act only on a second key: the same key again
// (a confirmation) or a choice of the menu the first key opened; some open an
// entry line and act on the value typed.
#include "frame/keys.h"
#include "frame/settings.h"
#include "link/commands.h"
#include "logs/log.h"
#include "screen/core_view.h"
#include "queues/queues.h"
#include "receiver/model.h"
#include "receiver/rcvr_state.h"
#include "receiver/sample.h"
#include "screen/graph.h"
#include "screen/mouse.h"
#include "screen/video.h"
#include "stats/adev.h"
#include "ui/prompts.h"
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int16_t pending_key;
uint8_t entry_key;
char edit_buf[81];
char dump_range = 'a';
uint8_t show_osc_params;

static void pages_to_front()
{
    if (text_mode) {
        set_display_page(0);
        set_text_page(0);
    }
}

// A closing prompt always leaves the plots redrawn (and, on the text-only screen,
// the status page shown again).
static uint16_t end_step()
{
    if (pending_key != 0) {
        pending_key = 0;
        if (text_mode) set_display_page(0);
        draw_plots();
    }
    return 0;
}

static void queue_restart()
{
    reset_queues();
    log_loaded = 0;
    end_scroll(1);
    redraw_all();
}

void redraw_all()
{
    hide_cursor();
    build_cursor();
    show_cursor();
    pages_to_front();
    clear_text_screen();
    show_log_status();
    request_config();
    draw_plots(1);
}

void view_toggle()
{
    if (view_stride == 1 && queue_interval > 0) {
        view_stride = (int32_t)3600 / hdiv_pixels / queue_interval;
    } else {
        day_plot = 0;
        view_stride = 1;
        set_layout();
    }
    if (view_stride < 1) view_stride = 1;
    view_stride_user = 0;
    scale_graphs();
    redraw_all();
}

// The typed value as the standard text-to-double conversion reads it; text that is
// no number, and the words for infinity and not-a-number, give 0.
static double entry_value()
{
    double v = strtod(edit_buf, nullptr);
    return std::isfinite(v) ? v : 0.0;
}

static float to_float(double v)
{
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
    return (float)v;
}

static int32_t to_i32(double v)
{
    if (!(v < 2147483647.0)) return 2147483647;
    if (v < -2147483648.0) return -2147483647 - 1;
    return (int32_t)v;
}

static void set_scale(float* scale, uint8_t* fixed, double v)
{
    if (v < 0) v = -v;
    *fixed = 1;
    if (v == 0) *fixed = 0;
    else *scale = to_float(v);
}

static void set_zero(float* zero, int16_t* follow, double v)
{
    if (edit_buf[0]) {
        *zero = to_float(v);
        *follow = 0;
    } else {
        *follow = 1;
    }
}

int apply_entry()
{
    double v = entry_value();
    switch (entry_key) {
    case 'c':
        if (v < -5.0) v = -5.0;
        if (v > 5.0) v = 5.0;
        discipline_cmd(4);
        set_dac_voltage((float)v);
        disc_enabled = 0;
        return 1;
    case 'd': set_scale(&dac_scale, &dac_scale_fixed, v); return 0;
    case 'o': set_scale(&osc_scale, &osc_scale_fixed, v); return 0;
    case 'p': set_scale(&pps_scale, &pps_scale_fixed, v); return 0;
    case 't': set_scale(&temp_scale, &temp_scale_fixed, v); return 0;
    case 'D': set_zero(&dac_zero, &dac_zero_auto, v); return 0;
    case 'O': set_zero(&osc_zero, &osc_zero_auto, v); return 0;
    case 'P':
        set_zero(&pps_zero, &pps_zero_auto, v);
        if (edit_buf[0]) pps_center = pps_zero;
        return 0;
    case 'T': set_zero(&temp_zero, &temp_zero_auto, v); return 0;
    case 'i':
        if (v < 1.0) {
            show_and_wait("Bad queue update interval");
            return 1;
        }
        queue_interval = to_i32(v + 0.5);
        last_dac_voltage = dac_zero = 1.0f;
        last_temperature = temp_zero = (float)convert_temp(30.0f);
        return 2;
    case 'r': {
        hide_cursor();
        int failed = read_log(edit_buf);
        show_cursor();
        if (failed == 0) {
            scroll_to(0);
            force_adevs();
            updates_paused = (uint8_t)(pause_opt ^ 1);
        }
        return 1;
    }
    case 's':
        if (v < 1.0) {
            show_and_wait("Bad survey size");
            return 1;
        }
        set_survey_params(1, 1, v >= 4294967295.0 ? 4294967295u : (uint32_t)v);
        start_survey();
        return 1;
    case 'w':
        dump_queue(edit_buf, dump_range);
        return 1;
    case 'v':
        if (v < 0) {
            show_and_wait("Bad show interval");
            return 1;
        }
        if (v == 0) {
            view_stride_user = 0;
            view_stride = 1;
        } else {
            // A stride beyond the whole queue shows nothing more, and keeps the
            // column arithmetic of the graphs in range.
            view_stride = to_i32(v * 3600.0 / queue_interval / plot_width + 0.5);
            if (view_stride > plot_q_size) view_stride = plot_q_size;
            if (view_stride < 1) view_stride = 1;
            view_stride_user = view_stride;
        }
        return 1;
    case '1': new_time_constant = to_float(v); break;
    case '2': new_damping = to_float(v); break;
    case '3': new_osc_gain = to_float(v); break;
    case '4': new_min_dac_volts = to_float(v); break;
    case '5': new_max_dac_volts = to_float(v); break;
    case '6': new_jam_sync_thresh = to_float(v); break;
    case '7': new_max_freq_offset = to_float(v); break;
    case '8': new_initial_dac = to_float(v); break;
    default: return 0;
    }
    set_disc_params();
    request_all_disc_params();
    return 1;
}

static bool is_confirm_key(int k) { return k && strchr("\x1b" "cehjpsu+-^", k) != nullptr; }
static bool is_menu_key(int k) { return k && strchr("adfgmztw!&", k) != nullptr; }

static void start_entry_empty(int key, const char* prompt)
{
    edit_buf[0] = 0;
    start_entry(key, prompt);
}

// A choice of the open menu `menu`: false when `key` is not one of its choices.
// Sets *entry when the choice opened an entry line (the prompt stays up).
static bool menu_choice(int menu, int key, bool* entry)
{
    *entry = false;
    switch (menu) {
    case 'a': {
        const char* types = strchr("ahmt", key);
        if (key && types) {
            adev_type = (int16_t)((types - "ahmt") * 2);
            adev_show = 0;
            force_adevs();
        } else if (key == 'o') adev_show = 1;
        else if (key == 'p') adev_show = 2;
        else return false;
        redraw_all();
        return true;
    }
    case 'd':
        if (key == 'd') {
            disc_enabled = 0;
            discipline_cmd(4);
            redraw_all();
        } else if (key == 'e') {
            disc_enabled = 1;
            discipline_cmd(5);
            redraw_all();
        } else if (key == 's') {
            if (!model_key_allowed('d', 's')) return true;
            snprintf(edit_buf, sizeof edit_buf, "%f", (double)dac_voltage);
            start_entry('c', "Enter DAC control voltage (ESC ESC to abort):");
            *entry = true;
        } else return false;
        return true;
    case 'f':
        switch (key) {
        case 'p': filter_pv ^= 1; break;
        case 's': filter_static ^= 1; break;
        case 'a': filter_alt ^= 1; break;
        case 'k': filter_kalman ^= 1; break;
        default: return false;
        }
        set_filter_config(filter_pv, filter_static, filter_alt, filter_kalman);
        return true;
    case 'g':
        switch (key) {
        case 'a': graph_adev ^= 1; break;
        case 'c': graph_count ^= 1; break;
        case 'd': graph_dac ^= 1; break;
        case 'o': graph_osc ^= 1; break;
        case 'p': graph_pps ^= 1; break;
        case 't': graph_temp ^= 1; break;
        case 'k': graph_constel ^= 1; break;
        case 's': case 'e': skip_marks = (uint8_t)((skip_marks & 1) ^ 1); break;
        case 'b': skip_marks = (uint8_t)((skip_marks & 2) ^ 2); break;
        case 'r': redraw_all(); return true;
        default: return false;
        }
        draw_plots();
        return true;
    case 'm':
        switch (key) {
        case 'a':
            autoscale ^= 1;
            if (!autoscale) {
                last_dac_voltage = dac_zero;
                last_temperature = temp_zero;
            }
            redraw_all();
            return true;
        case 'd': ask_scale("DAC"); break;
        case 'o': ask_scale("OSC"); break;
        case 'p': ask_scale("PPS"); break;
        case 't': ask_scale("TEMP"); break;
        default: return false;
        }
        *entry = true;
        return true;
    case 'z':
        switch (key) {
        case 'd': ask_zero("DAC"); break;
        case 'o': ask_zero("OSC"); break;
        case 'p': ask_zero("PPS"); break;
        case 't': ask_zero("TEMP"); break;
        default: return false;
        }
        *entry = true;
        return true;
    case 't':
        if (key == 'g') set_timing_mode(0);
        else if (key == 'u') set_timing_mode(3);
        else return false;
        request_timing_mode();
        return true;
    case 'w':
        if (key != 'a' && key != 's') return false;
        snprintf(edit_buf, sizeof edit_buf, "%s", dump_name);
        start_entry('w', key == 'a' ? "Enter name of log file to write ALL queue info to (ESC ESC to abort):"
                                    : "Enter name of log file to write SCREEN area info to (ESC ESC to abort):");
        dump_range = (char)key;
        *entry = true;
        return true;
    case '!':
        if (key == 'w') send_warm_reset();
        else if (key == 'c') send_cold_reset();
        else if (key == 'h') send_factory_reset();
        else return false;
        redraw_all();
        return true;
    case '&': {
        static const char keys[] = "tdgnxjfi";
        static const char* const prompts[8] = {
            "Enter oscillator time constant in seconds (ESC ESC to abort):",
            "Enter damping factor (ESC ESC to abort):",
            "Enter oscillator gain in Hz/v (ESC ESC to abort):",
            "Enter minimum control voltage (ESC ESC to abort):",
            "Enter maximum control voltage (ESC ESC to abort):",
            "Enter jam sync threshold in ns (ESC ESC to abort):",
            "Enter max freq offset in ppb (ESC ESC to abort):",
            "Enter initial DAC voltage (ESC ESC to abort):",
        };
        const float* values[8] = {&new_time_constant,  &new_damping,         &new_osc_gain,
                                  &new_min_dac_volts,  &new_max_dac_volts,   &new_jam_sync_thresh,
                                  &new_max_freq_offset, &new_initial_dac};
        const char* p = key ? strchr(keys, key) : nullptr;
        if (!p) return false;
        int n = (int)(p - keys);
        snprintf(edit_buf, sizeof edit_buf, "%f", (double)*values[n]);
        start_entry('1' + n, prompts[n]);
        *entry = true;
        return true;
    }
    }
    return false;
}

// The command of a confirmed key.
static uint16_t confirmed(int key)
{
    switch (key) {
    case 27:
        erase_plot_area();
        vidstr(plot_row + 4, plot_col, LRED, "Exiting...");
        return 1;
    case 'c':
        updates_paused = 0;
        queue_restart();
        break;
    case 'e': save_segments(0xFF); break;
    case 'h':
        manual_holdover ^= 1;
        discipline_cmd(manual_holdover ? 2 : 3);
        break;
    case 'j': discipline_cmd(0); break;
    case 'p':
        pps_cfg_enable = (uint8_t)(pps_enabled ^ 1);
        set_pps_config(pps_cfg_enable, pps_polarity, cable_delay, 300.0f);
        break;
    case 's':
        snprintf(edit_buf, sizeof edit_buf, "%lu", (unsigned long)(survey_size ? survey_size : 2000));
        start_entry('s', "Enter number of samples for self survey (ESC ESC to abort):");
        break;
    case 'u':
        updates_paused ^= 1;
        if (!updates_paused) end_scroll(0);
        redraw_all();
        break;
    case '+':
        pps_polarity = 0;
        pps_cfg_enable = 1;
        set_pps_config(1, 0, cable_delay, 300.0f);
        break;
    case '-':
        pps_polarity = 1;
        pps_cfg_enable = 1;
        set_pps_config(1, 1, cable_delay, 300.0f);
        break;
    case '^':
        osc_cfg_polarity ^= 1;
        set_osc_sense(osc_cfg_polarity);
        break;
    }
    return 0;
}

// A key with no prompt up.
static uint16_t first_key(int key)
{
    if (key == 27 && view_held && !updates_paused) {
        scroll_key(0);
        return 0;
    }
    // Oscillator and disciplining commands of a receiver that has neither send nothing.
    if (key > 0 && key < 0x100 && strchr("dhj&^", key) && !model_key_allowed(key, 0)) return 0;
    if (is_confirm_key(key)) {
        confirm_key(key);
        return 0;
    }
    if (key == '&') {
        show_osc_params = 1;
        redraw_all();
        confirm_key('&');
        new_time_constant = time_constant;
        new_damping = damping;
        new_osc_gain = osc_gain;
        new_min_dac_volts = min_dac_volts;
        new_max_dac_volts = max_dac_volts;
        new_jam_sync_thresh = jam_sync_thresh;
        new_max_freq_offset = max_freq_offset;
        new_initial_dac = initial_dac;
        return 0;
    }
    if (is_menu_key(key)) {
        confirm_key(key);
        return 0;
    }
    switch (key) {
    case 'i': start_entry_empty('i', "Enter the queue update interval in seconds: (ESC to abort):"); break;
    case 'l':
        if (log_file) close_log();
        else open_log();
        break;
    case 'o':
        adev_overlap ^= 1;
        redraw_all();
        break;
    case 'r': start_entry_empty('r', "Enter name of log file to read (ESC to abort):"); break;
    case 'v':
        if (view_stride == 1) {
            snprintf(edit_buf, sizeof edit_buf, "%.2f", (plot_width / hdiv_pixels) / 3.0 + 0.004);
            start_entry('v', "Enter the plot view time in hours: (ESC ESC to abort):");
        } else {
            snprintf(edit_buf, sizeof edit_buf, "0");
            start_entry('v', "Enter the plot view time in hours: (0=normal,  ESC ESC to abort):");
        }
        break;
    case 'x': view_toggle(); break;
    case 'y':
        if (day_plot != 0) {
            day_plot = 0;
            view_stride = 2;
        } else {
            day_plot = day_plot_hours;
        }
        set_layout();
        view_toggle();
        break;
    case '@': zoom_to_cursor(); break;
    case '<': case '>': scroll_key(key); break;
    default: confirm_key('?'); break;
    }
    return 0;
}

uint16_t key_command(uint16_t key)
{
    if (kbd_lock >= 2) return 0;
    if (kbd_lock == 1) {
        if (pending_key == 0 && key != 27) return 0;
        if (key >= 0x100) {
            scroll_key(0);
            return end_step();
        }
    }
    if (entry_key != 0) {
        int k = edit_key(key);
        if (k == 27) {
            entry_key = 0;
            pages_to_front();
            return end_step();
        }
        if (k == 13) {
            if (edit_buf[0] == 0 && !(entry_key >= 'A' && entry_key <= 'Z')) {
                entry_key = 0;
                pages_to_front();
                return end_step();
            }
            int r = apply_entry();
            entry_key = 0;
            if (r == 2) queue_restart();
            else if (r == 1) redraw_all();
            return end_step();
        }
        return 0;
    }
    if (key >= 0x100) {
        if (pending_key == 0) scroll_key(key);
        return end_step();
    }
    int k = key;
    if (k >= 'A' && k <= 'Z') k += 'a' - 'A';
    if (pending_key == 0) return first_key(k);

    int open = pending_key;
    if (is_menu_key(open)) {
        bool entry;
        if (menu_choice(open, k, &entry)) return entry ? 0 : end_step();
        if (open == '&' && k == '&') {
            show_osc_params = 0;
            pending_key = 0;
            redraw_all();
            return end_step();
        }
    }
    // The prompt's own key confirms it; any other key closes it and does nothing else.
    int c = confirm_key(k);
    if (c && is_confirm_key(c)) return confirmed(c);
    return end_step();
}

void reset_keys()
{
    pending_key = 0;
    entry_key = 0;
    edit_buf[0] = 0;
    edit_len = 0;
    dump_range = 'a';
    show_osc_params = 0;
    new_time_constant = new_damping = new_osc_gain = new_min_dac_volts = new_max_dac_volts = 0.0f;
    new_jam_sync_thresh = new_max_freq_offset = new_initial_dac = 0.0f;
}
