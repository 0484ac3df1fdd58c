// Placeholder until the deviations are built.
#include "stats/adev.h"

void force_adevs() {}
void update_adevs(int) {}
void write_all_devs() {}

// Placeholder until the deviations are built
dev_table pps_table;
dev_table osc_table;
