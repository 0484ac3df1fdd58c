// Placeholder until the deviations are built.
#include "stats/adev.h"

void force_adevs() {}
void update_adevs(int) {}
void write_all_devs() {}
