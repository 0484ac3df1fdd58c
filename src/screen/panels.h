// The status panels draw rcvr_state on the upper part of the screen; beyond
// rcvr_state's satellite counts and holdover_seen they own only the extent the
// satellite panel last drew, so that rows it no longer uses are blanked.
#pragma once
#include <cstddef>
#include <cstdint>

extern int16_t sat_panel_row, sat_panel_col; // text cells: where the satellite panel last drew
extern int16_t sat_panel_rows;               // text rows it drew there, header included
extern uint8_t sat_panel_params;             // flag: those were the oscillator parameters

void draw_alarm_panel();
void draw_rcvr_panel();
void draw_position();
void draw_sat_panel();
// Blanks the satellite table's rows beyond what sat_rows now allows (the cursor
// readout has taken rows), at once rather than at the next satellite report.
void trim_sat_panel();
void reset_sat_panel();
// The model's name at the top right, where the Thunderbolt's critical alarms are.
void draw_model_name();

// The panels' texts as drawn, trailing blanks included, with their colour; a code
// without a text of its own is formatted into buf.
const char* rcvr_mode_panel_text(uint8_t code, char* buf, size_t size, int* colour);
const char* disc_mode_panel_text(uint8_t code, char* buf, size_t size, int* colour);
const char* disc_activity_panel_text(uint8_t code, char* buf, size_t size, int* colour);
const char* gps_status_panel_text(uint8_t code, char* buf, size_t size, int* colour);
// "Bias:" and the receiver clock bias in ns, us or ms, whichever fits.
const char* clock_bias_text(float ns, char* buf, size_t size);
// Critical alarm bit 0-4 set or clear.
const char* critical_alarm_text(int bit, int set);
// Minor-alarm row 0-9 of the panel (bits 0, 1-2, 3, 4, 6-11) for the alarm bits.
const char* minor_alarm_text(int row, uint16_t alarms, int* colour);
