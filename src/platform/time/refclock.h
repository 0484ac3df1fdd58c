// The platform's reference-clock outputs and input: chrony's SOCK datagram on a Unix
// socket, the NTP shared-memory segment (ntpd, ntpsec, chrony), and a kernel PPS
// device through the RFC 2783 API with a thread of its own that records the assert
// edges. Nothing is ever read back from the socket or the segment.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int32_t PLAT_SOCK_MAGIC = 0x534f434b; // chrony's "SOCK"

// The datagram chrony's refclock_sock.c reads, into buf (at least plat_sock_size()
// bytes): the host time of the event, the offset of the true time from it, not a
// pulse, the leap field (0 none, 1 insert, 2 delete) and the magic number.
size_t plat_sock_size();
size_t plat_sock_build(uint8_t* buf, size_t size, int64_t host_ns, double offset_s, int leap);

// 0 when path is a socket or missing (chronyd makes it when it starts), else -1 with
// the reason in err.
int plat_sock_check(const char* path, char* err, size_t err_size);
// Sends one datagram to path without waiting; false (reason in err) when the socket is
// not there or not taking datagrams.
bool plat_sock_send(const char* path, const uint8_t* buf, size_t n, char* err, size_t err_size);

// Attaches the segment of key 0x4E545030 + unit, creating it; false (reason in err)
// when it cannot, or when one exists with another size.
bool plat_shm_open(int unit, char* err, size_t err_size);
// One sample with the count/valid handshake of mode 1: the true time and the host
// time of the event (ns since 1970), leap, precision (log2 s).
void plat_shm_write(int64_t true_ns, int64_t host_ns, int leap, int precision);
// The segment's size the readers expect.
size_t plat_shm_size();

// Opens a PPS device (without waiting: a FIFO or a device nobody answers never hangs)
// and starts its thread, recording assert edges, or clear edges when `clear`; false
// (reason in err) when it is not a character device that is a PPS source.
bool plat_pps_open(const char* device, bool clear, char* err, size_t err_size);
// Testing aid (--pps-feed): a plat_pps_open of this path binds a Unix datagram socket
// there instead of opening a kernel PPS device; each datagram "PPS SEQ SEC.NANOSEC\n"
// (the simulator's --pps-feed) is one assert edge, taken by the same thread, recorded
// and handed out as a device's edges are.
void plat_pps_feed(const char* path);
// Datagrams of the feed that were no edge (counted and skipped) since the start.
uint32_t plat_pps_bad();
// Takes the edges (host ns, oldest first) recorded since the last call, at most max.
int plat_pps_take(int64_t* edges, int max);

// Whether the kernel believes the host clock synchronised (adjtimex without STA_UNSYNC).
bool plat_host_clock_synced();

// Closes everything opened here.
void plat_refclock_close();
