// The receiver core's state as text, read with the core's headers only: what the
// headless core program prints and what the full program's state is compared with.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Feeds a capture's bytes through com_q, dispatching until all are taken; the
// packet cut off at their end is given up at once.
void core_replay(const std::vector<uint8_t>& bytes);
std::string core_state_text();
