#include "frame/program.h"
#include "frame/keys.h"
#include "frame/options.h"
#include "frame/service.h"
#include "frame/settings.h"
#include "link/com.h"
#include "link/commands.h"
#include "link/framing.h"
#include "link/tsip.h"
#include "logs/log.h"
#include "screen/core_view.h"
#include "platform/os/ems.h"
#include "platform/os/event.h"
#include "platform/line/serial.h"
#include "platform/line/sim_launch.h"
#include "platform/display/display.h"
#include "platform/display/snapshot.h"
#include "queues/queues.h"
#include "receiver/dispatch.h"
#include "receiver/rcvr_state.h"
#include "receiver/watch.h"
#include "remote/remote.h"
#include "screen/graph.h"
#include "screen/mouse.h"
#include "screen/video.h"
#include "ui/prompts.h"
#include "stats/adev.h"
#include <chrono>
#include "timesvc/timesvc.h"
#include "timesvc/nmea_out.h"
#include "timesvc/ptp_quality.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

void detect_ems()
{
    if (!ems_use) return;
    ems_use = (int16_t)ems_detect();
    if (!ems_use) return;
    uint32_t pages = ems_free_pages();
    if (pages <= 1)
        ems_use = 0;
    else
        ems_q_entries = (pages - 1) * (uint32_t)ems_page_records;
}

// What the core asks of the program: a key from the user, the receiver serviced
// during a long operation, the orderly end.
static int32_t program_observe(const change_note& note)
{
    switch (note.kind) {
    case ASK_KEY: return show_and_wait((const char*)note.detail);
    case ASK_KEY_WAITING: return key_waiting() ? 1 : 0;
    case ASK_TAKE_KEY: get_key(); break;
    case ASK_DRAIN: drain_com_q(); break;
    case ASK_END: shutdown(); break;
    case CHANGE_SERVICE_NOTE:
        if (presenter != SHOW_TERMINAL) fprintf(stderr, "quorvel: %s\n", (const char*)note.detail);
        break;
    default: break;
    }
    return 0;
}

void watch_presenters()
{
    watch_changes(screen_observe);
    watch_changes(program_observe);
}

int quorvel_main(int argc, char** argv)
{
    plat_fill_std_fds();
    watch_presenters();
    set_defaults();

    prescan_ems_pages(argc, argv);
    detect_ems();

    int r = parse_command_line(argc, argv);
    if (r >= 0) return r == 1 ? QUORVEL_EXIT_CONFIG : r;
    char why[80];
    if (snapshot_path[0] && !snapshot_path_ok(snapshot_path, why, sizeof why)) {
        printf("*** ERROR: Cannot write the snapshot %s: %s.\n", snapshot_path, why);
        return QUORVEL_EXIT_CONFIG;
    }
    if (!remote_start()) return QUORVEL_EXIT_CONFIG;
    if (!timesvc_start()) {
        remote_stop();
        return QUORVEL_EXIT_CONFIG;
    }
    nmea_out_start();
    ptp_quality_start();

    probe_byte_order();
    alloc_queues();
    set_layout();

    if (sim_wanted && !com_device[0]) {
        // The simulator's own words say what went wrong; no serial port was looked for.
        if (!sim_launch(sim_args, com_device, sizeof com_device)) return 1;
    }
    com_open();
    screen_open();
    if (text_mode == 0 && no_mouse == 0) {
        has_mouse = (uint8_t)reset_mouse();
        if (has_mouse) pointer_init();
    }
    com_open_handlers();
    remote_run();
    set_layout();

    osc_last_y = pps_last_y = dac_last_y = temp_last_y = (int16_t)(plot_top + plot_mid);
    sat_last_y = (int16_t)(plot_top + plot_height - vdiv_tick);

    if (view_stride_user != 0 && queue_interval != 0) {
        int32_t pw = plot_width > 0 ? plot_width : 1;
        view_stride = (int32_t)(((int64_t)view_stride_user * 3600 / queue_interval) / pw);
        if (view_stride < 1) view_stride = 1;
        view_stride_user = view_stride;
    }

    main_loop();
    shutdown();
    return 0;
}

static int64_t monotonic_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void skip_to_packet_end()
{
    if (com_q_ready() && !plat_serial_replay()) tsip_end();
}

void main_loop()
{
    draw_grid();
    show_log_status();

    if (com_enabled) {
        framing_start();
        init_receiver();
        skip_to_packet_end();
    }

    if (read_log_name[0]) {
        if (read_log(read_log_name) == 0) {
            scroll_to(0);
            force_adevs();
            updates_paused = (uint8_t)(pause_opt ^ 1);
        }
        draw_plots();
    }

    bool replay_shown = false; // the snapshot of a capture decoded to its end was written
    service_ready(!strcmp(display_name, "none"));
    while (!break_flag.load()) {
        bool busy = false;
        if (com_enabled && com_q_ready()) {
            dispatch_report();
            busy = true;
        } else if (com_enabled && !replay_shown && plat_serial_replay_done()) {
            replay_shown = true;
            screen_snapshot();
        }
        // A resized terminal shows the mode that fits it now; not under an open prompt.
        if (!pending_key && screen_refit()) {
            osc_last_y = pps_last_y = dac_last_y = temp_last_y = (int16_t)(plot_top + plot_mid);
            sat_last_y = (int16_t)(plot_top + plot_height - vdiv_tick);
            redraw_all();
        }
        track_pointer();
        if (key_waiting()) {
            busy = true;
            if (key_command((uint16_t)get_key()) & 0xFF) break;
        }
        com_check_math();
        watch_receiver_now();
        remote_poll();
        if (com_enabled) framing_watch(monotonic_ms());
        timesvc_poll();
        service_poll(monotonic_ms());
        nmea_out_poll();
        ptp_quality_poll();
        if (!busy) plat_wait_event(50);
    }
}

void watch_receiver_now()
{
    // A replayed capture ends in a silence that is no fault of the receiver's.
    if (!com_enabled || plat_serial_replay()) return;
    using namespace std::chrono;
    watch_receiver(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count(), com_line_open());
}

void drain_com_q()
{
    int16_t page = text_page;
    if (text_mode) set_text_page(0);
    uint8_t lock = kbd_lock;
    kbd_lock = 2;
    while (!break_flag.load() && com_enabled && com_q_ready()) {
        dispatch_report();
        watch_receiver_now();
        remote_poll();
    }
    kbd_lock = lock;
    if (text_mode) set_text_page(page);
}

void shutdown()
{
    remote_stop();
    timesvc_stop();
    nmea_out_stop();
    ptp_quality_stop();
    write_all_devs();
    close_log();
    com_close();
    screen_close();
    if (plot_q_handle != ems_no_handle) ems_release(plot_q_handle);
    sim_stop();

    if (com_errors.load()) printf("*** %lu COM PORT ERRORS!!!\n", (unsigned long)com_errors.load());
    if (math_errors) printf("*** %lu MATH ERRORS!!!\n", (unsigned long)math_errors);
    if (log_write_errors) printf("*** %lu LOG WRITE ERRORS!!!\n", (unsigned long)log_write_errors);
    printf("%lu packets.  %lu bad packets\n", (unsigned long)packet_count, (unsigned long)bad_packets);
    if (plat_serial_reconnects) printf("%lu serial line reconnects\n", plat_serial_reconnects.load());
    remote_shutdown_lines();
    fflush(stdout);
}
