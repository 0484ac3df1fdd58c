// The console's commands as the simulated receiver takes them: requests answered
// with their reports, settings applied to the model (later reports show them),
// discipline commands and resets; anything else is answered with 0x13.
#pragma once
#include <cstdint>

// `b` holds the id and the de-stuffed data of one whole packet.
void handle_command(const uint8_t* b, int len);
