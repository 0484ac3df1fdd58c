// The queues module owns the plot queue and the adev queue of samples.
#pragma once
#include <cstdint>

extern uint16_t plot_q_handle; // paged-memory handle; 0xDEAD = none

int ems_detect();
uint32_t ems_free_pages();
void ems_release(uint16_t handle);
void alloc_queues();
void reset_queues();
void put_adev_q();
void update_plot_q();
