// The whole program on a pseudo-terminal or a TCP line driven by the test:
// counting, Ctrl-C, a missing device, a line that goes away and comes back.
#include "support/test_env.h"
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

struct console_run {
    pid_t pid = -1;
    char out_path[64] = "";
};

static console_run start_console(std::vector<std::string> args)
{
    console_run run;
    snprintf(run.out_path, sizeof run.out_path, "/tmp/quorvel-run-XXXXXX");
    int out = mkstemp(run.out_path);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    std::vector<char*> argv = {(char*)QUORVEL_BIN};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&run.pid, QUORVEL_BIN, &fa, nullptr, argv.data(), environ) != 0) run.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out);
    return run;
}

static std::string read_file(const char* path)
{
    std::string s;
    FILE* f = fopen(path, "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Waits for the program to end by itself (up to ms); returns its exit code, or -1.
static int wait_exit(console_run& run, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        int st;
        pid_t r = waitpid(run.pid, &st, WNOHANG);
        if (r == run.pid) {
            run.pid = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

static int stop_console(console_run& run)
{
    kill(run.pid, SIGINT);
    int code = wait_exit(run, 10000);
    if (code < 0) {
        kill(run.pid, SIGKILL);
        waitpid(run.pid, nullptr, 0);
    }
    return code;
}

static std::string output_of(console_run& run)
{
    std::string s = read_file(run.out_path);
    unlink(run.out_path);
    return s;
}

static void write_all(int fd, const std::vector<uint8_t>& b)
{
    size_t off = 0;
    while (off < b.size()) {
        ssize_t n = write(fd, b.data() + off, b.size() - off);
        if (n <= 0) return;
        off += (size_t)n;
    }
}

// Reads what the console sends for a while: its first command proves it listens.
static size_t drain_for(int fd, int ms)
{
    size_t total = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[512];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                total += (size_t)n;
            else // a pty master reads EIO until the console opens the other side
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return total;
}

static int open_master(std::string* slave)
{
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(m);
    unlockpt(m);
    *slave = ptsname(m);
    return m;
}

static std::vector<uint8_t> good_packets(int n)
{
    std::vector<uint8_t> all;
    for (int i = 0; i < n; i++) {
        std::vector<uint8_t> f = frame(0x41, {(uint8_t)i, 0x10, 0x03});
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

static std::string last_line(const std::string& s, int back = 0)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        if (nl == std::string::npos) nl = s.size();
        lines.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    if ((int)lines.size() <= back) return "";
    return lines[lines.size() - 1 - back];
}

TEST(ProgramRun, CountsGoodAndDamagedPacketsUntilCtrlC)
{
    std::string slave;
    int m = open_master(&slave);
    console_run run = start_console({"--port=" + slave, "--display=none"});
    ASSERT_GT(run.pid, 0);
    EXPECT_GT(drain_for(m, 1500), 0u); // the start-up configuration arrives

    write_all(m, good_packets(5));
    // A stray byte: one bad packet, and the packet it runs into is skipped with it.
    write_all(m, {0x55});
    write_all(m, good_packets(1));
    write_all(m, good_packets(3));
    drain_for(m, 800);

    EXPECT_EQ(stop_console(run), 0);
    std::string out = output_of(run);
    EXPECT_EQ(last_line(out), "8 packets.  1 bad packets") << out;
    close(m);
}

TEST(ProgramRun, MissingDeviceStopsBeforeTheScreen)
{
    console_run run = start_console({"--port=/dev/quorvel-no-such-device", "--display=none"});
    ASSERT_GT(run.pid, 0);
    EXPECT_EQ(wait_exit(run, 10000), 1);
    EXPECT_EQ(output_of(run), "*** ERROR: No serial port found.\n");
}

TEST(ProgramRun, BadOptionPrintsUsage)
{
    console_run run = start_console({"/tq"});
    EXPECT_EQ(wait_exit(run, 10000), 1);
    std::string out = output_of(run);
    EXPECT_EQ(out.rfind("Quorvel's Disciplined Oscillator Control Program\n", 0), 0u);
    EXPECT_EQ(last_line(out), "   /^     - sync OSC signal falling edge to time");
}

TEST(ProgramRun, SurvivesThePtyMasterClosing)
{
    std::string slave;
    int m = open_master(&slave);
    console_run run = start_console({"--port=" + slave, "--display=none"});
    drain_for(m, 1000);
    write_all(m, good_packets(2));
    drain_for(m, 300);
    close(m); // the adapter is pulled
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(wait_exit(run, 0), -1) << "the console ended when the line went away";
    EXPECT_EQ(stop_console(run), 0);
    EXPECT_EQ(last_line(output_of(run)), "2 packets.  0 bad packets");
}

TEST(ProgramRun, ReconnectsToATcpPeerThatComesBack)
{
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, (sockaddr*)&a, sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(ls, (sockaddr*)&a, &len);
    listen(ls, 2);
    int port = ntohs(a.sin_port);

    console_run run = start_console({"--port=tcp:127.0.0.1:" + std::to_string(port), "--display=none"});
    int c1 = accept(ls, nullptr, nullptr);
    ASSERT_GE(c1, 0);
    drain_for(c1, 800);
    write_all(c1, good_packets(3));
    drain_for(c1, 300);
    close(c1); // the serial server drops the connection

    pollfd p = {ls, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 6000), 1) << "no reconnect";
    int c2 = accept(ls, nullptr, nullptr);
    write_all(c2, good_packets(4));
    drain_for(c2, 500);

    EXPECT_EQ(stop_console(run), 0);
    std::string out = output_of(run);
    EXPECT_EQ(last_line(out, 1), "7 packets.  0 bad packets") << out;
    EXPECT_EQ(last_line(out), "1 serial line reconnects") << out;
    close(c2);
    close(ls);
}

TEST(ProgramRun, RefusedTcpAddressIsNoSerialPort)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr*)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr*)&a, &len);
    int port = ntohs(a.sin_port);
    close(s); // nothing listens there now
    console_run run = start_console({"--port=tcp:127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(wait_exit(run, 10000), 1);
    EXPECT_EQ(output_of(run), "*** ERROR: No serial port found.\n");
}
