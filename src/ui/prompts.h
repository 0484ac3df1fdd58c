// The prompts module owns the length of the entry line; it draws the help screen,
// the two-key confirmations and menus, the one-line text entry and the "Press any
// key" message, over the plot area or on text page 1 of the text-only screen.
#pragma once
#include <cstdint>

extern uint8_t edit_len; // characters in edit_buf

// The two-press protocol: the key when this press confirms the prompt the previous
// press opened, else 0.
int16_t confirm_key(int key);
void show_help();
// Opens the entry line under prompt; edit_buf may hold a default text.
void start_entry(int key, const char* prompt);
// One key for the open entry line: 13 accepted, 27 abandoned, else editing goes on.
int16_t edit_key(int key);
// Entry for a graph's scale factor or zero line; name "DAC", "OSC", "PPS" or "TEMP".
void ask_scale(const char* name);
void ask_zero(const char* name);
// Shows message, keeps the receiver serviced until a key comes, returns that key.
int16_t show_and_wait(const char* message);
