// The log module owns the open log file and what goes into it (header blocks, data
// lines, the "#!" event lines of the other modules), its hourly reopen, the status
// field, the count of failed writes, the queue dump and the reader of log files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

extern FILE* log_file;             // open log, or null
extern int16_t log_hour;           // hours: time_hour of the last data line; 99 = none yet
extern uint8_t log_header_done;    // flag: a header block is written since the file was (re)opened
extern uint8_t log_loaded;         // flag: a log file was read into the queues (status field only)
extern uint32_t log_write_errors;  // count: writes, flushes, syncs and closes the system refused
extern uint8_t log_write_failed;   // flag: the last write failed; the next one that succeeds clears it
extern uint8_t log_reopen_failed;  // flag: an hourly reopen failed; each data line tries again
extern uint8_t log_dumping;        // flag: a queue dump has log_file; the live log is set aside
extern uint16_t read_interval_max; // seconds: the longest a header's interval is taken as by the
                                   // reader; 65535 (all the writer's field holds) but for fuzzing

void open_log();
void close_log();
// Close and open again, so that the next data line gets a fresh header.
void reopen_log();
// The text the log's status field shows (blanks to the field's width included) into buf; its
// colour.
int log_status_text(char* buf, size_t size);
// One data line of the current sample (and the header block first when due).
void write_log_line();
// What a "#!" event is about: the event program gets the kind's keyword in
// QUORVEL_KIND, one fixed word per kind.
enum event_kind : uint8_t {
    EVENT_ALARM,  // "alarm": critical or minor alarm bits changed
    EVENT_MODE,   // "mode": receiver mode, GPS status, discipline mode or state changed
    EVENT_SILENT, // "silent": no reports from the receiver for 10 s, or reports again
    EVENT_LINE,   // "line": the receiver's line lost, or back
    EVENT_LEAP,   // "leap": a leap second
    EVENT_UTC,    // "utc": a new UTC offset
    EVENT_STAMP,  // "stamp": a time stamp duplicated or skipped
    EVENT_TSIP,   // "tsip": a TSIP packet error
    EVENT_TIME,   // "time": the time service held or serving
    EVENT_KINDS
};
// The keyword of a kind ("alarm", "mode", ...).
const char* event_kind_name(event_kind kind);
// The one writer of "#!" lines (and of any other text for the open log, such as the
// "#\n" lines framing events), of one kind: nothing when no log is open.
void write_log_event(const char* text, event_kind kind);
// When set, every "#!" text given to write_log_event is handed here too, with its
// kind, log open or not.
extern void (*log_event_hook)(const char* text, event_kind kind);
// Whether "#!" lines are wanted at all: a log is open or the hook is set.
bool log_events_wanted();
// One data line from plot-queue entry i.
void write_entry_line(int32_t i);
// Writes the plot queue to file `name`: range 's' the entries of the graph's screen,
// anything else all. 0 when written, 1 when the file cannot be opened (said on screen).
int dump_queue(const char* name, char range);
// Reads a log file into the queues: 0 read (to its end, or stopped by the user), 1 it
// cannot be opened, 2 it is not a log file.
int read_log(const char* name);
// The data line of the current sample, exactly as the log holds it; its length, or 0
// when it does not fit.
size_t format_data_line(char* buf, size_t size);
void reset_log();

