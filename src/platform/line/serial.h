// The platform's serial line: opens the receiver's device (tty, pty, tcp:HOST:PORT
// or a capture file) and runs the reader thread that hands what it reads to the sink
// it was given when the line was opened.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// Where the reader's bytes go, and when to give up waiting: given by the opener, so
// that the line calls nothing above it.
struct serial_sink {
    // The bytes of one read from the line, in order, on the reader thread: one call per
    // read, so that what belongs to a read as a whole (when it arrived) can go with it.
    // A replayed capture's read may come in parts, none larger than room() said.
    void (*bytes)(const uint8_t* b, size_t n);
    // Host time (CLOCK_REALTIME, ns) at which the bytes of the next call were read, taken
    // when the read's wait ended; 0 for a replayed capture, whose bytes have no time.
    // May be null.
    void (*arrived)(int64_t read_ns);
    // Bytes the taker can hold now; a capture is replayed no faster than this frees up.
    int (*room)();
    // The program's stop flag: Ctrl-C, SIGTERM and SIGHUP set it to 1, and once it is
    // set waits for the device or an address lookup give up.
    std::atomic<int16_t>* stop;
};

// Opens `device`, whose reader will feed `sink`; false when it cannot be opened.
bool plat_serial_open(const char* device, const serial_sink& sink);
// Starts the reader thread (bytes begin to flow into the sink).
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
// The device is open: false from the moment the reader finds the line gone until a
// reopen succeeds (and before the first open).
bool plat_serial_line_open();
// Times the line was reopened after the device went away.
extern std::atomic<unsigned long> plat_serial_reconnects;
// Tests: when set, written bytes go here instead of to a device.
extern std::vector<uint8_t>* plat_serial_sink;
// When set, every chunk of bytes read from the line is handed here too (from the
// reader thread), before it goes to the sink. Set and cleared while the reader runs.
typedef void (*serial_rx_fn)(const uint8_t* bytes, size_t n);
extern std::atomic<serial_rx_fn> plat_serial_rx_hook;
// A live line is read whatever the taker is doing: bytes it has no room for are staged
// by the reader (up to this much, about 4 s of a line at a thousand times its rate, far
// more than a main-loop pass takes on a loaded machine) and handed over in order, each
// with the time it was read, as room frees up. Beyond it the oldest go over anyway and
// the taker counts the overrun.
constexpr size_t SERIAL_STAGED_MOST_BYTES = 4u << 20;
constexpr int SERIAL_ROOM_WAKE_BYTES = 512;                // room that wakes a reader waiting with staged bytes
extern std::atomic<size_t> plat_serial_backlog_peak_bytes; // most bytes staged at once since start
extern std::atomic<size_t> plat_serial_backlog_lost_bytes; // staged bytes forced over a full taker
// The reader of a capture file waits while the ring is full; the decoder calls this after taking bytes.
void plat_serial_consumed();
// The line is a capture file being replayed (it starts on a packet boundary).
bool plat_serial_replay();
// A replayed capture has been read to its end and every byte of it is in the sink.
bool plat_serial_replay_done();
// The address lookup of tcp:HOST:PORT (tests replace it), and how many lookups are
// still running; a stop does not wait for one that hangs.
struct addrinfo;
extern int (*plat_serial_resolve)(const char* host, const char* port, const addrinfo* hints, addrinfo** res);
extern std::atomic<int> plat_serial_lookups;
// Ctrl-C, SIGTERM, SIGHUP set the stop flag of the line's sink; installed once.
void plat_install_signals();
// What those signals do, for a presenter's own Ctrl-C: sets the stop flag and wakes
// the main thread. Async-signal-safe.
void plat_request_stop();
