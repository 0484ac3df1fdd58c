// The console's screen through its real presenters: a window on an X server of
// its own (Xvfb, keys typed with xdotool), the text-only screen in a tmux pane
// (keys sent with send-keys, the pane captured), and a headless run whose keys come
// from a pipe on standard input. A key that arrived is seen in the QUORVEL_KEYLOG file.
#include "harness.h"
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

void write_file(const std::string& path, const std::string& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// Runs a shell command (its own process group), gives its exit code; -1 after ms.
int run_shell(const std::string& cmd, int ms, std::string* out = nullptr)
{
    std::string out_path = "/tmp/quorvel-e2e-sh-" + std::to_string(getpid()) + ".out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    pid_t pid;
    int code = -1;
    if (posix_spawn(&pid, "/bin/sh", &fa, &attr, (char**)argv, environ) == 0) {
        int st = 0;
        bool ended = e2e_wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, ms);
        if (ended) code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        else {
            kill(-pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (out) *out = e2e_read_file(out_path);
    unlink(out_path.c_str());
    return code;
}

int count_lines(const std::string& s) { return (int)std::count(s.begin(), s.end(), '\n'); }

// Width and height from a PNG's header.
std::pair<int, int> png_size(const std::string& png)
{
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
    auto be = [&](size_t i) {
        return (int)((uint8_t)png[i] << 24 | (uint8_t)png[i + 1] << 16 | (uint8_t)png[i + 2] << 8 | (uint8_t)png[i + 3]);
    };
    return {be(16), be(20)};
}

struct scratch {
    std::string dir;
    scratch()
    {
        char tmpl[] = "/tmp/quorvel-e2e-XXXXXX";
        dir = mkdtemp(tmpl);
        write_file(dir + "/line.tsip", ""); // a receiver line that stays silent
    }
    ~scratch() { run_shell("rm -rf '" + dir + "'", 10000); }
    std::string operator()(const char* name) const { return dir + "/" + name; }
};

// Under the leak checker, what system libraries keep until exit is theirs (listed by
// library in the suppression file); the console's own leaks are still reported.
std::string child_env()
{
#if defined(__SANITIZE_ADDRESS__)
    return "LSAN_OPTIONS=suppressions=" QUORVEL_SOURCE_DIR "/tests/lsan-third-party.supp ";
#else
    return "";
#endif
}

} // namespace

TEST(Presenters, WindowShowsTheScreenAndTakesKeys)
{
    ASSERT_EQ(access("/usr/bin/xvfb-run", X_OK), 0) << "xvfb-run (package xvfb) is missing";
    ASSERT_EQ(access("/usr/bin/xdotool", X_OK), 0) << "xdotool is missing";
    scratch s;
    // The small screen on a 1920 x 1400 desktop fits twice over; Ctrl-C in the window stops it.
    std::string script =
        "B='" QUORVEL_BIN "'\n"
        "unset WAYLAND_DISPLAY\n" +
        child_env() + "QUORVEL_KEYLOG='" + s("keys") + "' QUORVEL_TESTCARD=1 \"$B\" /vs --port='" + s("line.tsip") +
        "' --snapshot='" + s("shot.png") + "' > '" + s("out") + "' 2>&1 &\n"
        "P=$!\n"
        "for i in $(seq 200); do W=$(xdotool search --name '^quorvel$' 2>/dev/null | head -1); [ -n \"$W\" ] && break; sleep 0.05; done\n"
        "[ -n \"$W\" ] || { echo no window; kill $P; exit 3; }\n"
        "xdotool getwindowgeometry \"$W\" > '" + s("geometry") + "'\n"
        "xdotool mousemove --window \"$W\" 40 40\n"
        "xdotool windowfocus --sync \"$W\" 2>/dev/null\n"
        "sleep 0.2\n"
        "xdotool key --delay 40 a Left F1 Escape shift+a Return\n"
        "for i in $(seq 200); do [ \"$(wc -l < '" + s("keys") + "' 2>/dev/null)\" = 6 ] && break; sleep 0.05; done\n"
        "xdotool key ctrl+c\n"
        "for i in $(seq 200); do kill -0 $P 2>/dev/null || break; sleep 0.05; done\n"
        "kill -0 $P 2>/dev/null && { echo still running; kill -INT $P; }\n"
        "wait $P; echo \"exit $?\" > '" + s("rc") + "'\n";
    write_file(s("script.sh"), script);
    std::string log;
    // A server number of this run's own, so that parallel runs do not race for the first free one.
    std::string server = std::to_string(200 + getpid() % 700);
    int code = run_shell("xvfb-run -a -n " + server + " -s '-screen 0 1920x1400x24' sh '" + s("script.sh") + "'", 60000,
                         &log);
    ASSERT_EQ(code, 0) << log << e2e_read_file(s("out"));
    EXPECT_NE(e2e_read_file(s("geometry")).find("Geometry: 1600x1200"), std::string::npos) << e2e_read_file(s("geometry"));
    EXPECT_EQ(e2e_read_file(s("keys")), "61\n14B\n13B\n1B\n41\n0D\n");
    EXPECT_EQ(e2e_read_file(s("rc")), "exit 0\n") << e2e_read_file(s("out"));
    EXPECT_NE(e2e_read_file(s("out")).find("0 packets.  0 bad packets"), std::string::npos) << e2e_read_file(s("out"));
    EXPECT_EQ(png_size(e2e_read_file(s("shot.png"))), std::make_pair(800, 600));
}

TEST(Presenters, ScaleIsLimitedToTheDesktop)
{
    scratch s;
    // --scale=16 of the small screen would be 12800 x 9600; the 1920 x 1400 desktop holds twice.
    std::string script =
        "unset WAYLAND_DISPLAY\n" + child_env() + "'" QUORVEL_BIN "' /vs --scale=16 --port='" + s("line.tsip") +
        "' > '" + s("out") + "' 2>&1 &\n"
        "P=$!\n"
        "for i in $(seq 400); do W=$(xdotool search --name '^quorvel$' 2>/dev/null | head -1); [ -n \"$W\" ] && break; sleep 0.05; done\n"
        "[ -n \"$W\" ] || { echo no window; kill $P; exit 3; }\n"
        "xdotool getwindowgeometry \"$W\" > '" + s("geometry") + "'\n"
        "kill -INT $P; wait $P; echo \"exit $?\" > '" + s("rc") + "'\n";
    write_file(s("script.sh"), script);
    std::string log;
    std::string server = std::to_string(200 + (getpid() + 350) % 700);
    int code = run_shell("xvfb-run -a -n " + server + " -s '-screen 0 1920x1400x24' sh '" + s("script.sh") + "'", 60000,
                         &log);
    ASSERT_EQ(code, 0) << log << e2e_read_file(s("out"));
    EXPECT_NE(e2e_read_file(s("geometry")).find("Geometry: 1600x1200"), std::string::npos) << e2e_read_file(s("geometry"));
    EXPECT_EQ(e2e_read_file(s("rc")), "exit 0\n");
    EXPECT_NE(e2e_read_file(s("out")).find("quorvel: --scale=16 does not fit the desktop; the window is scaled by 2.\n"),
              std::string::npos)
        << e2e_read_file(s("out"));
}

TEST(Presenters, AWindowAskedForWhereNoneCanBeShownStopsStartUp)
{
    scratch s;
    std::string out;
    int code = run_shell("env -u DISPLAY -u WAYLAND_DISPLAY " + child_env() + "'" QUORVEL_BIN
                             "' --display=window --port='" + s("line.tsip") + "'",
                         20000, &out);
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("*** ERROR: --display=window: no window can be shown here ("), std::string::npos) << out;
    EXPECT_EQ(out.find("packets"), std::string::npos) << out;
}

TEST(Presenters, ADesktopThatTakesNoWindowIsSaidAtStartUp)
{
    scratch s;
    // A desktop named that is not there: the automatic choice goes on without a window,
    // and says so while it runs, not only at the end.
    std::string script = "DISPLAY=:999 " + child_env() + "'" QUORVEL_BIN "' --port='" + s("line.tsip") + "' > '" +
                         s("out") + "' 2> '" + s("err") + "' &\n"
                         "P=$!\n"
                         "for i in $(seq 400); do grep -q 'no window' '" + s("err") + "' && break; sleep 0.05; done\n"
                         "grep -q 'no window' '" + s("err") + "' && echo yes > '" + s("seen") + "'\n"
                         "kill -INT $P; wait $P\n";
    write_file(s("script.sh"), script);
    EXPECT_EQ(run_shell("sh '" + s("script.sh") + "'", 60000), 0);
    EXPECT_EQ(e2e_read_file(s("seen")), "yes\n") << e2e_read_file(s("err"));
    EXPECT_NE(e2e_read_file(s("err")).find("quorvel: no window could be opened ("), std::string::npos);
    EXPECT_NE(e2e_read_file(s("out")).find("0 packets.  0 bad packets"), std::string::npos);
}

namespace {

struct tmux_server {
    std::string sock, conf;
    explicit tmux_server(const scratch& s) : sock("quorvel-e2e-" + std::to_string(getpid())), conf(s("tmux.conf"))
    {
        // The pane stays after the console ends, so that what it left can be read.
        write_file(conf, "set -g remain-on-exit on\nset -g default-terminal tmux-256color\n");
    }
    ~tmux_server() { run_shell(cmd("kill-server"), 10000); }
    std::string cmd(const std::string& args) const { return "tmux -L " + sock + " -f '" + conf + "' " + args; }
    std::string capture(const std::string& target, bool escapes = false) const
    {
        std::string out;
        // From the start of the history: the pane's last lines push the first ones there.
        run_shell(cmd(std::string("capture-pane -p -S - ") + (escapes ? "-e " : "") + "-t " + target), 10000, &out);
        return out;
    }
    std::string query(const std::string& target, const char* format) const
    {
        std::string out;
        run_shell(cmd("display-message -p -t " + target + " '" + format + "'"), 10000, &out);
        return out;
    }
    void keys(const std::string& target, const std::string& keys) const
    {
        run_shell(cmd("send-keys -t " + target + " " + keys), 10000);
    }
};

} // namespace

TEST(Presenters, TerminalShowsTheTextScreenTakesKeysAndIsRestored)
{
    ASSERT_EQ(access("/usr/bin/tmux", X_OK), 0) << "tmux is missing";
    scratch s;
    tmux_server t(s);
    // No desktop: the medium graphics screen falls back to the terminal.
    // The shell reports the console's exit status in the pane once it has ended.
    std::string console = "env -u DISPLAY -u WAYLAND_DISPLAY LANG=C.UTF-8 " + child_env() + "QUORVEL_KEYLOG='" +
                          s("keys") + "' QUORVEL_TESTCARD=1 '" QUORVEL_BIN "' --port='" + s("line.tsip") + "'; echo console exit \\$?";
    ASSERT_EQ(run_shell(t.cmd("new-session -d -s a -x 100 -y 30 \"" + console + "\""), 10000), 0);
    const std::string card = "quorvel test card \u2191\u2193\u2192\u2190 25\u00B0C";
    ASSERT_TRUE(e2e_wait_until([&] { return t.capture("a").find(card) != std::string::npos; }, 15000)) << t.capture("a");

    // VGA colour numbers become the terminal's colours: 1 blue, 4 red, 6 brown (yellow), 12 light red.
    std::string colours = t.capture("a", true);
    EXPECT_NE(colours.find("\x1b[34m1"), std::string::npos) << colours;
    EXPECT_NE(colours.find("\x1b[31m4"), std::string::npos);
    EXPECT_NE(colours.find("\x1b[33m6"), std::string::npos);
    EXPECT_NE(colours.find("\x1b[91mC"), std::string::npos);

    t.keys("a", "b Left F2 Home");
    EXPECT_TRUE(e2e_wait_until([&] { return count_lines(e2e_read_file(s("keys"))) >= 4; }, 10000));
    EXPECT_EQ(e2e_read_file(s("keys")), "62\n14B\n13C\n147\n");

    t.keys("a", "C-c");
    ASSERT_TRUE(e2e_wait_until([&] { return t.capture("a").find("console exit") != std::string::npos; }, 15000))
        << t.capture("a");
    EXPECT_NE(t.capture("a").find("console exit 0"), std::string::npos) << t.capture("a");
    std::string after = t.capture("a");
    EXPECT_EQ(after.find(card), std::string::npos) << after; // the full-screen mode was left
    EXPECT_NE(after.find("No window could be opened: the text-only screen ran in the terminal (as with /vt)."),
              std::string::npos) << after;
    EXPECT_NE(after.find("0 packets.  0 bad packets"), std::string::npos);
}

TEST(Presenters, TerminalIsRestoredAfterASignal)
{
    scratch s;
    tmux_server t(s);
    std::string console = "env -u DISPLAY LANG=C.UTF-8 " + child_env() + "QUORVEL_TESTCARD=1 '" QUORVEL_BIN
                          "' /vt --port='" + s("line.tsip") + "'; echo console exit \\$?";
    ASSERT_EQ(run_shell(t.cmd("new-session -d -s b -x 90 -y 28 \"" + console + "\""), 10000), 0);
    ASSERT_TRUE(e2e_wait_until([&] { return t.capture("b").find("quorvel test card") != std::string::npos; }, 15000));
    // The console is the only child of the pane's shell.
    std::string shell = t.query("b", "#{pane_pid}");
    shell.erase(shell.find_last_not_of("\n") + 1);
    int pid = atoi(e2e_read_file("/proc/" + shell + "/task/" + shell + "/children").c_str());
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    ASSERT_TRUE(e2e_wait_until([&] { return t.capture("b").find("console exit") != std::string::npos; }, 15000))
        << t.capture("b");
    std::string after = t.capture("b");
    EXPECT_NE(after.find("console exit 0"), std::string::npos) << after;
    EXPECT_EQ(after.find("quorvel test card"), std::string::npos) << after;
    EXPECT_NE(after.find("0 packets.  0 bad packets"), std::string::npos) << after;
    EXPECT_EQ(after.find("No window"), std::string::npos); // /vt asked for the terminal
}

TEST(Presenters, HeadlessKeysFromStandardInputAndTextSnapshot)
{
    scratch s;
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, s("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string port = "--port=" + s("line.tsip"), snap = "--snapshot=" + s("screen.txt");
    const char* argv[] = {QUORVEL_BIN, "--display=none", port.c_str(), snap.c_str(), "--snapshot-every=1", nullptr};
    std::vector<std::string> env_s;
    for (char** e = environ; *e; e++) env_s.push_back(*e);
    env_s.push_back("QUORVEL_KEYLOG=" + s("keys"));
    env_s.push_back("QUORVEL_TESTCARD=1");
    std::vector<char*> env;
    for (std::string& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, QUORVEL_BIN, &fa, nullptr, (char**)argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // A prompt opened and cancelled, then a scroll key: none of them touches row 0.
    const unsigned char keys[] = {0x6A, 0x6B, 0x00, 0x4B};
    ASSERT_EQ(write(in[1], keys, sizeof keys), (ssize_t)sizeof keys);
    close(in[1]); // end of input: no more keys
    EXPECT_TRUE(e2e_wait_until([&] { return count_lines(e2e_read_file(s("keys"))) >= 3; }, 10000));
    EXPECT_EQ(e2e_read_file(s("keys")), "6A\n6B\n14B\n");

    // At the end of its input the console waits quietly rather than spinning on it.
    auto cpu_ticks = [&] {
        std::string st = e2e_read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t p = st.rfind(')');
        std::vector<long> f;
        for (size_t i = p + 2; i < st.size() && f.size() < 13;) {
            size_t j = st.find(' ', i);
            f.push_back(atol(st.substr(i, j - i).c_str()));
            i = j + 1;
        }
        return f.size() >= 13 ? f[11] + f[12] : -1; // utime + stime
    };
    long before = cpu_ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    long used = cpu_ticks() - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "ticks of CPU in a second of idling";

    // The periodic snapshot comes while the console runs, whole (written aside, then renamed).
    EXPECT_TRUE(e2e_wait_until([&] { return access(s("screen.txt").c_str(), F_OK) == 0; }, 5000));
    EXPECT_EQ(count_lines(e2e_read_file(s("screen.txt"))), 48);

    kill(pid, SIGINT);
    int st = 0;
    ASSERT_TRUE(e2e_wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 15000));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::string text = e2e_read_file(s("screen.txt"));
    EXPECT_EQ(count_lines(text), 48);
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "quorvel test card \u2191\u2193\u2192\u2190 25\u00B0C" + std::string(128 - 27, ' '));
}

TEST(Presenters, MissingFontStopsStartUp)
{
    scratch s;
    std::string out;
    int code = run_shell(child_env() + "'" QUORVEL_BIN "' --display=none --port='" + s("line.tsip") +
                             "' --font=/nonexistent/Font.psf.gz",
                         20000, &out);
    EXPECT_EQ(code, 1) << out;
    EXPECT_EQ(count_lines(after_startup(out)), 1) << out;
    EXPECT_NE(out.find("/nonexistent/Font.psf.gz"), std::string::npos);
    EXPECT_EQ(out.find("console-setup-linux"), std::string::npos) << "a font of the user's own comes with no package";
}

TEST(Presenters, SnapshotPathThatIsNoRegularFileStopsStartUp)
{
    scratch s;
    ASSERT_EQ(mkfifo(s("fifo").c_str(), 0600), 0);
    std::string out;
    int code = run_shell(child_env() + "'" QUORVEL_BIN "' --display=none --port='" + s("line.tsip") + "' --snapshot='" +
                             s("fifo") + "'",
                         20000, &out);
    EXPECT_EQ(code, 1) << out;
    EXPECT_EQ(out, "*** ERROR: Cannot write the snapshot " + s("fifo") + ": not a regular file.\n");
    struct stat st;
    ASSERT_EQ(lstat(s("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

namespace {

// A PNG snapshot as palette colour numbers (-1 for a colour not in the palette).
struct picture {
    int w = 0, h = 0;
    std::vector<int> px;
    int at(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h ? px[(size_t)y * w + x] : -1; }
    // Pixels of colour c in the rectangle.
    int count(int c, int x0, int y0, int x1, int y1) const
    {
        int n = 0;
        for (int y = y0; y <= y1; y++)
            for (int x = x0; x <= x1; x++) n += at(x, y) == c;
        return n;
    }
};

picture read_png(const std::string& data)
{
    static const uint8_t palette[16][3] = {
        {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
        {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
        {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
        {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF}};
    picture p;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return p;
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr)) return p;
    p.w = (int)img.width;
    p.h = (int)img.height;
    for (size_t i = 0; i < (size_t)p.w * p.h; i++) {
        int c = -1;
        for (int k = 0; k < 16 && c < 0; k++)
            if (!memcmp(&rgb[i * 3], palette[k], 3)) c = k;
        p.px.push_back(c);
    }
    return p;
}

} // namespace

TEST(Presenters, WindowPointerDrawsTheArrowShowsTheReadoutAndZooms)
{
    ASSERT_EQ(access("/usr/bin/xvfb-run", X_OK), 0) << "xvfb-run (package xvfb) is missing";
    ASSERT_EQ(access("/usr/bin/xdotool", X_OK), 0) << "xdotool is missing";
    scratch s;
    // A minute of receiver data at fifty times its pace: sixty columns of graph.
    sim_proc sim;
    ASSERT_TRUE(sim_start(&sim, s.dir, {"--locked", "--speed=50", "--seconds=60", "--seed=6", "--wait", "--hold"}));
    const int px = 20, py = 468 + 100; // on the graph's 21st column, in window pixels (scale 1)
    // A key whose arrival in the key log follows a full main-loop pass after the one
    // that took in the events before it: `sync K1 K2` waits for both.
    auto wait_key = [&](const char* code) {
        return "for i in $(seq 300); do grep -qx " + std::string(code) + " '" + s("keys") +
               "' 2>/dev/null && break; sleep 0.05; done\n";
    };
    std::string script =
        "B='" QUORVEL_BIN "'\n"
        "unset WAYLAND_DISPLAY\n" +
        child_env() + "QUORVEL_KEYLOG='" + s("keys") + "' \"$B\" --port='" + sim.device + "' --snapshot='" +
        s("shot.png") + "' --snapshot-every=1 > '" + s("out") + "' 2>&1 &\n"
        "P=$!\n"
        "for i in $(seq 200); do W=$(xdotool search --name '^quorvel$' 2>/dev/null | head -1); [ -n \"$W\" ] && break; sleep 0.05; done\n"
        "[ -n \"$W\" ] || { echo no window; kill $P; exit 3; }\n"
        "xdotool getwindowgeometry \"$W\" > '" + s("geometry") + "'\n"
        "xdotool windowfocus --sync \"$W\" 2>/dev/null\n"
        "for i in $(seq 600); do grep -q 'quorvel-sim: summary ' '" + sim.err_path + "' && break; sleep 0.05; done\n"
        "xdotool mousemove --window \"$W\" " + std::to_string(px) + " " + std::to_string(py) + "\n"
        "xdotool key F1\n" + wait_key("13B") + "xdotool key F2\n" + wait_key("13C") +
        "touch '" + s("mark") + "'\n"
        "for i in $(seq 300); do [ -n \"$(find '" + s("shot.png") + "' -newer '" + s("mark") + "' 2>/dev/null)\" ] && break; sleep 0.05; done\n"
        "cp '" + s("shot.png") + "' '" + s("before.png") + "'\n"
        "xdotool click 1\n"
        "xdotool key F3\n" + wait_key("13D") + "xdotool key F4\n" + wait_key("13E") +
        "xdotool key ctrl+c\n"
        "for i in $(seq 200); do kill -0 $P 2>/dev/null || break; sleep 0.05; done\n"
        "kill -0 $P 2>/dev/null && { echo still running; kill -INT $P; }\n"
        "wait $P; echo \"exit $?\" > '" + s("rc") + "'\n";
    write_file(s("script.sh"), script);
    std::string log;
    std::string server = std::to_string(200 + (getpid() + 350) % 700);
    int code = run_shell("xvfb-run -a -n " + server + " -s '-screen 0 1920x1400x24' sh '" + s("script.sh") + "'", 90000,
                         &log);
    sim_stop(&sim);
    ASSERT_EQ(code, 0) << log << e2e_read_file(s("out"));
    ASSERT_NE(e2e_read_file(s("geometry")).find("Geometry: 1024x768"), std::string::npos) << e2e_read_file(s("geometry"));
    EXPECT_EQ(e2e_read_file(s("rc")), "exit 0\n") << e2e_read_file(s("out"));
    EXPECT_EQ(e2e_read_file(s("keys")), "13B\n13C\n13D\n13E\n");
    picture before = read_png(e2e_read_file(s("before.png")));
    picture after = read_png(e2e_read_file(s("shot.png")));
    ASSERT_EQ(before.w, 1024);
    ASSERT_EQ(after.w, 1024);

    // The console's own arrow, tip at the pointer.
    const char* art[10] = {"#####.....", "####......", "####......", "#####.....", "#..###....",
                           "....###...", ".....###..", "......###.", ".......###", "........##"};
    for (const picture* p : {&before, &after})
        for (int r = 0; r < 10; r++)
            for (int c = 0; c < 10; c++) {
                if (art[r][c] == '#') {
                    EXPECT_EQ(p->at(px + c, py + r), 11) << r << "," << c;
                }
            }

    // The rest needs the drawn graph: its grid is in the plot area.
    int drawn = 0;
    for (int c = 1; c < 16; c++) drawn += before.count(c, 0, 468, 1019, 767);
    ASSERT_GT(drawn, 60) << "no graph was drawn: the readout and the zoom cannot be checked";
    // Readout lines above the graph, rows 22 to 24: the time in light cyan, the DAC in
    // green, the PPS in magenta.
    EXPECT_GT(before.count(11, 0, 22 * 16, 62 * 8, 22 * 16 + 15), 100);
    EXPECT_GT(before.count(2, 0, 23 * 16, 20 * 8, 23 * 16 + 15), 50);
    EXPECT_GT(before.count(5, 21 * 8, 24 * 16, 46 * 8, 24 * 16 + 15), 50);
    // The view field (rows 23 to 26 at column 66) turns light blue once zoomed.
    int blue_before = before.count(9, 66 * 8, 23 * 16, 84 * 8, 27 * 16 - 1);
    EXPECT_GT(after.count(9, 66 * 8, 23 * 16, 84 * 8, 27 * 16 - 1), blue_before + 20);
}
