// Calendar arithmetic of the simulator: civil dates, Unix and GPS seconds, and the
// YYYY-MM-DDTHH:MM:SS text of the --start option.
#pragma once
#include <cstdint>

const int64_t GPS_EPOCH_UNIX = 315964800;  // s, 1980-01-06 00:00:00 UTC as Unix time
const int64_t SECS_PER_WEEK = 604800;      // s
const int64_t ROLLOVER_SECS = 1024 * SECS_PER_WEEK; // s, one 10-bit week-number cycle

struct civil_time {
    int year, month, day;  // Gregorian date
    int hour, min, sec;    // sec may be 60 for a leap second
};

int64_t days_from_civil(int y, int m, int d); // days since 1970-01-01
void civil_from_days(int64_t days, int* y, int* m, int* d);
civil_time civil_from_unix(int64_t unix_s);   // unix_s: s since 1970-01-01, no leap seconds
// Parses YYYY-MM-DDTHH:MM:SS (years 1980-2200) into Unix seconds; false when malformed.
bool parse_datetime(const char* text, int64_t* unix_s);
