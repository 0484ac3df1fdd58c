// Whole-program test harness: runs build/quorvel-sim and build/quorvel as child
// processes joined by a real pseudo-terminal (or TCP), gives the console keys on its
// standard input, waits for conditions with time limits, stops the console with
// SIGINT and hands back what both produced. Every run works in a scratch directory of
// its own (kept when QUORVEL_E2E_KEEP is set in the environment).
//
// The usual case is one call:
//
//   e2e_case c;
//   c.sim_args = {"--locked", "--speed=20", "--seconds=60", "--seed=1"};
//   e2e_result r = run_console_with_sim(c);
//   ASSERT_TRUE(r.ok) << r.error;
//   EXPECT_EQ(r.exit_code, 0);
//   EXPECT_EQ(r.counts.packets, r.sim["sent_packets"]);
//
// The simulator gets --wait (it sends nothing before the console's first command) and
// --hold (after its --seconds it keeps the line open, silent), so the console is
// stopped before the line closes and every byte sent has been counted. A case needs
// --seconds in sim_args, or the run lasts until timeout_ms.
//
// Tests of the simulator alone start it with sim_start and talk to it through a
// line_peer; e2e_packets takes what came back apart with a TSIP reader of the tests'
// own (sharing no code with the console or the simulator).
#pragma once
// The console's exit code for a configuration it cannot run (QUORVEL_EXIT_CONFIG).
constexpr int E2E_EXIT_CONFIG = 78;
#include <cstdint>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <sys/types.h>
#include <vector>

// ---- Files, directories, waiting

std::string e2e_make_dir();                      // a fresh scratch directory under /tmp
void e2e_remove_dir(const std::string& dir);     // unless QUORVEL_E2E_KEEP is set
std::string e2e_read_file(const std::string& path);
// The whole lines of a text (an unfinished last line is left out), without their newlines.
std::vector<std::string> e2e_lines(const std::string& text);
// Polls cond every 10 ms until it holds (true) or timeout_ms passed (false).
bool e2e_wait_until(const std::function<bool()>& cond, int timeout_ms, int poll_ms = 10);
// Sends sig to a child and reaps it within timeout_ms, else kills it: its exit code
// (128 + signal when a signal ended it).
int e2e_kill_and_reap(pid_t pid, int sig, int timeout_ms);
// A peer program (gpsd, ptp4l, ...) with its output and errors in the file out.
pid_t e2e_spawn_to(const std::vector<std::string>& argv, const std::string& out);
// Children ended (SIGTERM, then killed) and reaped whatever way the test ends, the
// last started first.
struct e2e_children {
    std::vector<pid_t> pids;
    ~e2e_children();
};
// A TCP port on 127.0.0.1 that was free a moment ago, for a server of the test's.
int e2e_free_port();
// A whole-number field (such as "packets") of the console's --status file; -1 while missing.
long long e2e_status_count(const std::string& path, const char* name);
double e2e_now();                                // s, monotonic
std::string e2e_sim_bin();                       // build/quorvel-sim

// ---- The simulator

struct sim_proc {
    pid_t pid = -1;
    std::string dir;          // scratch directory it runs in
    std::string device;       // first line of its output: what the console opens
    std::string record_path;  // dir/record.txt (--record is added)
    std::string out_path;     // its standard output
    std::string err_path;     // its standard error (seed, summary, messages)
    int exit_code = -1;
};

// Starts the simulator with args (and --record=dir/record.txt); waits up to 10 s for
// the device line. False when it exited or printed none (see err_path).
bool sim_start(sim_proc* sim, const std::string& dir, const std::vector<std::string>& args);
// Waits for its summary line: its --seconds have run and the console read the line.
bool sim_wait_summary(const sim_proc* sim, int timeout_ms);
// The counters of the summary (seconds, sent_packets, sent_bytes, lost_packets,
// received_packets, received_bad, corrupted_bytes, dropped_bytes, reconnects).
std::map<std::string, long long> sim_summary(const sim_proc* sim);
// Ends it with SIGTERM when it still runs; returns its exit code.
int sim_stop(sim_proc* sim);
// Runs it to the end by itself (no peer needed): for option errors and --help.
int sim_run_to_end(const std::vector<std::string>& args, std::string* out, std::string* err, int timeout_ms);
// The lines of its standard output: the device, then a new pty path after each hang-up.
std::vector<std::string> sim_output_lines(const sim_proc* sim);

// One packet the console sent, from the record: simulated seconds at arrival, and the
// id and data, de-stuffed. `ok` is false for a packet that was broken off.
struct record_line {
    double t;
    bool ok;
    std::vector<uint8_t> bytes;
};
std::vector<record_line> sim_record(const sim_proc* sim);
// What the simulator did at a second of its own, from the record's "# T second K: what"
// lines ("skipped", "sent twice", "alarm set", ...).
struct sim_event {
    long long second;
    std::string what;
};
std::vector<sim_event> sim_events(const sim_proc* sim);
// Records whose bytes begin with prefix (id, sub-code, ...).
std::vector<record_line> record_matching(const std::vector<record_line>& rec, const std::vector<uint8_t>& prefix);

// ---- The console

struct console_proc {
    pid_t pid = -1;
    int keys_fd = -1;         // write end of its standard input
    std::string dir;          // its working directory: log files land here
    std::string out_path, err_path;
    int exit_code = -1;
    bool stdin_closed = false; // set before console_start: no keys, standard input closed
    // Set before console_start ("130x50"): the console runs in a tmux pane of that size
    // on a server of its own (its screen the terminal's, its keys sent as the terminal's
    // bytes); what the pane shows after it ended is its output.
    std::string tmux_size;
    std::string tmux_cmd;     // "tmux -L SOCKET -f CONF" of that server
};

// Starts build/quorvel in dir with args; --display=none is added unless a --display is given.
bool console_start(console_proc* c, const std::string& dir, const std::vector<std::string>& args);
// Keys on its standard input: each byte one key; key_ext(scan) is an extended key.
void console_keys(console_proc* c, const std::string& keys);
std::string key_ext(uint8_t scan);
// Waits for it to end by itself: its exit code, or -1 after timeout_ms.
int console_wait_exit(console_proc* c, int timeout_ms);
// SIGINT, then waits (SIGKILL after timeout_ms): its exit code (128 + signal if killed).
int console_stop(console_proc* c, int timeout_ms = 15000);
std::string console_output(const console_proc* c);
// What the console printed after its start-up progress lines (memory set-up).
std::string after_startup(const std::string& out);
std::string console_errors(const console_proc* c);

// The counters the console prints at shutdown; -1 (packets, bad) when the line is missing.
struct console_counts {
    long long packets = -1;
    long long bad = -1;
    long long reconnects = 0;
    long long com_errors = 0;
};
console_counts parse_counts(const std::string& out);

// ---- One run of the console against the simulator

struct e2e_case {
    std::vector<std::string> sim_args;      // simulator options; give --seconds=N
    std::vector<std::string> console_args;  // console options; --port (and --display=none) are added
    std::string keys;                       // written to the console's standard input at start
    bool wait = true;                       // --wait: nothing is sent before the console's first command
    bool tcp = false;                       // the line is TCP (--tcp=0) instead of a pty
    // When set: after the simulator finished, wait (up to timeout_ms) until it holds for
    // the run's directory. Otherwise the run waits until the console's status file, written
    // after the simulator finished, says a second has gone by without a report: a console
    // behind on its input catches up first.
    std::function<bool(const std::string& dir)> caught_up;
    int timeout_ms = 90000;                 // for the simulator to finish
    std::string tmux_size;                  // "130x50": the console runs in a tmux pane (console_proc)
    std::string snapshot;                   // a file name such as "screen.txt": --snapshot=DIR/NAME, returned
    std::string log;                        // a file name in the run's directory to return (a log file)
};

struct e2e_result {
    bool ok = false;                        // both started, the simulator finished in time and exited 0
    std::string error;                      // what went wrong when not ok
    int exit_code = -1;                     // the console's
    std::string out, err;                   // the console's standard output and error
    console_counts counts;                  // parsed from out
    std::map<std::string, long long> sim;   // the simulator's summary
    std::string sim_err;                    // the simulator's standard error
    std::vector<std::string> sim_lines;     // the simulator's standard output
    std::vector<record_line> record;        // what the console sent
    std::vector<sim_event> events;          // what the simulator did, from the record
    std::string log, snapshot;              // contents of the named files ("" when absent)
};

e2e_result run_console_with_sim(const e2e_case& c);

// ---- The tests' own end of the line, and their own TSIP reader

struct line_peer {
    int fd = -1;
    std::string raw;                        // every byte received
    std::vector<std::pair<double, size_t>> arrivals; // (e2e_now(), raw.size() after the read)
};

// Opens a pty path (raw) or connects to tcp:HOST:PORT.
bool peer_open(line_peer* p, const std::string& device);
// Sends one packet given as id and data; framed and DLE-stuffed here.
void peer_send(line_peer* p, const std::vector<uint8_t>& packet);
// Reads for ms milliseconds, or until until() holds (checked at least every 20 ms).
void peer_read(line_peer* p, int ms, const std::function<bool()>& until = nullptr);
void peer_close(line_peer* p);

struct tsip_packet {
    std::vector<uint8_t> b;                 // id, then the de-stuffed data
    bool ok;                                // false: broken off by another packet start
    size_t end;                             // offset in the raw bytes just past its DLE ETX
};
std::vector<tsip_packet> e2e_packets(const std::string& raw);
// Packets that begin with prefix (for example {0x8F, 0xAB}).
std::vector<tsip_packet> packets_matching(const std::vector<tsip_packet>& all, const std::vector<uint8_t>& prefix);

// Big-endian fields of a packet, at a byte offset counted from the id.
uint16_t be16(const std::vector<uint8_t>& b, size_t off);
uint32_t be32(const std::vector<uint8_t>& b, size_t off);
float be_single(const std::vector<uint8_t>& b, size_t off);
double be_double(const std::vector<uint8_t>& b, size_t off);
// The bytes of v, most significant first (for building commands).
std::vector<uint8_t> bytes_single(float v);
std::vector<uint8_t> bytes_double(double v);
std::string e2e_hex(const std::vector<uint8_t>& b);

// ---- Log files the console wrote

// A data line (group 1: its hour); the time line of a header block of a log at one
// second (group 1: its hour, 2: GPS or UTC); the first line of a deviation block.
extern const std::regex e2e_log_data_line, e2e_log_header_line, e2e_log_dev_header;
// A line a log may hold: "#", a comment, a "#!" event or a data line.
bool e2e_log_known_line(const std::string& l);
// The number of data lines; *last (when given) the index of the last one, -1 when none.
int e2e_log_data_lines(const std::vector<std::string>& lines, int* last = nullptr);
// The number of deviation blocks; *first (when given) the index of the first one's
// first line, -1 when none.
int e2e_log_dev_blocks(const std::vector<std::string>& lines, int* first = nullptr);
