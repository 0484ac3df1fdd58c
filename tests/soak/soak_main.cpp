// The soak run: the console against the simulator for weeks of simulated time, with
// faults mixed in from a fixed seed, every unattended service in use and keys typed now
// and then; it checks memory, descriptors, counters, the log and the services, prints
// a table and exits 0 when every check held. scripts/soak.sh runs it; ctest runs the
// short form.
//
//   quorvel_soak [--days=N] [--speed=N] [--clients=N] [--load-days=N] [--seed=N] [--no-sse] [--sanitized]
//   quorvel_soak --check=DIR    the log of a kept run checked again against its record
#include "e2e/harness.h"
#include "soak/soak_check.h"
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using json = nlohmann::json;

namespace {

// ---- Settings of the run

struct soak_opts {
    int days = 41;
    double speed = 1000;
    int clients = 50;       // HTTP clients polling every 100 ms
    int load_days = 10;     // simulated days they poll for
    uint64_t seed = 21;
    bool sse = true;        // a client of the page's live stream, /events
    bool sanitized = false; // the sanitizer build: memory and CPU are the sanitizers', not judged
};
soak_opts o;

// ---- Small helpers

uint64_t rng_state;
uint64_t rnd()
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}
long long rnd_in(long long lo, long long hi) { return lo + (long long)(rnd() % (uint64_t)(hi - lo + 1)); }


int connect_local(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// One GET on a connection of its own: the status code (0 when it failed) and the body.
int http_get(int port, const std::string& path, std::string* body)
{
    int fd = connect_local(port);
    if (fd < 0) return 0;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) {
        close(fd);
        return 0;
    }
    std::string raw;
    char buf[16384];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, (size_t)n);
    close(fd);
    int status = 0;
    size_t head = raw.find("\r\n\r\n");
    if (head == std::string::npos || sscanf(raw.c_str(), "HTTP/1.%*d %d", &status) != 1) return 0;
    if (body) *body = raw.substr(head + 4);
    return status;
}

long proc_rss_kb(pid_t pid)
{
    std::string s = e2e_read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find("VmRSS:");
    return at == std::string::npos ? -1 : strtol(s.c_str() + at + 6, nullptr, 10);
}

int proc_fds(pid_t pid)
{
    std::string d = "/proc/" + std::to_string(pid) + "/fd";
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(d, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        n++;
    return ec && n == 0 ? -1 : n;
}

// utime + stime in clock ticks.
long long proc_cpu_ticks(pid_t pid)
{
    std::string s = e2e_read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = s.rfind(')');
    if (p == std::string::npos) return -1;
    std::vector<std::string> f;
    size_t i = p + 2;
    while (i < s.size()) {
        size_t j = s.find(' ', i);
        f.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    // Fields from the state on: utime is the 12th, stime the 13th.
    if (f.size() < 13) return -1;
    return atoll(f[11].c_str()) + atoll(f[12].c_str());
}

// ---- The fault schedule

struct fault {
    long long tick;
    std::string kind;  // cut, extra, repeat, skip, stall, hangup, alarm, leap, utc, gps
    long long len;     // hangup: simulated seconds; alarm: seconds until cleared
};

std::vector<fault> schedule(long long total)
{
    std::vector<fault> f;
    long long lo = 1800, hi = total - 1800;
    std::set<long long> used;
    auto pick = [&](long long margin) {
        for (;;) {
            long long t = rnd_in(lo, hi);
            bool near = false;
            for (long long u : used) near |= std::llabs(u - t) < margin;
            if (!near) {
                used.insert(t);
                return t;
            }
        }
    };
    auto n_of = [&](int per_day, int cap) { return std::min(cap, std::max(1, o.days * per_day)); };
    for (int i = 0; i < n_of(1, 32); i++) f.push_back({pick(30), "cut", 0});
    for (int i = 0; i < n_of(1, 16); i++) f.push_back({pick(30), "extra", 0});
    for (int i = 0; i < n_of(1, 16); i++) f.push_back({pick(30), "repeat", 0});
    for (int i = 0; i < n_of(1, 16); i++) f.push_back({pick(30), "skip", 0});
    for (int i = 0; i < std::min(8, o.days / 4 + 1); i++) f.push_back({pick(30), "stall", 0});
    for (int i = 0; i < std::min(12, o.days / 3 + 2); i++) f.push_back({pick(7200), "hangup", rnd_in(5, 120)});
    // Antenna open (the satellites go: holdover), cleared half an hour later.
    for (int i = 0; i < std::min(8, o.days / 4 + 1); i++) f.push_back({pick(7200), "alarm", 1800});
    f.push_back({total / 3, "utc", 0});
    f.push_back({total / 3 * 2, "gps", 0});
    f.push_back({total / 2, "leap", 0});
    std::sort(f.begin(), f.end(), [](const fault& a, const fault& b) { return a.tick < b.tick; });
    return f;
}

std::vector<std::string> sim_fault_args(const std::vector<fault>& f)
{
    std::vector<std::string> a;
    for (const fault& x : f) {
        std::string t = std::to_string(x.tick);
        if (x.kind == "stall") a.push_back("--stall=" + t + ":2600");
        else if (x.kind == "hangup") a.push_back("--hangup=" + t + ":" + std::to_string(x.len));
        else if (x.kind == "alarm") {
            a.push_back("--alarm=" + t + ":minor:0002");
            a.push_back("--clear=" + std::to_string(x.tick + x.len) + ":minor:0002");
        } else if (x.kind == "leap") a.push_back("--leap=" + t);
        else if (x.kind == "utc") a.push_back("--utc-at=" + t);
        else if (x.kind == "gps") a.push_back("--gps-at=" + t);
        else a.push_back("--" + x.kind + "=" + t);
    }
    // A byte in several million spoiled or lost.
    a.push_back("--corrupt=0.0000003");
    a.push_back("--drop=0.0000003");
    return a;
}

// ---- What the watchers collect


struct sample {
    long long at;     // simulated second
    long rss_kb;
    int fds;
    long long cpu_ticks;
    double wall;
};

// One datagram of the time service, as chronyd's SOCK reference clock reads it.
struct sock_sample {
    timeval tv;
    double offset;
    int pulse, leap, pad, magic;
};
struct sock_got {
    double host;      // s, the host time the console saw the second
    long long label;  // the second it is labelled with (Unix, UTC): host + offset, rounded
    int leap;
};

struct watch {
    std::mutex lock;
    std::atomic<bool> stop{false};
    std::atomic<bool> load_on{false};
    // Status file and page
    bool http_up = false;
    long long status_reads = 0, status_bad_json = 0, http_polls = 0, http_bad = 0;
    long long last_written = -1, longest_gap_s = 0, gap_over_2 = 0;
    long long load_longest_gap_s = 0;
    std::vector<std::string> gap_notes;
    long long sim_s = 0;            // simulated seconds done, from the status file's tow
    long long tow_first = -1, tow_last = -1, tow_wraps = 0;
    // Load clients
    std::atomic<long long> load_requests{0}, load_failures{0}, load_busy{0};
    // Sharing
    std::atomic<long long> share_bytes{0};
    std::atomic<bool> share_reader_lost{false};
    // SSE
    std::atomic<long long> sse_events{0};
    std::atomic<int> sse_status{-1};
    // Time service: the samples the SOCK listener took
    std::vector<sock_got> sock;
    long long sock_bad = 0; // datagrams of another size or magic
};
watch w;

void status_watcher(const std::string& path, int http_port)
{
    double next_http = e2e_now();
    while (!w.stop) {
        std::string text = e2e_read_file(path);
        if (!text.empty()) {
            json j = json::parse(text, nullptr, false);
            std::lock_guard<std::mutex> hold(w.lock);
            w.status_reads++;
            if (j.is_discarded() || !j.is_object()) {
                w.status_bad_json++;
            } else {
                long long written = j.value("written_unix", -1LL);
                if (w.last_written >= 0 && written > w.last_written) {
                    long long gap = written - w.last_written;
                    w.longest_gap_s = std::max(w.longest_gap_s, gap);
                    if (w.load_on) w.load_longest_gap_s = std::max(w.load_longest_gap_s, gap);
                    if (gap > 2) {
                        w.gap_over_2++;
                        if (w.gap_notes.size() < 10)
                            w.gap_notes.push_back("status writes " + std::to_string(gap) + " s apart at simulated second " +
                                                  std::to_string(w.sim_s));
                    }
                }
                if (written > w.last_written) w.last_written = written;
                const json& t = j["time"];
                if (t.is_object() && t["tow"].is_number() && t.value("valid", false) && t["tow"].get<long long>() > 0) {
                    long long tow = t["tow"].get<long long>();
                    if (w.tow_first < 0) w.tow_first = tow;
                    if (w.tow_last >= 0 && tow + 300000 < w.tow_last) w.tow_wraps++;
                    w.tow_last = tow;
                    w.sim_s = tow + w.tow_wraps * 604800 - w.tow_first;
                }
            }
        }
        if (e2e_now() >= next_http) {
            next_http += 1.0;
            std::string body;
            int code = http_get(http_port, "/status.json", &body);
            json j = json::parse(body, nullptr, false);
            std::lock_guard<std::mutex> hold(w.lock);
            // Counted from the first answer on: the server may not be up at the first poll.
            bool good = code == 200 && !j.is_discarded();
            w.http_up |= good;
            if (w.http_up) {
                w.http_polls++;
                w.http_bad += !good;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void load_client(int port, int id)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * id));
    while (!w.stop) {
        if (!w.load_on) {
            // The load starts when the driver says so (or the run ends first).
            e2e_wait_until([] { return w.load_on || w.stop; }, 1000);
            continue;
        }
        for (const char* path : {"/status.json", "/history.json"}) {
            std::string body;
            w.load_requests++;
            int code = http_get(port, path, &body);
            // 503: the console's main thread was held up for 3 s (a long dump): said, not a failure.
            if (code == 503) w.load_busy++;
            else if (code != 200 || json::parse(body, nullptr, false).is_discarded()) w.load_failures++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The reading client of --share: takes everything; it reconnects if it is ever dropped.
void share_reader(int port)
{
    int fd = -1;
    // The console's share server is up soon after start.
    e2e_wait_until(
        [&] {
            fd = connect_local(port);
            return fd >= 0 || w.stop;
        },
        10000, 20);
    char buf[65536];
    while (!w.stop && fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (!w.stop) w.share_reader_lost = true; // not the console's own end
            break;
        }
        w.share_bytes += n;
    }
    if (fd >= 0) close(fd);
}

// The page's live stream: it counts the events; an answer other than 200 stops it.
void sse_client(int port)
{
    int fd = connect_local(port);
    if (fd < 0) return;
    std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[8192];
    while (!w.stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, (size_t)n);
        if (w.sse_status < 0) {
            int st = 0;
            if (raw.find("\r\n\r\n") != std::string::npos && sscanf(raw.c_str(), "HTTP/1.%*d %d", &st) == 1) {
                w.sse_status = st;
                if (st != 200) break;
                raw.erase(0, raw.find("\r\n\r\n") + 4);
            }
        }
        size_t at;
        while ((at = raw.find("\n\n")) != std::string::npos) {
            w.sse_events++;
            raw.erase(0, at + 2);
        }
    }
    close(fd);
}

// The time service's listener: a datagram socket at path, as chronyd makes it.
int sock_listen(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sock_reader(int fd)
{
    sock_sample d;
    while (!w.stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = recv(fd, &d, sizeof d, 0);
        if (n < 0) continue;
        std::lock_guard<std::mutex> hold(w.lock);
        if (n != (ssize_t)sizeof d || d.magic != 0x534f434b) {
            w.sock_bad++;
            continue;
        }
        double host = d.tv.tv_sec + d.tv.tv_usec * 1e-6;
        w.sock.push_back({host, std::llround(host + d.offset), d.leap});
    }
}

// ---- The run

struct row {
    std::string what, value;
    bool ok;
};
std::vector<row> table;
bool all_ok = true;

void check(const std::string& what, const std::string& value, bool ok)
{
    table.push_back({what, value, ok});
    all_ok &= ok;
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

int run()
{
    rng_state = o.seed * 0x9E3779B97F4A7C15ull + 1;
    const long long total = (long long)o.days * 86400;
    const long long start_unix = 1767225600LL; // 2026-01-01T00:00:00Z
    // Shorter than the antenna alarms' holdover (half an hour): the time service is
    // held for the rest of each.
    const long long max_holdover_s = 600;
    std::string dir = e2e_make_dir();
    if (dir.empty()) return 2;
    printf("soak: %d simulated days at speed %g in %s\n", o.days, o.speed, dir.c_str());
    fflush(stdout);

    // The event program: notes each event, and now and then hangs for a while.
    std::string prog = dir + "/event.sh";
    {
        FILE* f = fopen(prog.c_str(), "w");
        fprintf(f, "#!/bin/sh\n"
                   "printf '%%s\\n' \"$1\" >> '%s/events.txt'\n"
                   "n=$(wc -l < '%s/events.txt')\n"
                   "[ $((n %% 7)) -eq 0 ] && sleep 20\n"
                   "exit 0\n",
                dir.c_str(), dir.c_str());
        fclose(f);
        chmod(prog.c_str(), 0755);
    }

    std::vector<fault> faults = schedule(total);
    std::vector<std::string> sargs = {"--locked", "--speed=" + fmt("%g", o.speed), "--seconds=" + std::to_string(total),
                                      "--seed=" + std::to_string(o.seed), "--start=2026-01-01T00:00:00", "--wait",
                                      "--hold", "--link=" + dir + "/gps"};
    std::vector<std::string> fa = sim_fault_args(faults);
    sargs.insert(sargs.end(), fa.begin(), fa.end());
    sim_proc sim;
    if (!sim_start(&sim, dir, sargs)) {
        fprintf(stderr, "soak: the simulator did not start: %s\n", e2e_read_file(sim.err_path).c_str());
        return 2;
    }
    int http_port = e2e_free_port(), share_port = e2e_free_port();
    std::string status = dir + "/status.json";
    // A short run keeps a smaller history, so that it is full well before the end.
    std::vector<std::string> cargs = {"--port=" + dir + "/gps", "/l", "--status=" + status,
                                      "--http=" + std::to_string(http_port), "--share=" + std::to_string(share_port),
                                      "--on-event=" + prog, "--chrony=" + dir + "/ref.sock",
                                      "--max-holdover=" + std::to_string(max_holdover_s)};
    long long queue_s = std::min<long long>(3 * 86400, total / 2);
    if (queue_s < 3 * 86400) cargs.push_back("/q=" + std::to_string(queue_s));
    // The time service's listener is there before the console: every second it serves is seen.
    int sock_fd = sock_listen(dir + "/ref.sock");
    console_proc con;
    if (!console_start(&con, dir, cargs)) {
        fprintf(stderr, "soak: the console did not start\n");
        sim_stop(&sim);
        return 2;
    }
    double t0 = e2e_now();

    std::vector<std::thread> threads;
    threads.emplace_back(status_watcher, status, http_port);
    threads.emplace_back(share_reader, share_port);
    // The client that stops reading: connected, never read, dropped once 64 KiB behind.
    int idle_share = -1;
    e2e_wait_until([&] { return (idle_share = connect_local(share_port)) >= 0; }, 10000);
    if (idle_share >= 0) {
        int small = 4096;
        setsockopt(idle_share, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    for (int i = 0; i < o.clients; i++) threads.emplace_back(load_client, http_port, i);
    if (o.sse) threads.emplace_back(sse_client, http_port);
    if (sock_fd >= 0) threads.emplace_back(sock_reader, sock_fd);

    auto sim_s = [] {
        std::lock_guard<std::mutex> hold(w.lock);
        return w.sim_s;
    };
    std::vector<sample> samples;
    auto take_sample = [&](long long at) {
        // The fewest of a few looks: a web request or an event program's start holds
        // a descriptor for a moment.
        int fds = proc_fds(con.pid);
        for (int i = 0; i < 5; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            int n = proc_fds(con.pid);
            if (n >= 0 && (fds < 0 || n < fds)) fds = n;
        }
        samples.push_back({at, proc_rss_kb(con.pid), fds, proc_cpu_ticks(con.pid), e2e_now()});
        const sample& s = samples.back();
        printf("soak: day %6.2f  rss %6ld kB  fds %3d  cpu %lld ticks  (%.0f s)\n", s.at / 86400.0, s.rss_kb, s.fds,
               s.cpu_ticks, s.wall - t0);
        fflush(stdout);
    };
    take_sample(0);

    // Keys now and then, one at a time: clear the queues, write all the history to a
    // file, pause and resume the updates, restart the survey. Every 6 simulated hours
    // one of them.
    // s s restarts the receiver's self-survey (ESC empties the offered size: 600 fixes).
    const char* const key_cycle[] = {"wa", "uu", "cc", "uu", "ss\x1b" "600\r"};
    const int key_kinds = 5;
    int key_n = 0;
    long long sample_every = o.days <= 3 ? 3 * 3600 : 86400;
    long long next_key = 6 * 3600, next_day = sample_every;
    long long dumps = 0, dump_bad_lines = 0, dump_data = 0, dumps_unfinished = 0;
    std::string dump_path = dir + "/DUMP.LOG";
    long long load_start = -1, load_end = -1, load_ticks0 = -1, load_ticks1 = -1;
    double load_wall0 = 0, load_wall1 = 0;
    bool load_done = false;
    double deadline = t0 + total / o.speed * 3 + 600;
    bool finished = false;
    while (e2e_now() < deadline) {
        if (e2e_read_file(sim.err_path).find("quorvel-sim: summary ") != std::string::npos) {
            finished = true;
            break;
        }
        if (console_wait_exit(&con, 0) >= 0) break; // ended by itself: the checks say so
        long long s = sim_s();
        if (!load_done && !w.load_on && s >= 3600 && o.clients > 0) {
            w.load_on = true;
            load_start = s;
            load_ticks0 = proc_cpu_ticks(con.pid);
            load_wall0 = e2e_now();
        }
        if (w.load_on && s >= 3600 + (long long)o.load_days * 86400) {
            w.load_on = false;
            load_done = true;
            load_end = s;
            load_ticks1 = proc_cpu_ticks(con.pid);
            load_wall1 = e2e_now();
        }
        if (s >= next_day) {
            take_sample(next_day);
            next_day += sample_every;
        }
        if (s >= next_key) {
            std::string k = key_cycle[key_n++ % key_kinds];
            if (k == "wa") {
                unlink(dump_path.c_str());
                console_keys(&con, "wa\r");
                // The dump ends with its deviation blocks; the driver checks it and removes it.
                bool done = e2e_wait_until(
                    [&] { return e2e_log_dev_blocks(e2e_lines(e2e_read_file(dump_path))) >= 12; }, 120000);
                std::vector<std::string> lines = e2e_lines(e2e_read_file(dump_path));
                dumps++;
                dumps_unfinished += !done;
                for (const std::string& l : lines) {
                    if (!e2e_log_known_line(l)) dump_bad_lines++;
                    dump_data += std::regex_match(l, e2e_log_data_line);
                }
                unlink(dump_path.c_str());
            } else {
                console_keys(&con, k);
            }
            next_key += 6 * 3600;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (w.load_on) {
        w.load_on = false;
        load_end = sim_s();
        load_ticks1 = proc_cpu_ticks(con.pid);
        load_wall1 = e2e_now();
    }
    double sim_done_wall = e2e_now();
    // The console has taken in all that was sent when its status file, written after
    // the simulator finished, says a second has gone by without a report.
    bool quiet = finished && e2e_wait_until(
                                 [&] {
                                     std::string t = e2e_read_file(status);
                                     json j = json::parse(t, nullptr, false);
                                     if (j.is_discarded()) return false;
                                     return j.value("written_unix", 0LL) > (long long)time(nullptr) - 1 &&
                                            j["last_report_age_s"].is_number() &&
                                            j["last_report_age_s"].get<double>() >= 1.0;
                                 },
                                 120000);
    take_sample(total);
    json last_status = json::parse(e2e_read_file(status), nullptr, false);
    long long cpu_total = proc_cpu_ticks(con.pid);
    double wall_total = sim_done_wall - t0;
    w.stop = true;
    int code = console_stop(&con, 60000);
    if (idle_share >= 0) close(idle_share);
    for (std::thread& t : threads) t.join();
    if (sock_fd >= 0) close(sock_fd);
    sim_stop(&sim);
    std::map<std::string, long long> summary = sim_summary(&sim);
    std::string out = console_output(&con);
    console_counts counts = parse_counts(out);

    // ---- Checks

    // The console's own CPU time per simulated second is judged, not its share of a
    // core: the share grows on a machine whose other work slows the run's wall clock
    // and the console's caches alike; the time per simulated second is the work done
    // for each second (at speed 1 it is the share of a core: 1 ms per second is 0.1 %).
    // This machine kind measured 0.49 ms under 50 clients and 0.31 ms with 5;
    // the bound leaves room for a loaded 2-core machine.
    const double tick_s = 1.0 / (double)sysconf(_SC_CLK_TCK);
    const double cpu_ms_per_sim_s_max = 1.0;

    check("simulator ran its seconds", fmt("%lld of %lld", summary["seconds"], total),
          finished && summary["seconds"] == total);
    check("console caught up at the end", quiet ? "yes" : "no", quiet);
    check("exit code", std::to_string(code), code == 0);
    bool orderly = out.find("Done...") != std::string::npos && counts.packets >= 0;
    check("shutdown lines", orderly ? "\"Done...\" and \"N packets.  N bad packets\"" : "missing", orderly);

    // Memory and descriptors once the queues are full (the history is full after
    // queue_s; the deviation queue well before).
    long rss_lo = 1L << 40, rss_hi = 0;
    int fd_lo = 1 << 30, fd_hi = -1;
    // The history is full after queue_s, the deviation queue (33000 samples) well before.
    long long from = queue_s + 3600;
    for (const sample& s : samples) {
        if (s.at < from || s.rss_kb < 0) continue;
        rss_lo = std::min(rss_lo, s.rss_kb);
        rss_hi = std::max(rss_hi, s.rss_kb);
        fd_lo = std::min(fd_lo, s.fds);
        fd_hi = std::max(fd_hi, s.fds);
    }
    bool have = fd_hi >= 0;
    double from_day = from / 86400.0;
    check(fmt("RSS from day %.2f (kB)", from_day), have ? fmt("%ld .. %ld (spread %ld)", rss_lo, rss_hi, rss_hi - rss_lo) : "-",
          have && (o.sanitized || rss_hi - rss_lo <= 1024));
    check(fmt("descriptors from day %.2f", from_day), have ? fmt("%d .. %d", fd_lo, fd_hi) : "-", have && fd_hi == fd_lo);

    // Packets against the simulator's record of what it sent and spoiled.
    soak_record rec = record_faults(sim.record_path);
    std::map<std::string, long long>& kinds = rec.kinds;
    long long cuts = kinds["0x8F-AC cut short"], stalls = kinds["stall inside 0x8F-AC"],
              hangups = kinds["line hung up"], spoiled = kinds["byte corrupted"] + kinds["byte dropped"];
    long long sent = summary["sent_packets"], diff = sent - counts.packets;
    long long allowed_bad = cuts + stalls + hangups + spoiled + counts.com_errors;
    long long allowed_missing = 2 * (cuts + stalls + hangups) + 3 * spoiled + counts.com_errors;
    // Bytes the console lost from its ring (it fell behind) take packets with them: that
    // fails a run of the product, and is said but let pass under the sanitizers.
    bool ring_lost = counts.com_errors > 0;
    check("packets: sent - counted", fmt("%lld - %lld = %lld (allowed %lld)", sent, counts.packets, diff, allowed_missing),
          counts.packets >= 0 && diff >= 0 && (diff <= allowed_missing || (ring_lost && o.sanitized)));
    check("bad packets", fmt("%lld (cuts %lld, stalls %lld, hang-ups %lld, spoiled bytes %lld)", counts.bad, cuts,
                             stalls, hangups, spoiled),
          counts.bad >= cuts && counts.bad <= allowed_bad);
    check("serial errors (bytes lost in the ring)", std::to_string(counts.com_errors), !ring_lost || o.sanitized);
    // What the line's reader held for a main loop that fell behind, of the 4 MiB it may.
    long long backlog = last_status.is_object() ? last_status["counters"].value("line_backlog_peak_bytes", -1LL) : -1;
    check("line reader's backlog at its most (bytes of 4194304)", std::to_string(backlog),
          backlog >= 0 && backlog < 4194304);
    check("reconnects: console, simulator", fmt("%lld, %lld", counts.reconnects, summary["reconnects"]),
          counts.reconnects == summary["reconnects"] && counts.reconnects == hangups);
    // Bytes the simulator put on a line that went away before the console read them
    // never reach a sharing client.
    long long unshared = summary["sent_bytes"] - w.share_bytes;
    check("shared bytes: simulator - reader", fmt("%lld - %lld = %lld", summary["sent_bytes"], w.share_bytes.load(), unshared),
          !w.share_reader_lost && unshared >= 0 && unshared <= 4096 * hangups);
    long long share_dropped = last_status.is_object() ? last_status["counters"].value("share_clients_dropped", -1LL) : -1;
    check("share client that stopped reading: dropped", std::to_string(share_dropped), share_dropped >= 1);

    // The log, end to end.
    long long tow0 = gps_tow_of(start_unix, 18);
    // The product fails its run on bytes lost from the ring (the serial errors row); the
    // sanitizer build lets them pass, and the log may then miss the seconds they held:
    // a ring of 4096 bytes, a second of the stream at least 0x8F-AB and 0x8F-AC framed
    // (93 bytes).
    long long ring_lost_s = o.sanitized ? ring_lost_seconds(counts.com_errors, 4096, 93) : 0;
    log_check lc = check_log(dir + "/REDAZ.LOG", tow0, rec, ring_lost_s);
    check("log lines not parsed", std::to_string(lc.bad_lines), lc.bad_lines == 0 && lc.partial_last == 0);
    check("log data lines", fmt("%lld of %lld seconds", lc.data, total), lc.data > 0);
    check("log data lines without their hour's header", std::to_string(lc.wrong_hour), lc.wrong_hour == 0);
    check("log headers", std::to_string(lc.headers), lc.headers >= total / 3600);
    // The log spans the run; every gap in it is a fault of the record that may cost
    // it (each named below the table), or a week start.
    check("log spans the run: first, last second logged", fmt("%lld, %lld", lc.first_tick, lc.last_tick),
          lc.first_tick >= 0 && lc.first_tick <= 600 && lc.last_tick >= total - 60);
    check("missing seconds (in gaps; of them week starts, time of week 0)",
          fmt("%lld (%lld; %lld)", lc.missing, lc.gaps, lc.week_starts), lc.missing_unexplained == 0);
    check("log lines of a second logged before (without its fault or its event)",
          fmt("%lld (%lld)", lc.repeated, lc.repeated_unexplained), lc.repeated_unexplained == 0);
    check("missing seconds without a fault in the record", std::to_string(lc.missing_unexplained),
          lc.missing_unexplained == 0);
    check("log lines with a time of week a spoiled byte changed",
          fmt("%lld (%lld without one in the record)", lc.spoiled_tow, lc.spoiled_tow_unexplained),
          lc.spoiled_tow_unexplained == 0);
    check("\"time stamp\" events without a fault in the record",
          fmt("%lld of %lld", lc.stamp_unexplained, lc.stamp_events), lc.stamp_unexplained == 0);
    check("deviation blocks at the end", std::to_string(lc.dev_headers), lc.dev_headers >= 12);

    // Every event program run, or counted as not run.
    long long run_events = (long long)e2e_lines(e2e_read_file(dir + "/events.txt")).size();
    long long dropped = 0, failed = 0, waiting = 0;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(\*\*\* (\d+) EVENTS NOT RUN \(too many waiting\))")))
        dropped = std::stoll(m[1]);
    if (std::regex_search(out, m, std::regex(R"(\*\*\* (\d+) EVENTS FAILED TO RUN)"))) failed = std::stoll(m[1]);
    if (std::regex_search(out, m, std::regex(R"(\*\*\* (\d+) EVENTS NOT RUN \(still waiting at exit\))")))
        waiting = std::stoll(m[1]);
    check("events: in the log = run + dropped + failed + waiting",
          fmt("%lld = %lld + %lld + %lld + %lld", lc.events, run_events, dropped, failed, waiting),
          lc.events > 0 && lc.events == run_events + dropped + failed + waiting);

    // The services.
    check("status file reads: not JSON", fmt("%lld of %lld", w.status_bad_json, w.status_reads),
          w.status_reads > 0 && w.status_bad_json == 0);
    check("page polls (/status.json each second): failed", fmt("%lld of %lld", w.http_bad, w.http_polls),
          w.http_polls > 0 && w.http_bad == 0);
    check("longest gap between status writes (s)", std::to_string(w.longest_gap_s), w.longest_gap_s <= 2);
    if (o.clients > 0) {
        check(fmt("load: %d clients, simulated seconds", o.clients), fmt("%lld .. %lld", load_start, load_end),
              load_start >= 0 && load_end > load_start);
        check("load: requests failed, answered busy (503)",
              fmt("%lld, %lld of %lld", w.load_failures.load(), w.load_busy.load(), w.load_requests.load()),
              w.load_requests > 0 && w.load_failures == 0);
        check("load: longest gap between status writes (s)", std::to_string(w.load_longest_gap_s),
              w.load_longest_gap_s <= 2);
        double cpu_s = (double)(load_ticks1 - load_ticks0) * tick_s;
        double cpu = load_wall1 > load_wall0 ? cpu_s / (load_wall1 - load_wall0) * 100 : -1;
        double per_sim_ms = load_end > load_start ? cpu_s * 1000 / (double)(load_end - load_start) : -1;
        check("load: CPU per simulated second (ms; % of a core)", fmt("%.3f; %.1f", per_sim_ms, cpu),
              per_sim_ms >= 0 && (o.sanitized || per_sim_ms < cpu_ms_per_sim_s_max));
    }
    double cpu_all_s = (double)(cpu_total - samples.front().cpu_ticks) * tick_s;
    check("CPU per simulated second over the run (ms; % of a core)",
          fmt("%.3f; %.1f", cpu_all_s * 1000 / (double)total, cpu_all_s / wall_total * 100),
          o.sanitized || cpu_all_s * 1000 / (double)total < cpu_ms_per_sim_s_max);
    check("queue dumps (w a): done, unfinished", fmt("%lld, %lld", dumps, dumps_unfinished), dumps_unfinished == 0);
    check("queue dumps: lines not parsed", fmt("%lld (of %lld data lines)", dump_bad_lines, dump_data),
          dump_bad_lines == 0);
    if (o.sse)
        check("SSE events", fmt("%lld (status %d)", w.sse_events.load(), w.sse_status.load()),
              w.sse_status == 200 && w.sse_events > 0);

    // The time service against the record: each sample's label is a second the
    // simulator sent, in order, in step with the host time the console saw it at
    // (the simulator runs at o.speed), and none while the service must be held.
    {
        long long leap_k = -1;
        std::vector<std::pair<long long, long long>> unsent, gated; // [from, to) in simulated seconds
        for (const auto& [k, what] : rec.costly) {
            if (what == "leap second") leap_k = k;
            if (what == "skipped") unsent.push_back({k, k + 1});
        }
        for (const fault& f : faults) {
            if (f.kind == "hangup") unsent.push_back({f.tick, f.tick + f.len});
            if (f.kind == "alarm") gated.push_back({f.tick + max_holdover_s + 60, f.tick + f.len});
        }
        auto in = [](const std::vector<std::pair<long long, long long>>& v, long long k) {
            for (const auto& [a, b] : v)
                if (k >= a && k < b) return true;
            return false;
        };
        long long out_of_order = 0, not_sent = 0, while_gated = 0, out_of_step = 0, worst_step = 0;
        long long prev_k = -1;
        double prev_host = 0;
        const long long step_max = std::max(60LL, std::llround(0.6 * o.speed));
        std::vector<std::string> notes;
        for (const sock_got& g : w.sock) {
            long long k = g.label - start_unix;
            if (leap_k >= 0 && k >= leap_k) k++; // the inserted second: the labels after it are one behind
            if (prev_k >= 0 && k <= prev_k) out_of_order++;
            if (k < 0 || k >= total || in(unsent, k)) {
                not_sent++;
                if (notes.size() < 5) notes.push_back(fmt("sample labelled with simulated second %lld, not sent", k));
            }
            if (in(gated, k)) {
                while_gated++;
                if (notes.size() < 5) notes.push_back(fmt("sample at simulated second %lld while held", k));
            }
            if (prev_k >= 0) {
                // The host time between two samples at the simulator's speed, against their
                // labels; a stall between them holds the simulator's clock. At speed 1000 a
                // report read 50 ms late is 50 s out of step: the bound (0.6 s of wall time
                // at that speed) catches a label whose hour, day or week is wrong, not a
                // second or two.
                long long step = std::llabs((k - prev_k) - std::llround((g.host - prev_host) * o.speed));
                bool stalled = false;
                for (auto it = rec.costly.lower_bound(prev_k - 1); it != rec.costly.end() && it->first <= k + 1; ++it)
                    stalled |= it->second == "stall inside 0x8F-AC";
                if (!stalled) {
                    worst_step = std::max(worst_step, step);
                    if (step > step_max) {
                        out_of_step++;
                        if (notes.size() < 5)
                            notes.push_back(fmt("sample of simulated second %lld %lld s out of step with the host clock", k, step));
                    }
                }
            }
            prev_k = k;
            prev_host = g.host;
        }
        long long n = (long long)w.sock.size();
        // Above speed 1 the reports come many a wall-clock second: the time service must
        // refuse them all (a fast clock is never served); at speed 1 it serves most seconds.
        if (o.speed > 1)
            check("time service: samples at a speed above 1 (datagrams not understood)",
                  fmt("%lld of %lld seconds (%lld)", n, total, w.sock_bad), n == 0 && w.sock_bad == 0);
        else
            check("time service: samples (datagrams not understood)", fmt("%lld of %lld seconds (%lld)", n, total, w.sock_bad),
                  n >= total / 2 && w.sock_bad == 0);
        check("time service: labels out of order, of seconds not sent", fmt("%lld, %lld", out_of_order, not_sent),
              out_of_order == 0 && not_sent == 0);
        check("time service: samples while held (holdover past its limit)", std::to_string(while_gated),
              while_gated == 0 && !gated.empty());
        check("time service: labels out of step with the host clock (worst, s)",
              fmt("%lld (%lld)", out_of_step, worst_step), out_of_step == 0);
        for (const std::string& e : notes) lc.examples.push_back(e);
    }

    // The log read back with /r= into a second console: it reaches the last line.
    {
        std::string dir2 = dir + "/readback";
        mkdir(dir2.c_str(), 0755);
        sim_proc sim2;
        bool ok = sim_start(&sim2, dir2, {"--locked", "--wait", "--hold"});
        int port2 = e2e_free_port();
        console_proc con2;
        ok = ok && console_start(&con2, dir2, {"--port=" + sim2.device, "/0", "/r=" + dir + "/REDAZ.LOG",
                                               "--http=" + std::to_string(port2)});
        std::string want = lc.last_date + " " + lc.last_clock, got;
        double t_read = e2e_now();
        bool reached = ok && e2e_wait_until(
                                 [&] {
                                     std::string body;
                                     if (http_get(port2, "/history.json?hours=1", &body) != 200) return false;
                                     json j = json::parse(body, nullptr, false);
                                     if (j.is_discarded() || !j["time"].is_array() || j["time"].empty()) return false;
                                     got = j["time"].back().get<std::string>();
                                     return got == want;
                                 },
                                 600000);
        std::string body;
        json st = json::parse(http_get(port2, "/status.json", &body) == 200 ? body : "", nullptr, false);
        std::string log_status = st.is_object() ? st["log"].value("status", "") : "";
        int code2 = console_stop(&con2, 60000);
        sim_stop(&sim2);
        check("log read back with /r=: last sample", fmt("%s (%.0f s)", got.c_str(), e2e_now() - t_read), reached);
        check("read-back console: log field, exit code", log_status + ", " + std::to_string(code2),
              log_status == "Log: loaded" && code2 == 0);
    }

    // ---- The table
    printf("\nsoak: %d simulated days at speed %g, seed %llu, %.0f s of wall time%s\n", o.days, o.speed,
           (unsigned long long)o.seed, wall_total, o.sanitized ? " (sanitizer build: memory and CPU not judged)" : "");
    printf("| %-58s | %-60s | %s |\n", "check", "value", "ok");
    printf("|%s|%s|----|\n", std::string(60, '-').c_str(), std::string(62, '-').c_str());
    for (const row& r : table) printf("| %-58s | %-60s | %s |\n", r.what.c_str(), r.value.c_str(), r.ok ? "ok" : "FAIL");
    printf("\nsamples: day rss_kB fds\n");
    for (const sample& s : samples) printf("  %6.2f %7ld %3d\n", s.at / 86400.0, s.rss_kb, s.fds);
    std::string fk;
    for (auto& [k, v] : kinds) fk += " " + k + "=" + std::to_string(v);
    printf("faults in the record:%s\n", fk.c_str());
    printf("excused by the record:\n");
    for (const std::string& e : lc.excused) printf("  %s\n", e.c_str());
    for (const std::string& e : lc.examples) printf("  %s\n", e.c_str());
    for (const std::string& e : w.gap_notes) printf("  %s\n", e.c_str());
    if (!all_ok) {
        printf("console output:\n%s\nconsole errors:\n%s\n", out.c_str(), console_errors(&con).c_str());
        printf("soak: FAILED (files kept in %s)\n", dir.c_str());
        return 1;
    }
    printf("soak: all checks held\n");
    e2e_remove_dir(dir);
    return 0;
}

// The log of an earlier run checked again against its record (the run's folder is
// kept when a check failed, or with QUORVEL_E2E_KEEP).
int check_again(const std::string& dir)
{
    soak_record rec = record_faults(dir + "/record.txt");
    log_check lc = check_log(dir + "/REDAZ.LOG", gps_tow_of(1767225600LL, 18), rec);
    printf("log lines %lld, data %lld, headers %lld, not parsed %lld, partial last %lld, without their header %lld\n",
           lc.lines, lc.data, lc.headers, lc.bad_lines, lc.partial_last, lc.wrong_hour);
    printf("missing seconds %lld in %lld gaps (%lld week starts, time of week 0), %lld without a fault in the record\n",
           lc.missing, lc.gaps, lc.week_starts, lc.missing_unexplained);
    printf("lines with a spoiled time of week %lld (%lld without one in the record)\n", lc.spoiled_tow,
           lc.spoiled_tow_unexplained);
    printf("lines of a second logged before %lld (%lld without a repeat in the record)\n", lc.repeated,
           lc.repeated_unexplained);
    printf("\"time stamp\" events %lld (%lld without a fault in the record)\n", lc.stamp_events, lc.stamp_unexplained);
    for (const std::string& e : lc.excused) printf("  excused: %s\n", e.c_str());
    for (const std::string& e : lc.examples) printf("  %s\n", e.c_str());
    bool ok = lc.bad_lines == 0 && lc.partial_last == 0 && lc.wrong_hour == 0 && lc.missing_unexplained == 0 &&
              lc.spoiled_tow_unexplained == 0 && lc.repeated_unexplained == 0 && lc.stamp_unexplained == 0;
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&](const char* name) -> const char* {
            size_t n = strlen(name);
            return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
        };
        if (const char* v = val("--days=")) o.days = atoi(v);
        else if (const char* v = val("--speed=")) o.speed = atof(v);
        else if (const char* v = val("--clients=")) o.clients = atoi(v);
        else if (const char* v = val("--load-days=")) o.load_days = atoi(v);
        else if (const char* v = val("--seed=")) o.seed = strtoull(v, nullptr, 10);
        else if (a == "--sse") o.sse = true;
        else if (a == "--no-sse") o.sse = false;
        else if (a == "--sanitized") o.sanitized = true;
        else if (const char* v = val("--check=")) return check_again(v);
        else {
            fprintf(stderr, "usage: quorvel_soak [--days=N] [--speed=N] [--clients=N] [--load-days=N] [--seed=N] [--no-sse] [--sanitized]\n                    quorvel_soak --check=DIR\n");
            return 2;
        }
    }
    if (o.days < 1 || o.speed <= 0) return 2;
    return run();
}
