// The platform's serial line: opens the receiver's device (tty, pty, tcp:HOST:PORT
// or a capture file) and runs the reader thread that feeds com_rx_byte.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// Opens `device`; false when it cannot be opened.
bool plat_serial_open(const char* device);
// Starts the reader thread (bytes begin to flow into com_q).
void plat_serial_start();
// Writes one byte, waiting for the device without spinning; false on failure.
bool plat_serial_write(uint8_t b);
// Closes the device if open and opens it again, as the reader does every 2 s after the
// line went away. A pseudo-terminal named by its own path is reopened only while it is
// the same one (its number may have gone to another program); a link to one is followed
// anew. False when it was not opened.
bool plat_serial_reopen();
// Framing of a tty line: 9600 8O1 when odd is set, else 8N1; applied now and at every
// reopen. False when the line is not a tty (parity means nothing there).
bool plat_serial_set_parity(bool odd);
// Stops the reader and closes the device.
void plat_serial_close();
// Times the line was reopened after the device went away.
extern unsigned long plat_serial_reconnects;
// Tests: when set, written bytes go here instead of to a device.
extern std::vector<uint8_t>* plat_serial_sink;
// When set, every chunk of bytes read from the line is handed here too (from the
// reader thread), before it goes into the ring.
extern void (*plat_serial_rx_hook)(const uint8_t* bytes, size_t n);
// The reader of a capture file waits while the ring is full; the decoder calls this after taking bytes.
void plat_serial_consumed();
// The line is a capture file being replayed (it starts on a packet boundary).
bool plat_serial_replay();
// A replayed capture has been read to its end and every byte of it is in com_q.
bool plat_serial_replay_done();
// The address lookup of tcp:HOST:PORT (tests replace it), and how many lookups are
// still running; a stop does not wait for one that hangs.
struct addrinfo;
extern int (*plat_serial_resolve)(const char* host, const char* port, const addrinfo* hints, addrinfo** res);
extern std::atomic<int> plat_serial_lookups;
// Ctrl-C, SIGTERM, SIGHUP set break_flag; installed once.
void plat_install_signals();
