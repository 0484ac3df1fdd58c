// A disk that fills up under the console: the log, a queue dump and the status file's
// folder on a small tmpfs the test mounts (as root, or else in a user namespace of its
// own), filled by the test and freed again.
// The console keeps running, counts what the disk refused, keeps every line in the file
// whole, and goes on (the log with a fresh header) once there is room.
#include "harness.h"
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using json = nlohmann::json;

namespace {

bool write_text(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

bool enter_user_namespace()
{
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    write_text("/proc/self/setgroups", "deny");
    return write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// A small file system of its own, and a filler file that takes what room is left.
struct small_disk {
    std::string dir, disk, filler;
    bool mounted = false;

    bool make(const char* size)
    {
        dir = e2e_make_dir();
        disk = dir + "/disk";
        filler = disk + "/filler";
        mkdir(disk.c_str(), 0755);
        std::string opts = std::string("size=") + size;
        mounted = mount("tmpfs", disk.c_str(), "tmpfs", 0, opts.c_str()) == 0;
        // Not root: a user namespace of this test process (one per test under ctest), in
        // which it may mount; the console and the simulator it starts share it.
        if (!mounted && errno == EPERM && enter_user_namespace())
            mounted = mount("tmpfs", disk.c_str(), "tmpfs", 0, opts.c_str()) == 0;
        return mounted;
    }
    // Writes the filler until the disk refuses more, then gives back `leave` bytes.
    void fill(long leave = 0)
    {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        static const char block[4096] = {};
        while (fd >= 0 && write(fd, block, sizeof block) > 0) {
        }
        while (fd >= 0 && write(fd, block, 1) > 0) {
        }
        struct stat st;
        if (fd >= 0 && leave > 0 && fstat(fd, &st) == 0 && st.st_size > leave && ftruncate(fd, st.st_size - leave) != 0) {
        }
        if (fd >= 0) close(fd);
    }
    void free_room() { unlink(filler.c_str()); }
    ~small_disk()
    {
        if (mounted) umount2(disk.c_str(), MNT_DETACH);
        if (!dir.empty()) e2e_remove_dir(dir);
    }
};

json status_of(const std::string& path) { return json::parse(e2e_read_file(path), nullptr, false); }

std::string log_status(const std::string& path)
{
    json j = status_of(path);
    return j.is_object() && j["log"].is_object() ? j["log"].value("status", "") : "";
}

long long log_errors(const std::string& path)
{
    json j = status_of(path);
    return j.is_object() && j["log"].is_object() ? j["log"].value("write_errors", -1LL) : -1;
}

// Every line of a log file is whole and one a log may hold; the text ends with a newline.
void expect_whole_lines(const std::string& text, const std::string& what)
{
    ASSERT_FALSE(text.empty()) << what;
    EXPECT_EQ(text.back(), '\n') << what;
    std::vector<std::string> lines = e2e_lines(text);
    for (size_t i = 0; i < lines.size(); i++) EXPECT_TRUE(e2e_log_known_line(lines[i])) << what << " line " << i << ": " << lines[i];
}

// Seconds since midnight of a data line (the lines here stay within one day).
int clock_of(const std::string& l)
{
    return std::stoi(l.substr(0, 2)) * 3600 + std::stoi(l.substr(3, 2)) * 60 + std::stoi(l.substr(6, 2));
}

struct disk_run {
    small_disk d;
    sim_proc sim;
    console_proc con;
    std::string status;
    bool start(const std::vector<std::string>& console_args, const std::string& status_path, int speed = 20)
    {
        status = status_path;
        if (!sim_start(&sim, d.dir, {"--locked", "--speed=" + std::to_string(speed), "--seed=5", "--start=2026-03-01T09:10:00"}))
            return false;
        std::vector<std::string> a = {"--port=" + sim.device, "--status=" + status};
        a.insert(a.end(), console_args.begin(), console_args.end());
        return console_start(&con, d.dir, a);
    }
    long long packets() { return e2e_status_count(status, "packets"); }
    ~disk_run()
    {
        if (con.pid > 0) console_stop(&con);
        if (sim.pid > 0) sim_stop(&sim);
    }
};

TEST(FullDisk, LogGoesOnWithAHeaderOnceThereIsRoom)
{
    disk_run r;
    if (!r.d.make("256k")) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    std::string log = r.d.disk + "/REDAZ.LOG";
    ASSERT_TRUE(r.start({"/w=" + log, "/l"}, r.d.dir + "/status.json"));
    auto data = [&] { return e2e_log_data_lines(e2e_lines(e2e_read_file(log))); };
    ASSERT_TRUE(e2e_wait_until([&] { return data() >= 20; }, 60000)) << console_output(&r.con);

    // Full: the log's last page takes what fits, then the disk refuses; a line that went
    // out in part is cut off again.
    r.d.fill();
    ASSERT_TRUE(e2e_wait_until([&] { return log_status(r.status) == "Log: ERROR" && log_errors(r.status) >= 5; }, 60000))
        << e2e_read_file(r.status);
    long long packets = r.packets();
    EXPECT_TRUE(e2e_wait_until([&] { return r.packets() > packets + 20; }, 30000)) << "the console keeps running";
    std::string full = e2e_read_file(log);
    expect_whole_lines(full, "log on the full disk");
    int lines_when_full = data();

    r.d.free_room();
    ASSERT_TRUE(e2e_wait_until([&] { return log_status(r.status) == "Log:     1 sec" && data() >= lines_when_full + 10; },
                               60000))
        << e2e_read_file(r.status);
    long long errors = log_errors(r.status);
    EXPECT_EQ(console_stop(&r.con), 0);
    std::string text = e2e_read_file(log);
    expect_whole_lines(text, "log after room was made");
    EXPECT_EQ(text.compare(0, full.size(), full), 0) << "what was written stays as it was";

    // The lines go on after a gap of refused seconds, each of them counted, and the
    // first line after it has a header block of its own.
    std::vector<std::string> lines = e2e_lines(text);
    int prev = -1, gaps = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        if (!std::regex_match(lines[i], e2e_log_data_line)) continue;
        int t = clock_of(lines[i]);
        if (prev >= 0 && t > prev + 1) {
            gaps++;
            EXPECT_LE(t - prev - 1, errors) << "seconds lost without a counted error, at line " << i;
            ASSERT_GE(i, 4u);
            EXPECT_TRUE(std::regex_match(lines[i - 3], e2e_log_header_line)) << "no header before line " << i << ": "
                                                                             << lines[i];
        }
        prev = t;
    }
    EXPECT_EQ(gaps, 1) << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    std::smatch m;
    std::string out = console_output(&r.con);
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\*\*\* (\d+) LOG WRITE ERRORS!!!)"))) << out;
    EXPECT_EQ(std::stoll(m[1]), errors);
}

TEST(FullDisk, DumpKeepsWholeLinesAndWorksOnceThereIsRoom)
{
    disk_run r;
    if (!r.d.make("128k")) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    std::string dump = r.d.disk + "/DUMP.LOG", live = r.d.dir + "/REDAZ.LOG";
    ASSERT_TRUE(r.start({"/w=" + live, "/l"}, r.d.dir + "/status.json", 100));
    // Enough history that a dump is larger than the room left.
    ASSERT_TRUE(e2e_wait_until([&] { return e2e_log_data_lines(e2e_lines(e2e_read_file(live))) >= 600; }, 90000));
    // Room for a few pages of the dump: it fills them, a block goes out in part, then
    // the disk refuses.
    r.d.fill(10000);
    // w a, then ESC empties the offered name and the dump's path is typed in.
    console_keys(&r.con, "wa\x1b" + dump + "\r");
    ASSERT_TRUE(e2e_wait_until([&] { return log_errors(r.status) > 0; }, 60000)) << e2e_read_file(r.status);
    int live_lines = e2e_log_data_lines(e2e_lines(e2e_read_file(live)));
    EXPECT_TRUE(e2e_wait_until([&] { return e2e_log_data_lines(e2e_lines(e2e_read_file(live))) > live_lines + 10; },
                               30000))
        << "the console and its live log go on";
    std::string failed = e2e_read_file(dump);
    ASSERT_FALSE(failed.empty()) << "the dump had room for a few pages";
    expect_whole_lines(failed, "dump on the full disk");

    r.d.free_room();
    long long errors = log_errors(r.status);
    console_keys(&r.con, "wa\x1b" + dump + "\r");
    // The second dump, after what the first left, ends with its deviation blocks.
    auto blocks = [&] { return e2e_log_dev_blocks(e2e_lines(e2e_read_file(dump).substr(failed.size()))); };
    ASSERT_TRUE(e2e_wait_until([&] { return blocks() == 12; }, 60000)) << blocks();
    EXPECT_EQ(log_errors(r.status), errors) << "the second dump wrote all";
    EXPECT_EQ(console_stop(&r.con), 0);
    std::string text = e2e_read_file(dump);
    expect_whole_lines(text, "dump after room was made");
    EXPECT_GE(e2e_log_data_lines(e2e_lines(text.substr(failed.size()))), 600);
}

TEST(FullDisk, StatusFileComesBackWhole)
{
    disk_run r;
    if (!r.d.make("64k")) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    std::string status = r.d.disk + "/status.json";
    ASSERT_TRUE(r.start({}, status));
    ASSERT_TRUE(e2e_wait_until([&] { return r.packets() > 10; }, 60000));
    r.d.fill();
    ASSERT_TRUE(e2e_wait_until(
        [&] { return console_errors(&r.con).find("cannot write the status file") != std::string::npos; }, 30000))
        << console_errors(&r.con);
    // The document left from before stays whole while the folder is full.
    json before = status_of(status);
    ASSERT_TRUE(before.is_object());
    r.d.free_room();
    ASSERT_TRUE(e2e_wait_until(
        [&] {
            json j = status_of(status);
            return j.is_object() && j["counters"].value("status_failures", 0LL) > 0;
        },
        30000))
        << e2e_read_file(status);
    EXPECT_GT(status_of(status)["counters"].value("packets", 0LL), before["counters"].value("packets", 0LL));
    EXPECT_EQ(console_stop(&r.con), 0);
    // No temporary document is left behind.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(r.d.disk)) files += e.path().filename() != "status.json";
    EXPECT_EQ(files, 0);
}

} // namespace
