// Keyboard commands: one key at a time, with confirmations and menus. The module
// owns the oscillator-parameter display flag and the disciplining parameters
// being edited.
#pragma once
#include <cstdint>

extern uint8_t show_osc_params;      // flag: oscillator parameters replace the satellite table
extern float new_time_constant;      // seconds
extern float new_damping;            // factor
extern float new_osc_gain;           // Hz/V
extern float new_min_dac_volts;      // volts
extern float new_max_dac_volts;      // volts
extern float new_jam_sync_thresh;    // ns
extern float new_max_freq_offset;    // ppb
extern float new_initial_dac;        // volts

// Runs one key; the low 8 bits of the result are 1 when the program is to exit.
uint16_t key_command(uint16_t key);
// The full screen refresh; the panels refill as the receiver answers request_config.
void redraw_all();
void reset_keys();

// Pending: built with keys
extern int16_t pending_key;          // key whose prompt or menu is up; 0 = none

// Pending: built with the prompts
// Shows message under the plot area and waits for a key, decoding receiver reports
// meanwhile; returns the key.
int16_t show_and_wait(const char* message);
