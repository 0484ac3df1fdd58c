// Placeholder until the deviations are built.
#include "stats/adev.h"

dev_table pps_table, osc_table;
uint8_t pps_recalc_count, osc_recalc_count;
int16_t max_dev_rows;

void force_adevs() {}
void update_adevs(int) {}
void write_all_devs() {}
