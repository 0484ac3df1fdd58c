#include "platform/line/serial.h"
#include "platform/os/event.h"
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

std::atomic<unsigned long> plat_serial_reconnects;
std::vector<uint8_t>* plat_serial_sink;

enum line_kind { LINE_NONE, LINE_TTY, LINE_TCP, LINE_FILE };

static char line_path[256];
static line_kind line_type = LINE_NONE;
static int line_fd = -1;            // guarded by line_mutex for swaps
static std::mutex line_mutex;
static std::thread reader;
static std::atomic<bool> reader_stop;
static int stop_pipe[2] = {-1, -1};
static std::mutex space_mutex;      // file replay waits here while the ring is full
static std::condition_variable space_cv;
static std::atomic<bool> replay_done; // the reader fed the whole capture to the ring

// Given at open, before the reader starts; the reader and the signal handlers only read it.
static serial_sink line_sink;
static std::atomic<int16_t> no_line_stop; // the stop flag before a line is opened

static bool stopping() { return line_sink.stop && line_sink.stop->load(); }

static char line_error[160]; // why the last open failed when errno cannot say; "" = see errno

// Waits for a non-blocking connect to finish: up to timeout_ms, or until the reader is
// told to stop (shutdown must not wait for a peer that drops connection attempts).
static bool connect_done(int fd, int timeout_ms)
{
    for (;;) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {stop_pipe[0], POLLIN, 0}};
        int r = poll(p, 2, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (r < 0) return false;
        if (p[1].revents) {
            errno = EINTR;
            return false;
        }
        int e = 0;
        socklen_t len = sizeof e;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) return false;
        errno = e;
        return e == 0;
    }
}

int (*plat_serial_resolve)(const char*, const char*, const addrinfo*, addrinfo**) = getaddrinfo;
std::atomic<int> plat_serial_lookups;

// One address lookup, run on a thread of its own: a resolver that does not answer must
// not keep shutdown waiting, so the caller gives up on a stop and the thread, left to
// finish alone, frees what it found.
struct lookup_job {
    std::string host, port;
    addrinfo hints;
    addrinfo* res = nullptr;
    int rc = 0, err = 0;
    bool done = false, abandoned = false;
    std::mutex m;
    std::condition_variable cv;
};

static int lookup(const char* host, const char* port, const addrinfo* hints, addrinfo** res)
{
    auto job = std::make_shared<lookup_job>();
    job->host = host;
    job->port = port;
    job->hints = *hints;
    plat_serial_lookups++;
    std::thread([job] {
        addrinfo* r = nullptr;
        int rc = plat_serial_resolve(job->host.c_str(), job->port.c_str(), &job->hints, &r);
        int e = errno;
        {
            std::lock_guard<std::mutex> lock(job->m);
            if (job->abandoned) {
                if (rc == 0 && r) freeaddrinfo(r);
            } else {
                job->res = r;
                job->rc = rc;
                job->err = e;
            }
            job->done = true;
        }
        job->cv.notify_all();
        plat_serial_lookups--;
    }).detach();
    std::unique_lock<std::mutex> lock(job->m);
    while (!job->done) {
        if (reader_stop.load() || stopping()) {
            job->abandoned = true;
            errno = EINTR;
            return EAI_SYSTEM;
        }
        job->cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    *res = job->res;
    errno = job->err;
    return job->rc;
}

static int open_tcp(const char* spec)
{
    // spec is HOST:PORT; the host may be a bracketed IPv6 address.
    char host[200], port[32];
    const char* colon = strrchr(spec, ':');
    if (!colon || colon == spec || strlen(colon + 1) == 0 || strlen(colon + 1) >= sizeof port) {
        snprintf(line_error, sizeof line_error, "not HOST:PORT");
        return -1;
    }
    size_t hl = (size_t)(colon - spec);
    if (hl >= sizeof host) {
        snprintf(line_error, sizeof line_error, "host name too long");
        return -1;
    }
    memcpy(host, spec, hl);
    host[hl] = 0;
    if (host[0] == '[' && hl > 2 && host[hl - 1] == ']') {
        memmove(host, host + 1, hl - 2);
        host[hl - 2] = 0;
    }
    snprintf(port, sizeof port, "%s", colon + 1);
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    int g = lookup(host, port, &hints, &res);
    if (g != 0) {
        snprintf(line_error, sizeof line_error, "%s", g == EAI_SYSTEM ? strerror(errno) : gai_strerror(g));
        return -1;
    }
    int fd = -1, err = 0;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0 || (errno == EINPROGRESS && connect_done(fd, 5000))) break;
        err = errno;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) errno = err;
    return fd;
}

static std::atomic<bool> odd_parity{false}; // framing of tty lines: 8O1 when set, else 8N1

// Parity on, odd, when asked; input checking stays off, so a byte with a parity error
// still arrives (the decoder judges packets, not bytes).
static void set_framing(termios* t)
{
    t->c_cflag &= ~(PARENB | PARODD);
    if (odd_parity.load()) t->c_cflag |= PARENB | PARODD;
}

static int open_tty(const char* path)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
        t.c_cflag |= CS8 | CLOCAL | CREAD;
        set_framing(&t);
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &t);
        tcflush(fd, TCIFLUSH); // input that arrived before the line was raw is stale
        int bits = TIOCM_DTR | TIOCM_RTS;
        ioctl(fd, TIOCMBIS, &bits); // a pty has no modem lines; that is fine
    }
    return fd;
}

static off_t file_left = -1; // bytes of a capture still to replay; -1 = to its end

// Skips the '#' comment lines at the very start of a capture file. Such a file is a
// text-headed capture whose last newline ends the text, not the receiver's stream.
static void skip_capture_header(int fd)
{
    file_left = -1;
    off_t pos = 0;
    char buf[4096];
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, pos);
        if (n <= 0 || buf[0] != '#') break;
        char* nl = (char*)memchr(buf, '\n', (size_t)n);
        if (!nl) break; // a comment longer than a block is not a header
        pos += (nl - buf) + 1;
    }
    lseek(fd, pos, SEEK_SET);
    struct stat st;
    char last;
    if (pos > 0 && fstat(fd, &st) == 0 && st.st_size > pos && pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last == '\n')
        file_left = st.st_size - 1 - pos;
}

// A pseudo-terminal opened by its own path (not through a link): which one it was.
static bool pty_pinned;
static timespec pty_ctime; // change time of its node when first opened
static uid_t pty_uid;      // owner of its node

static bool is_pty_slave(const struct stat& st)
{
    // Unix98 pseudo-terminal slaves have the majors 136-143.
    return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

static void pin_pty(const char* path, int fd)
{
    struct stat l, st;
    pty_pinned = lstat(path, &l) == 0 && !S_ISLNK(l.st_mode) && fstat(fd, &st) == 0 && is_pty_slave(st);
    if (pty_pinned) {
        pty_ctime = st.st_ctim;
        pty_uid = st.st_uid;
    }
}

static bool same_pty(const char* path)
{
    struct stat st;
    if (lstat(path, &st) != 0 || !is_pty_slave(st)) return false;
    return st.st_ctim.tv_sec == pty_ctime.tv_sec && st.st_ctim.tv_nsec == pty_ctime.tv_nsec && st.st_uid == pty_uid;
}

static int open_line(const char* path, line_kind* kind)
{
    line_error[0] = 0;
    if (strncmp(path, "tcp:", 4) == 0) {
        *kind = LINE_TCP;
        return open_tcp(path + 4);
    }
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        *kind = LINE_FILE;
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) skip_capture_header(fd);
        return fd;
    }
    *kind = LINE_TTY;
    return open_tty(path);
}

bool plat_serial_open(const char* device, const serial_sink& sink)
{
    line_sink = sink;
    snprintf(line_path, sizeof line_path, "%s", device);
    line_kind kind;
    int fd = open_line(line_path, &kind);
    if (fd < 0) {
        fprintf(stderr, "quorvel: cannot open %s: %s\n", line_path, line_error[0] ? line_error : strerror(errno));
        return false;
    }
    std::lock_guard<std::mutex> lock(line_mutex);
    line_fd = fd;
    line_type = kind;
    replay_done = false;
    if (kind == LINE_TTY) pin_pty(line_path, fd);
    else pty_pinned = false;
    return true;
}

bool plat_serial_reopen()
{
    {
        std::lock_guard<std::mutex> lock(line_mutex);
        if (line_fd >= 0) close(line_fd);
        line_fd = -1;
    }
    // Another program's terminal must not be set raw and have its typed bytes taken.
    if (pty_pinned && !same_pty(line_path)) return false;
    line_kind k;
    int fd = open_line(line_path, &k);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> lock(line_mutex);
    line_fd = fd;
    line_type = k;
    return true;
}

bool plat_serial_line_open()
{
    std::lock_guard<std::mutex> lock(line_mutex);
    return line_fd >= 0;
}

bool plat_serial_set_parity(bool odd)
{
    std::lock_guard<std::mutex> lock(line_mutex);
    odd_parity.store(odd);
    if (line_fd < 0 || line_type != LINE_TTY) return line_type == LINE_TTY;
    termios t{};
    if (tcgetattr(line_fd, &t) != 0) return false;
    set_framing(&t);
    return tcsetattr(line_fd, TCSANOW, &t) == 0;
}

bool plat_serial_replay()
{
    std::lock_guard<std::mutex> lock(line_mutex);
    return line_type == LINE_FILE;
}

bool plat_serial_replay_done() { return replay_done.load(); }

// Sleeps up to ms milliseconds; false when the reader is told to stop.
static bool reader_sleep(int ms)
{
    pollfd p = {stop_pipe[0], POLLIN, 0};
    poll(&p, 1, ms);
    return !reader_stop.load();
}

std::atomic<serial_rx_fn> plat_serial_rx_hook;

// Bytes read from a live line that the taker had no room for yet. The reader goes on
// reading the line whatever the main loop is doing (a pass busy with web clients, a
// loaded machine) and hands these over, in order and each with the time of its read,
// as room frees up. Reader thread only.
struct staged_read {
    int64_t read_ns; // host time of the read
    size_t n;        // bytes of it still staged
};
static std::vector<uint8_t> staged_bytes; // from staged_head on, the staged reads' bytes
static size_t staged_head;
static size_t staged_total; // bytes staged
static std::deque<staged_read> staged_reads;
static int room_pipe[2] = {-1, -1};   // the taker freed room the reader asked for
static std::atomic<bool> room_wanted; // the reader waits for room
std::atomic<size_t> plat_serial_backlog_peak_bytes;
std::atomic<size_t> plat_serial_backlog_lost_bytes;

// Hands over what is staged while the taker has room. When forced, the oldest read goes
// over even without room: the staging is full, and the taker counts the overrun.
static void hand_staged(bool force)
{
    bool any = false;
    while (!staged_reads.empty()) {
        staged_read& r = staged_reads.front();
        int room = line_sink.room ? line_sink.room() : (int)r.n;
        size_t part = room > 0 ? ((size_t)room < r.n ? (size_t)room : r.n) : 0;
        if (part == 0) {
            if (!force) break;
            part = r.n;
            plat_serial_backlog_lost_bytes.fetch_add(part);
        }
        if (line_sink.arrived) line_sink.arrived(r.read_ns);
        line_sink.bytes(staged_bytes.data() + staged_head, part);
        staged_head += part;
        staged_total -= part;
        r.n -= part;
        any = true;
        if (r.n == 0) staged_reads.pop_front();
        if (force) break;
    }
    if (staged_reads.empty()) {
        staged_bytes.clear();
        staged_head = 0;
    } else if (staged_head > staged_bytes.size() / 2) {
        staged_bytes.erase(staged_bytes.begin(), staged_bytes.begin() + (long)staged_head);
        staged_head = 0;
    }
    if (any) plat_wake();
}

static void stage_read(const uint8_t* buf, size_t n, int64_t read_ns)
{
    staged_bytes.insert(staged_bytes.end(), buf, buf + n);
    staged_reads.push_back({read_ns, n});
    staged_total += n;
    if (staged_total > plat_serial_backlog_peak_bytes.load()) plat_serial_backlog_peak_bytes = staged_total;
    while (staged_total > SERIAL_STAGED_MOST_BYTES) hand_staged(true);
}

static void clear_staged()
{
    staged_bytes.clear();
    staged_bytes.shrink_to_fit();
    staged_reads.clear();
    staged_head = staged_total = 0;
    room_wanted = false;
}

// Host time of a read, taken as close to it as the reader can: the time service's
// samples without a PPS edge are this time of the timing report's first byte.
static int64_t read_time_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void feed(const uint8_t* buf, ssize_t n, bool pace_to_ring, int64_t read_ns)
{
    if (serial_rx_fn hook = plat_serial_rx_hook.load()) hook(buf, (size_t)n);
    if (!pace_to_ring) {
        // Behind what is staged, or beyond the taker's room: staged, never lost.
        if (!staged_reads.empty() || (line_sink.room && line_sink.room() < (int)n)) {
            stage_read(buf, (size_t)n, read_ns);
            hand_staged(false);
            return;
        }
        if (line_sink.arrived) line_sink.arrived(read_ns);
        line_sink.bytes(buf, (size_t)n);
        plat_wake();
        return;
    }
    if (line_sink.arrived) line_sink.arrived(read_ns);
    // A capture is handed over no faster than the taker frees room: nothing is lost.
    for (ssize_t i = 0; i < n;) {
        int room = line_sink.room();
        if (room <= 0) {
            plat_wake();
            std::unique_lock<std::mutex> lock(space_mutex);
            space_cv.wait_for(lock, std::chrono::milliseconds(200),
                              [] { return line_sink.room() > 0 || reader_stop.load(); });
            if (reader_stop.load()) return;
            continue;
        }
        size_t part = (size_t)room < (size_t)(n - i) ? (size_t)room : (size_t)(n - i);
        line_sink.bytes(buf + i, part);
        i += (ssize_t)part;
    }
    plat_wake();
}

static void reader_main()
{
    uint8_t buf[512];
    while (!reader_stop.load()) {
        int fd;
        line_kind kind;
        {
            std::lock_guard<std::mutex> lock(line_mutex);
            fd = line_fd;
            kind = line_type;
        }
        if (fd < 0) {
            // The line went away: try the same device again every 2 seconds.
            if (!reader_sleep(2000)) break;
            if (plat_serial_reopen()) {
                plat_serial_reconnects++;
                plat_wake();
            }
            continue;
        }
        if (kind == LINE_FILE) {
            size_t want = sizeof buf;
            if (file_left >= 0 && (off_t)want > file_left) want = (size_t)file_left;
            ssize_t n = want ? read(fd, buf, want) : 0;
            if (n > 0 && file_left >= 0) file_left -= n;
            if (n > 0) {
                feed(buf, n, true, 0); // a replayed capture's bytes have no time of their own
                continue;
            }
            // End of a capture: the line goes quiet until shutdown.
            if (!reader_stop.load()) replay_done = true;
            plat_wake();
            pollfd p = {stop_pipe[0], POLLIN, 0};
            poll(&p, 1, -1);
            break;
        }
        int wait_ms = -1;
        if (!staged_reads.empty()) {
            hand_staged(false);
            if (!staged_reads.empty()) {
                // Asked first, then looked again: room freed in between is not missed.
                room_wanted = true;
                if (line_sink.room() >= SERIAL_ROOM_WAKE_BYTES) {
                    room_wanted = false;
                    continue;
                }
                wait_ms = 100; // and should a wake go astray, the staging still moves
            }
        }
        pollfd p[3] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}, {room_pipe[0], POLLIN, 0}};
        int r = poll(p, 3, wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (reader_stop.load()) break;
        if (p[2].revents & POLLIN) {
            char drain[16];
            while (read(room_pipe[0], drain, sizeof drain) > 0) {}
        }
        bool gone = false;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            int64_t at = read_time_ns(); // the bytes were there when poll returned
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                feed(buf, n, false, at);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                gone = true;
        }
        if (gone) {
            {
                std::lock_guard<std::mutex> lock(line_mutex);
                close(line_fd);
                line_fd = -1;
            }
            plat_wake(); // the main loop tells of the lost line at once
        }
    }
}

void plat_serial_start()
{
    plat_event_init();
    if (stop_pipe[0] < 0 && pipe2(stop_pipe, O_CLOEXEC) != 0) return;
    if (room_pipe[0] < 0 && pipe2(room_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    clear_staged();
    reader_stop = false;
    reader = std::thread(reader_main);
}

void plat_serial_consumed()
{
    space_cv.notify_one();
    // One wake for a good part of the ring, not one for each byte taken.
    if (room_wanted.load(std::memory_order_relaxed) && line_sink.room() >= SERIAL_ROOM_WAKE_BYTES &&
        room_wanted.exchange(false)) {
        char c = 1;
        ssize_t w = write(room_pipe[1], &c, 1);
        (void)w;
    }
}

bool plat_serial_write(uint8_t b)
{
    if (plat_serial_sink) {
        plat_serial_sink->push_back(b);
        return true;
    }
    std::lock_guard<std::mutex> lock(line_mutex);
    if (line_fd < 0) return false;
    if (line_type == LINE_FILE) return true; // a replayed capture has no listener
    for (;;) {
        ssize_t n = (line_type == LINE_TCP) ? send(line_fd, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT)
                                            : write(line_fd, &b, 1);
        if (n == 1) return true;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A device that takes nothing for 2 s loses the byte; after Ctrl-C nothing waits.
            int r = 0;
            pollfd p = {line_fd, POLLOUT, 0};
            for (int waited = 0; waited < 2000 && r == 0 && !stopping(); waited += 100) r = poll(&p, 1, 100);
            if (r <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

void plat_serial_close()
{
    if (reader.joinable()) {
        reader_stop = true;
        char c = 1;
        ssize_t r = write(stop_pipe[1], &c, 1);
        (void)r;
        space_cv.notify_all();
        reader.join();
    }
    std::lock_guard<std::mutex> lock(line_mutex);
    if (line_fd >= 0) close(line_fd);
    line_fd = -1;
    line_type = LINE_NONE;
    replay_done = false;
    if (stop_pipe[0] >= 0) {
        close(stop_pipe[0]);
        close(stop_pipe[1]);
        stop_pipe[0] = stop_pipe[1] = -1;
    }
    if (room_pipe[0] >= 0) {
        close(room_pipe[0]);
        close(room_pipe[1]);
        room_pipe[0] = room_pipe[1] = -1;
    }
    clear_staged();
}

void plat_request_stop()
{
    (line_sink.stop ? line_sink.stop : &no_line_stop)->store(1);
    plat_wake();
}

static void on_break(int) { plat_request_stop(); }

void plat_install_signals()
{
    plat_event_init();
    struct sigaction sa {};
    sa.sa_handler = on_break;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}
