// Placeholder until the log writer is built: the event writer already goes to an
// open log, but nothing opens one yet.
#include "logs/log.h"

FILE* log_file;
int16_t log_hour = 99;

void open_log() {}
void close_log()
{
    if (log_file) fclose(log_file);
    log_file = nullptr;
}
void reopen_log() {}
void show_log_status() {}
void write_log_line() {}
void (*log_event_hook)(const char* text);
bool log_events_wanted() { return log_file || log_event_hook; }
void write_log_event(const char* text)
{
    if (log_event_hook) log_event_hook(text);
    if (log_file) fputs(text, log_file);
}
int read_log(const char*) { return 0; }
void reset_log()
{
    close_log();
    log_hour = 99;
}
