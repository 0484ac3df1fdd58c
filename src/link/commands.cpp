// Placeholder until the command senders are built.
#include "link/commands.h"

int16_t poll_step;

void init_receiver() {}
void request_config() {}
void poll_next() {}
void reset_commands() { poll_step = 0; }
