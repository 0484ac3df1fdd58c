// The platform's serial line: opens the receiver's device (tty, pty, tcp:HOST:PORT
// or a capture file) and runs the reader thread that feeds com_rx_byte.
#pragma once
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
// True when the line is a capture file, which starts at a packet boundary.
bool plat_serial_is_capture();
// Times the line was reopened after the device went away.
extern unsigned long plat_serial_reconnects;
// Tests: when set, written bytes go here instead of to a device.
extern std::vector<uint8_t>* plat_serial_sink;
// The reader of a capture file waits while the ring is full; the decoder calls this after taking bytes.
void plat_serial_consumed();
// Ctrl-C, SIGTERM, SIGHUP set break_flag; installed once.
void plat_install_signals();
