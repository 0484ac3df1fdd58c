// Placeholder until the log writer is built: nothing is dumped.
#include "logs/log.h"

uint8_t log_loaded;
void dump_queue(const char*, char) {}
