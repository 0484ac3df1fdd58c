// Placeholder until the queues are built. Linux has no paged memory, so it is never found.
#include "queues/queues.h"

uint16_t plot_q_handle = 0xDEAD;

int ems_detect() { return 0; }
uint32_t ems_free_pages() { return 0; }
void ems_release(uint16_t) {}
void alloc_queues() {}
void reset_queues() {}
void put_adev_q() {}
void update_plot_q() {}
