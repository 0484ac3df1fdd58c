// Keyboard commands: one key at a time, with confirmations and menus. The module
// owns the open prompt and entry line, the dump range, the oscillator-parameter
// display flag and the disciplining parameters being edited.
#pragma once
#include "link/commands.h" // the disciplining parameters being edited
#include <cstdint>

extern int16_t pending_key;          // key whose prompt, menu or help screen is up; 0 = none
extern uint8_t entry_key;            // key whose text entry is open; 0 = none
extern char edit_buf[81];            // the entry line, at most 80 characters
extern char dump_range;              // 'a' all queue data, 's' the range on screen
extern uint8_t show_osc_params;      // flag: oscillator parameters replace the satellite table

// Runs one key; the low 8 bits of the result are 1 when the program is to exit.
uint16_t key_command(uint16_t key);
// Acts on edit_buf for entry_key: 0 done, 1 redraw everything, 2 restart the queues.
int apply_entry();
// The full screen refresh; the panels refill as the receiver answers request_config.
void redraw_all();
// Between the normal view and one hour per grid division.
void view_toggle();
void reset_keys();
