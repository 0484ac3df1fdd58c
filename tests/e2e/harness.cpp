#include "harness.h"
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

// ---- Files, directories, waiting

std::string e2e_make_dir()
{
    char tmpl[] = "/tmp/quorvel-e2e-XXXXXX";
    char* d = mkdtemp(tmpl);
    return d ? std::string(d) : std::string();
}

void e2e_remove_dir(const std::string& dir)
{
    if (dir.empty() || getenv("QUORVEL_E2E_KEEP")) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string e2e_read_file(const std::string& path)
{
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

double e2e_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool e2e_wait_until(const std::function<bool()>& cond, int timeout_ms, int poll_ms)
{
    double end = e2e_now() + timeout_ms / 1000.0;
    for (;;) {
        if (cond()) return true;
        if (e2e_now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
}

int e2e_free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, (sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0) port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// QUORVEL_E2E_BIN_DIR, when set, names a folder holding copies of both programs: a long
// soak run goes on with them while the build folder is rebuilt.
static std::string bin_dir()
{
    const char* d = getenv("QUORVEL_E2E_BIN_DIR");
    return d && *d ? std::string(d) : std::string(QUORVEL_BUILD_DIR);
}
std::string e2e_sim_bin() { return bin_dir() + "/quorvel-sim"; }
static std::string console_bin()
{
    const char* d = getenv("QUORVEL_E2E_BIN_DIR");
    return d && *d ? std::string(d) + "/quorvel" : std::string(QUORVEL_BIN);
}

std::vector<std::string> e2e_lines(const std::string& s)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        if (nl == std::string::npos) break; // only whole lines
        lines.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Forks and execs bin with args; standard input from in_fd (or /dev/null), output to files.
static const int SPAWN_NO_STDIN = -2; // in_fd: the child starts with standard input closed

static pid_t spawn(const std::string& bin, const std::vector<std::string>& args, const std::string& cwd, int in_fd,
                   const std::string& out_path, const std::string& err_path)
{
    std::vector<char*> argv;
    argv.push_back((char*)bin.c_str());
    for (const std::string& a : args) argv.push_back((char*)a.c_str());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    int in = in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (in_fd == SPAWN_NO_STDIN) close(0);
    execv(bin.c_str(), argv.data());
    _exit(127);
}

// The exit code when pid has ended (reaped now), else -1.
static int try_reap(pid_t pid)
{
    int st;
    if (pid <= 0 || waitpid(pid, &st, WNOHANG) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

static int reap_within(pid_t pid, int timeout_ms)
{
    int code = -1;
    e2e_wait_until([&] { return (code = try_reap(pid)) >= 0; }, timeout_ms);
    return code;
}

int e2e_kill_and_reap(pid_t pid, int sig, int timeout_ms)
{
    kill(pid, sig);
    int code = reap_within(pid, timeout_ms);
    if (code < 0) {
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
        code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return code;
}

pid_t e2e_spawn_to(const std::vector<std::string>& argv, const std::string& out)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    return pid;
}

e2e_children::~e2e_children()
{
    for (auto it = pids.rbegin(); it != pids.rend(); ++it) e2e_kill_and_reap(*it, SIGTERM, 5000);
}

// ---- The simulator

bool sim_start(sim_proc* sim, const std::string& dir, const std::vector<std::string>& args)
{
    sim->dir = dir;
    sim->record_path = dir + "/record.txt";
    sim->out_path = dir + "/sim.out";
    sim->err_path = dir + "/sim.err";
    std::vector<std::string> a = args;
    bool has_record = false;
    for (const std::string& s : args) has_record |= s.rfind("--record=", 0) == 0;
    if (!has_record) a.push_back("--record=" + sim->record_path);
    sim->pid = spawn(e2e_sim_bin(), a, dir, -1, sim->out_path, sim->err_path);
    if (sim->pid <= 0) return false;
    bool got = e2e_wait_until(
        [&] {
            std::vector<std::string> lines = e2e_lines(e2e_read_file(sim->out_path));
            if (!lines.empty()) {
                sim->device = lines[0];
                return true;
            }
            if (sim->exit_code < 0) sim->exit_code = try_reap(sim->pid);
            return sim->exit_code >= 0;
        },
        10000);
    if (sim->exit_code >= 0) sim->pid = -1;
    return got && !sim->device.empty();
}

bool sim_wait_summary(const sim_proc* sim, int timeout_ms)
{
    return e2e_wait_until(
        [&] { return e2e_read_file(sim->err_path).find("quorvel-sim: summary ") != std::string::npos; },
        timeout_ms);
}

std::map<std::string, long long> sim_summary(const sim_proc* sim)
{
    std::map<std::string, long long> m;
    std::string err = e2e_read_file(sim->err_path);
    size_t at = err.find("quorvel-sim: summary ");
    if (at == std::string::npos) return m;
    size_t end = err.find('\n', at);
    std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t pos = 0;
    while ((pos = line.find('=', pos)) != std::string::npos) {
        size_t k = line.rfind(' ', pos);
        std::string key = line.substr(k + 1, pos - k - 1);
        m[key] = strtoll(line.c_str() + pos + 1, nullptr, 10);
        pos++;
    }
    return m;
}

int sim_stop(sim_proc* sim)
{
    if (sim->pid > 0) {
        sim->exit_code = e2e_kill_and_reap(sim->pid, SIGTERM, 10000);
        sim->pid = -1;
    }
    return sim->exit_code;
}

int sim_run_to_end(const std::vector<std::string>& args, std::string* out, std::string* err, int timeout_ms)
{
    std::string dir = e2e_make_dir();
    pid_t pid = spawn(e2e_sim_bin(), args, dir, -1, dir + "/out", dir + "/err");
    int code = reap_within(pid, timeout_ms);
    if (code < 0) {
        e2e_kill_and_reap(pid, SIGKILL, 1000);
        code = -1;
    }
    if (out) *out = e2e_read_file(dir + "/out");
    if (err) *err = e2e_read_file(dir + "/err");
    e2e_remove_dir(dir);
    return code;
}

std::vector<std::string> sim_output_lines(const sim_proc* sim) { return e2e_lines(e2e_read_file(sim->out_path)); }

std::vector<record_line> sim_record(const sim_proc* sim)
{
    std::vector<record_line> rec;
    for (const std::string& line : e2e_lines(e2e_read_file(sim->record_path))) {
        if (line.empty() || line[0] == '#') continue;
        record_line r{};
        const char* p = line.c_str();
        char* end;
        r.t = strtod(p, &end);
        p = end;
        r.ok = true;
        while (*p == ' ') p++;
        if (*p == '!') {
            r.ok = false;
            p++;
        }
        for (;;) {
            long v = strtol(p, &end, 16);
            if (end == p) break;
            r.bytes.push_back((uint8_t)v);
            p = end;
        }
        rec.push_back(r);
    }
    return rec;
}

std::vector<sim_event> sim_events(const sim_proc* sim)
{
    std::vector<sim_event> events;
    static const std::regex event_line(R"(# [0-9.]+ second (\d+): (.*))");
    std::smatch m;
    for (const std::string& line : e2e_lines(e2e_read_file(sim->record_path)))
        if (std::regex_match(line, m, event_line)) events.push_back(sim_event{std::stoll(m[1]), m[2]});
    return events;
}

static bool starts_with(const std::vector<uint8_t>& b, const std::vector<uint8_t>& prefix)
{
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

std::vector<record_line> record_matching(const std::vector<record_line>& rec, const std::vector<uint8_t>& prefix)
{
    std::vector<record_line> out;
    for (const record_line& r : rec)
        if (starts_with(r.bytes, prefix)) out.push_back(r);
    return out;
}

// ---- The console

// Output of a shell command.
static std::string shell_out(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
    pclose(p);
    return out;
}

static std::string sh_quoted(const std::string& s)
{
    std::string q = "'";
    for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
}

static bool tmux_console_start(console_proc* c, const std::vector<std::string>& a)
{
    static int servers;
    int w = 0, h = 0;
    if (sscanf(c->tmux_size.c_str(), "%dx%d", &w, &h) != 2) return false;
    std::string conf = c->dir + "/tmux.conf";
    FILE* f = fopen(conf.c_str(), "w");
    if (!f) return false;
    fputs("set -g remain-on-exit on\nset -g default-terminal tmux-256color\nset -g history-limit 100\n", f);
    fclose(f);
    c->tmux_cmd = "tmux -L quorvel-e2e-h" + std::to_string(getpid()) + "-" + std::to_string(servers++) + " -f " + sh_quoted(conf);
    std::string run = "cd " + sh_quoted(c->dir) + " && env -u DISPLAY -u WAYLAND_DISPLAY LANG=C.UTF-8 ";
#if defined(__SANITIZE_ADDRESS__)
    run += "LSAN_OPTIONS=suppressions=" QUORVEL_SOURCE_DIR "/tests/lsan-third-party.supp ";
#endif
    run += sh_quoted(QUORVEL_BIN);
    for (const std::string& s : a) run += " " + sh_quoted(s);
    run += " 2>" + sh_quoted(c->err_path) + "; echo $? > " + sh_quoted(c->dir + "/.console-exit");
    std::string cmd = c->tmux_cmd + " new-session -d -s c -x " + std::to_string(w) + " -y " + std::to_string(h) + " " + sh_quoted(run);
    if (system(cmd.c_str()) != 0) return false;
    // The console is the only child of the pane's shell, which then writes its exit code.
    std::string shell = shell_out(c->tmux_cmd + " display-message -p -t c '#{pane_pid}'");
    shell.erase(shell.find_last_not_of("\n") + 1);
    e2e_wait_until([&] {
        c->pid = atoi(e2e_read_file("/proc/" + shell + "/task/" + shell + "/children").c_str());
        return c->pid > 0;
    }, 10000);
    // Keys typed before the console has its screen up would go to the terminal's answers.
    bool up = e2e_wait_until([&] {
        std::string pane = shell_out(c->tmux_cmd + " capture-pane -p -t c");
        return pane.find_first_not_of(" \n") != std::string::npos;
    }, 20000);
    return c->pid > 0 && up;
}

// The exit code of the console in its pane once it ended, else -1.
static int tmux_console_code(console_proc* c)
{
    std::string rc = e2e_read_file(c->dir + "/.console-exit");
    if (rc.empty() || rc.back() != '\n') return -1;
    int code = atoi(rc.c_str());
    std::string pane = shell_out(c->tmux_cmd + " capture-pane -p -S - -t c");
    // The pane's empty rows below the last line are no output, nor is tmux's own
    // line on a pane that remains after its program ended.
    for (int pass = 0; pass < 2; pass++) {
        size_t end = pane.find_last_not_of(" \r\n");
        pane.erase(end == std::string::npos ? 0 : end + 1);
        size_t nl = pane.rfind('\n');
        size_t last = nl == std::string::npos ? 0 : nl + 1;
        if (pane.compare(last, 12, "Pane is dead") == 0) pane.erase(last);
    }
    pane += "\n";
    FILE* f = fopen(c->out_path.c_str(), "w");
    if (f) {
        fwrite(pane.data(), 1, pane.size(), f);
        fclose(f);
    }
    shell_out(c->tmux_cmd + " kill-server");
    return code;
}

bool console_start(console_proc* c, const std::string& dir, const std::vector<std::string>& args)
{
    c->dir = dir;
    c->out_path = dir + "/console.out";
    c->err_path = dir + "/console.err";
    std::vector<std::string> a = args;
    bool has_display = false;
    for (const std::string& s : args) has_display |= s.rfind("--display", 0) == 0;
    if (!c->tmux_size.empty()) return tmux_console_start(c, a);
    if (!has_display) a.push_back("--display=none");
    if (c->stdin_closed) {
        c->pid = spawn(console_bin(), a, dir, SPAWN_NO_STDIN, c->out_path, c->err_path);
        return c->pid > 0;
    }
    int keys[2];
    if (pipe2(keys, O_CLOEXEC) != 0) return false;
    c->pid = spawn(console_bin(), a, dir, keys[0], c->out_path, c->err_path);
    close(keys[0]);
    c->keys_fd = keys[1];
    return c->pid > 0;
}

void console_keys(console_proc* c, const std::string& keys)
{
    if (!c->tmux_cmd.empty()) {
        std::string hex;
        for (size_t i = 0; i < keys.size(); i++) {
            char b[4];
            snprintf(b, sizeof b, " %02x", (uint8_t)keys[i]);
            hex += b;
            if (hex.size() > 600 || i + 1 == keys.size()) {
                shell_out(c->tmux_cmd + " send-keys -t c -H" + hex);
                hex.clear();
            }
        }
        return;
    }
    size_t off = 0;
    while (c->keys_fd >= 0 && off < keys.size()) {
        ssize_t n = write(c->keys_fd, keys.data() + off, keys.size() - off);
        if (n <= 0) return;
        off += (size_t)n;
    }
}

std::string key_ext(uint8_t scan) { return std::string(1, '\0') + std::string(1, (char)scan); }

static void console_done(console_proc* c, int code)
{
    c->exit_code = code;
    c->pid = -1;
    if (c->keys_fd >= 0) close(c->keys_fd);
    c->keys_fd = -1;
}

int console_wait_exit(console_proc* c, int timeout_ms)
{
    if (c->pid <= 0) return c->exit_code;
    if (!c->tmux_cmd.empty()) {
        int code = -1;
        e2e_wait_until([&] { return (code = tmux_console_code(c)) >= 0; }, timeout_ms);
        if (code >= 0) console_done(c, code);
        return code;
    }
    int code = reap_within(c->pid, timeout_ms);
    if (code >= 0) console_done(c, code);
    return code;
}

int console_stop(console_proc* c, int timeout_ms)
{
    if (c->pid > 0 && !c->tmux_cmd.empty()) {
        kill(c->pid, SIGINT);
        int code = console_wait_exit(c, timeout_ms);
        if (code < 0) {
            kill(c->pid, SIGKILL);
            code = console_wait_exit(c, 5000);
        }
        shell_out(c->tmux_cmd + " kill-server");
        return code;
    }
    if (c->pid > 0) console_done(c, e2e_kill_and_reap(c->pid, SIGINT, timeout_ms));
    return c->exit_code;
}

std::string console_output(const console_proc* c) { return e2e_read_file(c->out_path); }
std::string console_errors(const console_proc* c) { return e2e_read_file(c->err_path); }

console_counts parse_counts(const std::string& out)
{
    console_counts n;
    for (const std::string& line : e2e_lines(out)) {
        long long a, b;
        char tail;
        if (sscanf(line.c_str(), "%lld packets.  %lld bad packet%c", &a, &b, &tail) == 3) {
            n.packets = a;
            n.bad = b;
        } else if (sscanf(line.c_str(), "%lld serial line reconnect%c", &a, &tail) == 2) {
            n.reconnects = a;
        } else if (sscanf(line.c_str(), "*** %lld COM PORT ERRORS!!%c", &a, &tail) == 2) {
            n.com_errors = a;
        }
    }
    return n;
}

// ---- One run

// The value text of field `name` in a status document, or null.
static const char* status_field(const std::string& text, const char* name)
{
    std::string key = std::string("\"") + name + "\":";
    size_t at = text.find(key);
    if (at == std::string::npos) return nullptr;
    const char* v = text.c_str() + at + key.size();
    while (*v == ' ') v++;
    return v;
}

long long e2e_status_count(const std::string& path, const char* name)
{
    std::string text = e2e_read_file(path);
    const char* v = status_field(text, name);
    return v && (*v == '-' || (*v >= '0' && *v <= '9')) ? strtoll(v, nullptr, 10) : -1;
}

// The status file was written after `since` and its last report is a second old or more
// (or there never was one): the console has taken in all the simulator sent.
static bool console_went_quiet(const std::string& status, const struct timespec& since)
{
    struct stat st;
    if (stat(status.c_str(), &st) != 0) return false;
    if (st.st_mtim.tv_sec < since.tv_sec ||
        (st.st_mtim.tv_sec == since.tv_sec && st.st_mtim.tv_nsec <= since.tv_nsec))
        return false;
    std::string text = e2e_read_file(status);
    const char* v = status_field(text, "last_report_age_s");
    if (!v) return false;
    if (!strncmp(v, "null", 4)) return true;
    return strtod(v, nullptr) >= 1.0;
}

e2e_result run_console_with_sim(const e2e_case& c)
{
    e2e_result r;
    std::string dir = e2e_make_dir();
    if (dir.empty()) {
        r.error = "no scratch directory";
        return r;
    }
    std::vector<std::string> sargs = c.sim_args;
    if (c.wait) sargs.push_back("--wait");
    if (c.tcp) sargs.push_back("--tcp=0");
    sargs.push_back("--hold");
    sim_proc sim;
    if (!sim_start(&sim, dir, sargs)) {
        r.error = "the simulator did not start: " + e2e_read_file(sim.err_path);
        sim_stop(&sim);
        e2e_remove_dir(dir);
        return r;
    }
    std::vector<std::string> cargs = {"--port=" + sim.device};
    cargs.insert(cargs.end(), c.console_args.begin(), c.console_args.end());
    if (!c.snapshot.empty()) cargs.push_back("--snapshot=" + dir + "/" + c.snapshot);
    std::string status = dir + "/.e2e-status.json";
    if (!c.caught_up) cargs.push_back("--status=" + status);
    console_proc con;
    con.tmux_size = c.tmux_size;
    if (!console_start(&con, dir, cargs)) {
        r.error = "the console did not start";
        sim_stop(&sim);
        e2e_remove_dir(dir);
        return r;
    }
    if (!c.keys.empty()) console_keys(&con, c.keys);
    bool finished = sim_wait_summary(&sim, c.timeout_ms);
    struct timespec finished_at;
    clock_gettime(CLOCK_REALTIME, &finished_at);
    if (finished && c.caught_up) {
        if (!e2e_wait_until([&] { return c.caught_up(dir); }, c.timeout_ms)) {
            finished = false;
            r.error = "the console did not catch up in time";
        }
    } else if (finished && !e2e_wait_until([&] { return console_went_quiet(status, finished_at); }, c.timeout_ms)) {
        finished = false;
        r.error = "the console did not go quiet after the simulator finished";
    }
    r.exit_code = console_stop(&con);
    int sim_code = sim_stop(&sim);
    r.ok = finished && sim_code == 0;
    if (!finished && r.error.empty()) r.error = "the simulator did not finish in time";
    // A simulator that does not end cleanly (a sanitizer's finding, a crash) fails the run.
    if (finished && sim_code != 0)
        r.error = "the simulator ended with code " + std::to_string(sim_code) + ": " + e2e_read_file(sim.err_path);
    r.out = console_output(&con);
    r.err = console_errors(&con);
    r.counts = parse_counts(r.out);
    r.sim = sim_summary(&sim);
    r.sim_err = e2e_read_file(sim.err_path);
    r.sim_lines = sim_output_lines(&sim);
    r.record = sim_record(&sim);
    r.events = sim_events(&sim);
    if (!c.log.empty()) r.log = e2e_read_file(dir + "/" + c.log);
    if (!c.snapshot.empty()) r.snapshot = e2e_read_file(dir + "/" + c.snapshot);
    e2e_remove_dir(dir);
    return r;
}

// ---- The tests' own end of the line

static int connect_tcp(const std::string& where)
{
    size_t colon = where.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = where.substr(0, colon), port = where.substr(colon + 1);
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

bool peer_open(line_peer* p, const std::string& device)
{
    if (device.rfind("tcp:", 0) == 0) {
        p->fd = connect_tcp(device.substr(4));
    } else {
        p->fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (p->fd >= 0) {
            termios t;
            tcgetattr(p->fd, &t);
            cfmakeraw(&t);
            tcsetattr(p->fd, TCSANOW, &t);
        }
    }
    return p->fd >= 0;
}

void peer_send(line_peer* p, const std::vector<uint8_t>& packet)
{
    std::vector<uint8_t> f = {0x10};
    for (uint8_t b : packet) {
        f.push_back(b);
        if (b == 0x10) f.push_back(0x10);
    }
    f.push_back(0x10);
    f.push_back(0x03);
    size_t off = 0;
    while (p->fd >= 0 && off < f.size()) {
        ssize_t n = write(p->fd, f.data() + off, f.size() - off);
        if (n <= 0) return;
        off += (size_t)n;
    }
}

void peer_read(line_peer* p, int ms, const std::function<bool()>& until)
{
    double end = e2e_now() + ms / 1000.0;
    char buf[4096];
    while (p->fd >= 0) {
        if (until && until()) return;
        int left = (int)((end - e2e_now()) * 1000.0);
        if (left <= 0) return;
        pollfd q = {p->fd, POLLIN, 0};
        // The condition may come true without a byte arriving (a file written meanwhile).
        if (poll(&q, 1, left < 20 ? left : 20) <= 0) continue;
        ssize_t n = read(p->fd, buf, sizeof buf);
        if (n <= 0) return; // the line went away
        p->raw.append(buf, (size_t)n);
        p->arrivals.push_back({e2e_now(), p->raw.size()});
    }
}

void peer_close(line_peer* p)
{
    if (p->fd >= 0) close(p->fd);
    p->fd = -1;
}

std::vector<tsip_packet> e2e_packets(const std::string& raw)
{
    std::vector<tsip_packet> out;
    std::vector<uint8_t> cur;
    bool in = false;
    for (size_t i = 0; i < raw.size(); i++) {
        uint8_t b = (uint8_t)raw[i];
        if (b != 0x10) {
            if (in) cur.push_back(b);
            continue;
        }
        if (i + 1 >= raw.size()) break;
        uint8_t c = (uint8_t)raw[++i];
        if (c == 0x10) {
            if (in) cur.push_back(0x10);
        } else if (c == 0x03) {
            if (in) out.push_back({cur, true, i + 1});
            in = false;
        } else {
            if (in) out.push_back({cur, false, i - 1});
            cur.assign(1, c);
            in = true;
        }
    }
    return out;
}

std::vector<tsip_packet> packets_matching(const std::vector<tsip_packet>& all, const std::vector<uint8_t>& prefix)
{
    std::vector<tsip_packet> out;
    for (const tsip_packet& p : all)
        if (starts_with(p.b, prefix)) out.push_back(p);
    return out;
}

uint16_t be16(const std::vector<uint8_t>& b, size_t off)
{
    return off + 2 <= b.size() ? (uint16_t)(b[off] << 8 | b[off + 1]) : 0;
}

uint32_t be32(const std::vector<uint8_t>& b, size_t off)
{
    return off + 4 <= b.size() ? (uint32_t)be16(b, off) << 16 | be16(b, off + 2) : 0;
}

float be_single(const std::vector<uint8_t>& b, size_t off)
{
    uint32_t v = be32(b, off);
    float f;
    memcpy(&f, &v, 4);
    return f;
}

double be_double(const std::vector<uint8_t>& b, size_t off)
{
    uint64_t v = (uint64_t)be32(b, off) << 32 | be32(b, off + 4);
    double d;
    memcpy(&d, &v, 8);
    return d;
}

std::vector<uint8_t> bytes_single(float v)
{
    uint32_t u;
    memcpy(&u, &v, 4);
    return {(uint8_t)(u >> 24), (uint8_t)(u >> 16), (uint8_t)(u >> 8), (uint8_t)u};
}

std::vector<uint8_t> bytes_double(double v)
{
    uint64_t u;
    memcpy(&u, &v, 8);
    std::vector<uint8_t> b;
    for (int i = 7; i >= 0; i--) b.push_back((uint8_t)(u >> (8 * i)));
    return b;
}

std::string e2e_hex(const std::vector<uint8_t>& b)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); i++) {
        snprintf(buf, sizeof buf, "%02X", b[i]);
        if (i) s += ' ';
        s += buf;
    }
    return s;
}

std::string after_startup(const std::string& out)
{
    const std::string done = "\nDone...\n\n";
    size_t at = out.find(done);
    return at == std::string::npos ? out : out.substr(at + done.size());
}

