// The soak's reading of a log against the simulator's record: which seconds the log
// lacks, which lines a spoiled byte moved, which "time stamp" events it holds, and for
// each of them the fault of the record that excuses it, or none. quorvel_soak and its
// unit test share it.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

// The faults of a record: simulated second -> what the simulator did there (the
// record's own words, "skipped", "byte dropped", ...), of the kinds that may cost the
// log a second or change a line; kinds counts every kind of note.
struct soak_record {
    std::multimap<long long, std::string> costly;
    std::set<long long> spoiled; // seconds with a byte corrupted or dropped
    std::map<std::string, long long> kinds;
};
soak_record record_faults(const std::string& path);

// The most seconds a fault of `kind` may take from the log; -1: no bound (the line
// gone away: the console reconnects on its own time), 0: the kind costs none.
long long fault_cost_s(const std::string& kind);

struct log_check {
    long long lines = 0, data = 0, headers = 0, events = 0, dev_headers = 0;
    long long bad_lines = 0, wrong_hour = 0, partial_last = 0;
    long long missing = 0, missing_unexplained = 0, gaps = 0;
    long long spoiled_tow = 0, spoiled_tow_unexplained = 0; // lines whose tow a spoiled byte changed
    long long week_starts = 0; // seconds with time of week 0, not logged
    long long stamp_events = 0, stamp_unexplained = 0; // "#! time stamp ..." lines
    long long repeated = 0, repeated_unexplained = 0;  // lines of a second logged before (said or not)
    long long first_tick = -1, last_tick = -1;          // simulated seconds of the first and last line
    std::string last_date, last_clock; // of the last data line: "YYYY-MM-DD", "HH:MM:SS"
    std::vector<std::string> excused;   // each gap, moved line and stamp event, with its fault
    std::vector<std::string> examples;  // what is wrong
};

// tow0: the time of week of simulated second 0. ring_lost_s: the seconds of reports
// the console counted as lost from its serial ring (it fell behind; the sanitizer build
// lets that pass): gaps the record does not excuse are excused, with their "time
// stamp" events, while they fit in it, and no further.
log_check check_log(const std::string& path, long long tow0, const soak_record& record, long long ring_lost_s = 0);
// The seconds of reports that `overruns` losses of the console's ring can hold at most:
// each drops what the ring held, and a second of the stream carries at least
// min_second_bytes.
long long ring_lost_seconds(long long overruns, long long ring_bytes, long long min_second_bytes);

long long gps_tow_of(long long unix_s, int utc_offset);
