// The NMEA output's end of the line: a pseudo-terminal the console makes (its slave
// named for the reader, optionally through a symbolic link), a TCP port it listens on
// (every client gets every sentence), or a serial device it opens at 9600 8N1 (what
// ts2phc and gpsd expect by default). Writes never wait: a reader that does not keep up
// loses sentences, never delays the console.
#pragma once
#include <cstddef>

// target: "pty", "pty:LINK", "tcp:HOST:PORT" or a device path. The pty's slave path
// goes to name (empty for the others). False (reason in err) when it cannot be opened.
bool plat_nmea_open(const char* target, char* name, size_t name_size, char* err, size_t err_size);
// Hands text to every reader; false (reason in err) when the device refused it or no
// reader took it. A TCP port without clients takes it (there is nobody to tell).
bool plat_nmea_write(const char* text, size_t n, char* err, size_t err_size);
// Takes on waiting TCP clients.
void plat_nmea_poll();
void plat_nmea_close();
