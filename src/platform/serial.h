// The platform's serial line: opens the receiver's device (tty, pty, tcp:HOST:PORT
// or a capture file) and runs the reader thread that feeds com_rx_byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Opens `device`; false when it cannot be opened.
bool plat_serial_open(const char* device);
// Starts the reader thread (bytes begin to flow into com_q).
void plat_serial_start();
// Writes one byte, waiting for the device without spinning; false on failure.
bool plat_serial_write(uint8_t b);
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
// Ctrl-C, SIGTERM, SIGHUP set break_flag; installed once.
void plat_install_signals();
