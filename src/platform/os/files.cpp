#include "platform/os/files.h"
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

static bool sync_fd(int fd)
{
    if (fsync(fd) == 0) return true;
    return errno == EINVAL || errno == EROFS || errno == ENOTSUP || errno == EBADF;
}

// The syncer: descriptors duplicated from closed streams, synced and closed one by
// one. Never destroyed, so that it outlives every static at exit.
struct syncer {
    std::mutex lock;
    std::condition_variable more, done;
    std::deque<int> fds;
    int busy = 0;
    std::atomic<uint32_t> failures{0};
};

static syncer* the_syncer()
{
    static syncer* s = [] {
        syncer* n = new syncer;
        std::thread([n] {
            std::unique_lock<std::mutex> hold(n->lock);
            for (;;) {
                n->more.wait(hold, [n] { return !n->fds.empty(); });
                int fd = n->fds.front();
                n->fds.pop_front();
                n->busy++;
                hold.unlock();
                if (!sync_fd(fd)) n->failures++;
                close(fd);
                hold.lock();
                n->busy--;
                n->done.notify_all();
            }
        }).detach();
        return n;
    }();
    return s;
}

static void wait_for_syncer()
{
    syncer* s = the_syncer();
    std::unique_lock<std::mutex> hold(s->lock);
    s->done.wait(hold, [s] { return s->fds.empty() && s->busy == 0; });
}

bool plat_sync_file(FILE* f)
{
    wait_for_syncer();
    if (!f) return true;
    return sync_fd(fileno(f));
}

bool plat_close_and_sync_later(FILE* f)
{
    if (!f) return true;
    // Close-on-exec: an event program started meanwhile must not hold the log open.
    int fd = fcntl(fileno(f), F_DUPFD_CLOEXEC, 0);
    bool ok = fclose(f) == 0;
    if (fd < 0) return ok;
    syncer* s = the_syncer();
    {
        std::lock_guard<std::mutex> hold(s->lock);
        s->fds.push_back(fd);
    }
    s->more.notify_one();
    return ok;
}

uint32_t plat_take_sync_failures() { return the_syncer()->failures.exchange(0); }

// The process's umask, read without changing it (umask() would, for every thread).
static mode_t current_umask()
{
    static const mode_t mask = [] {
        mode_t m = 022;
        FILE* f = fopen("/proc/self/status", "re");
        if (!f) return m;
        char line[128];
        while (fgets(line, sizeof line, f)) {
            unsigned v;
            if (sscanf(line, "Umask: %o", &v) == 1) {
                m = (mode_t)(v & 0777);
                break;
            }
        }
        fclose(f);
        return m;
    }();
    return mask;
}

bool plat_replace_file(const char* path, const void* data, size_t size, int* why)
{
    char tmp[4096];
    if (snprintf(tmp, sizeof tmp, "%s.XXXXXX", path) >= (int)sizeof tmp) {
        *why = ENAMETOOLONG;
        return false;
    }
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) {
        *why = errno;
        return false;
    }
    bool ok = fchmod(fd, 0666 & ~current_umask()) == 0;
    const char* p = (const char*)data;
    size_t left = ok ? size : 0;
    while (ok && left > 0) {
        ssize_t k = write(fd, p, left);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            ok = false;
            break;
        }
        p += k;
        left -= (size_t)k;
    }
    if (!ok) *why = errno ? errno : EIO;
    if (close(fd) != 0 && ok) {
        ok = false;
        *why = errno;
    }
    if (ok && rename(tmp, path) != 0) {
        ok = false;
        *why = errno;
    }
    if (!ok) unlink(tmp);
    return ok;
}

bool plat_regular_or_absent(const char* path, char* err, size_t err_size)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT) return true;
        // A folder that cannot be read yet is tried again each second.
        return true;
    }
    if (S_ISREG(st.st_mode)) return true;
    snprintf(err, err_size, "%s", S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file");
    return false;
}

int64_t plat_read_small_file(const char* path, char* buf, size_t size, int* why)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = errno;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *why = errno;
        close(fd);
        return -1;
    }
    if (S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? EISDIR : PLAT_NOT_REGULAR;
        close(fd);
        return -1;
    }
    size_t got = 0;
    for (;;) {
        // One byte past the limit tells a file that grew while it was read.
        if (got == size) {
            char extra;
            ssize_t n = read(fd, &extra, 1);
            close(fd);
            if (n == 0) return (int64_t)got;
            *why = n < 0 ? errno : PLAT_TOO_LARGE;
            return -1;
        }
        ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = errno;
            close(fd);
            return -1;
        }
        if (n == 0) break;
        got += (size_t)n;
    }
    close(fd);
    return (int64_t)got;
}

int64_t plat_file_size(FILE* f)
{
    struct stat st;
    if (!f || fstat(fileno(f), &st) != 0) return -1;
    return (int64_t)st.st_size;
}

void plat_cut_file(FILE* f, int64_t size)
{
    if (!f) return;
    __fpurge(f);
    if (size >= 0 && ftruncate(fileno(f), (off_t)size) != 0) {
        // Nothing more can be done: the next write is judged afresh.
    }
    clearerr(f);
}

void plat_cut_partial_line(FILE* f)
{
    int64_t size = plat_file_size(f);
    if (size <= 0) return;
    char tail[1024];
    int64_t from = size > (int64_t)sizeof tail ? size - (int64_t)sizeof tail : 0;
    ssize_t n = pread(fileno(f), tail, (size_t)(size - from), (off_t)from);
    if (n != size - from || tail[n - 1] == '\n') return;
    for (ssize_t i = n - 1; i >= 0; i--) {
        if (tail[i] == '\n') {
            plat_cut_file(f, from + i + 1);
            return;
        }
    }
}
