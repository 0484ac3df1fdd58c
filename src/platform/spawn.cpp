#include "platform/spawn.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int plat_spawn(const char* program, const char* arg, bool quiet, char* err, size_t err_size)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    // Its own process group: Ctrl-C at the console's terminal is for the console.
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&at, 0);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setsigmask(&at, &none);
    char* argv[3] = {(char*)program, (char*)arg, nullptr};
    pid_t pid = -1;
    int r = posix_spawnp(&pid, program, &fa, &at, argv, environ);
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) {
        snprintf(err, err_size, "%s", strerror(r));
        return -1;
    }
    return (int)pid;
}

bool plat_child_ended(int pid)
{
    int status;
    pid_t r = waitpid((pid_t)pid, &status, WNOHANG);
    return r == (pid_t)pid || (r < 0 && errno == ECHILD);
}
