/*
 * Keeps the screen in step with the program by answering change notes. screen_observe picks a
 * drawing function by the note's kind and passes it the note's argument or detail, while most
 * values come straight from the shared receiver state and settings. Texts are mostly padded to a
 * fixed width, because a new one is drawn over the old without clearing. The graph follows the
 * plot queue through plot_column and view_start, which a reset of the queues sets back together.
 * The start of a log read must come before its text lines, since it sets the place where they go.
 */
#include "screen/core_view.h"
#include "frame/keys.h"
#include "frame/settings.h"
#include "logs/log.h"
#include "queues/queues.h"
#include "receiver/rcvr_state.h"
#include "screen/dev_tables.h"
#include "screen/graph.h"
#include "screen/mouse.h"
#include "screen/panels.h"
#include "screen/video.h"
#include <cstdio>
#include <cstring>

// A month above 12 takes entry 0, so a bad byte from the receiver cannot index past the table.
static const char* month_name(unsigned month) { return month_names[month <= 12 ? month : 0]; }

// The layout of an identified receiver: one more satellite row, and the panels one
// row lower, on a screen tall enough.
static void ident_layout()
{
    if (scr_height >= 768) {
        sat_rows_max = 12;
        panel_top = 1;
    } else {
        sat_rows_max = 11;
        panel_top = 0;
    }
    // A full redraw is made only when ident_seen has changed. The row limits are set above, before
    // it, so that the redraw uses the new layout.
    if (ident_seen != ident_seen_drawn) {
        ident_seen_drawn = ident_seen;
        sat_rows = sat_rows_max;
        redraw_all();
    }
}

// Columns the "Mfg:" and "Ser:" lines took when last drawn: a four-digit hardware code
// or a ten-digit serial makes them longer than their format's width.
static int mfg_cols, ser_cols;

// Forgets the widths, so the next lines are padded to no more than their own length.
void reset_version_lines() { mfg_cols = ser_cols = 0; }

// Draws `text` at column 38, blanks after it over what a longer one left there.
static void draw_version_line(int row, const char* text, int* cols)
{
    char line[80];
    // The width is the larger of the old and new lengths: 16 characters after 20 get four blanks.
    // Afterwards cols takes the bare length, as the blanks need no erasing later.
    int n = (int)strlen(text);
    snprintf(line, sizeof line, "%-*s", *cols > n ? *cols : n, text);
    vidstr(row, 38, GREY, line);
    *cols = n;
}

static void show_mfg(const mfg_note& m)
{
    char text[64];
    // Only the hour comes from the note; the minutes are a fixed 00.
    snprintf(text, sizeof text, "Mfg: %02d:00  %02d %s %04d", m.hour, m.day, month_name(m.month), m.year);
    draw_version_line(3, text, &mfg_cols);
    snprintf(text, sizeof text, "Ser: %2d.%-8lu", m.code, (unsigned long)m.serial);
    draw_version_line(4, text, &ser_cols);
}

// Expects ten bytes, five for each version: major, minor, month, day and the year counted from
// 2000, so 4 is drawn as 2004.
static void show_sw_version(const uint8_t* v)
{
    // The three hints are all 21 characters long, so each covers the one before it.
    if (kbd_lock == 0)
        vidstr(0, 38, LBLUE, "Press SPACE for help ");
    else if (kbd_lock == 1)
        vidstr(0, 38, LBLUE, "Press ESC ESC to exit");
    else
        vidstr(0, 38, LBLUE, "Press BREAK to exit  ");
    char text[64];
    snprintf(text, sizeof text, "App: %2d.%-2d  %02d %s %02d", v[0], v[1], v[3], month_name(v[2]), v[4] + 2000);
    vidstr(1, 38, GREY, text);
    snprintf(text, sizeof text, "GPS: %2d.%-2d  %02d %s %02d", v[5], v[6], v[8], month_name(v[7]), v[9] + 2000);
    vidstr(2, 38, GREY, text);
}

static void show_filters()
{
    if (adev_show) return;
    int fr = filter_row + panel_top;
    // In graphics mode on a tall screen the block moves up a row, which cancels the extra row when
    // panel_top is 1.
    if (!text_mode && scr_height >= 768) fr--;
    char text[32];
    snprintf(text, sizeof text, "PV:      %s", filter_pv ? "ON " : "OFF");
    vidstr(fr, filter_col, filter_pv ? GREY : YELLOW, text);
    snprintf(text, sizeof text, "STATIC:  %s", filter_static ? "ON " : "OFF");
    vidstr(fr + 1, filter_col, filter_static ? GREY : YELLOW, text);
    snprintf(text, sizeof text, "ALTITUDE:%s", filter_alt ? "ON " : "OFF");
    vidstr(fr + 2, filter_col, filter_alt ? GREY : YELLOW, text);
    snprintf(text, sizeof text, "KALMAN:  %s", filter_kalman ? "ON " : "OFF");
    // With ident_seen the Kalman line is coloured like the others, yellow when off. Without it the
    // sense turns round: yellow when on, dark grey when off.
    int colour = ident_seen ? (filter_kalman ? GREY : YELLOW) : (filter_kalman ? YELLOW : DGREY);
    vidstr(fr + 3, filter_col, colour, text);
}

static void show_pps_config()
{
    // Only the ON/OFF field gives way to the deviation tables; the delay below is drawn in either
    // case.
    if (adev_show == 0) {
        if (pps_enabled)
            vidstr(panel_top + 16, 66, GREEN, "PPS: ON ");
        else
            vidstr(panel_top + 16, 66, YELLOW, "PPS: OFF ");
    }
    char text[48];
    // Seconds to nanoseconds: 5e-8 is drawn as 50.000000.
    snprintf(text, sizeof text, "Dly:%11.6f ns", pps_delay / 0.000000001);
    vidstr(5, 15, GREY, text);
}

static void show_model_note(const char* text)
{
    char line[32];
    // Pads to 30 columns and also cuts at 30, so a short note covers a long one and line cannot
    // overflow.
    snprintf(line, sizeof line, "%-30.30s", text);
    vidstr(5, 56, YELLOW, line);
}

static void show_time_flags()
{
    // The first match wins, so trouble hides the good news: flags 0x05 show "NO time avail"
    // although the UTC bit is set.
    if (time_flags & 0x04)
        vidstr(0, 0, LRED, "NO time avail");
    else if (time_flags & 0x08)
        vidstr(0, 0, LRED, "NO UTC offset");
    else if (time_flags & 0x10)
        vidstr(0, 0, YELLOW, "USER set time");
    else if (time_flags & 0x01)
        vidstr(0, 0, GREEN, "UTC time OK  ");
    else
        vidstr(0, 0, GREEN, "GPS time OK  ");
}

static void show_time(unsigned week)
{
    char text[48];
    snprintf(text, sizeof text, "%02d:%02d:%02d %s", time_hour, time_min, time_sec,
             (time_flags & 0x01) ? "UTC" : "GPS");
    vidstr(1, 0, GREY, text);
    snprintf(text, sizeof text, "%02d %s %04d", time_day, month_names[time_month], time_year);
    vidstr(2, 0, GREY, text);
    // Five columns are enough for any week, as screen_observe cuts the argument to 16 bits.
    snprintf(text, sizeof text, "Week: %5u", week);
    vidstr(3, 0, GREY, text);
    snprintf(text, sizeof text, "TOW:%7lu  ", (unsigned long)tow);
    vidstr(4, 0, GREY, text);
    snprintf(text, sizeof text, "UTC ofs:%3d", utc_offset);
    vidstr(5, 0, GREY, text);
}

// The graph follows the queue: the entry just completed at plot_q_in is drawn in the
// next column when the view is live and the stride is reached; a full screen scrolls.
static void follow_plot_entry(int draw)
{
    // While the view is live the mark moves with the queue; a held view keeps the mark where it
    // was.
    if (!view_held) view_mark = plot_q_count;
    // A held view still fills the free columns up to the right edge but does not scroll.
    if (draw && stride_count >= view_stride && (!view_held || plot_column < plot_width - 1)) {
        draw_column(plot_q_in);
        plot_column++;
        if (plot_column >= plot_width) {
            plot_column = (int16_t)(plot_column - scroll_step);
            // The offset of the left edge from plot_q_out. With a width of 800, a scroll step of
            // 100 and a stride of 2, column 800 becomes 700 and the view starts 1400 entries
            // before plot_q_in.
            view_start = plot_q_in - view_stride * (plot_width - scroll_step) - plot_q_out;
            if (view_start < 0) {
                // In a wrapped queue a negative offset goes once round the ring: -701 with a size
                // of 1000 becomes 299. If it is still negative, or the queue has not wrapped, the
                // view starts at the oldest entry.
                if (plot_q_wrapped) view_start += plot_q_size;
                if (!plot_q_wrapped || view_start < 0) view_start = 0;
            }
            draw_plots(1);
        } else if (autoscale && off_scale) {
            // A scroll has already redrawn the plots, so this is needed only when no scroll took
            // place.
            draw_plots(1);
            off_scale = 0;
        }
    }
}

void show_log_status()
{
    char text[32];
    int colour = log_status_text(text, sizeof text);
    vidstr(5, 38, colour, text);
}

// Where a log read writes its progress: the plot area, or text page 1.
static int read_row, read_col;

static void show_log_read(int what)
{
    if (what == 1) {
        if (text_mode) {
            set_text_page(1);
            set_display_page(1);
            read_row = plot_row;
            read_col = plot_col;
        } else {
            // The plot area is in pixels but text goes by character cells: a top of 320 with
            // 16-pixel characters is row 20.
            read_row = plot_top / char_height;
            read_col = plot_left / char_width;
        }
        erase_plot_area();
    } else if (what == 2) { // the pause message goes
        static const char blanks[81] =
            "                                                                                ";
        vidstr(plot_row + 3, plot_col, GREY, blanks);
    } else { // the field is on the status page
        // In text mode a log read draws on page 1, so the page in use is saved and put back after
        // the field is drawn on page 0.
        int16_t page = text_page;
        if (text_mode) set_text_page(0);
        show_log_status();
        if (text_mode) set_text_page(page);
    }
}

// The kind alone tells what detail points to, and the casts are not checked, so the sender must
// pass the matching type. The result has a meaning for ASK_KEEPALIVE only; other kinds return 0.
int32_t screen_observe(const change_note& note)
{
    switch (note.kind) {
    case CHANGE_DEFAULTS:
        text_cols = 80;
        text_rows = 25;
        panel_top = 1;
        break;
    case CHANGE_RESET:
        reset_sat_panel();
        reset_version_lines();
        break;
    case CHANGE_IDENTITY: ident_layout(); break;
    case CHANGE_MFG: show_mfg(*(const mfg_note*)note.detail); break;
    case CHANGE_SW_VERSION: show_sw_version((const uint8_t*)note.detail); break;
    case CHANGE_POSITION: draw_position(); break;
    case CHANGE_FILTERS: show_filters(); break;
    case CHANGE_PPS_CONFIG: show_pps_config(); break;
    case CHANGE_SATELLITES: draw_sat_panel(); break;
    case CHANGE_MODEL:
        redraw_all();
        draw_model_name();
        break;
    case CHANGE_MODEL_NOTE: show_model_note((const char*)note.detail); break;
    case CHANGE_TIME_FLAGS: show_time_flags(); break;
    case CHANGE_TIME: show_time((unsigned)(uint16_t)note.arg); break;
    // While the first plot is pending nothing is drawn here; CHANGE_FIRST_PLOT draws without that
    // test.
    case CHANGE_SERIES:
        if (adev_show == 0 && !first_plot_pending) draw_plots();
        break;
    case CHANGE_SECOND:
        // The deviation tables take the place of the receiver panel, but alarms are drawn in
        // either case.
        if (!adev_show) draw_rcvr_panel();
        draw_alarm_panel();
        break;
    case CHANGE_FIRST_PLOT:
        if (adev_show == 0) draw_plots(1);
        break;
    case CHANGE_STAMP_SKIP: vidstr(plot_row + 4, plot_col, LRED, (const char*)note.detail); break;
    case CHANGE_QUEUES_RESET:
        view_start = 0;
        plot_column = 0;
        break;
    case CHANGE_PLOT_ENTRY: follow_plot_entry(note.arg); break;
    case CHANGE_DEV_TABLE: set_dev_plot_scale((dev_table*)note.detail); break;
    case CHANGE_DEV_ROWS: draw_plots(); break;
    case CHANGE_DEV_TABLES: show_dev_tables(); break;
    case CHANGE_DEV_ALL_DUE: show_all_devs(); break;
    case ASK_KEEPALIVE: return cursor_shown ? 1 : 0;
    case CHANGE_KEEPALIVE: {
        // The lock is raised to 2 while the pointer is tracked, unless kbd_mouse_busy is set, and
        // then put back to its earlier value.
        uint8_t lock = kbd_lock;
        if (!kbd_mouse_busy) kbd_lock = 2;
        track_pointer();
        kbd_lock = lock;
        break;
    }
    case CHANGE_LOG_STATUS: show_log_status(); break;
    case CHANGE_DUMP_PROGRESS:
        vidstr(plot_top / char_height + 2, plot_left / char_width, LCYAN, (const char*)note.detail);
        break;
    case ASK_DUMP_VIEW: {
        // The sender provides room for two 64-bit numbers: the first entry and the number of
        // entries the view spans. The width is widened first, so the product is formed in 64 bits.
        int64_t* view = (int64_t*)note.detail;
        view[0] = view_first;
        view[1] = (int64_t)plot_width * view_stride;
        break;
    }
    case CHANGE_LOG_READ: show_log_read(note.arg); break;
    // The argument counts rows down from the place that the start of the log read set.
    case CHANGE_LOG_READ_TEXT: vidstr(read_row + note.arg, read_col, LCYAN, (const char*)note.detail); break;
    default: break;
    }
    return 0;
}
