// The console on a pseudo-terminal or a TCP line driven by the test itself:
// counting, Ctrl-C, a missing device, a line that goes away and comes back.
#include "e2e/harness.h"
#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

static void write_all(int fd, const std::vector<uint8_t>& b)
{
    size_t off = 0;
    while (off < b.size()) {
        ssize_t n = write(fd, b.data() + off, b.size() - off);
        if (n <= 0) return;
        off += (size_t)n;
    }
}

// Reads what the console sends (so that the line never fills) until cond holds, up to
// timeout_ms; a pty master reads EIO until the console has opened the other side.
static bool drain_until(int fd, const std::function<bool(size_t got)>& cond, int timeout_ms = 20000)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t got = 0;
    char buf[512];
    return e2e_wait_until(
        [&] {
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) got += (size_t)n;
            return cond(got);
        },
        timeout_ms);
}

static int open_master(std::string* slave)
{
    // Not inherited by the console: closing it here must be the line going away.
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(m);
    unlockpt(m);
    *slave = ptsname(m);
    return m;
}

// n packets of an id the console drops, each with a doubled DLE inside.
static std::vector<uint8_t> dropped_packets(int n)
{
    std::vector<uint8_t> all;
    for (int i = 0; i < n; i++) {
        for (int b : {0x10, 0x41, i & 0xFF, 0x10, 0x10, 0x03, 0x10, 0x03}) all.push_back((uint8_t)b);
    }
    return all;
}

static std::string last_line(const std::string& s, int back = 0)
{
    std::vector<std::string> lines = e2e_lines(s);
    if ((int)lines.size() <= back) return "";
    return lines[lines.size() - 1 - back];
}

class Line : public ::testing::Test {
  protected:
    std::string dir;
    console_proc con;
    void SetUp() override { dir = e2e_make_dir(); }
    void TearDown() override
    {
        if (con.pid > 0) console_stop(&con);
        e2e_remove_dir(dir);
    }
};

TEST_F(Line, CountsGoodAndDamagedPacketsUntilCtrlC)
{
    std::string slave;
    int m = open_master(&slave);
    std::string status = dir + "/status.json";
    ASSERT_TRUE(console_start(&con, dir, {"--port=" + slave, "--status=" + status}));
    EXPECT_TRUE(drain_until(m, [](size_t got) { return got > 0; })); // the start-up configuration arrives

    write_all(m, dropped_packets(5));
    // A stray byte: one bad packet, and the packet it runs into is skipped with it.
    write_all(m, {0x55});
    write_all(m, dropped_packets(1));
    write_all(m, dropped_packets(3));
    EXPECT_TRUE(drain_until(m, [&](size_t) {
        return e2e_status_count(status, "packets") == 8 && e2e_status_count(status, "bad_packets") == 1;
    }));

    EXPECT_EQ(console_stop(&con), 0);
    std::string out = console_output(&con);
    EXPECT_EQ(last_line(out), "8 packets.  1 bad packets") << out;
    close(m);
}

TEST_F(Line, MissingDeviceStopsBeforeTheScreen)
{
    ASSERT_TRUE(console_start(&con, dir, {"--port=/dev/quorvel-no-such-device"}));
    EXPECT_EQ(console_wait_exit(&con, 10000), 1);
    EXPECT_EQ(after_startup(console_output(&con)), "*** ERROR: No serial port found.\n");
}

TEST_F(Line, BadOptionPrintsUsage)
{
    ASSERT_TRUE(console_start(&con, dir, {"/tq"}));
    EXPECT_EQ(console_wait_exit(&con, 10000), E2E_EXIT_CONFIG);
    std::string out = console_output(&con);
    EXPECT_EQ(out.rfind("Quorvel's Disciplined Oscillator Control Program\n", 0), 0u);
    EXPECT_EQ(last_line(out), "   /^     - sync OSC signal falling edge to time");
}

TEST_F(Line, SurvivesThePtyMasterClosing)
{
    std::string slave;
    int m = open_master(&slave);
    std::string status = dir + "/status.json";
    ASSERT_TRUE(console_start(&con, dir, {"--port=" + slave, "--status=" + status}));
    EXPECT_TRUE(drain_until(m, [](size_t got) { return got > 0; }));
    write_all(m, dropped_packets(2));
    EXPECT_TRUE(drain_until(m, [&](size_t) { return e2e_status_count(status, "packets") == 2; }));
    close(m); // the adapter is pulled
    // The console lets go of the dead line, and goes on without it.
    auto holds_line = [&] {
        for (int fd = 0; fd < 64; fd++) {
            char target[256];
            std::string link = "/proc/" + std::to_string(con.pid) + "/fd/" + std::to_string(fd);
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, (size_t)n).find(slave) == 0) return true;
        }
        return false;
    };
    EXPECT_TRUE(e2e_wait_until([&] { return !holds_line(); }, 20000));
    EXPECT_EQ(console_wait_exit(&con, 0), -1) << "the console ended when the line went away";
    EXPECT_EQ(console_stop(&con), 0);
    EXPECT_EQ(last_line(console_output(&con)), "2 packets.  0 bad packets");
}

static int listen_loopback(int* port)
{
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (sockaddr*)&a, sizeof a) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(ls, (sockaddr*)&a, &len);
    listen(ls, 2);
    *port = ntohs(a.sin_port);
    return ls;
}

TEST_F(Line, ReconnectsToATcpPeerThatComesBack)
{
    int port;
    int ls = listen_loopback(&port);
    ASSERT_GE(ls, 0);
    std::string status = dir + "/status.json";
    ASSERT_TRUE(console_start(&con, dir, {"--port=tcp:127.0.0.1:" + std::to_string(port), "--status=" + status}));
    int c1 = accept(ls, nullptr, nullptr);
    ASSERT_GE(c1, 0);
    EXPECT_TRUE(drain_until(c1, [](size_t got) { return got > 0; }));
    write_all(c1, dropped_packets(3));
    EXPECT_TRUE(drain_until(c1, [&](size_t) { return e2e_status_count(status, "packets") == 3; }));
    close(c1); // the serial server drops the connection

    pollfd p = {ls, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 6000), 1) << "no reconnect";
    int c2 = accept(ls, nullptr, nullptr);
    write_all(c2, dropped_packets(4));
    EXPECT_TRUE(drain_until(c2, [&](size_t) { return e2e_status_count(status, "packets") == 7; }));

    EXPECT_EQ(console_stop(&con), 0);
    std::string out = console_output(&con);
    EXPECT_EQ(last_line(out, 1), "7 packets.  0 bad packets") << out;
    EXPECT_EQ(last_line(out), "1 serial line reconnects") << out;
    close(c2);
    close(ls);
}

TEST_F(Line, RefusedTcpAddressIsNoSerialPort)
{
    int port;
    int s = listen_loopback(&port);
    close(s); // nothing listens there now
    ASSERT_TRUE(console_start(&con, dir, {"--port=tcp:127.0.0.1:" + std::to_string(port)}));
    EXPECT_EQ(console_wait_exit(&con, 10000), 1);
    EXPECT_EQ(after_startup(console_output(&con)), "*** ERROR: No serial port found.\n");
}

// Whether /proc/net/tcp shows a connection attempt to port that is still unanswered.
static bool syn_sent_to(int port)
{
    char want[16];
    snprintf(want, sizeof want, ":%04X", port);
    for (const std::string& l : e2e_lines(e2e_read_file("/proc/net/tcp"))) {
        // sl local rem st: the remote address is the third field, the state the fourth.
        char local[64], rem[64], st[8];
        if (sscanf(l.c_str(), "%*s %63s %63s %7s", local, rem, st) == 3 && std::string(rem).find(want) != std::string::npos &&
            std::string(st) == "02")
            return true;
    }
    return false;
}

TEST_F(Line, CtrlCEndsAReconnectToAPeerThatDropsConnectionAttempts)
{
    // A listener that accepts nothing more once its queue holds one: the kernel drops
    // the next connection attempts, as a host that filters them does.
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, (sockaddr*)&a, sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(ls, (sockaddr*)&a, &len);
    listen(ls, 0);
    int port = ntohs(a.sin_port);
    ASSERT_TRUE(console_start(&con, dir, {"--port=tcp:127.0.0.1:" + std::to_string(port)}));
    int c1 = accept(ls, nullptr, nullptr);
    ASSERT_GE(c1, 0);
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(filler, (sockaddr*)&a, sizeof a), 0); // fills the queue
    close(c1);
    ASSERT_TRUE(e2e_wait_until([&] { return syn_sent_to(port); }, 20000)) << "no reconnect attempt";
    double t0 = e2e_now();
    EXPECT_EQ(console_stop(&con, 60000), 0);
    EXPECT_LT(e2e_now() - t0, 5.0) << "seconds from Ctrl-C to the end";
    close(filler);
    close(ls);
}

TEST_F(Line, UnknownHostSaysWhatTheAddressLookupSaid)
{
    const char* host = "quorvel-no-such-host.invalid";
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    int g = getaddrinfo(host, "5000", &hints, &res);
    ASSERT_NE(g, 0);
    ASSERT_TRUE(console_start(&con, dir, {std::string("--port=tcp:") + host + ":5000"}));
    EXPECT_EQ(console_wait_exit(&con, 30000), 1);
    EXPECT_EQ(after_startup(console_output(&con)), "*** ERROR: No serial port found.\n");
    EXPECT_EQ(console_errors(&con),
              std::string("quorvel: cannot open tcp:") + host + ":5000: " + gai_strerror(g) + "\n");
}

TEST_F(Line, BadOptionsAreNamedOnStandardErrorBeforeTheUsage)
{
    const struct {
        const char* arg;
        const char* error;
    } cases[] = {
        {"--bogus", "quorvel: unknown option '--bogus' (--help lists the options)\n"},
        {"--scale=99", "quorvel: bad value in '--scale=99' (--help lists the options)\n"},
        {"--port=tcp:127.0.0.1:", "quorvel: bad value in '--port=tcp:127.0.0.1:' (--help lists the options)\n"},
        {"--port=tcp:127.0.0.1:99999", "quorvel: bad value in '--port=tcp:127.0.0.1:99999' (--help lists the options)\n"},
        {"--port=tcp::5000", "quorvel: bad value in '--port=tcp::5000' (--help lists the options)\n"},
    };
    for (const auto& c : cases) {
        console_proc p;
        ASSERT_TRUE(console_start(&p, dir, {c.arg}));
        EXPECT_EQ(console_wait_exit(&p, 10000), E2E_EXIT_CONFIG) << c.arg;
        EXPECT_EQ(console_errors(&p), c.error);
        EXPECT_EQ(last_line(console_output(&p)), "   /^     - sync OSC signal falling edge to time") << c.arg;
    }
    console_proc both;
    ASSERT_TRUE(console_start(&both, dir, {"--sim", "--port=/dev/ttyS0"}));
    EXPECT_EQ(console_wait_exit(&both, 10000), E2E_EXIT_CONFIG);
    EXPECT_EQ(console_errors(&both), "quorvel: --sim brings its own receiver; it cannot be used with --port\n");
}
