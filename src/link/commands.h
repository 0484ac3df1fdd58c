// Receiver commands: one sender per TSIP command, the start-up configuration,
// the configuration request group and the rotating poll (owns poll_step).
#pragma once
#include <cstdint>

extern int16_t poll_step; // 0..25, position of the rotating poll

void init_receiver();
void request_config();
void poll_next();
void reset_commands();
