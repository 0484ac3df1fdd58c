// The log module owns the open log file and writes the sample lines and the "#!"
// event lines; it also reads a log back into the history.
#pragma once
#include <cstdint>
#include <cstdio>

extern FILE* log_file;   // open log, or null
extern int16_t log_hour; // hour of the last reopen; 99 = none

void open_log();
void close_log();
// Close and open again, so that the next data line gets a fresh header.
void reopen_log();
void show_log_status();
void write_log_line();
// The one writer of "#!" lines: writes `text` to the open log; nothing when none is open.
void write_log_event(const char* text);
// When set, every "#!" line given to write_log_event is handed here too, log open or not.
extern void (*log_event_hook)(const char* text);
// Whether "#!" lines are wanted at all: a log is open or the hook is set.
bool log_events_wanted();
// Reads a log file into the queues; non-zero on success.
int read_log(const char* name);
void reset_log();

// Pending: built with logs
extern uint8_t log_loaded; // flag: a log file has been read into the queues
// Writes plot_q to the file `name`: range 'a' all of it, 's' the entries on screen.
void dump_queue(const char* name, char range);
