// The serial line: what kind of line a device is, how it is opened and reopened, and
// how the start of decoding treats the bytes already there.
#include "frame/program.h"
#include "link/com.h"
#include "platform/event.h"
#include "platform/serial.h"
#include "support/test_env.h"
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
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
    ASSERT_TRUE(plat_serial_open(write_file("c.tsip", first).c_str()));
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
