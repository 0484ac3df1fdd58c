#include "stats/adev.h"

// Placeholder until the deviation tables are built: nothing is shown.
void show_dev_tables() {}
