// Placeholder until the queues are built. Linux has no paged memory, so it is never
// found. Until then the plot queue is the one entry being filled.
#include "queues/queues.h"
#include <cstring>

uint16_t plot_q_handle = 0xDEAD;
int32_t plot_q_in;
// Placeholder until the queues are built
int32_t plot_q_out;
int32_t plot_q_count;
static plot_entry current_entry;

int ems_detect() { return 0; }
uint32_t ems_free_pages() { return 0; }
void ems_release(uint16_t) {}
void alloc_queues() {}
void reset_queues()
{
    plot_q_in = 0;
    plot_q_out = 0;
    plot_q_count = 0;
    memset(&current_entry, 0, sizeof current_entry);
}
void put_adev_q() {}
void update_plot_q(int) {}
plot_entry get_plot_q(int32_t i)
{
    plot_entry e;
    if (i == plot_q_in)
        e = current_entry;
    else
        memset(&e, 0, sizeof e);
    return e;
}
void put_plot_q(int32_t i, const plot_entry& e)
{
    if (i == plot_q_in) current_entry = e;
}
