// The platform's end of linuxptp's management socket: a Unix datagram socket of the
// console's own, bound so that ptp4l can answer (next to ptp4l's socket when that
// directory lets it, else an abstract address), sending to ptp4l's socket and reading
// its answers without ever waiting.
#pragma once
#include <cstddef>
#include <cstdint>

// Makes the socket; false (reason in err) when it cannot be made at all.
bool plat_ptp_open(const char* server_path, char* err, size_t err_size);
// One datagram to ptp4l's socket; false (reason in err) when it is not there or refuses.
bool plat_ptp_send(const uint8_t* buf, size_t n, char* err, size_t err_size);
// One waiting datagram into buf (at most cap bytes): its length, 0 when none waits.
// A longer datagram is cut to cap (and is then no valid answer).
size_t plat_ptp_recv(uint8_t* buf, size_t cap);
void plat_ptp_close();
