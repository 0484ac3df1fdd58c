// Graph scaling (scales and centre lines that follow the data in view) and the
// scroll commands that hold the view away from the newest data and let it go again.
#include "frame/settings.h"
#include "queues/queues.h"
#include "receiver/rcvr_state.h"
#include "screen/graph.h"
#include "screen/video.h"
#include <cmath>
#include <cstdint>

static const double scale_steps[] = {1,    2,    5,    10,    20,    25,    50,    100,   200,  250,
                                     500,  1000, 2000, 2500,  5000,  10000, 20000, 25000, 50000};

double nice_scale(double x)
{
    for (double s : scale_steps)
        if (s >= x) return s;
    return x;
}

// The data range of one trace over the entries in view.
struct trace_range {
    float min = 1e30f, max = -1e30f;
    void widen(float v)
    {
        if (v < min) min = v;
        if (v > max) max = v;
    }
};

// One scale step of a trace: half the larger distance from the centre to the data,
// spread over `half` divisions, in the scale's unit.
static double step_of(const trace_range& r, float centre, int half, float factor)
{
    float span;
    if (r.min < centre && centre <= r.max)
        span = r.max - centre > centre - r.min ? r.max - centre : centre - r.min;
    else if (r.max < centre)
        span = centre - r.min;
    else
        span = r.max - centre;
    // A damaged report's value near a float's limit would overflow the float steps (a
    // math error): such a trace gets the largest scale a float holds well.
    double wide = std::fmax(std::fabs((double)r.max - centre), std::fabs((double)centre - r.min));
    if (!(wide / half * factor < 1e30)) return wide != wide ? nice_scale(1.0) : 1e30;
    return nice_scale(span / (float)half * factor);
}

// A centre moved to a whole number of scale steps, toward zero.
static float on_step_grid(float centre, float factor, float scale)
{
    return std::trunc(centre * factor / scale) * scale / factor;
}

void scale_graphs()
{
    trace_range osc, pps, dac, temp;
    if (!temp_zero_auto) {
        if (temp_zero == 0.0f) temp_zero = last_temperature;
        temp.min = temp.max = temp_zero;
    }
    if (!dac_zero_auto) {
        if (dac_zero == 0.0f) dac_zero = last_dac_voltage;
        dac.min = dac.max = dac_zero;
    }
    if (!pps_zero_auto) {
        pps_center = pps_zero;
        pps.min = pps.max = pps_center;
    }
    if (!osc_zero_auto) {
        osc_center = osc_zero / 1000.0f;
        osc.min = osc.max = osc_center;
    }

    plot_column = 0;
    int32_t i = plot_q_out + view_start;
    while (plot_q_size > 0 && i >= plot_q_size) i -= plot_q_size;
    if (i < 0) i = plot_q_out;
    int32_t last = i;
    bool seen = false;
    while (i != plot_q_in) {
        plot_entry e = get_plot_q(i);
        if (autoscale && queue_interval > 0) {
            float n = (float)queue_interval;
            osc.widen(e.osc_sum / n);
            pps.widen(e.pps_sum / n);
            dac.widen(e.dac_sum / n);
            temp.widen(e.temp_sum / n);
        }
        seen = true;
        last = i;
        i = next_column(i);
        if (i < 0) break;
    }
    if (queue_interval <= 0) return;

    if (autoscale && seen) {
        int inner = ((plot_height / vdiv_pixels) & ~1) - 1;
        if (inner <= 0) inner = 1;
        int half = inner / 2;
        if (half < 1) half = 1; // only a plot under two divisions tall
        if (dac_zero_auto) dac_zero = (dac.max + dac.min) / 2;
        double dac_step = step_of(dac, dac_zero, half, 1000000.0f);
        if (temp_zero_auto) temp_zero = (temp.max + temp.min) / 2;
        double temp_step = step_of(temp, temp_zero, half, 1000.0f);
        if (pps_zero_auto) pps_center = (pps.max + pps.min) / 2;
        double pps_step = step_of(pps, pps_center, half, 1.0f);
        if (osc_zero_auto) osc_center = (osc.max + osc.min) / 2;
        double osc_step = step_of(osc, osc_center, half, 1000.0f);

        if (!dac_scale_fixed) dac_scale = (float)dac_step;
        if (!osc_scale_fixed) osc_scale = (float)osc_step;
        if (!pps_scale_fixed) pps_scale = (float)pps_step;
        if (!temp_scale_fixed) temp_scale = (float)temp_step;

        if (dac_zero_auto) last_dac_voltage = dac_zero = (dac.max + dac.min) / 2;
        if (temp_zero_auto) last_temperature = temp_zero = (temp.max + temp.min) / 2;
        if (pps_zero_auto) pps_center = (pps.max + pps.min) / 2;
        if (osc_zero_auto) osc_center = (osc.max + osc.min) / 2;
    } else if (last >= 1) {
        plot_entry e = get_plot_q(last - 1);
        float n = (float)queue_interval;
        if (dac_zero_auto) dac_zero = e.dac_sum / n;
        if (temp_zero_auto) temp_zero = e.temp_sum / n;
        if (pps_zero_auto) pps_center = e.pps_sum / n;
        if (osc_zero_auto) osc_center = e.osc_sum / n;
    }

    if (temp_zero_auto) temp_zero = on_step_grid(temp_zero, 1000.0f, temp_scale);
    if (dac_zero_auto) dac_zero = on_step_grid(dac_zero, 1000000.0f, dac_scale);
    if (osc_zero_auto) osc_center = on_step_grid(osc_center, 1000.0f, osc_scale);
    if (pps_zero_auto) pps_center = on_step_grid(pps_center, 1.0f, pps_scale);
}

void scroll_to(int32_t offset)
{
    view_at_oldest = offset == 0;
    if (offset >= plot_q_count) {
        int64_t o = (int64_t)plot_q_count - (int64_t)hdiv_tick * view_stride;
        offset = o < 0 ? 0 : (int32_t)o;
        sound_beep();
    } else if (offset < 0) {
        offset = 0;
        sound_beep();
    }
    view_mark = offset;
    view_held = 1;
    view_start = offset;
    draw_plots(1);
}

void scroll_to_index(int32_t i)
{
    int32_t d = i - plot_q_out;
    if (d >= plot_q_count) {
        d -= plot_q_count;
        sound_beep();
    }
    if (d < 0) {
        d = 0;
        sound_beep();
    }
    view_mark = d;
    view_held = 1;
    view_start = d;
    draw_plots(1);
}

void end_scroll(int redraw)
{
    view_held = 0;
    view_mark = plot_q_count;
    int64_t start = (int64_t)plot_q_in - (int64_t)(plot_width - scroll_step) * view_stride - plot_q_out;
    if (start < 0) {
        if (plot_q_wrapped) start += plot_q_size;
        if (start < 0) start = 0;
    }
    view_start = (int32_t)start;
    updates_paused = 0;
    if (redraw) draw_plots(1);
}

// A scroll position moved by `amount` entries, kept within 32 bits.
static int32_t moved(int64_t amount)
{
    int64_t o = (int64_t)view_mark + amount;
    if (o > INT32_MAX) o = INT32_MAX;
    if (o < INT32_MIN) o = INT32_MIN;
    return (int32_t)o;
}

// END: the newest screenful, held.
static void scroll_end()
{
    int64_t o = (int64_t)plot_q_count - (int64_t)plot_width * view_stride + 1;
    scroll_to(o < 0 ? 0 : (int32_t)o);
}

void scroll_key(int key)
{
    int64_t stride = view_stride, amount;
    switch (key) {
    case KEY_HOME: scroll_to(0); return;
    case KEY_END: scroll_end(); return;
    case KEY_LEFT: amount = hdiv_pixels * stride; break;
    case KEY_RIGHT: amount = -hdiv_pixels * stride; break;
    case KEY_PGUP: amount = plot_width * stride; break;
    case KEY_PGDN: amount = -plot_width * stride; break;
    case KEY_UP: case KEY_DOWN: case '<': case '>': {
        if (queue_interval <= 0) return;
        int32_t per = (key == KEY_UP || key == KEY_DOWN ? 3600 : 86400) / queue_interval;
        amount = key == KEY_UP || key == '<' ? per : -per;
        break;
    }
    default: end_scroll(1); return;
    }
    // A live view is first held at its newest screenful.
    if (!view_held)
        scroll_end();
    else
        scroll_to(moved(amount));
}
