#include "frame/settings.h"
#include "receiver/rcvr_state.h"
#include "receiver/changes.h"
#include "logs/log.h"
#include <cstdio>
#include <cstring>

int16_t com_port;
uint8_t com_enabled;
int32_t adev_q_size;
uint8_t adev_q_size_set;
int32_t plot_q_size;
uint8_t plot_q_size_set;
int16_t ems_use;
double cable_delay;
uint8_t cable_delay_set;
uint8_t event_log;
uint8_t graph_adev, graph_count, graph_dac, graph_osc, graph_pps, graph_temp, graph_constel;
uint8_t skip_marks;
int32_t queue_interval;
uint8_t auto_interval;
int16_t day_plot;
int16_t day_plot_hours;
int32_t view_stride_user;
int32_t view_stride;
int32_t adev_period;
uint8_t kbd_lock;
uint8_t kbd_mouse_busy;
int32_t log_interval;
char log_name[256];
char read_log_name[256];
char dump_name[81];
float osc_scale, pps_scale, dac_scale, temp_scale;
uint8_t osc_scale_fixed, pps_scale_fixed, dac_scale_fixed, temp_scale_fixed;
uint8_t autoscale;
float dac_zero, osc_zero, pps_zero, temp_zero;
int16_t dac_zero_auto, osc_zero_auto, pps_zero_auto, temp_zero_auto;
int16_t adev_type;
uint8_t adev_show;
uint8_t adev_overlap;
uint8_t pps_cfg_enable;
uint8_t pps_cfg_polarity;
uint8_t pps_cfg_changed;
uint8_t osc_cfg_polarity;
uint8_t osc_cfg_changed;
int16_t req_utc, req_gps;
uint32_t survey_size;
uint8_t updates_paused;
uint8_t pause_opt;
char temp_unit;
char alt_unit;
char screen_size;
int16_t text_mode;
uint8_t no_mouse;
int16_t char_width, char_height;
int16_t tau_ladder;

uint8_t host_big_endian;
uint32_t ems_q_entries;
uint8_t rollover_fix;
char display_name[16];
char terminal_graphics[8];
char font_path[256];
int display_scale;
char snapshot_path[256];
int snapshot_every;
char sim_args[512];
uint8_t sim_wanted;
uint8_t quiet_start;
char config_path[256];

void set_defaults()
{
    com_port = 1;
    com_enabled = 1;
    adev_q_size = 22000;
    adev_q_size_set = 0;
    plot_q_size = 10800;
    plot_q_size_set = 0;
    ems_use = 1;
    cable_delay = 7.703472522287884e-08;
    cable_delay_set = 0;
    event_log = 1;
    graph_adev = 1;
    graph_count = 1;
    graph_dac = 1;
    graph_osc = 0;
    graph_pps = 1;
    graph_temp = 1;
    graph_constel = 0;
    skip_marks = 1;
    queue_interval = 1;
    auto_interval = 0;
    day_plot = 0;
    day_plot_hours = 24;
    view_stride_user = 0;
    view_stride = 1;
    adev_period = 1;
    kbd_lock = 0;
    kbd_mouse_busy = 0;
    log_interval = 1;
    snprintf(log_name, sizeof log_name, "%s", "REDAZ.LOG");
    read_log_name[0] = 0;
    snprintf(dump_name, sizeof dump_name, "%s", "DUMP.LOG");
    osc_scale = 25.0f;
    pps_scale = 2.0f;
    dac_scale = 50.0f;
    temp_scale = 100.0f;
    osc_scale_fixed = pps_scale_fixed = dac_scale_fixed = temp_scale_fixed = 0;
    autoscale = 1;
    dac_zero = osc_zero = pps_zero = temp_zero = 0.0f;
    dac_zero_auto = 1;
    osc_zero_auto = 0;
    pps_zero_auto = 0;
    temp_zero_auto = 1;
    adev_type = 0;
    adev_show = 0;
    adev_overlap = 1;
    pps_cfg_enable = 1;
    pps_cfg_polarity = 0;
    pps_cfg_changed = 0;
    osc_cfg_polarity = 0;
    osc_cfg_changed = 0;
    req_utc = req_gps = 0;
    survey_size = 0;
    updates_paused = 0;
    pause_opt = 0;
    temp_unit = 'C';
    alt_unit = 'm';
    screen_size = 0;
    text_mode = 0;
    no_mouse = 0;
    char_width = 8;
    char_height = 16;
    tau_ladder = 5;

    host_big_endian = 0;
    ems_q_entries = 0;
    rollover_fix = 1;
    display_name[0] = 0;
    snprintf(terminal_graphics, sizeof terminal_graphics, "auto");
    snprintf(font_path, sizeof font_path, "%s", DEFAULT_FONT_PATH);
    display_scale = 0;
    snapshot_path[0] = 0;
    snapshot_every = 0;
    sim_args[0] = 0;
    sim_wanted = 0;
    quiet_start = 0;
    config_path[0] = 0;

    // Initial values of variables other modules own.
    tell(CHANGE_DEFAULTS); // the screen's own: its text size and panel row
    sat_rows = 8;
    sat_rows_max = 8;
    filter_pv = 1;
    filter_static = 1;
    filter_alt = 1;
    filter_kalman = 0;
    pps_polarity = 0;
    osc_polarity = 0;
    disc_enabled = 1;
    last_rcvr_mode = 7;
    last_time_sec = 99;
    utc_offset = -32768;
    first_plot_pending = 1;
    log_hour = 99;
}
