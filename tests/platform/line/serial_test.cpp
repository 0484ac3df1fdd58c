// The serial line: what kind of line a device is, how it is opened and reopened, and
// how the start of decoding treats the bytes already there.
#include "frame/program.h"
#include "link/com.h"
#include "platform/os/event.h"
#include "platform/line/serial.h"
#include "support/test_env.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <netdb.h>
#include <thread>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ctime>
#include <vector>
#include <unistd.h>

class SerialLine : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override
    {
        test_reset();
        char t[] = "/tmp/quorvel-serial-XXXXXX";
        dir = mkdtemp(t);
    }
    void TearDown() override
    {
        plat_serial_close();
        test_reset();
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    std::string write_file(const char* name, const std::vector<uint8_t>& bytes)
    {
        std::string path = dir + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return path;
    }
};

TEST_F(SerialLine, StartOfDecodingKeepsTheFirstPacketOfACapture)
{
    std::vector<uint8_t> first = frame(0x41, {1, 2, 3});
    // A live line (none open stands for one) may begin mid-packet: up to the packet end goes.
    inject(first);
    skip_to_packet_end();
    EXPECT_FALSE(com_q_ready());

    // A capture file begins on a packet boundary, even when the reader was quick to fill the ring.
    ASSERT_TRUE(plat_serial_open(write_file("c.tsip", first).c_str(), com_line_sink));
    EXPECT_TRUE(plat_serial_replay());
    inject(first);
    skip_to_packet_end();
    std::vector<uint8_t> kept;
    while (com_q_ready()) kept.push_back((uint8_t)com_q_read());
    EXPECT_EQ(hex(kept), hex(first));
}

TEST(StandardDescriptors, ClosedOnesGetTheNullDeviceBeforeTheLineOpens)
{
    for (int closed = 0; closed <= 2; closed++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(closed);
            plat_fill_std_fds();
            char target[64] = "";
            std::string link = "/proc/self/fd/" + std::to_string(closed);
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            _exit(n > 0 && std::string(target, (size_t)n) == "/dev/null" ? 0 : 1);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "fd " << closed;
    }
}

static int new_pty(std::string* slave)
{
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(m);
    unlockpt(m);
    *slave = ptsname(m);
    return m;
}

TEST_F(SerialLine, APseudoTerminalIsReopenedOnlyWhileItIsTheSameOne)
{
    std::vector<int> held;
    std::string s1, s2;
    // Other programs may take the freed number first: a few rounds at most.
    for (int round = 0; round < 5 && (s2.empty() || s2 != s1); round++) {
        int m1 = new_pty(&s1);
        ASSERT_TRUE(plat_serial_open(s1.c_str(), com_line_sink));
        EXPECT_TRUE(plat_serial_reopen()) << "the same pty, still there";
        // A node made from now on has a later change time (the clock behind it is coarse).
        struct stat st;
        ASSERT_EQ(stat(s1.c_str(), &st), 0);
        timespec now;
        do clock_gettime(CLOCK_REALTIME_COARSE, &now);
        while (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec);
        close(m1);
        EXPECT_FALSE(plat_serial_reopen()) << "its other side is gone";
        // Another program is given the same number.
        for (int i = 0; i < 64 && s2 != s1; i++) held.push_back(new_pty(&s2));
    }
    ASSERT_EQ(s2, s1) << "the number did not come round again";
    EXPECT_FALSE(plat_serial_reopen()) << "another program's terminal was taken";

    // Through a link the line follows the link to whatever pty it names now.
    std::string link = dir + "/gps", s3;
    ASSERT_EQ(symlink(s2.c_str(), link.c_str()), 0);
    ASSERT_TRUE(plat_serial_open(link.c_str(), com_line_sink));
    int m3 = new_pty(&s3);
    unlink(link.c_str());
    ASSERT_EQ(symlink(s3.c_str(), link.c_str()), 0);
    EXPECT_TRUE(plat_serial_reopen());
    plat_serial_close();
    close(m3);
    for (int m : held) close(m);
}

// Waits for cond, looking every few milliseconds, up to timeout_ms.
static bool wait_until(const std::function<bool()>& cond, int timeout_ms)
{
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
}

// A resolver that never answers (until the test lets it go) must not hold up a stop.
static std::mutex hung_mutex;
static std::condition_variable hung_cv;
static bool hung_release;
static int hung_resolver(const char*, const char*, const addrinfo*, addrinfo** res)
{
    std::unique_lock<std::mutex> lock(hung_mutex);
    hung_cv.wait(lock, [] { return hung_release; });
    *res = nullptr;
    return EAI_NONAME;
}

TEST_F(SerialLine, AStopDoesNotWaitForAnAddressLookupThatHangs)
{
    hung_release = false;
    plat_serial_resolve = hung_resolver;
    std::atomic<bool> returned{false};
    bool opened = true;
    std::thread opener([&] {
        opened = plat_serial_open("tcp:resolver.hangs.invalid:2000", com_line_sink);
        returned = true;
    });
    ASSERT_TRUE(wait_until([] { return plat_serial_lookups.load() == 1; }, 10000));
    EXPECT_FALSE(returned.load()); // still waiting for the answer
    break_flag.store(1);
    EXPECT_TRUE(wait_until([&] { return returned.load(); }, 5000)) << "the open waited for the resolver";
    opener.join();
    EXPECT_FALSE(opened);

    // The lookup finishes by itself later and cleans up after itself.
    {
        std::lock_guard<std::mutex> lock(hung_mutex);
        hung_release = true;
    }
    hung_cv.notify_all();
    EXPECT_TRUE(wait_until([] { return plat_serial_lookups.load() == 0; }, 10000));
    plat_serial_resolve = getaddrinfo;
    break_flag.store(0);
}

// A replayed capture goes to the sink in order and never faster than the taker has
// room for; a live line would overrun instead, so nothing of a capture may be lost.
namespace {
std::mutex taken_mutex;
std::vector<uint8_t> taken;           // every byte the sink was handed
size_t held;                          // of those, not yet consumed by the test
size_t over_room;                     // bytes handed beyond the room the taker had
constexpr size_t TAKER_ROOM = 100;
void take(const uint8_t* b, size_t n)
{
    std::lock_guard<std::mutex> lock(taken_mutex);
    if (held + n > TAKER_ROOM) over_room += held + n - TAKER_ROOM;
    taken.insert(taken.end(), b, b + n);
    held += n;
}
int room()
{
    std::lock_guard<std::mutex> lock(taken_mutex);
    return (int)(TAKER_ROOM - held);
}
} // namespace

TEST_F(SerialLine, ACaptureIsHandedToTheSinkNoFasterThanItHasRoom)
{
    std::vector<uint8_t> capture;
    for (int i = 0; i < 3000; i++) capture.push_back((uint8_t)(i * 7));
    taken.clear();
    held = over_room = 0;
    std::atomic<int16_t> stop{0};
    ASSERT_TRUE(plat_serial_open(write_file("c.tsip", capture).c_str(), serial_sink{take, nullptr, room, &stop}));
    plat_serial_start();
    EXPECT_TRUE(wait_until(
        [] {
            {
                std::lock_guard<std::mutex> lock(taken_mutex);
                held = 0; // the test's decoder takes everything it was handed
            }
            plat_serial_consumed();
            return plat_serial_replay_done();
        },
        20000));
    plat_serial_close();
    EXPECT_EQ(over_room, 0u);
    EXPECT_EQ(hex(taken), hex(capture));
}

// A live line is read whatever the main loop does: a taker that takes nothing for a
// while (a pass busy with web clients, a loaded machine) loses no byte of what the line
// sent meanwhile, far more than its ring holds, and each byte keeps the time it was read.
TEST_F(SerialLine, ALiveLineLosesNothingWhileTheTakerIsBusy)
{
    std::string slave;
    int m = new_pty(&slave);
    ASSERT_GE(m, 0);
    com_device[0] = 0;
    ASSERT_TRUE(plat_serial_open(slave.c_str(), com_line_sink));
    plat_serial_start();
    std::vector<uint8_t> sent(256 * 1024);
    for (size_t i = 0; i < sent.size(); i++) sent[i] = (uint8_t)(i * 31 + i / 251);
    int64_t before = (int64_t)time(nullptr) * 1000000000;
    // Sent in parts, the first ones long before the taker looks: their times must stay.
    std::thread writer([&] {
        for (size_t off = 0; off < sent.size();) {
            ssize_t k = write(m, sent.data() + off, std::min<size_t>(4096, sent.size() - off));
            if (k <= 0) break;
            off += (size_t)k;
        }
    });
    writer.join(); // everything sent while nothing was taken
    EXPECT_GT(plat_serial_backlog_peak_bytes.load(), (size_t)COM_Q_SIZE);
    std::vector<uint8_t> got;
    int64_t first_time = 0;
    com_read_timeout_ms = 5000;
    while (got.size() < sent.size()) {
        int16_t at = com_q_out.load();
        int b = com_q_read();
        if (b < 0) break;
        if (got.empty()) first_time = com_q_time[at];
        got.push_back((uint8_t)b);
    }
    EXPECT_EQ(com_errors.load(), 0u);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "bytes out of order or changed";
    EXPECT_GE(first_time, before - 2000000000LL) << "the first byte's time was lost";
    EXPECT_LE(first_time, (int64_t)time(nullptr) * 1000000000 + 1000000000LL);
    plat_serial_close();
    close(m);
}
