// Keyboard commands: one key at a time, with confirmations and menus.
#pragma once
#include <cstdint>

// Runs one key; the low 8 bits of the result are 1 when the program is to exit.
uint16_t key_command(uint16_t key);
