#include "platform/time/ptp_uds.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int fd = -1;
static sockaddr_un server{};
static char own_path[sizeof(sockaddr_un{}.sun_path)];

static void say(char* err, size_t size, const char* text) { snprintf(err, size, "%s", text); }

bool plat_ptp_open(const char* server_path, char* err, size_t err_size)
{
    plat_ptp_close();
    if (strlen(server_path) >= sizeof server.sun_path) {
        say(err, err_size, "path too long for a socket");
        return false;
    }
    server.sun_family = AF_UNIX;
    snprintf(server.sun_path, sizeof server.sun_path, "%s", server_path);
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        say(err, err_size, strerror(errno));
        return false;
    }
    // A path beside ptp4l's is reachable from any network namespace; an abstract
    // address (the kernel's choice) only from the console's own.
    const char* slash = strrchr(server_path, '/');
    int dir_len = slash ? (int)(slash - server_path) : 1;
    const char* dir = slash ? server_path : ".";
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    int n = snprintf(own.sun_path, sizeof own.sun_path, "%.*s/.quorvel-ptp.%d", dir_len, dir, (int)getpid());
    if (n > 0 && (size_t)n < sizeof own.sun_path) {
        unlink(own.sun_path);
        if (bind(fd, (const sockaddr*)&own, sizeof own) == 0) {
            snprintf(own_path, sizeof own_path, "%s", own.sun_path);
            return true;
        }
    }
    sa_family_t fam = AF_UNIX;
    if (bind(fd, (const sockaddr*)&fam, sizeof fam) != 0) {
        say(err, err_size, strerror(errno));
        plat_ptp_close();
        return false;
    }
    return true;
}

bool plat_ptp_send(const uint8_t* buf, size_t n, char* err, size_t err_size)
{
    if (fd < 0) {
        say(err, err_size, "no socket");
        return false;
    }
    ssize_t r = sendto(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL, (const sockaddr*)&server, sizeof server);
    if (r == (ssize_t)n) return true;
    say(err, err_size, r < 0 ? strerror(errno) : "short send");
    return false;
}

size_t plat_ptp_recv(uint8_t* buf, size_t cap)
{
    if (fd < 0) return 0;
    ssize_t r = recv(fd, buf, cap, MSG_DONTWAIT | MSG_TRUNC);
    if (r <= 0) return 0;
    return (size_t)r > cap ? cap : (size_t)r;
}

void plat_ptp_close()
{
    if (fd >= 0) close(fd);
    fd = -1;
    if (own_path[0]) unlink(own_path);
    own_path[0] = 0;
}
