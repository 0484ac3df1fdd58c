// The peers of the cross smoke run (tests/cross/smoke.sh), built for the target: a free
// TCP port, and chronyd's SOCK listener with the sample as chronyd of this target
// declares it (refclock_sock.c: struct timeval, built without _TIME_BITS=64 on a
// 32-bit Debian release before the time64 transition).
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

struct sock_sample {
    struct timeval tv;
    double offset;
    int pulse;
    int leap;
    int _pad;
    int magic;
};

static int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof a) != 0 || getsockname(fd, (sockaddr*)&a, &n) != 0) return 1;
    printf("%d\n", ntohs(a.sin_port));
    close(fd);
    return 0;
}

// Waits up to SECONDS for WANT samples of the right size and magic whose time is the
// host's within 2 s; a datagram of another size is a layout the peer would refuse.
static int listen_sock(const char* path, int seconds, int want)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    unlink(path);
    if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof a) != 0) {
        fprintf(stderr, "cannot listen at %s: %s\n", path, strerror(errno));
        return 1;
    }
    printf("listening\n");
    fflush(stdout);
    int good = 0, bad = 0;
    time_t end = time(nullptr) + seconds;
    while (good < want && time(nullptr) < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        unsigned char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        sock_sample s;
        if (n != (ssize_t)sizeof s) {
            fprintf(stderr, "a datagram of %zd bytes, the peer's sample has %zu\n", n, sizeof s);
            bad++;
            continue;
        }
        memcpy(&s, buf, sizeof s);
        struct timeval now;
        gettimeofday(&now, nullptr);
        double off = (double)(now.tv_sec - s.tv.tv_sec) + (now.tv_usec - s.tv.tv_usec) * 1e-6;
        if (s.magic != 0x534f434b || s.tv.tv_usec < 0 || s.tv.tv_usec >= 1000000 || off < -2 || off > 2) {
            fprintf(stderr, "a bad sample: magic %x, time %lld.%06ld, %.3f s from now\n", s.magic,
                    (long long)s.tv.tv_sec, (long)s.tv.tv_usec, off);
            bad++;
            continue;
        }
        good++;
    }
    printf("%d samples, %d refused\n", good, bad);
    unlink(path);
    return good >= want && bad == 0 ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (argc == 2 && !strcmp(argv[1], "free-port")) return free_port();
    if (argc == 5 && !strcmp(argv[1], "sock")) return listen_sock(argv[2], atoi(argv[3]), atoi(argv[4]));
    fprintf(stderr, "usage: quorvel-smoke-peer free-port | sock PATH SECONDS COUNT\n");
    return 2;
}
