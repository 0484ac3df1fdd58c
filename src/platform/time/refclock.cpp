#include "platform/time/refclock.h"
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/timepps.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

// chronyd and ntpd of a 32-bit Debian release before its time64 transition (bookworm,
// Raspberry Pi OS bookworm) keep a 32-bit time_t, while this program is built with 64-bit
// time there: the layouts shared with them take the daemons' width, not this build's.
#if defined(QUORVEL_PEER_TIME_BITS) && QUORVEL_PEER_TIME_BITS == 32
typedef int32_t peer_time_t;
typedef int32_t peer_usec_t;
#else
typedef int64_t peer_time_t;
typedef int64_t peer_usec_t;
#endif
struct peer_timeval {
    peer_time_t tv_sec;
    peer_usec_t tv_usec;
};

// The datagram as chrony's refclock_sock.c declares it, in this platform's layout.
struct sock_sample {
    peer_timeval tv; // host time of the event
    double offset;     // seconds, true time minus tv
    int pulse;         // 0: the sample carries whole seconds
    int leap;          // 0 none, 1 insert, 2 delete
    int _pad;
    int magic;         // PLAT_SOCK_MAGIC
};

// The segment as ntpd's refclock_shm.c (and chrony's refclock_shm.c) declares it.
struct shm_time {
    int mode; // 1: the reader checks count before and after
    volatile int count;
    peer_time_t clockTimeStampSec;
    int clockTimeStampUSec;
    peer_time_t receiveTimeStampSec;
    int receiveTimeStampUSec;
    int leap;
    int precision;
    int nsamples;
    volatile int valid;
    unsigned clockTimeStampNSec;
    unsigned receiveTimeStampNSec;
    int dummy[8];
};
static_assert(sizeof(peer_time_t) == 8 || (sizeof(sock_sample) == 32 && sizeof(shm_time) == 80),
              "the 32-bit daemons' layouts");

static void say(char* err, size_t size, const char* what)
{
    if (err && size) snprintf(err, size, "%s", what);
}

// ---- chrony SOCK

size_t plat_sock_size() { return sizeof(sock_sample); }

size_t plat_sock_build(uint8_t* buf, size_t size, int64_t host_ns, double offset_s, int leap)
{
    if (size < sizeof(sock_sample)) return 0;
    sock_sample s;
    memset(&s, 0, sizeof s);
    int64_t sec = host_ns / 1000000000;
    int64_t ns = host_ns % 1000000000;
    if (ns < 0) {
        ns += 1000000000;
        sec--;
    }
    s.tv.tv_sec = (peer_time_t)sec;
    s.tv.tv_usec = (peer_usec_t)(ns / 1000);
    // chrony reads the pair (tv, tv + offset): the offset is the same at any instant
    // near the event, so the nanoseconds dropped from tv are not added to it (that
    // would move the reference time, not the host time).
    s.offset = offset_s;
    s.pulse = 0;
    s.leap = leap;
    s.magic = PLAT_SOCK_MAGIC;
    memcpy(buf, &s, sizeof s);
    return sizeof s;
}

int plat_sock_check(const char* path, char* err, size_t err_size)
{
    struct stat st;
    if (strlen(path) >= sizeof(sockaddr_un{}.sun_path)) {
        say(err, err_size, "path too long for a socket");
        return -1;
    }
    if (stat(path, &st) != 0) return 0; // chronyd makes it when it starts
    if (!S_ISSOCK(st.st_mode)) {
        say(err, err_size, "not a socket");
        return -1;
    }
    return 0;
}

static int sock_fd = -1;

bool plat_sock_send(const char* path, const uint8_t* buf, size_t n, char* err, size_t err_size)
{
    if (sock_fd < 0) {
        sock_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (sock_fd < 0) {
            say(err, err_size, strerror(errno));
            return false;
        }
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    ssize_t r = sendto(sock_fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL, (const sockaddr*)&a, sizeof a);
    if (r == (ssize_t)n) return true;
    say(err, err_size, r < 0 ? strerror(errno) : "short write");
    return false;
}

// ---- NTP SHM

static shm_time* shm_seg;

size_t plat_shm_size() { return sizeof(shm_time); }

bool plat_shm_open(int unit, char* err, size_t err_size)
{
    // Units 0 and 1 are root's by the daemons' convention; the others anyone's.
    int perm = unit <= 1 ? 0600 : 0666;
    int id = shmget((key_t)(0x4E545030 + unit), sizeof(shm_time), IPC_CREAT | perm);
    if (id < 0) {
        say(err, err_size, errno == EINVAL ? "a segment of another size exists" : strerror(errno));
        return false;
    }
    // shmget takes a larger segment than asked for: its size is checked here.
    shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        say(err, err_size, strerror(errno));
        return false;
    }
    if (ds.shm_segsz != sizeof(shm_time)) {
        say(err, err_size, "a segment of another size exists");
        return false;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == (void*)-1) {
        say(err, err_size, strerror(errno));
        return false;
    }
    shm_seg = (shm_time*)p;
    shm_seg->mode = 1;
    shm_seg->valid = 0;
    return true;
}

void plat_shm_write(int64_t true_ns, int64_t host_ns, int leap, int precision)
{
    shm_time* s = shm_seg;
    if (!s) return;
    auto split = [](int64_t t, peer_time_t* sec, int* usec, unsigned* nsec) {
        int64_t q = t / 1000000000, r = t % 1000000000;
        if (r < 0) {
            r += 1000000000;
            q--;
        }
        *sec = (peer_time_t)q;
        *usec = (int)(r / 1000);
        *nsec = (unsigned)r;
    };
    s->mode = 1;
    s->valid = 0;
    s->count = s->count + 1;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    split(true_ns, &s->clockTimeStampSec, &s->clockTimeStampUSec, &s->clockTimeStampNSec);
    split(host_ns, &s->receiveTimeStampSec, &s->receiveTimeStampUSec, &s->receiveTimeStampNSec);
    s->leap = leap;
    s->precision = precision;
    s->nsamples = 3;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    s->count = s->count + 1;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    s->valid = 1;
}

// ---- PPS

static pps_handle_t pps_handle;
static int pps_fd = -1;
static std::thread pps_thread;
static std::atomic<bool> pps_stop;
static std::atomic<uint32_t> pps_bad_datagrams; // feed datagrams that were no edge

uint32_t plat_pps_bad() { return pps_bad_datagrams.load(); }
static std::mutex pps_mutex;
constexpr int PPS_EDGES_MAX = 8;
static int64_t pps_edges[PPS_EDGES_MAX]; // guarded by pps_mutex
static int pps_edge_n;
static bool pps_clear; // the clear edge marks the second

// ---- The testing aid's feed of edges

static char feed_path[108]; // the path plat_pps_open binds instead of opening a device
static int feed_fd = -1;

void plat_pps_feed(const char* path) { snprintf(feed_path, sizeof feed_path, "%s", path ? path : ""); }

static bool feed_open(char* err, size_t err_size)
{
    struct stat st;
    if (lstat(feed_path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            say(err, err_size, "exists and is not a socket");
            return false;
        }
        unlink(feed_path); // left by an earlier run
    }
    feed_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", feed_path);
    if (feed_fd < 0 || bind(feed_fd, (const sockaddr*)&a, sizeof a) != 0) {
        say(err, err_size, strerror(errno));
        if (feed_fd >= 0) close(feed_fd);
        feed_fd = -1;
        return false;
    }
    return true;
}

// Reads one unsigned decimal number of at most max_digits digits at *p.
static bool feed_number(const char** p, int max_digits, unsigned long long* out, int* digits)
{
    unsigned long long v = 0;
    int n = 0;
    while (**p >= '0' && **p <= '9' && n < max_digits) v = v * 10 + (unsigned)(*(*p)++ - '0'), n++;
    *out = v;
    if (digits) *digits = n;
    return n > 0;
}

// time_pps_fetch's part for the feed: the next datagram that is a whole edge, or -1
// with errno ETIMEDOUT when none came in time, EBADMSG for a datagram that is no edge.
static int feed_fetch(pps_info_t* info, const struct timespec* timeout)
{
    pollfd p = {feed_fd, POLLIN, 0};
    int ms = (int)(timeout->tv_sec * 1000 + timeout->tv_nsec / 1000000);
    int r = poll(&p, 1, ms);
    if (r <= 0) {
        errno = r == 0 ? ETIMEDOUT : errno;
        return -1;
    }
    char buf[64];
    ssize_t n = recv(feed_fd, buf, sizeof buf - 1, 0);
    if (n <= 0) {
        errno = n == 0 ? EBADMSG : errno;
        return -1;
    }
    buf[n] = 0;
    const char* s = buf;
    unsigned long long seq, sec, frac;
    int digits;
    if (strncmp(s, "PPS ", 4) != 0 || (s += 4, !feed_number(&s, 19, &seq, nullptr)) || *s++ != ' ' ||
        !feed_number(&s, 12, &sec, nullptr) || *s++ != '.' || !feed_number(&s, 9, &frac, &digits) || digits != 9 ||
        (*s && *s != '\n')) {
        errno = EBADMSG;
        return -1;
    }
    info->assert_sequence = (unsigned long)seq;
    info->assert_timestamp.tv_sec = (time_t)sec;
    info->assert_timestamp.tv_nsec = (long)frac;
    return 0;
}

static int pps_fetch(pps_info_t* info, struct timespec* timeout)
{
    if (feed_fd >= 0) return feed_fetch(info, timeout);
    return time_pps_fetch(pps_handle, PPS_TSFMT_TSPEC, info, timeout);
}

static void pps_main()
{
    unsigned long last_seq = 0;
    bool seen = false;
    while (!pps_stop.load()) {
        pps_info_t info{};
        // Blocks in the kernel until the next edge; the timeout only lets a stop be seen.
        struct timespec timeout = {1, 500000000};
        if (pps_fetch(&info, &timeout) != 0) {
            if (errno == EINTR || errno == ETIMEDOUT) continue;
            if (errno == EBADMSG) {
                // Counted and skipped: the next datagram may be the edge.
                pps_bad_datagrams.fetch_add(1);
                continue;
            }
            struct timespec pause = {1, 0};
            nanosleep(&pause, nullptr);
            continue;
        }
        unsigned long seq = pps_clear ? info.clear_sequence : info.assert_sequence;
        const struct timespec& ts = pps_clear ? info.clear_timestamp : info.assert_timestamp;
        if (seen && seq == last_seq) continue;
        seen = true;
        last_seq = seq;
        int64_t t = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
        std::lock_guard<std::mutex> lock(pps_mutex);
        if (pps_edge_n == PPS_EDGES_MAX) {
            memmove(pps_edges, pps_edges + 1, sizeof pps_edges[0] * (PPS_EDGES_MAX - 1));
            pps_edge_n--;
        }
        pps_edges[pps_edge_n++] = t;
    }
}

bool plat_pps_open(const char* device, bool clear, char* err, size_t err_size)
{
    if (feed_path[0] && !strcmp(device, feed_path)) {
        if (!feed_open(err, err_size)) return false;
        pps_clear = false; // the feed's edges are assert edges
        pps_bad_datagrams = 0;
        pps_stop = false;
        pps_edge_n = 0;
        pps_thread = std::thread(pps_main);
        return true;
    }
    // Without O_NONBLOCK, opening a FIFO that has no writer waits for ever.
    pps_fd = open(device, O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (pps_fd < 0) pps_fd = open(device, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (pps_fd < 0) {
        say(err, err_size, strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(pps_fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        say(err, err_size, "not a character device");
        close(pps_fd);
        pps_fd = -1;
        return false;
    }
    const int capture = clear ? PPS_CAPTURECLEAR : PPS_CAPTUREASSERT;
    int caps = 0;
    if (time_pps_create(pps_fd, &pps_handle) != 0 || time_pps_getcap(pps_handle, &caps) != 0 ||
        !(caps & capture) || !(caps & PPS_CANWAIT)) {
        say(err, err_size, clear ? "not a PPS device that can wait for clear edges"
                                 : "not a PPS device that can wait for assert edges");
        close(pps_fd);
        pps_fd = -1;
        return false;
    }
    pps_params_t params{};
    if (time_pps_getparams(pps_handle, &params) == 0) {
        params.mode |= capture | PPS_TSFMT_TSPEC;
        params.mode &= ~(clear ? PPS_CAPTUREASSERT : PPS_CAPTURECLEAR);
        time_pps_setparams(pps_handle, &params); // a device that refuses keeps its own mode
    }
    pps_clear = clear;
    pps_stop = false;
    pps_edge_n = 0;
    pps_thread = std::thread(pps_main);
    return true;
}

int plat_pps_take(int64_t* edges, int max)
{
    std::lock_guard<std::mutex> lock(pps_mutex);
    int n = pps_edge_n < max ? pps_edge_n : max;
    memcpy(edges, pps_edges + (pps_edge_n - n), sizeof edges[0] * (size_t)n);
    pps_edge_n = 0;
    return n;
}

bool plat_host_clock_synced()
{
    struct timex tx{};
    int r = adjtimex(&tx);
    return r >= 0 && r != TIME_ERROR && !(tx.status & STA_UNSYNC);
}

void plat_refclock_close()
{
    if (pps_thread.joinable()) {
        pps_stop = true;
        pps_thread.join();
    }
    if (pps_fd >= 0) {
        time_pps_destroy(pps_handle);
        close(pps_fd);
        pps_fd = -1;
    }
    if (feed_fd >= 0) {
        close(feed_fd);
        feed_fd = -1;
        unlink(feed_path);
    }
    if (sock_fd >= 0) close(sock_fd);
    sock_fd = -1;
    if (shm_seg) shmdt((void*)shm_seg);
    shm_seg = nullptr;
}
