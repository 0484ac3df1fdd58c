// The screen's view of the core: the observer that draws what the core tells it
// changed (the status lines of the reports, the graph's columns, the deviation
// tables, the log's status), with the few marks of what it last drew.
#pragma once
#include "receiver/changes.h"

int32_t screen_observe(const change_note& note);
// The log's status field (log_status_text) at row 5, column 38.
void show_log_status();
// Columns the "Mfg:" and "Ser:" lines last took, forgotten (a new receiver).
void reset_version_lines();
