// The NMEA time-of-day output owns --nmea-out and --nmea-talker: once a whole second
// has been decided by the time service, the RMC and ZDA sentences that name it (the
// second its PPS edge started), with status A only when the time service served that
// second, V otherwise; the bound on how late in the second a sentence may still go;
// and its counters. The sentences are built here without any I/O; the target (a pty
// the console makes, a TCP port it listens on, a serial device) is the platform's
// (platform/line/nmea_target.h).
//
// Which second a sentence names: linuxptp's ts2phc takes the last RMC read before a
// PPS edge and adds the time since it was read; 3.1 rounds that to the nearest
// second, later versions take the whole second before it plus one ("messages always
// follow the pulse"). Both give the right second for an RMC that names the edge just
// passed and arrives less than half a second after it, so that is what is written
// (as every GNSS receiver does, and as gpsd and ntpd's NMEA driver read it). A valid
// second decided later than NMEA_LATEST_NS after its edge is not written at all: the
// next edge then pairs with the sentence before, which both versions still number
// right (ts2phc counts the age of the sentence). 0.45 s leaves 50 ms for the reader to
// take it; the Thunderbolt decides 40-80 ms after the edge, the Resolution family,
// whose reports come about 0.3 s after it at 9600 baud, at about 0.4 s. A void second
// is always written: no reader takes a sample from it.
#pragma once
#include <cstddef>
#include <cstdint>

extern char nmea_target[256];        // --nmea-out: "pty", "pty:LINK", "tcp:HOST:PORT" or a device; empty = none
extern char nmea_talker[3];          // "GP" (default) or "GN"
extern char nmea_device[256];        // the pty's path once made (what ts2phc or gpsd opens); empty otherwise
extern uint32_t nmea_seconds_sent;   // seconds written (RMC, and ZDA when valid)
extern uint32_t nmea_valid_sent;     // of them, with status A
extern uint32_t nmea_late;           // valid seconds not written: decided too late in the second
extern uint32_t nmea_write_failures; // seconds no reader took (target gone, buffer full)
extern uint8_t nmea_last_valid;      // flag: the last second written had status A

// A sentence reaches the reader this long after its edge at the latest (see above).
constexpr int64_t NMEA_LATEST_NS = 450000000;
constexpr size_t NMEA_MAX_LEN = 82; // NMEA 0183: '$' to LF inclusive

// What one second's sentences say.
struct nmea_second {
    bool known;                           // the label is known (else empty time and date fields)
    int year, month, day, hour, min, sec; // UTC of the edge
    bool valid;                           // status A (else V)
    bool position;                        // lat and lon are known
    double lat_deg, lon_deg;
};

// "$" body "*HH\r\n" into out: the checksum is the XOR of the body's bytes. Returns
// the length, 0 when it does not fit or is longer than NMEA_MAX_LEN.
size_t nmea_finish(char* out, size_t size, const char* body);
// The RMC sentence of a second (talker "GP" or "GN"); 0 when it does not fit.
size_t nmea_rmc(char* out, size_t size, const char* talker, const nmea_second& s);
// The ZDA sentence of a second (only for a valid one: ZDA has no status field).
size_t nmea_zda(char* out, size_t size, const char* talker, const nmea_second& s);
// A second's UTC fields from seconds since 1970 (a leap second cannot be one).
void nmea_from_unix(int64_t unix_s, nmea_second* s);

// Opens the target (one line on standard error when it cannot: the console runs on).
void nmea_out_start();
void nmea_out_stop();
// The time service decided a second: `served` when it served it; `label_unix` its UTC
// (seconds since 1970) when the report was believed, else -1 (the receiver's own
// fields are then used, with status V); `edge_ns` the host time (CLOCK_REALTIME ns)
// of its edge, 0 when not known.
void nmea_out_second(bool served, int64_t label_unix, int64_t edge_ns);
// Each pass of the main loop: TCP clients are taken on.
void nmea_out_poll();
void reset_nmea_out();
