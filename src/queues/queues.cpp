#include "queues/queues.h"
#include "frame/settings.h"
#include "platform/os/ems.h"
#include "receiver/changes.h"
#include "receiver/rcvr_state.h"
#include "stats/adev.h"
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>

int32_t plot_q_in, plot_q_out, plot_q_count;
uint8_t plot_q_wrapped;
int16_t plot_q_secs;
int32_t stride_count;
int32_t adev_q_in, adev_q_out, adev_q_count;
uint16_t plot_q_handle = ems_no_handle;
int16_t ems_phys_page;
int16_t ems_mapped_page = -1;
int16_t ems_phys_count = -1;
int16_t tau_rows;

static plot_entry* plot_q;  // ordinary-memory plot queue, plot_q_size + 1 records
static adev_entry* adev_q;  // adev_q_size + 1 records

// Index i of the plot queue lives at byte i * 24 of ordinary memory, or in
// logical page i / 682 of the paged store.
static uint8_t* paged_record(int32_t i, int exit_code)
{
    int16_t page = (int16_t)(i / ems_page_records);
    if (page != ems_mapped_page) {
        uint8_t status = ems_map_page(plot_q_handle, ems_phys_page, (uint16_t)page);
        if (status) {
            printf("*** EMS ERROR %02X: map %04X:%04X to page %02X.\n", status, (unsigned)(uint16_t)page,
                   (unsigned)plot_q_handle, (unsigned)ems_phys_page);
            tell(ASK_END);
            exit(exit_code);
        }
        ems_mapped_page = page;
    }
    return ems_window(ems_phys_page) + (size_t)(i % ems_page_records) * sizeof(plot_entry);
}

// Indices outside the records (a stale index from another module) read as empty and
// store nothing rather than touch memory outside the queue.
static bool in_plot_q(int32_t i) { return i >= 0 && i <= plot_q_size; }

plot_entry get_plot_q(int32_t i)
{
    plot_entry e;
    if (!in_plot_q(i))
        memset(&e, 0, sizeof e);
    else if (plot_q_handle != ems_no_handle)
        memcpy(&e, paged_record(i, 90), sizeof e);
    else if (plot_q)
        e = plot_q[i];
    else
        memset(&e, 0, sizeof e);
    return e;
}

void put_plot_q(int32_t i, const plot_entry& e)
{
    if (!in_plot_q(i)) return;
    if (plot_q_handle != ems_no_handle)
        memcpy(paged_record(i, 91), &e, sizeof e);
    else if (plot_q)
        plot_q[i] = e;
}

void clear_plot_entry(int32_t i)
{
    plot_entry e;
    memset(&e, 0, sizeof e);
    put_plot_q(i, e);
}

int16_t tau_rows_for(int32_t slots)
{
    static const int32_t limits[] = {20,     40,     100,     200,     400,     1000,     2000,
                                     4000,   10000,  20000,   40000,   100000,  200000,   400000,
                                     1000000, 2000000, 4000000, 10000000, 20000000};
    int16_t rows = 3;
    for (int32_t limit : limits) {
        if (slots <= limit) return rows;
        rows++;
    }
    return 22;
}

// The paged store for `count` records of `size` bytes; false leaves the queue in
// ordinary memory.
static bool ems_alloc(int32_t count, int32_t size)
{
    if (size <= 0) return false;
    int32_t per_page = (int32_t)ems_page_bytes / size;
    if (per_page == 0) return false;
    int32_t pages = count / per_page + 1;
    if (!ems_detect() || ems_page_frame() == 0) return false;
    if ((uint16_t)ems_free_pages() < (uint16_t)pages) return false;
    uint16_t handle = ems_alloc_pages((uint16_t)pages);
    if (handle == ems_no_handle) return false;
    if (++ems_phys_count >= 4) {
        ems_release(handle);
        return false;
    }
    plot_q_handle = handle;
    ems_phys_page = ems_phys_count;
    ems_mapped_page = -1;
    return true;
}

void alloc_queues()
{
    // --quiet leaves out the progress lines, never the failures.
    if (ems_use && !quiet_start) printf("%lu EMS plot queue entries available\n", (unsigned long)ems_q_entries);
    if (!quiet_start) printf("\nInitializing memory...");
    fflush(stdout);

    if (ems_use && !adev_q_size_set) adev_q_size = 33000;
    adev_q_size += 1;
    free(adev_q);
    adev_q = (adev_entry*)calloc((size_t)adev_q_size + 1, sizeof(adev_entry));
    if (!adev_q) {
        printf("*** ERROR:  could not allocate %ld x %d byte adev queue\n", (long)adev_q_size + 1, 8);
        exit(1);
    }
    tau_rows = tau_rows_for(adev_q_size);

    if (ems_use) {
        if (!plot_q_size_set) plot_q_size = 259200;
        if ((uint32_t)plot_q_size > ems_q_entries) plot_q_size = (int32_t)ems_q_entries;
        ems_alloc(plot_q_size + 1, (int32_t)sizeof(plot_entry));
    }
    if (plot_q_handle == ems_no_handle) {
        // calloc of a large block maps fresh zero pages: memory grows with what is used.
        plot_q = (plot_entry*)calloc((size_t)plot_q_size + 1, sizeof(plot_entry));
        if (!plot_q) {
            printf("*** ERROR:  could not allocate %ld x %d byte plot queue\n", (long)plot_q_size + 1, 24);
            exit(1);
        }
    }
    reset_queues();
    if (!quiet_start) printf("\nDone...\n\n");
    fflush(stdout); // a journal or a pipe sees the start-up lines when they happen

}

void free_queues()
{
    free(plot_q);
    plot_q = nullptr;
    free(adev_q);
    adev_q = nullptr;
    if (plot_q_handle != ems_no_handle) ems_release(plot_q_handle);
    plot_q_handle = ems_no_handle;
    ems_mapped_page = -1;
    ems_phys_count = -1;
    ems_phys_page = 0;
    stride_count = 0;
}

void reset_queues()
{
    adev_q_in = adev_q_out = adev_q_count = 0;
    adev_count = 0;
    pps_recalc_count = osc_recalc_count = 0;
    max_dev_rows = 0;
    if (adev_q) adev_q[0] = {0.0f, 0.0f};
    plot_q_out = plot_q_in = plot_q_count = 0;
    plot_q_wrapped = 0;
    plot_q_secs = 0;
    tell(CHANGE_QUEUES_RESET);
    clear_plot_entry(0);
}

// A sum of an entry with one more second's value. A damaged report's value near a
// float's limit would overflow the sum, and the graphs' steps after it (math errors):
// finite sums are held within +-1e30, far beyond any real value, where the graph's own
// steps stay finite. Otherwise the float addition's own result (rounding a double sum
// of two floats gives it exactly); an infinity or a NaN read from a log stays one.
static float plot_sum(float sum, float v)
{
    if (!std::isfinite(sum) || !std::isfinite(v)) return sum + v;
    double s = (double)sum + (double)v;
    return (float)(s > 1e30 ? 1e30 : s < -1e30 ? -1e30 : s);
}

void update_plot_q(int draw)
{
    if (plot_q_size <= 0 || (!plot_q && plot_q_handle == ems_no_handle)) return;
    plot_entry e = get_plot_q(plot_q_in);
    e.osc_sum = plot_sum(e.osc_sum, osc_offset);
    e.pps_sum = plot_sum(e.pps_sum, pps_offset);
    e.dac_sum = plot_sum(e.dac_sum, dac_voltage);
    e.temp_sum = plot_sum(e.temp_sum, temperature);
    // The count field has four bits; a larger count must not reach the flag bits.
    uint8_t count = (uint8_t)(sat_count < 0 ? 0 : sat_count > 15 ? 15 : sat_count);
    e.flags = (uint8_t)((e.flags & 0xE0) | count | (sat_change & 0x80));
    if (time_flags & 0x01) e.flags |= flag_utc;
    e.hour = time_hour;
    e.minute = time_min;
    e.second = time_sec;
    e.day = (uint8_t)time_day;
    e.month = (uint8_t)time_month;
    e.year = time_year;
    put_plot_q(plot_q_in, e);
    sat_change = 0;

    plot_q_secs++;
    if (plot_q_secs < queue_interval) return;

    plot_q_secs = 0;
    stride_count++;
    tell(CHANGE_PLOT_ENTRY, draw);
    if (stride_count >= view_stride) stride_count = 0;

    plot_q_in++;
    if (plot_q_in >= plot_q_size) plot_q_in = 0;
    plot_q_count++;
    if (plot_q_count > plot_q_size) plot_q_count = plot_q_size;
    if (plot_q_in == plot_q_out) {
        plot_q_out++;
        if (plot_q_out >= plot_q_size) plot_q_out = 0;
        plot_q_count = plot_q_size;
        plot_q_wrapped = 1;
    }
    clear_plot_entry(plot_q_in);
}

void put_adev_q()
{
    if (!adev_q || adev_q_size <= 1) return;
    adev_q[adev_q_in] = {osc_offset, pps_offset};
    adev_q_in++;
    if (adev_q_in >= adev_q_size) adev_q_in = 0;
    if (adev_q_in == adev_q_out)
        adev_q_out++;
    else
        adev_q_count++;
    if (adev_q_out >= adev_q_size) adev_q_out = 0;
}

double get_adev_q(int series, int32_t i)
{
    int32_t slot = adev_q_out + i;
    if (slot >= adev_q_size) slot -= adev_q_size;
    if (!adev_q || slot < 0 || slot >= adev_q_size) return 0.0;
    const adev_entry& a = adev_q[slot];
    if (series & 1) return (double)a.pps_offset * 1e-9;
    return (double)a.osc_offset * 1e-7;
}
