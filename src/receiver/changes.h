// The changes module owns the list of observers the core tells of what changed in
// its state (a report decoded, a second complete, a table recomputed, a queue
// restarted) and through which it asks what only the program around it can give (a
// key from the user, the receiver serviced during a long operation, the orderly
// end). The core never draws: the screen, the web server and the others read its
// state and are told here when to look; a run with no observer needs nothing else.
#pragma once
#include <cstdint>

enum change_kind : uint8_t {
    CHANGE_DEFAULTS,      // the settings were set to their defaults
    CHANGE_RESET,         // the receiver state was reset
    CHANGE_IDENTITY,      // an identity report came (ident_seen set)
    CHANGE_MFG,           // manufacturing line; detail: const mfg_note*
    CHANGE_SW_VERSION,    // software versions; detail: const uint8_t[10]
    CHANGE_POSITION,      // lat, lon, alt
    CHANGE_FILTERS,       // filter_pv, filter_static, filter_alt, filter_kalman
    CHANGE_PPS_CONFIG,    // pps_enabled, pps_polarity, pps_delay
    CHANGE_SATELLITES,    // sat_info
    CHANGE_MODEL,         // rcvr_model changed
    CHANGE_MODEL_NOTE,    // detail: const char* text about the model
    CHANGE_TIME_FLAGS,    // time_flags of a primary timing report
    CHANGE_TIME,          // time_* of a primary timing report; arg: GPS week
    CHANGE_SECOND,        // the second's status fields were applied
    CHANGE_SERIES,        // the PPS or OSC series restarted or changed name
    CHANGE_FIRST_PLOT,    // the first plot entry of the series is in the queue
    CHANGE_STAMP_SKIP,    // detail: const char* text of a log's time stamp skip
    CHANGE_QUEUES_RESET,  // the queues were emptied
    CHANGE_PLOT_ENTRY,    // a plot queue entry is complete at plot_q_in; arg: 1 to show it
    CHANGE_DEV_TABLE,     // a deviation table was computed; detail: dev_table*
    CHANGE_DEV_ROWS,      // a deviation table has more rows than any before
    CHANGE_DEV_TABLES,    // the shown deviation tables were recomputed
    CHANGE_DEV_ALL_DUE,   // the all-types deviation view is due again
    CHANGE_LOG_STATUS,    // the log was opened, closed, written or failed
    CHANGE_DUMP_PROGRESS, // detail: const char* text of a dump's progress
    ASK_DUMP_VIEW,        // detail: int64_t[2] to fill: the first plot_q index shown, the entries shown
    CHANGE_LOG_READ,      // a log read starts (arg 1) or ends (arg 0)
    CHANGE_LOG_READ_TEXT, // arg: row offset; detail: const char* progress text
    CHANGE_SERVICE_NOTE,  // detail: const char* message of the time service for a person or the journal
    ASK_KEEPALIVE,        // answer 1 when long loops are to call back (CHANGE_KEEPALIVE)
    CHANGE_KEEPALIVE,     // a long loop's terms passed the block
    ASK_KEY,              // detail: const char* message; answer: the key, 0 none
    ASK_KEY_WAITING,      // answer: 1 when a key is waiting (it is taken: ASK_TAKE_KEY)
    ASK_TAKE_KEY,         // takes the waiting key; arg: row offset of the message to clear
    ASK_DRAIN,            // keep the receiver serviced during a long operation
    ASK_END,              // the program ends now (a fatal fault): its orderly shutdown
    CHANGE_KINDS
};

// What a manufacturing report said, for CHANGE_MFG.
struct mfg_note {
    unsigned hour, day, month, year, code;
    uint32_t serial;
};

struct change_note {
    change_kind kind;
    int32_t arg;        // as the kind says
    const void* detail; // as the kind says; valid during the call only
};

// An observer handles the kinds it knows and returns 0 for the others; for an ASK_
// kind it returns the answer.
typedef int32_t (*change_observer)(const change_note& note);

extern uint32_t change_counts[CHANGE_KINDS]; // notes told of each kind since the reset

// Adds an observer (once; a second add of the same one does nothing); they are told in
// the order they were added.
void watch_changes(change_observer fn);
void unwatch_changes(change_observer fn);
// Tells every observer; the first non-zero answer, 0 when none gave one.
int32_t tell(change_kind kind, int32_t arg = 0, const void* detail = nullptr);
// Counts to zero; the observers stay (they are the program's wiring, not state).
void reset_changes();
