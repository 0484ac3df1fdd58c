#include "platform/line/nmea_target.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

enum { NT_NONE, NT_PTY, NT_TCP, NT_DEVICE };
static int kind = NT_NONE;
static int out_fd = -1;   // pty master, listening socket or device
static int slave_fd = -1; // the pty's slave, held open so readers come and go freely
static char link_path[256];
constexpr int CLIENTS_MAX = 8;
static int clients[CLIENTS_MAX];
static int client_n;

static void say(char* err, size_t size, const char* text) { snprintf(err, size, "%s", text); }

static void make_raw(int fd, bool set_speed)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    if (set_speed) {
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        t.c_cflag |= CLOCAL;
    }
    tcsetattr(fd, TCSANOW, &t);
}

static bool open_pty(const char* link, char* name, size_t name_size, char* err, size_t err_size)
{
    out_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char path[128];
    if (out_fd < 0 || grantpt(out_fd) != 0 || unlockpt(out_fd) != 0 || ptsname_r(out_fd, path, sizeof path) != 0) {
        say(err, err_size, strerror(errno));
        return false;
    }
    slave_fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave_fd < 0) {
        say(err, err_size, strerror(errno));
        return false;
    }
    // Raw both ways: a CR LF stays CR LF for a reader that keeps the line's settings.
    make_raw(slave_fd, false);
    make_raw(out_fd, false);
    if (link && *link) {
        struct stat st;
        if (lstat(link, &st) == 0 && !S_ISLNK(st.st_mode)) {
            say(err, err_size, "the link's name is taken by something that is not a link");
            return false;
        }
        unlink(link);
        if (symlink(path, link) != 0) {
            say(err, err_size, strerror(errno));
            return false;
        }
        snprintf(link_path, sizeof link_path, "%s", link);
    }
    snprintf(name, name_size, "%s", path);
    return true;
}

static bool open_tcp(const char* hostport, char* err, size_t err_size)
{
    const char* colon = strrchr(hostport, ':');
    if (!colon || !colon[1]) {
        say(err, err_size, "give tcp:HOST:PORT");
        return false;
    }
    char host[128];
    size_t hl = (size_t)(colon - hostport);
    if (hl >= sizeof host) {
        say(err, err_size, "host name too long");
        return false;
    }
    memcpy(host, hostport, hl);
    host[hl] = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int r = getaddrinfo(hl ? host : nullptr, colon + 1, &hints, &list);
    if (r != 0) {
        say(err, err_size, gai_strerror(r));
        return false;
    }
    int last = 0;
    for (addrinfo* a = list; a && out_fd < 0; a = a->ai_next) {
        out_fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (out_fd < 0) {
            last = errno;
            continue;
        }
        int on = 1;
        setsockopt(out_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(out_fd, a->ai_addr, a->ai_addrlen) != 0 || listen(out_fd, 8) != 0) {
            last = errno;
            close(out_fd);
            out_fd = -1;
        }
    }
    freeaddrinfo(list);
    if (out_fd < 0) say(err, err_size, strerror(last ? last : EADDRNOTAVAIL));
    return out_fd >= 0;
}

static bool open_device(const char* path, char* err, size_t err_size)
{
    out_fd = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (out_fd < 0) {
        say(err, err_size, strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(out_fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        say(err, err_size, "not a character device");
        return false;
    }
    if (isatty(out_fd)) make_raw(out_fd, true);
    return true;
}

bool plat_nmea_open(const char* target, char* name, size_t name_size, char* err, size_t err_size)
{
    plat_nmea_close();
    if (name_size) name[0] = 0;
    bool ok;
    if (!strcmp(target, "pty") || !strncmp(target, "pty:", 4)) {
        kind = NT_PTY;
        ok = open_pty(target[3] ? target + 4 : nullptr, name, name_size, err, err_size);
    } else if (!strncmp(target, "tcp:", 4)) {
        kind = NT_TCP;
        ok = open_tcp(target + 4, err, err_size);
    } else {
        kind = NT_DEVICE;
        ok = open_device(target, err, err_size);
    }
    if (!ok) plat_nmea_close();
    return ok;
}

void plat_nmea_poll()
{
    if (kind != NT_TCP || out_fd < 0) return;
    for (;;) {
        int fd = accept4(out_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        if (client_n == CLIENTS_MAX) {
            close(fd);
            continue;
        }
        clients[client_n++] = fd;
    }
}

bool plat_nmea_write(const char* text, size_t n, char* err, size_t err_size)
{
    if (out_fd < 0) {
        say(err, err_size, "not open");
        return false;
    }
    if (kind == NT_TCP) {
        plat_nmea_poll();
        int keep = 0;
        for (int i = 0; i < client_n; i++) {
            ssize_t r = send(clients[i], text, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            // A client that cannot take a whole second's sentences is behind: dropped.
            if (r == (ssize_t)n)
                clients[keep++] = clients[i];
            else
                close(clients[i]);
        }
        client_n = keep;
        return true;
    }
    if (kind == NT_PTY && slave_fd >= 0) {
        // What no reader took in the last second is stale: a reader that opens the pty
        // later must not be handed a second that has passed.
        tcflush(slave_fd, TCIFLUSH);
    }
    ssize_t r = write(out_fd, text, n);
    if (r == (ssize_t)n) return true;
    say(err, err_size, r < 0 ? strerror(errno) : "short write");
    return false;
}

void plat_nmea_close()
{
    for (int i = 0; i < client_n; i++) close(clients[i]);
    client_n = 0;
    if (out_fd >= 0) close(out_fd);
    if (slave_fd >= 0) close(slave_fd);
    out_fd = slave_fd = -1;
    if (link_path[0]) unlink(link_path);
    link_path[0] = 0;
    kind = NT_NONE;
}
