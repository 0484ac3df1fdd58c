// Placeholder until the simulator can be launched from the console.
#include "platform/sim_launch.h"

bool sim_launch(const char*, char*, size_t) { return false; }
void sim_stop() {}
