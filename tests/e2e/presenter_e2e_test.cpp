// The console's screen through its real presenters: a window on an X server of
// its own (Xvfb, keys typed with xdotool), the text-only screen in a tmux pane
// (keys sent with send-keys, the pane captured), and a headless run whose keys come
// from a pipe on standard input. A key that arrived is seen in the QUORVEL_KEYLOG file.
#include "harness.h"
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <pty.h>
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
    EXPECT_NE(after.find("Text only (no window; the graphs need a terminal of 100x37, this one is 100x30)."),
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
    EXPECT_EQ(code, E2E_EXIT_CONFIG) << out;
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

namespace {


// The body of a GET from the console's web server, "" when it did not answer.
std::string http_body(int port, const std::string& path)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string raw;
    if (connect(fd, (sockaddr*)&a, sizeof a) == 0) {
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size()) {
            char buf[65536];
            double deadline = e2e_now() + 10;
            for (;;) {
                pollfd p = {fd, POLLIN, 0};
                if (e2e_now() > deadline || poll(&p, 1, 1000) <= 0) break;
                ssize_t k = recv(fd, buf, sizeof buf, 0);
                if (k <= 0) break;
                raw.append(buf, (size_t)k);
            }
        }
    }
    close(fd);
    size_t head = raw.find("\r\n\r\n");
    return head == std::string::npos || raw.compare(0, 12, "HTTP/1.1 200") ? "" : raw.substr(head + 4);
}

// Lines of UTF-8 text as rows of code points.
std::vector<std::vector<uint32_t>> cells_of(const std::string& text)
{
    std::vector<std::vector<uint32_t>> rows;
    for (const std::string& l : e2e_lines(text)) {
        std::vector<uint32_t> r;
        for (size_t i = 0; i < l.size();) {
            uint8_t b = (uint8_t)l[i];
            uint32_t u = b;
            int n = 1;
            if (b >= 0xF0) n = 4, u = b & 7;
            else if (b >= 0xE0) n = 3, u = b & 15;
            else if (b >= 0xC0) n = 2, u = b & 31;
            for (int k = 1; k < n && i + k < l.size(); k++) u = u << 6 | ((uint8_t)l[i + k] & 0x3F);
            r.push_back(u);
            i += n;
        }
        rows.push_back(r);
    }
    return rows;
}

uint32_t cell_at(const std::vector<std::vector<uint32_t>>& g, int r, int c)
{
    return r < (int)g.size() && c < (int)g[r].size() ? g[r][c] : ' ';
}

bool is_braille(uint32_t u) { return u >= 0x2800 && u <= 0x28FF; }

// The 2 x 4 dots of a braille character (bit y * 2 + x), 0 for a blank.
unsigned dots_of(uint32_t u)
{
    if (!is_braille(u)) return 0;
    static const uint8_t bit[8] = {0x01, 0x08, 0x02, 0x10, 0x04, 0x20, 0x40, 0x80};
    unsigned d = 0;
    for (int i = 0; i < 8; i++)
        if ((u - 0x2800) & bit[i]) d |= 1u << i;
    return d;
}

// The dots of a surface cell: a 4 x 4 block is lit when any of its pixels is not black.
unsigned picture_dots(const picture& p, int row, int col)
{
    unsigned d = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 8; x++)
            if (p.at(col * 8 + x, row * 16 + y) > 0) d |= 1u << ((y / 4) * 2 + x / 4);
    return d;
}

struct screen_check {
    int text_matched = 0, text_differ = 0, text_hidden = 0; // text cells above the graph
    int plot_cells = 0, plot_agree = 0;                       // graph cells with dots in either
    std::string first_differ;
};

// The pane against the surface: the text cells of the rows above the graph (from the
// text snapshot) at their rows and columns; in the graph's rows, each cell's braille
// dots against the surface's pixels of that cell.
screen_check compare_screen(const std::vector<std::vector<uint32_t>>& pane,
                            const std::vector<std::vector<uint32_t>>& text, const picture& pic, int graph_row)
{
    screen_check k;
    for (int r = 0; r < graph_row; r++)
        for (int c = 0; c < 128; c++) {
            uint32_t want = cell_at(text, r, c), got = cell_at(pane, r, c);
            if (want == ' ') continue;
            if (is_braille(got)) k.text_hidden++; // under the pointer's arrow
            else if (got == want) k.text_matched++;
            else if (k.text_differ++ == 0)
                k.first_differ = "row " + std::to_string(r) + " col " + std::to_string(c);
        }
    for (int r = graph_row; r < pic.h / 16; r++)
        for (int c = 0; c < pic.w / 8; c++) {
            uint32_t got = cell_at(pane, r, c);
            if (cell_at(text, r, c) != ' ' && got == cell_at(text, r, c)) continue; // a label over the graph
            unsigned want = picture_dots(pic, r, c), have = dots_of(got);
            if (!want && !have) continue;
            k.plot_cells++;
            k.plot_agree += want == have;
        }
    return k;
}

struct terminal_run {
    std::string dir;
    sim_proc sim;
    console_proc con;
    int port = 0;
    bool start(const std::vector<std::string>& sim_args, const std::string& size,
               const std::vector<std::string>& console_args = {})
    {
        dir = e2e_make_dir();
        std::vector<std::string> s = {"--wait", "--hold"};
        s.insert(s.end(), sim_args.begin(), sim_args.end());
        if (!sim_start(&sim, dir, s)) return false;
        port = e2e_free_port();
        con.tmux_size = size;
        std::vector<std::string> a = {"--port=" + sim.device, "--snapshot=" + dir + "/shot.txt", "--snapshot-every=1",
                                      "--http=127.0.0.1:" + std::to_string(port)};
        a.insert(a.end(), console_args.begin(), console_args.end());
        return console_start(&con, dir, a);
    }
    std::string tmux(const std::string& args) const
    {
        std::string out;
        run_shell(con.tmux_cmd + " " + args, 10000, &out);
        return out;
    }
    std::string pane(bool escapes = false) const { return tmux(std::string("capture-pane -p -N ") + (escapes ? "-e " : "") + "-t c"); }
    void keys_hex(const std::string& bytes) const
    {
        std::string hex;
        for (unsigned char b : bytes) {
            char t[4];
            snprintf(t, sizeof t, " %02x", b);
            hex += t;
        }
        tmux("send-keys -t c -H" + hex);
    }
    // The pane, the text snapshot and the screen picture once all three stay the same
    // across two new snapshots (the console writes one a second): the screen is still.
    bool still(std::string* pane_out, std::string* text_out, picture* pic_out, int timeout_ms = 30000)
    {
        std::string last_pane, last_text, last_png;
        int same = 0;
        struct timespec seen = {};
        return e2e_wait_until([&] {
            struct stat st;
            std::string shot = dir + "/shot.txt";
            if (stat(shot.c_str(), &st) != 0) return false;
            // Only a snapshot written since the last look says anything new.
            if (st.st_mtim.tv_sec == seen.tv_sec && st.st_mtim.tv_nsec == seen.tv_nsec) return false;
            seen = st.st_mtim;
            std::string p = pane(), t = e2e_read_file(shot), png = http_body(port, "/screen.png");
            if (!png.empty() && p == last_pane && t == last_text && png == last_png) same++;
            else same = 0;
            last_pane = p, last_text = t, last_png = png;
            if (same < 2) return false;
            *pane_out = p, *text_out = t, *pic_out = read_png(png);
            return true;
        }, timeout_ms);
    }
    ~terminal_run()
    {
        if (con.pid > 0) console_stop(&con);
        if (sim.pid > 0) sim_stop(&sim);
        if (!dir.empty()) e2e_remove_dir(dir);
    }
};

} // namespace

// The medium screen in a 130 x 50 pane: the text where the surface has it, the graph
// in braille where the surface has pixels; a resize to 90 x 30 takes the text-only
// screen, one back the graphs again.
TEST(Presenters, TerminalShowsTheGraphicsScreenAndFollowsItsSize)
{
    ASSERT_EQ(access("/usr/bin/tmux", X_OK), 0) << "tmux is missing";
    terminal_run t;
    ASSERT_TRUE(t.start({"--locked", "--speed=20", "--seconds=400", "--seed=7"}, "130x50"));
    ASSERT_TRUE(sim_wait_summary(&t.sim, 120000));
    std::string pane, text;
    picture pic;
    ASSERT_TRUE(t.still(&pane, &text, &pic)) << t.pane();
    ASSERT_EQ(pic.w, 1024);
    // After a change of mode the panels fill in with the next reports; this simulator
    // has finished, so fewer are there the second time.
    auto check = [&](const char* when, int texts) {
        screen_check k = compare_screen(cells_of(pane), cells_of(text), pic, 29);
        EXPECT_GT(k.text_matched, texts) << when;
        EXPECT_EQ(k.text_differ, 0) << when << ": first at " << k.first_differ << "\n" << pane;
        EXPECT_LE(k.text_hidden, 4) << when;
        EXPECT_GT(k.plot_cells, 500) << when;
        EXPECT_GE(k.plot_agree * 100, k.plot_cells * 95) << when << ": " << k.plot_agree << " of " << k.plot_cells;
    };
    check("130x50", 800);
    // The deviation tables are there, at the columns the surface has them.
    EXPECT_NE(text.find("OADEV over"), std::string::npos) << text;

    t.tmux("resize-window -t c -x 90 -y 30");
    ASSERT_TRUE(e2e_wait_until([&] { return t.pane().find("Text only: the graphs need a terminal of 100x37, this one is 90x30.") != std::string::npos; }, 20000))
        << t.pane();
    ASSERT_TRUE(t.still(&pane, &text, &pic)) << t.pane();
    std::vector<std::vector<uint32_t>> p = cells_of(pane), x = cells_of(text);
    ASSERT_EQ(x.size(), 25u);
    for (int r = 0; r < 30; r++)
        for (int c = 0; c < 90; c++) {
            uint32_t want = r < 25 && c < 80 ? cell_at(x, r, c) : ' ';
            if (r == 25) continue; // the line that says why
            EXPECT_EQ(cell_at(p, r, c), want) << r << "," << c << "\n" << pane;
            if (cell_at(p, r, c) != want) return;
        }
    for (const auto& row : p)
        for (uint32_t u : row) EXPECT_FALSE(is_braille(u)) << pane;

    t.tmux("resize-window -t c -x 130 -y 50");
    ASSERT_TRUE(e2e_wait_until([&] { return t.pane().find("Text only") == std::string::npos; }, 20000)) << t.pane();
    ASSERT_TRUE(t.still(&pane, &text, &pic)) << t.pane();
    ASSERT_EQ(pic.w, 1024);
    check("back at 130x50", 300);
    EXPECT_EQ(t.con.exit_code, -1);
    EXPECT_EQ(console_stop(&t.con), 0);
}

// xterm's SGR mouse reports over the graph: the readout of the column under the
// pointer, a click zooms (the view field turns light blue).
TEST(Presenters, TerminalMouseShowsTheReadoutAndZooms)
{
    terminal_run t;
    ASSERT_TRUE(t.start({"--locked", "--speed=20", "--seconds=300", "--seed=8"}, "130x50"));
    ASSERT_TRUE(sim_wait_summary(&t.sim, 120000));
    // The time of the readout for the pointer at a cell (0-based) of the graph.
    auto readout_at = [&](int col, int row, long before) -> long {
        char seq[32];
        snprintf(seq, sizeof seq, "\x1b[<35;%d;%dM", col + 1, row + 1);
        t.keys_hex(seq);
        long secs = -1, seen = -1;
        e2e_wait_until([&] {
            std::vector<std::string> lines = e2e_lines(t.pane());
            if (lines.size() < 23) return false;
            int h, m, s;
            size_t at = lines[22].find("Cursor time:");
            if (at != 0 + 2 || sscanf(lines[22].c_str() + at, "Cursor time:  %d:%d:%d", &h, &m, &s) != 3) return false;
            long v = h * 3600L + m * 60 + s;
            bool settled = v == seen && v != before; // the same new time twice
            seen = v;
            if (settled) secs = v;
            return settled;
        }, 15000);
        return secs;
    };
    long t1 = readout_at(20, 35, -1), t2 = readout_at(30, 35, t1);
    ASSERT_GE(t1, 0) << t.pane();
    ASSERT_GE(t2, 0) << t.pane();
    // Ten cells are 80 graph columns of a second each.
    EXPECT_EQ((t2 - t1 + 86400) % 86400, 80) << t1 << " " << t2;

    auto view_blue = [&] {
        // The view field, column 66 of rows 23-26, in light blue (the terminal's bright blue).
        for (const std::string& l : e2e_lines(t.pane(true)))
            if (l.find("VIEW") != std::string::npos && l.find("\x1b[94m") != std::string::npos &&
                l.find("\x1b[94m") < l.find("VIEW"))
                return true;
        return false;
    };
    EXPECT_FALSE(view_blue());
    t.keys_hex("\x1b[<0;31;36M\x1b[<0;31;36m");
    EXPECT_TRUE(e2e_wait_until(view_blue, 15000)) << t.pane(true);
    // /x turns the mouse off: the terminal is not asked for it, no readout comes.
}

// With --display=terminal, from the first graphics frame on and with no resize: the
// pane reports the mouse in the SGR form, and motion over the graph gives the readout.
TEST(Presenters, TerminalMouseWorksFromTheFirstFrame)
{
    terminal_run t;
    ASSERT_TRUE(t.start({"--locked", "--speed=20", "--seconds=300", "--seed=8"}, "130x50", {"--display=terminal"}));
    ASSERT_TRUE(e2e_wait_until([&] { return t.pane().find("VIEW:") != std::string::npos; }, 30000)) << t.pane();
    std::string flags = t.tmux("display-message -p -t c '#{mouse_any_flag} #{mouse_sgr_flag}'");
    EXPECT_EQ(flags, "1 1\n") << "any-motion and SGR reports";
    // Over the graph's second cell, which has data within a second of the run.
    bool readout = e2e_wait_until([&] {
        t.keys_hex("\x1b[<35;2;36M");
        std::vector<std::string> lines = e2e_lines(t.pane());
        return lines.size() > 22 && lines[22].find("Cursor time:") != std::string::npos;
    }, 30000, 200);
    EXPECT_TRUE(readout) << t.pane();
    EXPECT_EQ(t.tmux("display-message -p -t c '#{pane_width}x#{pane_height}'"), "130x50\n");
}

// The terminal is asked for mouse reports only on a graphics screen without /x, and
// told to stop them when the console ends.
TEST(Presenters, TerminalMouseReportsOnlyWithTheMouseOn)
{
    scratch s;
    tmux_server t(s);
    for (const char* opts : {"", "/x"}) {
        std::string raw = s("raw") + (opts[0] ? "x" : "");
        std::string name = opts[0] ? "x" : "m", keylog = s("keys") + name;
        std::string console = "env -u DISPLAY LANG=C.UTF-8 " + child_env() + "QUORVEL_KEYLOG='" + keylog +
                              "' QUORVEL_TESTCARD=1 '" QUORVEL_BIN "' " + opts + " --port='" + s("line.tsip") +
                              "'; echo console exit \\$?";
        ASSERT_EQ(run_shell(t.cmd("new-session -d -s " + name + " -x 130 -y 50 \"sleep 0.3; " + console + "\""), 10000), 0);
        run_shell(t.cmd("pipe-pane -o -t " + name + " 'cat >> " + raw + "'"), 10000);
        ASSERT_TRUE(e2e_wait_until([&] { return t.capture(name).find("quorvel test card") != std::string::npos; }, 15000))
            << t.capture(name);
        // Mouse reports, in the SGR form and the old one, are no keys; the key after them is.
        run_shell(t.cmd("send-keys -t " + name + " -H 1b 5b 3c 33 35 3b 31 30 3b 34 30 4d 1b 5b 4d 43 2a 48 62"), 10000);
        EXPECT_TRUE(e2e_wait_until([&] { return !e2e_read_file(keylog).empty(); }, 10000));
        EXPECT_EQ(e2e_read_file(keylog), "62\n") << opts;
        t.keys(name, "C-c");
        ASSERT_TRUE(e2e_wait_until([&] { return t.capture(name).find("console exit") != std::string::npos; }, 15000));
        std::string out = e2e_read_file(raw);
        size_t on = out.find("\x1b[?1003h\x1b[?1006h"), off = out.rfind("\x1b[?1003l\x1b[?1006l");
        if (opts[0]) {
            EXPECT_EQ(on, std::string::npos);
        } else {
            ASSERT_NE(on, std::string::npos);
            ASSERT_NE(off, std::string::npos);
            EXPECT_GT(off, on);
        }
        // The test card's line is drawn as braille: a graphics screen was shown.
        EXPECT_NE(out.find("\xe2\xa0\xa4"), std::string::npos) << opts;
    }
}

// A terminal that answers none of the capability queries: the screen comes in
// symbols after the queries' short wait, not never.
TEST(Presenters, ATerminalThatAnswersNoQueryGetsSymbols)
{
    scratch s;
    int master = -1;
    winsize ws{};
    ws.ws_row = 50;
    ws.ws_col = 130;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("TERM", "xterm-256color", 1);
        setenv("LANG", "C.UTF-8", 1);
        setenv("QUORVEL_TESTCARD", "1", 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        std::string port = "--port=" + s("line.tsip");
        execl(QUORVEL_BIN, QUORVEL_BIN, port.c_str(), (char*)nullptr);
        _exit(127);
    }
    std::string out;
    double queried = 0, shown = 0;
    e2e_wait_until([&] {
        pollfd p = {master, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            char b[65536];
            ssize_t n = read(master, b, sizeof b);
            if (n <= 0) return true;
            out.append(b, (size_t)n);
        }
        if (!queried && out.find("\x1b[c") != std::string::npos) queried = e2e_now();
        if (queried && out.find("\xe2\xa0\xa4") != std::string::npos) shown = e2e_now();
        return shown > 0;
    }, 20000);
    kill(pid, SIGINT);
    int st = 0;
    bool ended = e2e_wait_until([&] {
        char b[4096];
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && read(master, b, sizeof b) < 0) return waitpid(pid, &st, WNOHANG) == pid;
        return waitpid(pid, &st, WNOHANG) == pid;
    }, 15000);
    if (!ended) kill(pid, SIGKILL), waitpid(pid, &st, 0);
    close(master);
    ASSERT_GT(queried, 0) << "no device attributes query";
    EXPECT_NE(out.find("\x1b_Gi=31,"), std::string::npos); // the kitty graphics query
    ASSERT_GT(shown, 0) << "no braille after the queries";
    // The wait is 200 ms; a loaded machine gets room, a hang does not.
    EXPECT_LT(shown - queried, 3.0);
    EXPECT_TRUE(ended && WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

namespace {

// Xvfb's screen as the XWD file it keeps in its -fbdir: RGB pixels, 0 when unreadable.
struct xwd_screen {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
};

xwd_screen read_xwd(const std::string& data)
{
    xwd_screen s;
    auto be = [&](size_t i) {
        return i + 4 > data.size() ? 0u
                                   : (uint32_t)(uint8_t)data[i] << 24 | (uint32_t)(uint8_t)data[i + 1] << 16 |
                                         (uint32_t)(uint8_t)data[i + 2] << 8 | (uint8_t)data[i + 3];
    };
    uint32_t header = be(0), w = be(16), h = be(20), order = be(28), bpp = be(44), line = be(48), ncolors = be(76);
    if (be(4) != 7 || bpp != 32 || w == 0 || h == 0) return s;
    size_t off = header + (size_t)ncolors * 12;
    if (off + (size_t)line * h > data.size()) return s;
    s.w = (int)w, s.h = (int)h;
    s.px.resize((size_t)w * h);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            const uint8_t* p = (const uint8_t*)data.data() + off + (size_t)y * line + x * 4;
            uint32_t v = order == 0 ? (uint32_t)p[0] | p[1] << 8 | p[2] << 16 : (uint32_t)p[3] | p[2] << 8 | p[1] << 16;
            s.px[(size_t)y * w + x] = v & 0xFFFFFF;
        }
    return s;
}

} // namespace

// xterm as a VT340 under Xvfb: the console finds sixels among its answers and the graph
// is on the screen as a picture: its frame is an unbroken line hundreds of pixels long,
// which no row of braille dots or text can draw. From font size 9 on the medium screen
// is wider than xterm's largest picture (1000 x 1000), which xterm drops whole: the
// picture must come in pieces within it.
TEST(Presenters, SixelGraphInXtermAsVt340)
{
    if (access("/usr/bin/xterm", X_OK) != 0) GTEST_SKIP() << "xterm is missing";
    for (int font_size : {8, 10}) {
        scratch s;
        sim_proc sim;
        ASSERT_TRUE(sim_start(&sim, s.dir, {"--locked", "--speed=50", "--seconds=120", "--seed=9", "--wait", "--hold"}));
        ASSERT_EQ(mkdir(s("fb").c_str(), 0700), 0);
        std::string script =
            "unset WAYLAND_DISPLAY\n"
            "xterm -ti vt340 -xrm 'XTerm*numColorRegisters: 256' -xrm 'XTerm*decTerminalID: vt340' -bg black -fg grey "
            "-fa 'DejaVu Sans Mono' -fs " + std::to_string(font_size) +
            " -geometry 130x50+0+0 -e env -u DISPLAY LANG=C.UTF-8 " + child_env() + "'" QUORVEL_BIN "' --port='" +
            sim.device + "' &\n"
            "X=$!\n"
            "for i in $(seq 1200); do [ -e '" + s("done") + "' ] && break; kill -0 $X 2>/dev/null || break; sleep 0.05; done\n"
            "kill $X 2>/dev/null; wait $X; exit 0\n";
        write_file(s("script.sh"), script);
        std::string server = std::to_string(200 + (getpid() + 500 + font_size) % 700), log;
        int code = -1;
        std::thread x([&] {
            code = run_shell("xvfb-run -a -n " + server + " -s '-screen 0 1280x1024x24 -fbdir " + s("fb") + "' sh '" +
                                 s("script.sh") + "'",
                             90000, &log);
        });
        // The longest run of lit pixels in a row of the screen's lower part, where the graph
        // is, and the lit pixels there.
        int longest = 0, lit = 0;
        bool seen = e2e_wait_until([&] {
            xwd_screen scr = read_xwd(e2e_read_file(s("fb") + "/Xvfb_screen0"));
            if (!scr.w) return false;
            longest = lit = 0;
            for (int y = scr.h / 3; y < scr.h; y++)
                for (int x = 0, run = 0; x < scr.w; x++) {
                    bool on = (scr.px[(size_t)y * scr.w + x] & 0x808080) != 0; // brighter than a blend into black
                    run = on ? run + 1 : 0;
                    lit += on;
                    if (run > longest) longest = run;
                }
            return longest >= 400 && lit > 5000;
        }, 60000, 200); // a look reads the whole frame buffer: a few a second
        write_file(s("done"), "");
        x.join();
        sim_stop(&sim);
        EXPECT_TRUE(seen) << "font size " << font_size << ": longest line " << longest << ", lit pixels " << lit << "\n"
                          << log;
        EXPECT_EQ(code, 0) << log;
    }
}

// The mode a terminal gets: the one asked for when its cells fit, else the largest
// that fits. The test card's line across the screen gives the width in cells.
TEST(Presenters, TerminalTakesTheLargestScreenThatFits)
{
    scratch s;
    tmux_server t(s);
    const struct {
        const char* size;
        const char* opts;
        int cells;
    } cases[] = {{"110x40", "", 100}, {"130x50", "/vl", 128}, {"170x62", "/vl", 160}, {"170x62", "/vs", 100}};
    int n = 0;
    for (const auto& c : cases) {
        char name_b[16];
        snprintf(name_b, sizeof name_b, "s%d", n++);
        std::string name = name_b;
        int w, h;
        sscanf(c.size, "%dx%d", &w, &h);
        std::string console = "env -u DISPLAY LANG=C.UTF-8 " + child_env() + "QUORVEL_TESTCARD=1 '" QUORVEL_BIN "' " +
                              c.opts + " --port='" + s("line.tsip") + "'";
        ASSERT_EQ(run_shell(t.cmd("new-session -d -s " + name + " -x " + std::to_string(w) + " -y " + std::to_string(h) +
                                  " \"" + console + "\""),
                            10000),
                  0);
        // Row 2 holds the card's line at pixel row 40: one braille cell per 8 pixels.
        int cells = -1;
        e2e_wait_until([&] {
            std::string out;
            run_shell(t.cmd("capture-pane -p -t " + name), 10000, &out);
            std::vector<std::string> lines = e2e_lines(out);
            if (lines.size() < 3) return false;
            cells = 0;
            for (size_t i = 0; i + 2 < lines[2].size() + 1; i++)
                if (lines[2].compare(i, 3, "\u2824") == 0) cells++;
            return cells > 0;
        }, 15000);
        EXPECT_EQ(cells, c.cells) << c.size << " " << c.opts;
        t.keys(name, "C-c");
    }
}

// Kitty pictures (asked for by option; tmux passes them nowhere, the console's bytes
// are read as it writes them): sent for the graph, taken away whole when a resize
// leaves only the text-only screen.
TEST(Presenters, TerminalKittyPicturesGoWithTheGraphicsScreen)
{
    scratch s;
    tmux_server t(s);
    std::string console = "env -u DISPLAY LANG=C.UTF-8 " + child_env() + "QUORVEL_TESTCARD=1 '" QUORVEL_BIN
                          "' --terminal-graphics=kitty --port='" + s("line.tsip") + "'; echo console exit \\$?";
    ASSERT_EQ(run_shell(t.cmd("new-session -d -s k -x 130 -y 50 \"sleep 0.3; " + console + "\""), 10000), 0);
    run_shell(t.cmd("pipe-pane -o -t k 'cat >> " + s("raw") + "'"), 10000);
    ASSERT_TRUE(e2e_wait_until([&] { return e2e_read_file(s("raw")).find("a=T") != std::string::npos; }, 15000));
    run_shell(t.cmd("resize-window -t k -x 90 -y 30"), 10000);
    ASSERT_TRUE(e2e_wait_until([&] { return t.capture("k").find("Text only: the graphs need") != std::string::npos; }, 15000))
        << t.capture("k");
    std::string raw = e2e_read_file(s("raw"));
    size_t img = raw.find("a=T"), gone = raw.find("\x1b_Ga=d,d=A\x1b\\", img);
    EXPECT_NE(gone, std::string::npos);
    // The screen text itself went out as characters.
    EXPECT_NE(raw.find("quorvel test card"), std::string::npos);
    t.keys("k", "C-c");
    ASSERT_TRUE(e2e_wait_until([&] { return t.capture("k").find("console exit 0") != std::string::npos; }, 15000))
        << t.capture("k");
}

namespace {

// The console in a pseudo-terminal of the test's own, which plays the terminal: it
// reads what the console writes and answers its capability queries as it is told.
struct pty_console {
    pid_t pid = -1;
    int master = -1;
    std::string out;         // every byte the console wrote
    bool answered = false;
    std::string answer;      // written once the device-attributes query came; "" = none
    int status = -1;         // its wait status once it ended
    // Whether it ended (reaped here).
    bool ended()
    {
        if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) pid = -1;
        return pid <= 0;
    }
    bool start(const scratch& s, int cols, int rows, int xpixel, int ypixel, const std::vector<std::string>& env,
               const std::vector<std::string>& args)
    {
        winsize ws{};
        ws.ws_row = (unsigned short)rows;
        ws.ws_col = (unsigned short)cols;
        ws.ws_xpixel = (unsigned short)xpixel;
        ws.ws_ypixel = (unsigned short)ypixel;
        pid = forkpty(&master, nullptr, nullptr, &ws);
        if (pid < 0) return false;
        if (pid == 0) {
            setenv("TERM", "xterm-256color", 1);
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            unsetenv("LC_ALL");
            setenv("LANG", "C.UTF-8", 1);
            setenv("QUORVEL_TESTCARD", "1", 1);
            for (const std::string& e : env) putenv(strdup(e.c_str()));
#if !defined(__SANITIZE_ADDRESS__)
            // A console gone astray takes this much of the shared machine and no more.
            rlimit lim{(rlim_t)3 << 30, (rlim_t)3 << 30};
            setrlimit(RLIMIT_AS, &lim);
#endif
            std::vector<std::string> a = {QUORVEL_BIN, "--port=" + s("line.tsip")};
            a.insert(a.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& x : a) argv.push_back(&x[0]);
            argv.push_back(nullptr);
            execv(QUORVEL_BIN, argv.data());
            _exit(127);
        }
        return true;
    }
    // Takes in what the console wrote; answers the query once it came.
    void pump()
    {
        pollfd p = {master, POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            char b[65536];
            ssize_t n = read(master, b, sizeof b);
            if (n <= 0) break;
            out.append(b, (size_t)n);
        }
        if (!answered && out.find("\x1b[c") != std::string::npos) {
            answered = true;
            if (!answer.empty()) {
                ssize_t w = write(master, answer.data(), answer.size());
                (void)w;
            }
        }
    }
    long rss_kb() const
    {
        std::string st = e2e_read_file("/proc/" + std::to_string(pid) + "/status");
        size_t at = st.find("VmRSS:");
        return at == std::string::npos ? -1 : atol(st.c_str() + at + 6);
    }
    // Signals it and waits for its end; its wait status, -1 when it did not end.
    int stop(int sig)
    {
        if (pid <= 0) return -1; // it had ended before
        kill(pid, sig);
        bool gone = e2e_wait_until([&] {
            pump();
            return ended();
        }, 20000);
        if (!gone) kill(pid, SIGKILL), waitpid(pid, nullptr, 0), pid = -1;
        return gone ? status : -1;
    }
    ~pty_console()
    {
        if (pid > 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
        if (master >= 0) close(master);
    }
};

} // namespace

// A terminal that reports an absurd cell or window size in pixels (its answers, or
// the kernel's window size): the console bounds what it takes, draws on, keeps its
// memory and its snapshots going, and ends on SIGTERM.
TEST(Presenters, HostileTerminalSizeRepliesAreBounded)
{
    const struct {
        const char* what;
        int xpixel, ypixel;
        const char* answer;
        const char* picture; // a sequence its pictures bring
    } cases[] = {
        {"sixel, cell 100000 x 100000", 0, 0, "\x1b[6;100000;100000t\x1b[?62;4c", "\x1bP"},
        {"kitty, cell 2^31-1", 0, 0, "\x1b_Gi=31;OK\x1b\\\x1b[6;2147483647;2147483647t\x1b[?62c", "\x1b_G"},
        {"sixel, window 2^31-1 and the kernel's 65535", 65535, 65535, "\x1b[4;2147483647;2147483647t\x1b[?62;4c",
         "\x1bP"},
    };
    for (const auto& c : cases) {
        scratch s;
        pty_console con;
        con.answer = c.answer;
        ASSERT_TRUE(con.start(s, 130, 50, c.xpixel, c.ypixel, {}, {"--snapshot=" + s("shot.txt"), "--snapshot-every=1"}));
        // Pictures after the answer, then two new snapshots: it runs on.
        bool drawn = e2e_wait_until([&] {
            con.pump();
            return con.answered && con.out.find(c.picture, con.out.find("\x1b[c")) != std::string::npos;
        }, 20000);
        EXPECT_TRUE(drawn) << c.what;
        int snapshots = 0;
        struct timespec seen = {};
        e2e_wait_until([&] {
            con.pump();
            struct stat st;
            if (stat(s("shot.txt").c_str(), &st) == 0 &&
                (st.st_mtim.tv_sec != seen.tv_sec || st.st_mtim.tv_nsec != seen.tv_nsec))
                seen = st.st_mtim, snapshots++;
            return snapshots >= 3 || con.ended();
        }, 20000);
        EXPECT_GE(snapshots, 3) << c.what;
        long rss = con.rss_kb();
        EXPECT_GT(rss, 0) << c.what;
        // About 16 MB resident; the leak checker's shadow adds its own.
#if defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(rss, 1024 * 1024) << c.what << ": kB resident";
#else
        EXPECT_LT(rss, 200 * 1024) << c.what << ": kB resident";
#endif
        int st = con.stop(SIGTERM);
        EXPECT_TRUE(st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.what << ": wait status " << st;
    }
}

// Under a locale that is not UTF-8 the terminal gets ASCII only: the screens' symbols
// as their ASCII stand-ins, the graph's dots as ASCII art, on the graphics screen and
// on the text-only one.
TEST(Presenters, ANonUtf8LocaleGetsAsciiOnly)
{
    const struct {
        int cols, rows;
    } sizes[] = {{130, 50}, {90, 30}};
    for (const auto& z : sizes) {
        scratch s;
        pty_console con;
        ASSERT_TRUE(con.start(s, z.cols, z.rows, 0, 0, {"LC_ALL=C"}, {}));
        const std::string card = "quorvel test card ^v>< 25oC";
        bool shown = e2e_wait_until([&] {
            con.pump();
            return con.out.find(card) != std::string::npos;
        }, 20000);
        // A few frames more: whatever else it draws.
        double until = e2e_now() + 1.0;
        e2e_wait_until([&] {
            con.pump();
            return e2e_now() > until;
        }, 5000);
        int st = con.stop(SIGINT);
        EXPECT_TRUE(shown) << z.cols << "x" << z.rows << "\n" << con.out.substr(0, 3000);
        size_t wide = std::string::npos;
        for (size_t i = 0; i < con.out.size() && wide == std::string::npos; i++)
            if ((uint8_t)con.out[i] >= 0x80) wide = i;
        EXPECT_EQ(wide, std::string::npos) << z.cols << "x" << z.rows << ": a byte beyond ASCII at " << wide << ": "
                                           << (wide == std::string::npos ? "" : con.out.substr(wide > 40 ? wide - 40 : 0, 80));
        EXPECT_TRUE(st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
}
