#include "support/test_env.h"
#include "frame/service.h"
#include "frame/keys.h"
#include "frame/program.h"
#include "frame/settings.h"
#include "link/com.h"
#include "link/commands.h"
#include "link/tsip.h"
#include "logs/log.h"
#include "platform/os/ems.h"
#include "platform/line/serial.h"
#include "screen/graph.h"
#include "screen/mouse.h"
#include "queues/queues.h"
#include "receiver/changes.h"
#include "receiver/rcvr_state.h"
#include "receiver/watch.h"
#include "receiver/timing.h"
#include "remote/remote.h"
#include "timesvc/timesvc.h"
#include "timesvc/nmea_out.h"
#include "timesvc/ptp_quality.h"
#include "screen/video.h"
#include "stats/adev.h"
#include "platform/os/event.h"
#include "platform/display/keyboard.h"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <chrono>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>

static std::vector<uint8_t> sent;

static std::string scratch_dir;
static std::string scratch_parent = "/tmp";
static pid_t scratch_owner; // a forked child (a death test) leaves the directory alone

static void remove_scratch_dir()
{
    if (scratch_dir.empty() || getpid() != scratch_owner) return;
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir, ec);
}

const std::string& test_dir()
{
    if (scratch_dir.empty()) {
        std::string tmpl = scratch_parent + "/quorvel-test-XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            perror("quorvel tests: mkdtemp");
            abort();
        }
        scratch_dir = tmpl;
        scratch_owner = getpid();
        atexit(remove_scratch_dir);
    }
    return scratch_dir;
}

void set_test_dir_parent(const char* parent) { scratch_parent = parent; }

std::string test_path(const std::string& name) { return test_dir() + "/" + name; }

// Every module's state but the queues' memory.
static void reset_state()
{
    watch_presenters();
    reset_changes();
    reset_remote();
    reset_log();
    reset_rcvr_state();
    reset_watch();
    reset_com();
    reset_commands();
    reset_keys();
    reset_mouse_state();
    reset_graph();
    reset_queues();
    reset_timing();
    reset_timesvc();
    reset_service();
    reset_nmea_out();
    reset_ptp_quality();
    reset_screen();
    reset_adevs();
    set_defaults();
    snprintf(log_name, sizeof log_name, "%s", test_path("REDAZ.LOG").c_str());
    snprintf(dump_name, sizeof dump_name, "%s", test_path("DUMP.LOG").c_str());
    remove(log_name);
    remove(dump_name);
    set_layout();
    probe_byte_order();
    tsip_error = 0;
    com_read_timeout_ms = 0; // an empty ring in a test is the end of the stream
    sent.clear();
    plat_serial_sink = &sent;
}

void test_reset()
{
    free_queues();
    reset_ems();
    reset_state();
}

void test_reset_keep_queues()
{
    int32_t plot_size = plot_q_size, adev_size = adev_q_size;
    reset_state();
    plot_q_size = plot_size;
    adev_q_size = adev_size;
    reset_queues();
    // Only the plot queue is read beyond what was written since (a test may mark
    // entries as held); the adev queue is read only where written.
    for (int32_t i = 0; i <= plot_q_size; i++) clear_plot_entry(i);
}

void inject(std::initializer_list<int> bytes)
{
    for (int b : bytes) com_rx_byte((uint8_t)b);
}

void inject(const std::vector<uint8_t>& bytes)
{
    for (uint8_t b : bytes) com_rx_byte(b);
}

void test_alloc_queues()
{
    detect_ems();
    alloc_queues();
}

std::vector<uint8_t>& sent_bytes() { return sent; }
void clear_sent() { sent.clear(); }

std::vector<uint8_t> frame(uint8_t id, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> f = {0x10, id};
    if (id == 0x10) f.push_back(0x10);
    for (uint8_t b : data) {
        f.push_back(b);
        if (b == 0x10) f.push_back(0x10);
    }
    f.push_back(0x10);
    f.push_back(0x03);
    return f;
}

std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i) s += ' ';
        s += buf;
    }
    return s;
}

void type_keys(const std::string& keys)
{
    for (unsigned char c : keys) key_command(c);
}

std::string page_cells(int page, int row, int col, int len)
{
    std::string s;
    for (int c = col; c < col + len; c++) {
        uint8_t ch = screen_cell_char(page, row, c);
        s += ch ? (char)ch : ' ';
    }
    return s;
}

static void (*answer_look)();
static int answer_key;

wait_answer::wait_answer(void (*look)(), int key)
{
    answer_look = look;
    answer_key = key;
    if (pipe(fds) != 0) fds[0] = fds[1] = -1;
    key_stream_open(fds[0]);
    plat_idle_hook = [] {
        if (answer_look) answer_look();
        answer_look = nullptr;
        if (answer_key) key_push(answer_key);
        answer_key = 0;
    };
}

wait_answer::~wait_answer()
{
    plat_idle_hook = nullptr;
    key_stream_close();
    close(fds[0]);
    close(fds[1]);
}

bool test_wait_child(int pid, int timeout_ms, int* status)
{
    int fd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0);
    if (fd < 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool ended = false;
    for (;;) {
        if (waitpid((pid_t)pid, status, WNOHANG) == (pid_t)pid) {
            ended = true;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, (int)left.count()); // readable once the child has ended
    }
    close(fd);
    return ended;
}

