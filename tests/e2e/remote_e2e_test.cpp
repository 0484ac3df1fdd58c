// The unattended services of the real console against the simulator: the status file
// and its atomic replacement, the web server's paths and limits, the page in a real
// browser, the metrics, the event program and the sharing of the receiver's bytes.
#include "harness.h"
#include <algorithm>
#include <cmath>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using json = nlohmann::json;

namespace {

// A connection to the console's port on 127.0.0.1, from the loopback address
// 127.0.0.<from> when given (each its own client to the server).
int connect_to(int port, int rcvbuf = 0, int from = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (from) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(0x7F000000u | (uint32_t)from);
        if (bind(fd, (sockaddr*)&src, sizeof src) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct http_answer {
    int status = -1;           // -1: no answer (connection closed or timed out)
    std::string headers, body; // headers in lower case
};

std::string lower(std::string s)
{
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// Sends raw bytes, reads until the server closes or timeout_ms passes.
http_answer http_raw(int port, const std::string& request, int timeout_ms = 10000)
{
    http_answer a;
    int fd = connect_to(port);
    if (fd < 0) return a;
    size_t off = 0;
    while (off < request.size()) {
        ssize_t k = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (k <= 0) break;
        off += (size_t)k;
    }
    std::string raw;
    double deadline = e2e_now() + timeout_ms / 1000.0;
    char buf[65536];
    for (;;) {
        int left = (int)((deadline - e2e_now()) * 1000);
        if (left <= 0) break;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k <= 0) break;
        raw.append(buf, (size_t)k);
    }
    close(fd);
    size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos || sscanf(raw.c_str(), "HTTP/1.%*d %d", &a.status) != 1) return a;
    a.headers = lower(raw.substr(0, head_end));
    a.body = raw.substr(head_end + 4);
    return a;
}

http_answer http_get(int port, const std::string& path, const char* method = "GET")
{
    return http_raw(port, std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

bool has_header(const http_answer& a, const std::string& line) { return a.headers.find(lower(line)) != std::string::npos; }

// A console fed by the simulator, with the options of a case.
struct remote_run {
    std::string dir;
    sim_proc sim;
    console_proc con;
    bool started = false;

    bool start(const std::vector<std::string>& sim_args, const std::vector<std::string>& console_args)
    {
        if (dir.empty()) dir = e2e_make_dir();
        std::vector<std::string> s = {"--wait", "--hold"};
        s.insert(s.end(), sim_args.begin(), sim_args.end());
        if (!sim_start(&sim, dir, s)) return false;
        std::vector<std::string> c = {"--port=" + sim.device};
        c.insert(c.end(), console_args.begin(), console_args.end());
        started = console_start(&con, dir, c);
        return started;
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    int stop()
    {
        int code = console_stop(&con);
        sim_stop(&sim);
        return code;
    }
    ~remote_run()
    {
        if (con.pid > 0) console_stop(&con);
        if (sim.pid > 0) sim_stop(&sim);
        if (!dir.empty()) e2e_remove_dir(dir);
    }
};

// The status file's document, or null while it is missing or not (yet) JSON.
json read_status(const std::string& path)
{
    std::string text = e2e_read_file(path);
    json j = json::parse(text, nullptr, false);
    return j.is_discarded() ? json() : j;
}

bool wait_status(const std::string& path, const std::function<bool(const json&)>& cond, int timeout_ms = 60000)
{
    return e2e_wait_until(
        [&] {
            json j = read_status(path);
            return !j.is_null() && cond(j);
        },
        timeout_ms);
}

bool has_name(const json& names, const std::string& name)
{
    for (const json& n : names)
        if (n == name) return true;
    return false;
}

TEST(StatusFile, CarriesTheSimulatorsValuesIsReplacedWholeAndNamesItsAlarms)
{
    remote_run run;
    ASSERT_TRUE(run.start({"--locked", "--speed=5", "--seconds=100000", "--seed=3", "--alarm=40:minor:0002",
                           "--alarm=40:critical:0010"},
                          {"--status=" + std::string("status.json")}));
    std::string file = run.path("status.json");
    json j;
    ASSERT_TRUE(wait_status(file, [&](const json& s) {
        j = s;
        return s["counters"]["packets"].get<long>() > 20 && s["satellites"]["tracked"].get<int>() > 0;
    })) << console_errors(&run.con);
    EXPECT_EQ(j["program"], "quorvel");
    EXPECT_TRUE(j["time"]["valid"].get<bool>());
    EXPECT_EQ(j["time"]["scale"], "GPS");
    EXPECT_EQ(j["time"]["utc_offset_s"], 18);
    EXPECT_GT(j["time"]["week"].get<long>(), 2000);
    EXPECT_EQ(j["receiver_mode"]["text"], "Overdetermined clock");
    EXPECT_EQ(j["discipline_mode"]["text"], "Normal");
    EXPECT_EQ(j["discipline_activity"]["text"], "Phase locked");
    EXPECT_NEAR(j["position"]["lat_deg"].get<double>(), 46.94809, 1e-4);
    EXPECT_NEAR(j["position"]["lon_deg"].get<double>(), 7.44744, 1e-4);
    EXPECT_NEAR(j["position"]["alt_m"].get<double>(), 549.3, 1.0);
    EXPECT_LT(std::fabs(j["pps_offset_ns"].get<double>()), 1000.0);
    EXPECT_EQ(j["temperature"]["unit"], "C");
    EXPECT_EQ(j["counters"]["bad_packets"], 0);
    EXPECT_FALSE(j["alarm"].get<bool>());
    EXPECT_TRUE(j["critical_alarms"]["names"].empty());

    // A reader polling fast never sees half a document.
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0}, bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            std::string text = e2e_read_file(file);
            if (text.empty()) continue; // only a missing file reads as empty: the rename never leaves one
            reads++;
            if (json::parse(text, nullptr, false).is_discarded()) bad++;
        }
    });

    ASSERT_TRUE(wait_status(file, [&](const json& s) {
        j = s;
        return s["minor_alarms"]["names"].size() > 0 && s["critical_alarms"]["names"].size() > 0;
    })) << j.dump(1);
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 100);
    EXPECT_EQ(bad.load(), 0);

    EXPECT_TRUE(has_name(j["minor_alarms"]["names"], "Antenna open")) << j["minor_alarms"].dump();
    EXPECT_TRUE(has_name(j["critical_alarms"]["names"], "OSC:  BAD")) << j["critical_alarms"].dump();
    EXPECT_TRUE(j["alarm"].get<bool>());
    EXPECT_EQ(run.stop(), 0);
}

TEST(StatusFile, AnUnwritableFolderIsReportedOnceAndRetriedEachSecond)
{
    remote_run run;
    std::string sub = "later";
    ASSERT_TRUE(run.start({"--locked", "--speed=5", "--seconds=100000", "--seed=4"}, {"--status=later/status.json"}));
    ASSERT_TRUE(e2e_wait_until([&] { return console_errors(&run.con).find("later/status.json") != std::string::npos; },
                               30000));
    mkdir(run.path(sub).c_str(), 0755);
    ASSERT_TRUE(wait_status(run.path("later/status.json"), [](const json& j) {
        return j["counters"]["status_failures"].get<long>() >= 1;
    }));
    EXPECT_EQ(run.stop(), 0);
    std::string err = console_errors(&run.con);
    size_t first = err.find("status.json");
    EXPECT_EQ(err.find("status.json", first + 1), std::string::npos) << "reported once: " << err;
}

// A status path that is a link, a FIFO or a device would be replaced by a regular file
// each second: the console refuses it at start-up and leaves it as it is.
TEST(StatusFile, APathThatIsNotARegularFileIsRefusedAtStartUp)
{
    std::string dir = e2e_make_dir();
    std::string victim = dir + "/victim", link = dir + "/link.json", fifo = dir + "/fifo.json";
    FILE* f = fopen(victim.c_str(), "w");
    fputs("precious", f);
    fclose(f);
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string& path : {link, fifo, std::string("/dev/null")}) {
        console_proc con;
        ASSERT_TRUE(console_start(&con, dir, {"--port=/dev/null", "--status=" + path}));
        EXPECT_EQ(console_wait_exit(&con, 20000), E2E_EXIT_CONFIG) << path;
        std::vector<std::string> lines = e2e_lines(console_output(&con));
        ASSERT_EQ(lines.size(), 1u) << console_output(&con);
        EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
    }
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(e2e_read_file(victim), "precious");
    e2e_remove_dir(dir);
}

TEST(RemoteOptions, APortInUseOrAnAddressThatCannotBeBoundEndsAtOnceNamingIt)
{
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, (sockaddr*)&a, sizeof a), 0);
    listen(busy, 1);
    socklen_t len = sizeof a;
    getsockname(busy, (sockaddr*)&a, &len);
    std::string port = std::to_string(ntohs(a.sin_port));
    struct bad_case {
        std::string arg, named;
    } cases[] = {{"--http=" + port, "127.0.0.1:" + port},
                 {"--share=" + port, "127.0.0.1:" + port},
                 {"--http=192.0.2.1:" + port, "192.0.2.1:" + port}};
    for (const bad_case& c : cases) {
        std::string dir = e2e_make_dir();
        console_proc con;
        ASSERT_TRUE(console_start(&con, dir, {"--port=/dev/null", c.arg}));
        EXPECT_EQ(console_wait_exit(&con, 20000), E2E_EXIT_CONFIG) << c.arg;
        std::vector<std::string> lines = e2e_lines(console_output(&con));
        ASSERT_EQ(lines.size(), 1u) << console_output(&con);
        EXPECT_NE(lines[0].find(c.named), std::string::npos) << lines[0];
        e2e_remove_dir(dir);
    }
    close(busy);
}

// ---- The web server

struct http_run : remote_run {
    int port = 0;
    bool start_http(const std::vector<std::string>& more = {})
    {
        port = e2e_free_port();
        std::vector<std::string> args = {"--status=status.json", "--http=" + std::to_string(port)};
        args.insert(args.end(), more.begin(), more.end());
        if (!start({"--locked", "--speed=5", "--seconds=100000", "--seed=5"}, args)) return false;
        return wait_status(path("status.json"), [](const json& j) { return j["counters"]["packets"].get<long>() > 20; });
    }
};

// Metrics in the text exposition format: "# TYPE name kind" and "name{labels} value".
struct metric_sample {
    std::string labels;
    double value;
};
struct metrics_read {
    std::map<std::string, std::string> types;
    std::multimap<std::string, metric_sample> samples;
    std::vector<std::string> bad_lines;
};

metrics_read parse_metrics(const std::string& text)
{
    metrics_read m;
    for (const std::string& line : e2e_lines(text)) {
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream in(line.substr(7));
            std::string name, kind;
            in >> name >> kind;
            m.types[name] = kind;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        size_t name_end = line.find_first_of("{ ");
        size_t value_at = line.rfind(' ');
        if (name_end == std::string::npos || value_at == std::string::npos) {
            m.bad_lines.push_back(line);
            continue;
        }
        std::string name = line.substr(0, name_end), labels;
        if (line[name_end] == '{') {
            size_t close = line.find('}', name_end);
            if (close == std::string::npos) {
                m.bad_lines.push_back(line);
                continue;
            }
            labels = line.substr(name_end + 1, close - name_end - 1);
        }
        char* end;
        std::string v = line.substr(value_at + 1);
        double value = strtod(v.c_str(), &end);
        if (*end || !m.types.count(name)) m.bad_lines.push_back(line);
        m.samples.insert({name, {labels, value}});
    }
    return m;
}

double sample_of(const metrics_read& m, const std::string& name, const std::string& labels = "")
{
    auto range = m.samples.equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.labels == labels) return it->second.value;
    return NAN;
}

TEST(WebServer, EachPathAnswersWithItsTypeAndTheConsolesValues)
{
    http_run run;
    ASSERT_TRUE(run.start_http()) << console_errors(&run.con);
    // The first deviation rows come after ten seconds of samples: waited for on the
    // server itself, whose document is what is checked below.
    json j;
    ASSERT_TRUE(e2e_wait_until([&] {
        j = json::parse(http_get(run.port, "/status.json").body, nullptr, false);
        return !j.is_discarded() && j["deviations"]["pps"]["rows"].size() > 0 &&
               j["deviations"]["osc"]["rows"].size() > 0;
    }, 60000)) << e2e_read_file(run.path("status.json"));

    // The server's document is never older than the file's: it is published first.
    for (int i = 0; i < 5; i++) {
        json file = read_status(run.path("status.json"));
        json served = json::parse(http_get(run.port, "/status.json").body, nullptr, false);
        ASSERT_FALSE(file.is_null());
        ASSERT_FALSE(served.is_discarded());
        EXPECT_GE(served["counters"]["packets"].get<long>(), file["counters"]["packets"].get<long>());
    }

    http_answer page = http_get(run.port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(has_header(page, "content-type: text/html"));
    EXPECT_EQ(page.body.find("://"), std::string::npos) << "nothing from elsewhere";
    // Script and style are files of the console's own (the policy forbids inline ones).
    for (const char* own : {"src=\"/page.js\"", "href=\"/page.css\""})
        EXPECT_NE(page.body.find(own), std::string::npos) << own;
    http_answer js = http_get(run.port, "/page.js"), css = http_get(run.port, "/page.css");
    EXPECT_EQ(js.status, 200);
    EXPECT_TRUE(has_header(js, "content-type: text/javascript"));
    EXPECT_NE(js.body.find("/status.json"), std::string::npos);
    EXPECT_EQ(js.body.find("://"), std::string::npos) << "nothing from elsewhere";
    EXPECT_EQ(css.status, 200);
    EXPECT_TRUE(has_header(css, "content-type: text/css"));

    http_answer st = http_get(run.port, "/status.json");
    EXPECT_EQ(st.status, 200);
    EXPECT_TRUE(has_header(st, "content-type: application/json"));
    ASSERT_FALSE(json::parse(st.body, nullptr, false).is_discarded()) << st.body;
    EXPECT_EQ(j["receiver_mode"]["text"], "Overdetermined clock");
    EXPECT_GT(j["counters"]["packets"].get<long>(), 20);
    for (const char* series : {"pps", "osc"}) {
        const json& d = j["deviations"][series];
        ASSERT_GT(d["rows"].size(), 0u) << series;
        EXPECT_EQ(d["rows"][0]["tau_s"], 1) << series;
        EXPECT_GT(d["rows"][0]["value"].get<double>(), 0.0) << series;
        EXPECT_GT(d["rows"][0]["n"].get<long>(), 0) << series;
    }
    std::string dev_labels = "type=\"" + j["deviations"]["pps"]["type"].get<std::string>() + "\",overlap=\"" +
                             (j["deviations"]["pps"]["overlap"].get<bool>() ? "1" : "0") + "\",tau=\"1\"";

    http_answer png = http_get(run.port, "/screen.png");
    EXPECT_EQ(png.status, 200);
    EXPECT_TRUE(has_header(png, "content-type: image/png"));
    ASSERT_GT(png.body.size(), 24u);
    EXPECT_EQ(png.body.substr(1, 3), "PNG");
    auto be32 = [&](size_t off) {
        const unsigned char* p = (const unsigned char*)png.body.data() + off;
        return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
    };
    EXPECT_EQ(be32(16), 1024u); // the default screen
    EXPECT_EQ(be32(20), 768u);

    http_answer hist = http_get(run.port, "/history.json?hours=2");
    EXPECT_EQ(hist.status, 200);
    EXPECT_TRUE(has_header(hist, "content-type: application/json"));
    json h = json::parse(hist.body, nullptr, false);
    ASSERT_FALSE(h.is_discarded()) << hist.body;
    EXPECT_EQ(h["hours"], 2);
    for (const char* key : {"time", "pps_ns", "osc_ppb", "dac_v", "temperature"}) {
        EXPECT_TRUE(h[key].is_array()) << key;
        EXPECT_EQ(h[key].size(), h["time"].size()) << key;
    }
    // A point a second so far: the queue's seconds.
    ASSERT_GE(h["time"].size(), 5u) << hist.body;
    EXPECT_EQ(h["step_s"], 1);
    for (const char* key : {"pps_ns", "osc_ppb", "dac_v", "temperature"})
        EXPECT_TRUE(h[key].back().is_number()) << key << ": " << hist.body;
    EXPECT_LT(std::fabs(h["pps_ns"].back().get<double>()), 1000.0);
    const struct {
        const char* query;
        const char* says; // the allowed range, in the one line
    } bad[] = {{"hours=-1", "1 to 8784"},         {"hours=0x10", "1 to 8784"},   {"hours=%20%31", "1 to 8784"},
               {"hours=1.5", "1 to 8784"},        {"hours=8785", "1 to 8784"},   {"hours=1&x=2", "unknown parameter x"},
               {"span=0", "1 to 31622400"},       {"span=31622401", "1 to 31622400"},
               {"steps=2001", "1 to 2000"},       {"span=60&steps=0", "1 to 2000"},
               {"span=60&hours=1", "not both"},   {"span=60&span=60", "twice"}};
    for (const auto& b : bad) {
        http_answer a = http_get(run.port, std::string("/history.json?") + b.query);
        EXPECT_EQ(a.status, 400) << b.query;
        EXPECT_EQ(std::count(a.body.begin(), a.body.end(), '\n'), 1) << "one line: " << a.body;
        EXPECT_NE(a.body.find(b.says), std::string::npos) << b.query << ": " << a.body;
    }
    // Deviations of any type on request, over the whole adev queue.
    for (const char* q : {"series=osc&type=mdev&overlap=0", "series=pps&type=tdev&overlap=1", ""}) {
        json d = json::parse(http_get(run.port, std::string("/deviations.json?") + q).body, nullptr, false);
        ASSERT_FALSE(d.is_discarded()) << q;
        ASSERT_GT(d["rows"].size(), 0u) << q;
        EXPECT_EQ(d["rows"][0]["tau_s"], 1) << q;
        EXPECT_GT(d["rows"][0]["value"].get<double>(), 0.0) << q;
        EXPECT_GT(d["samples"].get<long>(), 10) << q;
    }
    json mdev = json::parse(http_get(run.port, "/deviations.json?series=osc&type=mdev&overlap=0").body);
    EXPECT_EQ(mdev["type"], "MDEV");
    EXPECT_EQ(mdev["series"], "OSC");
    EXPECT_EQ(mdev["overlap"], false);
    for (const char* q : {"series=gps", "type=xdev", "overlap=2", "tau=1"})
        EXPECT_EQ(http_get(run.port, std::string("/deviations.json?") + q).status, 400) << q;
    // The second form: min, max and mean per step, times in UTC.
    json span = json::parse(http_get(run.port, "/history.json?span=3600&steps=2000").body, nullptr, false);
    ASSERT_FALSE(span.is_discarded());
    EXPECT_EQ(span["step_s"], 1);
    ASSERT_GE(span["time_utc"].size(), 5u);
    EXPECT_EQ(span["covered_s"], span["time_utc"].size());
    EXPECT_TRUE(std::regex_match(span["time_utc"].back().get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    for (const char* key : {"pps_ns", "osc_ppb", "dac_v", "temperature", "sats"})
        for (const char* part : {"min", "max", "mean"})
            EXPECT_EQ(span[key][part].size(), span["time_utc"].size()) << key << part;
    EXPECT_LE(span["pps_ns"]["min"].back().get<double>(), span["pps_ns"]["max"].back().get<double>());
    // Every answer forbids sniffing, framing and anything from elsewhere.
    for (const http_answer& a : {page, hist}) {
        EXPECT_TRUE(has_header(a, "x-content-type-options: nosniff")) << a.headers;
        EXPECT_TRUE(has_header(a, "x-frame-options: deny")) << a.headers;
        EXPECT_TRUE(has_header(a, "content-security-policy: default-src 'none'; script-src 'self'")) << a.headers;
    }
    // Bound to loopback: a Host that names another machine (a rebound name) gets nothing.
    auto with_host = [&](const std::string& host) {
        return http_raw(run.port, "GET /status.json HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    };
    std::string p = std::to_string(run.port);
    for (const std::string& host : {"localhost:" + p, "127.0.0.1:" + p, "[::1]:" + p, std::string("localhost")})
        EXPECT_EQ(with_host(host).status, 200) << host;
    for (const std::string& host : {"evil.example:" + p, std::string("evil.example"), std::string("127.0.0.1:1")}) {
        http_answer a = with_host(host);
        EXPECT_EQ(a.status, 421) << host;
        EXPECT_EQ(a.body.find("\"pps_offset_ns\""), std::string::npos) << host;
    }
    EXPECT_EQ(http_get(run.port, "/no-such-page").status, 404);

    http_answer head = http_get(run.port, "/status.json", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        http_answer a = http_raw(run.port, std::string(method) +
                                               " /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                               "Content-Length: 5\r\n\r\nhello");
        EXPECT_EQ(a.status, 405) << method;
        EXPECT_TRUE(has_header(a, "allow: GET, HEAD")) << a.headers;
    }

    metrics_read m = parse_metrics(http_get(run.port, "/metrics").body);
    EXPECT_TRUE(m.bad_lines.empty()) << m.bad_lines[0];
    EXPECT_EQ(m.types["quorvel_pps_offset_seconds"], "gauge");
    EXPECT_LT(std::fabs(sample_of(m, "quorvel_pps_offset_seconds")), 1e-6);
    EXPECT_EQ(m.types["quorvel_build_info"], "gauge");
    EXPECT_EQ(m.types["quorvel_packets_total"], "counter");
    EXPECT_EQ(m.types["quorvel_alarm"], "gauge");
    EXPECT_EQ(sample_of(m, "quorvel_time_valid"), 1);
    EXPECT_EQ(sample_of(m, "quorvel_utc_offset_seconds"), 18);
    EXPECT_EQ(sample_of(m, "quorvel_receiver_mode"), 7);
    EXPECT_EQ(sample_of(m, "quorvel_receiver_mode_state", "state=\"Overdetermined clock\""), 1);
    EXPECT_EQ(sample_of(m, "quorvel_alarm", "kind=\"critical\",name=\"osc\""), 0);
    EXPECT_EQ(sample_of(m, "quorvel_bad_packets_total"), 0);
    EXPECT_GT(sample_of(m, "quorvel_packets_total"), 20);
    EXPECT_NEAR(sample_of(m, "quorvel_temperature_celsius"), j["temperature"]["value"].get<double>(), 2.0);
    EXPECT_EQ(m.types["quorvel_deviation"], "gauge");
    for (const char* series : {"pps", "osc"}) {
        std::string labels = std::string("series=\"") + series + "\"," + dev_labels;
        EXPECT_GT(sample_of(m, "quorvel_deviation", labels), 0.0) << labels;
        EXPECT_GT(sample_of(m, "quorvel_deviation_terms", labels), 0.0) << labels;
    }
    EXPECT_EQ(sample_of(m, "quorvel_log_status", "state=\"off\""), 1);

    // The clients' requests cost the console no packet.
    EXPECT_EQ(run.stop(), 0);
    EXPECT_EQ(parse_counts(console_output(&run.con)).bad, 0);
}

// A small plot queue that has wrapped: the history is the entries it holds, none empty.
TEST(WebServer, HistoryOfAWrappedQueueHasNoEmptyNewestPoint)
{
    http_run run;
    run.port = e2e_free_port();
    ASSERT_TRUE(run.start({"--locked", "--speed=20", "--seconds=100000", "--seed=11"},
                          {"--status=status.json", "--http=" + std::to_string(run.port), "/q=100"}));
    // 150 more seconds of samples: the ring of 100 went round once and a half.
    long tow0 = -1;
    ASSERT_TRUE(wait_status(run.path("status.json"), [&](const json& j) {
        if (j["time"].is_null() || !j["time"]["valid"].get<bool>()) return false;
        long tow = j["time"]["tow"].get<long>();
        if (tow0 < 0) tow0 = tow;
        return tow >= tow0 + 150;
    }, 90000)) << console_errors(&run.con);
    json h = json::parse(http_get(run.port, "/history.json?hours=1").body, nullptr, false);
    ASSERT_FALSE(h.is_discarded());
    EXPECT_EQ(h["time"].size(), 99u);
    for (const json& t : h["time"]) ASSERT_EQ(t.get<std::string>().rfind("0000", 0), std::string::npos) << h.dump();
    for (const json& v : h["dac_v"]) ASSERT_GT(v.get<double>(), 0.1) << "no empty entry in a step: " << h.dump();
    EXPECT_EQ(run.stop(), 0);
}

// A queue of three million entries read back from a log, and four clients asking for
// all of it at once, again and again: the history is read in slices, so the console
// keeps the simulator's pace and loses no byte.
TEST(WebServer, ClientsPollingTheWholeOfALargeQueueNeverHoldUpTheConsole)
{
    http_run run;
    run.dir = e2e_make_dir();
    FILE* f = fopen(run.path("big.log").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Each line stands for 65535 queue steps: 46 of them fill three million entries.
    fprintf(f, "#\n#  10:00:00 UTC   07 Dec 2026 - interval 65535 seconds\n#\n");
    for (int i = 0; i < 46; i++) fprintf(f, "10:00:%02d  %d\t1e-09\t0.1\t0.2\t30.0\t8 \n", i % 60, i);
    fclose(f);
    run.port = e2e_free_port();
    ASSERT_TRUE(run.start({"--locked", "--speed=10", "--seconds=100000", "--seed=15"},
                          {"--status=status.json", "--http=" + std::to_string(run.port), "/q=3100000", "/r=big.log"}));
    ASSERT_TRUE(e2e_wait_until([&] {
        json h = json::parse(http_get(run.port, "/history.json?span=31622400&steps=2000").body, nullptr, false);
        return !h.is_discarded() && h["covered_s"].get<long long>() > 2900000;
    }, 60000)) << console_errors(&run.con);
    json first;
    ASSERT_TRUE(wait_status(run.path("status.json"), [&](const json& j) {
        first = j;
        return j["time"].is_object() && j["counters"]["packets"].get<long>() > 20;
    }));
    long tow0 = first["time"]["tow"].get<long>();
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0}, failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; i++)
        clients.emplace_back([&] {
            while (!stop.load()) {
                http_answer a = http_get(run.port, "/history.json?span=31622400&steps=2000");
                (a.status == 200 ? answered : failed)++;
            }
        });
    double t0 = e2e_now();
    json last;
    bool paced = wait_status(run.path("status.json"), [&](const json& j) {
        last = j;
        return j["time"]["tow"].get<long>() >= tow0 + 100;
    }, 90000);
    double took = e2e_now() - t0;
    stop = true;
    for (std::thread& t : clients) t.join();
    ASSERT_TRUE(paced) << last.dump();
    EXPECT_LT(took, 30.0) << "a hundred seconds at ten a second";
    EXPECT_GE(answered.load(), 4) << "the clients were answered while the seconds went by";
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(run.stop(), 0);
    console_counts counts = parse_counts(console_output(&run.con));
    EXPECT_EQ(counts.bad, 0);
    EXPECT_EQ(counts.com_errors, 0);
}

// A log name in bytes that are not UTF-8: the documents replace them, the console goes on.
TEST(WebServer, ALogNameThatIsNotUtf8EndsNothing)
{
    http_run run;
    ASSERT_TRUE(run.start_http({"/w=\xff\xfe.log", "/l"})) << console_errors(&run.con);
    json j = json::parse(http_get(run.port, "/status.json").body, nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["log"]["file"], "\xef\xbf\xbd\xef\xbf\xbd.log");
    EXPECT_TRUE(j["log"]["open"].get<bool>());
    long seen = j["counters"]["packets"].get<long>();
    ASSERT_TRUE(wait_status(run.path("status.json"), [&](const json& s) {
        return s["counters"]["packets"].get<long>() > seen + 4;
    })) << console_errors(&run.con);
    EXPECT_EQ(http_get(run.port, "/metrics").status, 200);
    EXPECT_EQ(run.stop(), 0);
    EXPECT_FALSE(e2e_read_file(run.path("\xff\xfe.log")).empty());
}

TEST(WebServer, OversizedHeadsAndTricklingClientsAreDroppedWhileTheConsoleKeepsItsSecond)
{
    http_run run;
    ASSERT_TRUE(run.start_http()) << console_errors(&run.con);
    std::string file = run.path("status.json");

    // A head beyond the cap: refused or cut, never served.
    std::string huge = "GET /status.json HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200000, 'a') + "\r\n\r\n";
    http_answer a = http_raw(run.port, huge);
    EXPECT_TRUE(a.status == -1 || a.status >= 400) << a.status;

    // Trickling clients: one byte each time the console's second moves on, never a whole head.
    std::vector<int> slow;
    for (int i = 0; i < 8; i++) slow.push_back(connect_to(run.port));
    json first = read_status(file);
    std::vector<bool> cut(slow.size(), false);
    const std::string head = "GET /status.json HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    double give_up = e2e_now() + 60;
    size_t k = 0;
    std::string last_written = first.is_null() ? "" : first["written"].dump() + first["time"]["tow"].dump();
    while (e2e_now() < give_up) {
        bool all_cut = true;
        for (size_t i = 0; i < slow.size(); i++) {
            if (cut[i]) continue;
            char c = k < head.size() ? head[k] : 'z';
            if (send(slow[i], &c, 1, MSG_NOSIGNAL) != 1) cut[i] = true;
            char buf[64];
            ssize_t r = recv(slow[i], buf, sizeof buf, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN)) cut[i] = true;
            all_cut = all_cut && cut[i];
        }
        if (all_cut) break;
        k++;
        // The next byte once the console wrote its next document: the trickle proves the second goes on.
        ASSERT_TRUE(wait_status(file, [&](const json& j) {
            std::string w = j["written"].dump() + j["time"]["tow"].dump();
            if (w == last_written) return false;
            last_written = w;
            return true;
        }, 20000)) << "the console's second stopped";
        EXPECT_EQ(http_get(run.port, "/status.json").status, 200);
    }
    for (size_t i = 0; i < slow.size(); i++) EXPECT_TRUE(cut[i]) << "client " << i << " still connected";
    for (int fd : slow) close(fd);
    // The second kept coming meanwhile.
    json later = read_status(file);
    ASSERT_FALSE(first.is_null());
    ASSERT_FALSE(later.is_null());
    EXPECT_GT(later["written_unix"].get<long>(), first["written_unix"].get<long>());
    EXPECT_GT(later["time"]["tow"].get<long>(), first["time"]["tow"].get<long>());
    EXPECT_EQ(run.stop(), 0);
}

TEST(WebServer, AnswersTwoHundredRequestsAtOnce)
{
    http_run run;
    ASSERT_TRUE(run.start_http()) << console_errors(&run.con);
    const int n = 200;
    std::vector<int> status(n, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < n; i++)
        clients.emplace_back([&, i] { status[i] = http_get(run.port, i % 4 == 3 ? "/metrics" : "/status.json").status; });
    for (std::thread& t : clients) t.join();
    int ok = 0;
    for (int s : status) ok += s == 200;
    EXPECT_EQ(ok, n);
    EXPECT_EQ(run.stop(), 0);
}

// What Prometheus' own checker says of the console's metrics: nothing.
TEST(WebServer, PromtoolFindsNothingToSayAboutTheMetrics)
{
    if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is absent (Debian package prometheus)";
    http_run run;
    ASSERT_TRUE(run.start_http({"/l"})) << console_errors(&run.con);
    // With deviation rows, so every kind of line is there.
    ASSERT_TRUE(e2e_wait_until([&] {
        return http_get(run.port, "/metrics").body.find("quorvel_deviation{") != std::string::npos;
    }, 60000));
    std::string metrics = run.path("metrics.txt"), said = run.path("promtool.txt");
    FILE* f = fopen(metrics.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(http_get(run.port, "/metrics").body.c_str(), f);
    fclose(f);
    std::string cmd = "promtool check metrics < '" + metrics + "' > '" + said + "' 2>&1";
    int rc = system(cmd.c_str());
    EXPECT_EQ(rc, 0) << e2e_read_file(said);
    EXPECT_EQ(e2e_read_file(said), "");
    EXPECT_EQ(run.stop(), 0);
}

// ---- The live stream (/events)

// A client of the event stream, reading as fast as it can unless told not to.
struct sse_client {
    int fd = -1;
    std::string raw;     // everything received
    bool closed = false; // the server ended or cut the stream
    bool open(int port, int rcvbuf = 0, int from = 0)
    {
        fd = connect_to(port, rcvbuf, from);
        if (fd < 0) return false;
        std::string req = "GET /events HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
        return send(fd, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size();
    }
    void pump()
    {
        char buf[65536];
        for (;;) {
            ssize_t k = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (k > 0) {
                raw.append(buf, (size_t)k);
                continue;
            }
            if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
            return;
        }
    }
    // The whole events received: (event name, data).
    std::vector<std::pair<std::string, std::string>> events() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        size_t at = raw.find("\r\n\r\n");
        if (at == std::string::npos) return out;
        at += 4;
        for (;;) {
            size_t end = raw.find("\n\n", at);
            if (end == std::string::npos) break;
            std::string block = raw.substr(at, end - at), name = "message", data;
            at = end + 2;
            std::istringstream in(block);
            std::string line;
            bool any = false;
            while (std::getline(in, line)) {
                if (line.rfind("event: ", 0) == 0) name = line.substr(7);
                if (line.rfind("data: ", 0) == 0) {
                    data += line.substr(6);
                    any = true;
                }
            }
            if (any) out.emplace_back(name, data);
        }
        return out;
    }
    ~sse_client()
    {
        if (fd >= 0) close(fd);
    }
};

std::vector<long> status_tows(const sse_client& c)
{
    std::vector<long> tows;
    for (const auto& e : c.events()) {
        if (e.first != "status") continue;
        json j = json::parse(e.second, nullptr, false);
        if (!j.is_discarded() && j["time"].is_object()) tows.push_back(j["time"]["tow"].get<long>());
    }
    return tows;
}

// One status each second as the console's second goes, and each event as it happens;
// the events also in /events.json, the satellites in /satellites.json.
TEST(LiveStream, GivesOneStatusPerSecondAndEachEvent)
{
    http_run run;
    run.port = e2e_free_port();
    ASSERT_TRUE(run.start({"--locked", "--speed=1", "--seconds=100000", "--seed=12", "--alarm=8:minor:0002",
                           "--clear=10:minor:0002"},
                          {"--status=status.json", "--http=" + std::to_string(run.port)}));
    sse_client c;
    ASSERT_TRUE(e2e_wait_until([&] { return c.open(run.port); }, 10000));
    auto has_event = [&](const char* text) {
        for (const auto& e : c.events())
            if (e.first == "event" && e.second.find(text) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(e2e_wait_until([&] {
        c.pump();
        return has_event("Antenna open") && status_tows(c).size() >= 12;
    }, 60000)) << c.raw.substr(0, 2000);
    EXPECT_NE(lower(c.raw).find("content-type: text/event-stream"), std::string::npos) << c.raw.substr(0, 300);
    std::vector<long> tows = status_tows(c);
    // Each second once, in order: never a second twice; a second may only be left out
    // when the console found two seconds' reports waiting at once (a loaded machine).
    int left_out = 0;
    for (size_t i = 1; i < tows.size(); i++) {
        EXPECT_GT(tows[i], tows[i - 1]) << "status " << i;
        left_out += (int)(tows[i] - tows[i - 1] - 1);
    }
    EXPECT_LE(left_out, (int)tows.size() / 10) << "seconds left out of " << tows.size();
    // The event carries its receiver time and UTC, and /events.json has it too.
    for (const auto& e : c.events()) {
        if (e.first != "event" || e.second.find("Antenna open") == std::string::npos) continue;
        json j = json::parse(e.second);
        EXPECT_TRUE(std::regex_match(j["utc"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
        EXPECT_NE(j["receiver_time"].get<std::string>().find("GPS"), std::string::npos);
    }
    json ev = json::parse(http_get(run.port, "/events.json").body, nullptr, false);
    ASSERT_FALSE(ev.is_discarded());
    bool listed = false;
    for (const json& e : ev["events"]) listed = listed || e["text"].get<std::string>().find("Antenna open") != std::string::npos;
    EXPECT_TRUE(listed) << ev.dump();
    json sats;
    ASSERT_TRUE(e2e_wait_until([&] {
        sats = json::parse(http_get(run.port, "/satellites.json").body, nullptr, false);
        return !sats.is_discarded() && sats["list"].size() > 0;
    }, 60000)) << sats.dump();
    EXPECT_GT(sats["list"][0]["prn"].get<int>(), 0);
    EXPECT_EQ(http_get(run.port, "/satellites.json?x=1").status, 400);
    EXPECT_EQ(run.stop(), 0);
}

// A hundred pages open at once cost the console none of its seconds; a client that
// stops reading is dropped rather than kept at the console's expense.
TEST(LiveStream, AHundredClientsLeaveTheSecondAloneAndOneThatStopsReadingIsDropped)
{
    http_run run;
    run.port = e2e_free_port();
    ASSERT_TRUE(run.start({"--locked", "--speed=10", "--seconds=100000", "--seed=13"},
                          {"--status=status.json", "--http=" + std::to_string(run.port)}));
    ASSERT_TRUE(wait_status(run.path("status.json"), [](const json& j) { return j["counters"]["packets"].get<long>() > 20; }));
    std::vector<std::unique_ptr<sse_client>> clients;
    // A hundred pages on a hundred machines (each client address has its own cap).
    for (int i = 0; i < 100; i++) {
        clients.push_back(std::make_unique<sse_client>());
        ASSERT_TRUE(clients.back()->open(run.port, 0, 2 + i)) << i;
    }
    sse_client idle;
    ASSERT_TRUE(idle.open(run.port, 4096, 200));
    ASSERT_TRUE(wait_status(run.path("status.json"), [](const json& j) {
        return j["counters"]["http_streams"].get<long>() == 101;
    })) << e2e_read_file(run.path("status.json"));
    json first = read_status(run.path("status.json"));
    long tow0 = first["time"]["tow"].get<long>();
    double t0 = e2e_now();
    // A hundred console seconds (ten real ones) with every client but one reading; the
    // one that reads nothing is let go (idle for 10 s, or too far behind).
    json last;
    auto ended = [&] { // seen without reading a byte
        pollfd p = {idle.fd, POLLRDHUP, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    };
    bool idle_ended = false;
    ASSERT_TRUE(e2e_wait_until([&] {
        for (auto& c : clients) c->pump();
        idle_ended = idle_ended || ended();
        last = read_status(run.path("status.json"));
        return !last.is_null() && last["time"]["tow"].get<long>() >= tow0 + 100 && idle_ended &&
               last["counters"]["http_streams"].get<long>() == 100 &&
               last["counters"]["http_streams_dropped"].get<long>() == 1;
    }, 90000)) << idle_ended << " " << last["counters"].dump();
    // The console kept the simulator's pace (10 s a hundred seconds), with slack for a loaded machine.
    EXPECT_LT(e2e_now() - t0, 30.0);
    for (auto& c : clients) c->pump();
    // Every reading client got the same statuses, in order: none was kept waiting.
    // (Each began with the status of the moment it connected: compared from the latest start.)
    std::vector<std::vector<long>> got;
    long start = 0;
    for (auto& c : clients) {
        got.push_back(status_tows(*c));
        ASSERT_FALSE(got.back().empty());
        start = std::max(start, got.back().front());
    }
    for (auto& tows : got) tows.erase(tows.begin(), std::lower_bound(tows.begin(), tows.end(), start));
    const std::vector<long>& ref = got[0];
    ASSERT_GE(ref.size(), 15u);
    for (size_t k = 1; k < ref.size(); k++) ASSERT_GT(ref[k], ref[k - 1]) << k;
    for (size_t i = 1; i < got.size(); i++) {
        size_t n = std::min(got[i].size(), ref.size());
        ASSERT_GE(n + 2, ref.size()) << "client " << i;
        for (size_t k = 0; k < n; k++) ASSERT_EQ(got[i][k], ref[k]) << "client " << i << " status " << k;
    }
    EXPECT_EQ(run.stop(), 0);
    console_counts counts = parse_counts(console_output(&run.con));
    EXPECT_EQ(counts.bad, 0);
    EXPECT_EQ(counts.com_errors, 0);
}

// One client opening every connection it can as a stream takes a few streams, never
// the server: the documents and /metrics are answered throughout, another address
// still gets its stream, and the streams refused are counted and closed.
TEST(LiveStream, OneClientHoldingEveryStreamItCanLocksNoOneOut)
{
    http_run run;
    run.port = e2e_free_port();
    ASSERT_TRUE(run.start({"--locked", "--speed=1", "--seconds=100000", "--seed=14"},
                          {"--status=status.json", "--http=" + std::to_string(run.port)}));
    ASSERT_TRUE(e2e_wait_until([&] { return http_get(run.port, "/metrics").status == 200; }, 30000));
    std::vector<std::unique_ptr<sse_client>> greedy;
    for (int i = 0; i < 256; i++) {
        greedy.push_back(std::make_unique<sse_client>());
        greedy.back()->open(run.port); // the ones past the connection limit may fail
    }
    auto pump_all = [&] {
        for (auto& c : greedy)
            if (c->fd >= 0) c->pump();
    };
    int held = 0, refused = 0;
    ASSERT_TRUE(e2e_wait_until(
        [&] {
            pump_all();
            held = refused = 0;
            for (auto& c : greedy) {
                held += c->raw.find("retry: 2000") != std::string::npos && !c->closed;
                int code = 0;
                refused += sscanf(c->raw.c_str(), "HTTP/1.%*d %d", &code) == 1 && code == 503 && c->closed;
            }
            return held + refused == 256;
        },
        30000))
        << held << " held, " << refused << " refused";
    EXPECT_EQ(held, 16) << "streams one address may hold";
    for (auto& c : greedy) {
        if (c->closed) {
            EXPECT_NE(lower(c->raw).find("retry-after: 10"), std::string::npos);
        }
    }
    // Every request is answered while the streams stay open: none reset, none waiting.
    for (int i = 0; i < 20; i++) {
        pump_all();
        http_answer m = http_get(run.port, "/metrics", "GET");
        ASSERT_EQ(m.status, 200) << "request " << i;
        EXPECT_NE(m.body.find("quorvel_"), std::string::npos);
        EXPECT_EQ(http_get(run.port, "/status.json").status, 200) << "request " << i;
    }
    sse_client other;
    ASSERT_TRUE(other.open(run.port, 0, 9));
    ASSERT_TRUE(e2e_wait_until(
        [&] {
            pump_all();
            other.pump();
            return !status_tows(other).empty();
        },
        30000))
        << other.raw.substr(0, 300);
    // The status document is made once a second: its counters follow.
    json st;
    EXPECT_TRUE(e2e_wait_until(
        [&] {
            pump_all();
            st = json::parse(http_get(run.port, "/status.json").body, nullptr, false);
            return !st.is_discarded() && st["counters"]["http_streams"] == 17 &&
                   st["counters"]["http_streams_refused"] == 240;
        },
        30000))
        << (st.is_discarded() ? "" : st["counters"].dump());
    greedy.clear();
    EXPECT_EQ(run.stop(), 0);
}

// ---- The page in a real browser

std::string chromium_bin()
{
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

struct chromium_run {
    std::string bin, profile, err;
    std::vector<std::string> flags;
    explicit chromium_run(const std::string& dir)
    {
        bin = chromium_bin();
        profile = dir + "/chromium-profile";
        err = dir + "/chromium.err";
        flags = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--hide-scrollbars", "--user-data-dir=" + profile};
        if (geteuid() == 0) flags.push_back("--no-sandbox");
    }
    int run(const std::string& url, const std::vector<std::string>& extra, std::string* out)
    {
        std::string cmd = "timeout 120 " + bin;
        for (const std::string& f : flags) cmd += " '" + f + "'";
        for (const std::string& f : extra) cmd += " '" + f + "'";
        cmd += " '" + url + "' 2>" + err;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return -1;
        char buf[4096];
        size_t k;
        while ((k = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, k);
        return pclose(p);
    }
};

// The text of the element with this id, as the browser left it.
std::string dom_text(const std::string& dom, const std::string& id)
{
    std::regex open("id=\"" + id + "\"[^>]*>");
    std::smatch m;
    if (!std::regex_search(dom, m, open)) return "";
    size_t a = (size_t)(m.position(0) + m.length(0));
    return dom.substr(a, dom.find('<', a) - a);
}

// The page as a browser renders it on a wide screen and on a phone: the simulator's
// values, the deviation table of the type shown, the satellites' PRNs, and every
// chart drawn (each marks itself once its canvas holds a pixel that is not blank).
// "?poll" asks the page to poll: the browser's virtual time stands still while an
// event stream is open.
TEST(WebPage, ABrowserShowsTheValuesTablesSatellitesAndDrawnChartsOnAWideScreenAndAPhone)
{
    ASSERT_FALSE(chromium_bin().empty()) << "Chromium is needed for this test: ./test.sh installs it (package chromium)";
    http_run run;
    ASSERT_TRUE(run.start_http()) << console_errors(&run.con);
    json sats;
    ASSERT_TRUE(e2e_wait_until([&] {
        sats = json::parse(http_get(run.port, "/satellites.json").body, nullptr, false);
        json st = json::parse(http_get(run.port, "/status.json").body, nullptr, false);
        return !sats.is_discarded() && sats["list"].size() > 0 && !st.is_discarded() &&
               st["deviations"]["pps"]["rows"].size() > 0;
    }, 60000));
    chromium_run browser(run.dir);
    std::string url = "http://127.0.0.1:" + std::to_string(run.port) + "/?poll";
    for (const char* size : {"1280,900", "390,844"}) {
        SCOPED_TRACE(size);
        std::string dom;
        // Every PPS value the console gives while the browser loads the page: the page
        // must show one of them, to its last digit.
        std::atomic<bool> loading{true};
        std::mutex loading_lock;
        std::condition_variable loaded;
        std::mutex seen_lock;
        std::set<std::string> pps_seen;
        std::thread watcher([&] {
            while (loading) {
                json st = json::parse(http_get(run.port, "/status.json").body, nullptr, false);
                if (!st.is_discarded() && st["pps_offset_ns"].is_number()) {
                    char v[32];
                    snprintf(v, sizeof v, "%.6f ns", st["pps_offset_ns"].get<double>());
                    std::lock_guard<std::mutex> g(seen_lock);
                    pps_seen.insert(v);
                }
                // A status read every 40 ms while the page loads, ended as soon as it has.
                std::unique_lock<std::mutex> g(loading_lock);
                loaded.wait_for(g, std::chrono::milliseconds(40), [&] { return !loading.load(); });
            }
        });
        int rc = browser.run(url, {"--virtual-time-budget=10000", std::string("--window-size=") + size, "--dump-dom"}, &dom);
        {
            std::lock_guard<std::mutex> g(loading_lock);
            loading = false;
        }
        loaded.notify_all();
        watcher.join();
        ASSERT_EQ(rc, 0) << e2e_read_file(browser.err);
        json st = json::parse(http_get(run.port, "/status.json").body, nullptr, false);
        ASSERT_FALSE(st.is_discarded());
        std::string pps = dom_text(dom, "pps"), when = dom_text(dom, "time");
        ASSERT_NE(pps, "-") << dom.substr(0, 3000);
        EXPECT_TRUE(pps_seen.count(pps)) << pps << " is none of the " << pps_seen.size() << " values given";
        EXPECT_NE(strtod(pps.c_str(), nullptr), 0.0) << pps;
        EXPECT_NE(pps.find(" ns"), std::string::npos);
        EXPECT_EQ(when.rfind(st["time"]["date"].get<std::string>(), 0), 0u) << when;
        EXPECT_NE(when.find("GPS"), std::string::npos) << when;
        EXPECT_EQ(dom_text(dom, "rcvr_mode"), "Overdetermined clock");
        // The deviation tables of the type chosen on the page (ADEV, overlapping, at first).
        size_t table = dom.find("id=\"dev_pps\"");
        ASSERT_NE(table, std::string::npos);
        std::string caption = dom.substr(dom.find("<caption>", table) + 9, 60);
        EXPECT_EQ(caption.rfind("PPS overlapping ADEV over ", 0), 0u) << caption;
        EXPECT_NE(dom.find("<td>1</td><td>", table), std::string::npos) << "the tau 1 row";
        // Each satellite's PRN in the table.
        size_t sat_table = dom.find("id=\"sats\"");
        ASSERT_NE(sat_table, std::string::npos);
        for (const json& v : sats["list"])
            EXPECT_NE(dom.find("<tr><td>" + std::to_string(v["prn"].get<int>()) + "</td>", sat_table), std::string::npos)
                << "PRN " << v["prn"];
        for (const char* chart : {"h_pps", "h_osc", "h_dac", "h_temp", "h_sats", "dev_plot"})
            EXPECT_TRUE(std::regex_search(dom, std::regex(std::string("id=\"") + chart + "\"[^>]*data-drawn=\"1\"")))
                << chart << " not drawn";
        EXPECT_TRUE(std::regex_search(dom, std::regex("id=\"sky\"[^>]*data-drawn=\"[1-9]"))) << "sky plot";
        std::string png = run.path(std::string("page-") + size + ".png"), ignored;
        EXPECT_EQ(browser.run(url, {"--virtual-time-budget=10000", std::string("--window-size=") + size, "--screenshot=" + png},
                              &ignored), 0);
        EXPECT_GT(e2e_read_file(png).size(), 10000u);
    }
    // Without JavaScript: the server's own rendering has the values and the tables.
    http_answer page = http_get(run.port, "/");
    EXPECT_NE(dom_text(page.body, "pps").find(" ns"), std::string::npos) << page.body.substr(0, 2000);
    EXPECT_NE(page.body.find("<caption>PPS overlapping ADEV"), std::string::npos);
    EXPECT_EQ(page.body.find("://"), std::string::npos) << "nothing from elsewhere";
    EXPECT_EQ(run.stop(), 0);
}

// Chromium driven over its DevTools pipe (it reads fd 3 and writes fd 4, each message
// JSON ended by a NUL): the tests evaluate expressions in the page while it runs.
struct cdp_browser {
    pid_t pid = -1;
    int to = -1, from = -1;
    std::string pending, session;
    int next_id = 1;
    bool start(const std::string& url, const std::string& dir)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        chromium_run flags(dir);
        std::vector<std::string> args = {flags.bin};
        args.insert(args.end(), flags.flags.begin(), flags.flags.end());
        args.push_back("--remote-debugging-pipe");
        args.push_back(url);
        pid = fork();
        if (pid == 0) {
            int r = fcntl(in[0], F_DUPFD, 10), w = fcntl(out[1], F_DUPFD, 10);
            dup2(r, 3);
            dup2(w, 4);
            int err = open(flags.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) dup2(err, 2);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to = in[1];
        from = out[0];
        if (pid < 0) return false;
        json targets;
        if (!e2e_wait_until([&] {
                targets = call("Target.getTargets", json::object());
                for (const json& t : targets["targetInfos"])
                    if (t["type"] == "page") return true;
                return false;
            }, 20000))
            return false;
        for (const json& t : targets["targetInfos"])
            if (t["type"] == "page")
                session = call("Target.attachToTarget", {{"targetId", t["targetId"]}, {"flatten", true}})
                              .value("sessionId", "");
        return !session.empty();
    }
    // The result of a method, or null after 20 s.
    json call(const std::string& method, const json& params, bool in_page = false)
    {
        int id = next_id++;
        json msg = {{"id", id}, {"method", method}, {"params", params}};
        if (in_page) msg["sessionId"] = session;
        std::string text = msg.dump();
        text.push_back('\0');
        if (write(to, text.data(), text.size()) != (ssize_t)text.size()) return json();
        double give_up = e2e_now() + 20;
        for (;;) {
            size_t nul;
            while ((nul = pending.find('\0')) != std::string::npos) {
                json reply = json::parse(pending.substr(0, nul), nullptr, false);
                pending.erase(0, nul + 1);
                if (!reply.is_discarded() && reply.value("id", -1) == id) return reply.value("result", json());
            }
            int left = (int)((give_up - e2e_now()) * 1000);
            pollfd p = {from, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return json();
            char buf[65536];
            ssize_t k = read(from, buf, sizeof buf);
            if (k <= 0) return json();
            pending.append(buf, (size_t)k);
        }
    }
    std::string eval(const std::string& expression)
    {
        json r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, true);
        return r.is_object() && r["result"].contains("value") && r["result"]["value"].is_string()
                   ? r["result"]["value"].get<std::string>()
                   : "";
    }
    ~cdp_browser()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            if (!e2e_wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000)) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
        if (to >= 0) close(to);
        if (from >= 0) close(from);
    }
};

// The page follows the receiver: a Resolution T has no oscillator of its own, so no
// DAC chart or row and no discipline row or loop parameters; its series are the clock
// bias (or the quantization error) and the bias rate, named so, and the clock bias is
// shown, as the screen shows it. On a phone's width every chart, the deviation plot
// too, stays inside its card.
TEST(WebPage, AResolutionPageShowsItsOwnFieldsAndAPhoneKeepsThePlotsInTheirCards)
{
    ASSERT_FALSE(chromium_bin().empty()) << "Chromium is needed for this test: ./test.sh installs it (package chromium)";
    for (const char* model : {"res-t", "thunderbolt"}) {
        SCOPED_TRACE(model);
        bool res = !strcmp(model, "res-t");
        std::string dir = e2e_make_dir();
        int port = e2e_free_port();
        console_proc con;
        ASSERT_TRUE(console_start(&con, dir, {std::string("--sim=model=") + model + ",locked,speed=5,seed=21", "--status=" + dir + "/status.json",
                                              "--http=" + std::to_string(port)}));
        ASSERT_TRUE(wait_status(dir + "/status.json", [&](const json& j) {
            return res ? j["receiver"]["model"] == "Resolution T" && j["clock_bias_ns"].is_number()
                       : j["counters"]["packets"].get<long>() > 20;
        }, 60000)) << console_errors(&con) << e2e_read_file(dir + "/status.json").substr(0, 3000);
        cdp_browser b;
        ASSERT_TRUE(b.start("http://127.0.0.1:" + std::to_string(port) + "/", dir)) << e2e_read_file(dir + "/chromium.err");
        auto text = [&](const char* id) { return b.eval(std::string("(document.getElementById('") + id + "')||{}).textContent||''"); };
        auto hidden = [&](const char* id) { return b.eval(std::string("String(document.getElementById('") + id + "').hidden)"); };
        ASSERT_TRUE(e2e_wait_until([&] { return text("pps") != "" && text("pps") != "-"; }, 30000)) << text("pps");
        if (res) {
            ASSERT_TRUE(e2e_wait_until([&] { return text("bias") != "" && text("bias") != "-" && text("receiver").find("Resolution") != std::string::npos; }, 30000))
                << text("bias") << " " << text("receiver");
            EXPECT_EQ(hidden("c_dac"), "true");
            EXPECT_EQ(hidden("row_dac"), "true");
            EXPECT_EQ(hidden("row_discipline"), "true");
            EXPECT_EQ(hidden("row_bias"), "false");
            EXPECT_TRUE(std::regex_match(text("bias"), std::regex("-?[0-9]+\\.[0-9]{3} ns"))) << text("bias");
            EXPECT_EQ(text("osc_label"), "Bias rate");
            EXPECT_EQ(text("t_osc"), "Bias rate, ppb");
            EXPECT_TRUE(text("t_pps") == "Clock bias, ns" || text("t_pps") == "PPS quantization error, ns") << text("t_pps");
            EXPECT_EQ(text("config").find("time constant"), std::string::npos) << text("config");
            EXPECT_EQ(text("t_temp").rfind("Temperature, \xC2\xB0", 0), 0u) << text("t_temp");
            // The server's own rendering says the same, for a browser without scripts.
            std::string page = http_get(port, "/").body;
            EXPECT_NE(page.find("id=\"c_dac\" hidden"), std::string::npos);
            EXPECT_NE(page.find("<tr id=\"row_bias\"><th id=\"bias_label\">Clock bias</th>"), std::string::npos);
        } else {
            // The Thunderbolt's page as it was: its offsets, DAC and discipline.
            EXPECT_EQ(hidden("c_dac"), "false");
            EXPECT_EQ(hidden("row_bias"), "true");
            EXPECT_EQ(text("t_osc"), "OSC offset, ppb");
            EXPECT_EQ(text("t_pps"), "PPS offset, ns");
            EXPECT_NE(text("config").find("time constant"), std::string::npos) << text("config");
        }

        // A phone: 390 x 844 CSS pixels.
        b.call("Emulation.setDeviceMetricsOverride", {{"width", 390}, {"height", 844}, {"deviceScaleFactor", 2}, {"mobile", true}}, true);
        b.eval("location.reload(), ''");
        const std::string inside = std::string(
            "(function(){var out=[];['h_pps','h_osc',") + (res ? "" : "'h_dac',") + "'h_temp','h_sats','dev_plot'].forEach(function(id){" +
            "var e=document.getElementById(id),card=e.closest('section'),c=card.getBoundingClientRect();"
            "if(e.getAttribute('data-drawn')!=='1'&&e.parentNode.getAttribute('data-drawn')!=='1'){out.push(id+' not drawn');return;}"
            "Array.prototype.forEach.call(e.querySelectorAll('canvas,div'),function(k){var r=k.getBoundingClientRect();"
            "if(r.width>0&&(r.left<c.left-0.5||r.right>c.right+0.5))out.push(id+' '+Math.round(r.left)+'-'+Math.round(r.right)+' past '+Math.round(c.left)+'-'+Math.round(c.right));});});"
            "return window.innerWidth+':'+out.join(';');})()";
        std::string got;
        EXPECT_TRUE(e2e_wait_until([&] {
            got = b.eval(inside);
            return got == "390:";
        }, 30000)) << got;
        EXPECT_EQ(console_stop(&con), 0);
        e2e_remove_dir(dir);
    }
}

// Live: after a critical alarm in the simulator the open page turns red, and back once
// the alarm clears, without ever reloading (the event stream carries the statuses).
TEST(WebPage, TurnsRedOnAnAlarmAndBackWithoutAReload)
{
    ASSERT_FALSE(chromium_bin().empty()) << "Chromium is needed for this test: ./test.sh installs it (package chromium)";
    http_run run;
    run.port = e2e_free_port();
    ASSERT_TRUE(run.start({"--locked", "--speed=1", "--seconds=100000", "--seed=14", "--alarm=25:critical:0010",
                           "--clear=35:critical:0010"},
                          {"--status=status.json", "--http=" + std::to_string(run.port)}));
    cdp_browser b;
    ASSERT_TRUE(b.start("http://127.0.0.1:" + std::to_string(run.port) + "/", run.dir))
        << e2e_read_file(run.path("chromium.err"));
    const std::string look = "document.body.className + '|' + performance.timeOrigin + '|' + "
                             "document.getElementById('banner').textContent";
    std::string origin;
    std::vector<std::string> seen; // the classes the page went through, in order
    auto watch = [&](const std::string& want) {
        return e2e_wait_until([&] {
            std::string v = b.eval(look);
            size_t a = v.find('|'), z = v.find('|', a + 1);
            if (a == std::string::npos || z == std::string::npos) return false;
            std::string cls = v.substr(0, a), o = v.substr(a + 1, z - a - 1);
            if (origin.empty()) origin = o;
            EXPECT_EQ(o, origin) << "the page was reloaded";
            if (seen.empty() || seen.back() != cls) seen.push_back(cls);
            return cls == want;
        }, 90000);
    };
    ASSERT_TRUE(watch("ok")) << b.eval(look);
    ASSERT_TRUE(watch("alarm")) << b.eval(look);
    EXPECT_NE(b.eval("document.getElementById('banner').textContent").find("OSC:  BAD"), std::string::npos);
    EXPECT_EQ(b.eval("document.getElementById('critical').className"), "bad");
    ASSERT_TRUE(watch("ok")) << b.eval(look);
    std::string path;
    for (const std::string& c : seen) path += c + " ";
    ASSERT_GE(path.size(), 12u);
    EXPECT_EQ(path.substr(path.size() - 12), "ok alarm ok ") << path;
    EXPECT_EQ(run.stop(), 0);
}

// The deviation rows carry their noise type and bounds (min below the value below
// max), and the page's plot draws each bar: both caps of every bar the plotter laid out
// are painted on the chart's canvas.
TEST(WebPage, TheDeviationPlotDrawsErrorBars)
{
    ASSERT_FALSE(chromium_bin().empty()) << "Chromium is needed for this test: ./test.sh installs it (package chromium)";
    http_run run;
    ASSERT_TRUE(run.start_http()) << console_errors(&run.con);
    json d;
    ASSERT_TRUE(e2e_wait_until([&] {
        d = json::parse(http_get(run.port, "/deviations.json?series=pps&type=adev&overlap=1").body, nullptr, false);
        return !d.is_discarded() && d["rows"].size() >= 6;
    }, 90000)) << d.dump();
    int bounded = 0;
    for (const json& r : d["rows"]) {
        ASSERT_TRUE(r.contains("alpha") && r.contains("min") && r.contains("max")) << r.dump();
        if (r["alpha"].is_null()) continue;
        EXPECT_GE(r["alpha"].get<int>(), -2);
        EXPECT_LE(r["alpha"].get<int>(), 2);
        EXPECT_LT(r["min"].get<double>(), r["value"].get<double>()) << r.dump();
        EXPECT_GT(r["max"].get<double>(), r["value"].get<double>()) << r.dump();
        bounded++;
    }
    EXPECT_GE(bounded, 3) << d.dump();
    json st = json::parse(e2e_read_file(run.path("status.json")), nullptr, false);
    ASSERT_FALSE(st.is_discarded());
    ASSERT_GT(st["deviations"]["pps"]["rows"].size(), 0u);
    EXPECT_TRUE(st["deviations"]["pps"]["rows"][0].contains("max"));

    cdp_browser b;
    ASSERT_TRUE(b.start("http://127.0.0.1:" + std::to_string(run.port) + "/?poll", run.dir))
        << e2e_read_file(run.path("chromium.err"));
    const std::string check = R"JS((function () {
  if (typeof devBars === "undefined" || !devBars.length) return "none";
  var cs = document.getElementById("dev_plot").getElementsByTagName("canvas");
  var painted = function (x, y) {
    for (var i = 0; i < cs.length; i++) {
      var k = cs[i].width / cs[i].clientWidth || 1;
      var p = cs[i].getContext("2d").getImageData(Math.floor((x + 3) * k), Math.floor(y * k), 1, 1).data;
      if (p[3] > 0) return true;
    }
    return false;
  };
  var whole = 0, tall = 0;
  devBars.forEach(function (b) {
    if (b.y1 - b.y0 < 8) return;
    tall++;
    if (painted(b.x, b.y0) && painted(b.x, b.y1)) whole++;
  });
  return devBars.length + " " + tall + " " + whole + " " + JSON.stringify(devBars);
})())JS";
    std::string seen;
    ASSERT_TRUE(e2e_wait_until([&] {
        seen = b.eval(check);
        int bars = 0, tall = 0, whole = 0;
        return sscanf(seen.c_str(), "%d %d %d", &bars, &tall, &whole) == 3 && tall >= 2 && whole == tall;
    }, 60000)) << seen;
    EXPECT_EQ(run.stop(), 0);
}

// /phase.csv: one line a second with MJD tags a second apart, phase in seconds near the
// console's PPS offset, and quorvel-stats reads it as it is.
TEST(WebServer, PhaseExportForOtherTools)
{
    http_run run;
    ASSERT_TRUE(run.start_http()) << console_errors(&run.con);
    http_answer a;
    std::vector<std::string> lines;
    ASSERT_TRUE(e2e_wait_until([&] {
        a = http_get(run.port, "/phase.csv?series=pps&span=40");
        lines = e2e_lines(a.body);
        return a.status == 200 && lines.size() >= 3 + 40;
    }, 90000)) << a.body;
    EXPECT_NE(a.headers.find("content-type: text/csv"), std::string::npos) << a.headers;
    ASSERT_EQ(lines[2], "# mjd,phase_s");
    EXPECT_EQ(lines.size(), 3u + 40u) << "span=40 of a 1 s queue";
    json st = json::parse(http_get(run.port, "/status.json").body, nullptr, false);
    double last_mjd = 0;
    int finite = 0;
    for (size_t i = 3; i < lines.size(); i++) {
        double mjd = 0, phase = 0;
        char rest[32] = "";
        int got = sscanf(lines[i].c_str(), "%lf,%lf", &mjd, &phase);
        ASSERT_GE(got, 1) << lines[i];
        ASSERT_EQ(sscanf(lines[i].c_str(), "%*[0-9.],%31s", rest), 1) << lines[i];
        if (i > 3) {
            EXPECT_NEAR((mjd - last_mjd) * 86400.0, 1.0, 0.01) << lines[i];
        }
        last_mjd = mjd;
        if (got == 2 && std::string(rest) != "nan") {
            EXPECT_LT(std::fabs(phase), 1e-6) << lines[i];
            finite++;
        }
    }
    EXPECT_GE(finite, 35);
    EXPECT_GT(last_mjd, 40587.0); // after 1970
    EXPECT_EQ(http_get(run.port, "/phase.csv?series=osc").status, 400);
    EXPECT_EQ(http_get(run.port, "/phase.csv?span=0").status, 400);
    // As for every other document, a parameter given twice is refused, whichever wins.
    for (const char* twice : {"/phase.csv?span=40&span=10", "/phase.csv?series=pps&series=pps"})
        EXPECT_EQ(http_get(run.port, twice).status, 400) << twice;
    std::string file = run.path("phase.csv");
    {
        std::ofstream(file) << a.body;
    }
    std::string cmd = std::string(QUORVEL_BUILD_DIR) + "/quorvel-stats --column=2 --format=json " + file + " >" +
                      run.path("stats.json") + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << e2e_read_file(run.path("stats.json"));
    json doc = json::parse(e2e_read_file(run.path("stats.json")), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["points"], 40);
    EXPECT_GT(doc["rows"][0]["dev"].get<double>(), 0.0);
    EXPECT_EQ(run.stop(), 0);
}

// The page under its own security policy in a running Chromium: nothing refused (each
// violation is caught by a listener put in before the page's scripts), the legend's
// dashes in their series' colours, the deviation plot's axes labelled at decades, the
// history's axes with three labels at least, the satellite table in degrees and dB-Hz
// with one decimal, the temperature with its degree sign, a short history in minutes,
// a minor alarm yellow (not red) and the events' time columns unwrapped.
TEST(WebPage, NothingIsRefusedByItsPolicyAndTheChartsAndTablesReadWell)
{
    ASSERT_FALSE(chromium_bin().empty()) << "Chromium is needed for this test: ./test.sh installs it (package chromium)";
    http_run run;
    run.port = e2e_free_port();
    // The oscillator's age alarm from second 5 on: a minor alarm the screen's panel shows in red.
    ASSERT_TRUE(run.start({"--locked", "--speed=5", "--seconds=100000", "--seed=5", "--alarm=5:minor:0001"},
                          {"--status=status.json", "--http=" + std::to_string(run.port)}));
    ASSERT_TRUE(e2e_wait_until([&] {
        json st = json::parse(http_get(run.port, "/status.json").body, nullptr, false);
        return !st.is_discarded() && st["deviations"]["pps"]["rows"].size() >= 4 && st["minor_alarms"]["names"].size() > 0 &&
               st["satellites"]["list"].size() > 0;
    }, 90000));
    cdp_browser b;
    ASSERT_TRUE(b.start("about:blank", run.dir)) << e2e_read_file(run.path("chromium.err"));
    b.call("Page.enable", json::object(), true);
    b.call("Page.addScriptToEvaluateOnNewDocument",
           {{"source", "window.__refused = []; document.addEventListener('securitypolicyviolation', function (e) {"
                       " window.__refused.push(e.violatedDirective + ' ' + e.blockedURI + ' ' + e.sample); });"}},
           true);
    b.call("Page.navigate", {{"url", "http://127.0.0.1:" + std::to_string(run.port) + "/"}}, true);
    const std::string drawn = "String(document.querySelectorAll('[data-drawn=\"1\"]').length)";
    ASSERT_TRUE(e2e_wait_until([&] { return b.eval(drawn) == "6"; }, 60000)) << b.eval(drawn);
    auto texts = [&](const std::string& selector) {
        return json::parse(b.eval("JSON.stringify(Array.prototype.map.call(document.querySelectorAll('" + selector +
                                  "'), function (e) { return e.textContent; }))"),
                           nullptr, false);
    };
    // The deviation plot's legend (it always shows) is drawn before the refusals are read.
    ASSERT_TRUE(e2e_wait_until([&] { return b.eval("document.querySelector('#dev_plot .dygraph-legend').textContent")
                                                .find("OSC") != std::string::npos; }, 20000));
    EXPECT_EQ(b.eval("JSON.stringify(window.__refused)"), "[]");
    std::string dash_colours = b.eval("Array.prototype.map.call(document.querySelectorAll('#dev_plot .lg .dash'), "
                                      "function (e) { return getComputedStyle(e).borderBottomColor; }).join('|')");
    EXPECT_EQ(dash_colours, "rgb(23, 100, 171)|rgb(217, 72, 15)") << "PPS and OSC told apart";

    // Log axes: the labels at decades; where fewer than two decades are in sight, at 2
    // and 5 times one too.
    for (const char* axis : {"#dev_plot .dygraph-axis-label-x", "#dev_plot .dygraph-axis-label-y"}) {
        json labels = texts(axis);
        ASSERT_GE(labels.size(), 2u) << axis << ": " << labels.dump();
        std::vector<double> mantissas;
        for (const json& l : labels) {
            double v = strtod(l.get<std::string>().c_str(), nullptr);
            mantissas.push_back(v / pow(10, floor(log10(v) + 1e-9)));
        }
        int decades = (int)std::count_if(mantissas.begin(), mantissas.end(), [](double m) { return fabs(m - 1) < 1e-6; });
        for (double m : mantissas)
            EXPECT_TRUE(fabs(m - 1) < 1e-6 || (decades < 2 && (fabs(m - 2) < 1e-6 || fabs(m - 5) < 1e-6)))
                << axis << ": " << labels.dump();
    }
    for (const char* chart : {"h_pps", "h_osc", "h_dac", "h_temp", "h_sats"})
        EXPECT_GE(texts(std::string("#") + chart + " .dygraph-axis-label-y").size(), 3u) << chart;
    std::string note = b.eval("document.getElementById('history_note').textContent");
    EXPECT_TRUE(std::regex_search(note, std::regex("^Last \\d+ min in steps"))) << note;

    json cells = texts("#sats tbody td");
    ASSERT_GE(cells.size(), 5u);
    for (size_t i = 0; i + 4 < cells.size(); i += 5) {
        EXPECT_TRUE(std::regex_match(cells[i + 2].get<std::string>(), std::regex("-?\\d+\\.\\d\u00b0"))) << cells[i + 2];
        EXPECT_TRUE(std::regex_match(cells[i + 3].get<std::string>(), std::regex("\\d+\\.\\d\u00b0"))) << cells[i + 3];
        EXPECT_TRUE(std::regex_match(cells[i + 4].get<std::string>(), std::regex("\\d+\\.\\d (dB-Hz|AMU)"))) << cells[i + 4];
    }
    std::string temp = b.eval("document.getElementById('temp').textContent");
    EXPECT_TRUE(std::regex_match(temp, std::regex("\\d+\\.\\d{3} \u00b0C"))) << temp;
    EXPECT_EQ(b.eval("document.body.className"), "warning") << b.eval("document.getElementById('banner').textContent");
    // The alarm's event is in the table by now.
    ASSERT_TRUE(e2e_wait_until([&] { return !texts("#events tbody td").empty(); }, 20000));
    EXPECT_EQ(b.eval("getComputedStyle(document.querySelector('#events thead th:nth-child(2)')).whiteSpace + '|' + "
                     "getComputedStyle(document.querySelector('#events tbody td:nth-child(2)')).whiteSpace"),
              "nowrap|nowrap");
    // The server's own rendering says the same.
    http_answer page = http_get(run.port, "/");
    EXPECT_NE(page.body.find("<body class=\"warning\">"), std::string::npos);
    EXPECT_TRUE(std::regex_search(dom_text(page.body, "temp"), std::regex(" \u00b0C$"))) << dom_text(page.body, "temp");
    EXPECT_TRUE(std::regex_search(page.body, std::regex("<tr><td>\\d+</td><td>(yes|no)</td><td>-?\\d+\\.\\d\u00b0</td>")));
    EXPECT_EQ(run.stop(), 0);
}

// ---- The event program

std::string write_script(const std::string& dir, const std::string& name, const std::string& body)
{
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
    fclose(f);
    chmod(path.c_str(), 0755);
    return path;
}

TEST(EventProgram, RunsWithTheTextOfLeapSecondAndAlarmEvents)
{
    remote_run run;
    run.dir = e2e_make_dir();
    std::string prog = write_script(run.dir, "on-event", "printf '%s\\n' \"$1\" >> events.txt");
    ASSERT_TRUE(run.start({"--locked", "--utc", "--speed=10", "--seconds=100000", "--seed=6",
                           "--start=2026-12-31T23:59:40", "--leap=15", "--alarm=30:minor:0002"},
                          {"--on-event=" + prog}));
    std::string events = run.path("events.txt");
    ASSERT_TRUE(e2e_wait_until([&] {
        std::string t = e2e_read_file(events);
        return t.find("Leapsecond") != std::string::npos && t.find("Antenna open") != std::string::npos;
    }, 60000)) << e2e_read_file(events) << console_errors(&run.con);
    EXPECT_EQ(run.stop(), 0);
    bool leap = false, antenna = false;
    for (const std::string& line : e2e_lines(e2e_read_file(events))) {
        EXPECT_NE(line.rfind("#", 0), 0u) << "the text after the mark: " << line;
        if (line.rfind("Leapsecond: ", 0) == 0) leap = true;
        if (line.rfind("new minor alarm state ", 0) == 0 && line.find("Antenna open") != std::string::npos)
            antenna = true;
    }
    EXPECT_TRUE(leap) << e2e_read_file(events);
    EXPECT_TRUE(antenna) << e2e_read_file(events);
}

TEST(EventProgram, ASlowProgramNeverDelaysTheConsoleAndEventsBeyondTheCapAreCounted)
{
    remote_run run;
    std::string prog_dir = e2e_make_dir();
    std::string prog = write_script(prog_dir, "slow", "echo $$ > " + prog_dir + "/pid; exec sleep 60");
    // Sixteen alarms set and cleared and thirty repeated seconds: over sixty events while
    // the first still sleeps.
    std::vector<std::string> sim = {"--locked", "--speed=10", "--seconds=100000", "--seed=7"};
    for (int i = 0; i < 16; i++) {
        sim.push_back("--alarm=" + std::to_string(10 + 2 * i) + ":minor:0100");
        sim.push_back("--clear=" + std::to_string(11 + 2 * i) + ":minor:0100");
    }
    for (int i = 0; i < 30; i++) sim.push_back("--repeat=" + std::to_string(45 + i));
    ASSERT_TRUE(run.start(sim, {"--on-event=" + prog, "--status=status.json"}));
    ASSERT_TRUE(wait_status(run.path("status.json"), [](const json& j) {
        return j["counters"]["events_dropped"].get<long>() >= 20;
    })) << e2e_read_file(run.path("status.json"));
    json a = read_status(run.path("status.json"));
    // The console's seconds go on while the program sleeps.
    ASSERT_TRUE(wait_status(run.path("status.json"), [&](const json& j) {
        return j["time"]["tow"].get<long>() >= a["time"]["tow"].get<long>() + 10;
    }));
    EXPECT_EQ(run.stop(), 0);
    std::string out = console_output(&run.con);
    EXPECT_NE(out.find(" EVENTS NOT RUN"), std::string::npos) << out;
    std::string pid = e2e_read_file(prog_dir + "/pid");
    if (!pid.empty()) kill((pid_t)atoi(pid.c_str()), SIGKILL);
    e2e_remove_dir(prog_dir);
}

TEST(EventProgram, AProgramThatCannotBeRunIsReportedOnceAndCounted)
{
    remote_run run;
    ASSERT_TRUE(run.start({"--locked", "--speed=10", "--seconds=100000", "--seed=8", "--alarm=5:minor:0100",
                           "--clear=6:minor:0100", "--alarm=7:minor:0100"},
                          {"--on-event=/nonexistent/quorvel-event", "--status=status.json"}));
    ASSERT_TRUE(wait_status(run.path("status.json"),
                            [](const json& j) { return j["counters"]["event_failures"].get<long>() >= 3; }));
    EXPECT_EQ(run.stop(), 0);
    std::string err = console_errors(&run.con);
    size_t first = err.find("/nonexistent/quorvel-event");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("/nonexistent/quorvel-event", first + 1), std::string::npos) << err;
    EXPECT_NE(console_output(&run.con).find("EVENTS FAILED TO RUN"), std::string::npos);
}

// A network line that is dropped for fifteen seconds: the line is lost at once and
// the receiver is silent ten seconds later, and both come back; four events, each
// once, for the program (with its kind) and the log.
TEST(EventProgram, ALostLineAndTheSilenceAreToldAndSoIsTheirEnd)
{
    remote_run run;
    run.dir = e2e_make_dir();
    std::string prog = write_script(run.dir, "on-event", "printf '%s|%s\\n' \"$QUORVEL_KIND\" \"$1\" >> events.txt");
    ASSERT_TRUE(run.start({"--tcp=0", "--locked", "--speed=10", "--seconds=100000", "--seed=23", "--hangup=20:150"},
                          {"--on-event=" + prog, "/l"}));
    const std::vector<std::string> want = {"line|receiver line lost", "silent|no reports from the receiver for 10 s",
                                           "line|receiver line back", "silent|reports from the receiver again"};
    std::string events = run.path("events.txt");
    ASSERT_TRUE(e2e_wait_until([&] {
        std::string t = e2e_read_file(events);
        return t.find(want.back()) != std::string::npos;
    }, 90000)) << e2e_read_file(events) << console_errors(&run.con);
    EXPECT_EQ(run.stop(), 0);
    // Each kind in its order (the simulator may take the connection back before it
    // sends again).
    for (const std::string kind : {"line|", "silent|"}) {
        std::vector<std::string> told, expected;
        for (const std::string& line : e2e_lines(e2e_read_file(events)))
            if (line.rfind(kind, 0) == 0) told.push_back(line);
        for (const std::string& w : want)
            if (w.rfind(kind, 0) == 0) expected.push_back(w);
        EXPECT_EQ(told, expected) << e2e_read_file(events);
    }
    std::string log = e2e_read_file(run.path("REDAZ.LOG"));
    for (const std::string& w : want) EXPECT_NE(log.find("#! " + w.substr(w.find('|') + 1) + "\n"), std::string::npos) << w;
}

// The log, the status file, the web server's and the sharing server's sockets and
// the serial line are all open while the program runs: it sees none of them.
TEST(EventProgram, InheritsNoDescriptorBeyondTheStandardOnes)
{
    remote_run run;
    run.dir = e2e_make_dir();
    std::string prog = write_script(run.dir, "on-event",
                                    "if [ ! -e fds.txt ]; then ls -l /proc/self/fd > fds.tmp; mv fds.tmp fds.txt; fi");
    ASSERT_TRUE(run.start({"--locked", "--speed=10", "--seconds=100000", "--seed=21", "--alarm=5:minor:0100"},
                          {"--on-event=" + prog, "/l", "--status=status.json", "--http=" + std::to_string(e2e_free_port()),
                           "--share=" + std::to_string(e2e_free_port())}));
    std::string fds = run.path("fds.txt");
    ASSERT_TRUE(e2e_wait_until([&] { return !e2e_read_file(fds).empty(); }, 60000)) << console_errors(&run.con);
    EXPECT_EQ(run.stop(), 0);
    int seen = 0;
    for (const std::string& line : e2e_lines(e2e_read_file(fds))) {
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        size_t start = line.rfind(' ', arrow - 1);
        int fd = atoi(line.c_str() + (start == std::string::npos ? 0 : start + 1));
        std::string target = line.substr(arrow + 4);
        seen++;
        // Beyond 0-2 only the listing's own look at its descriptors.
        if (fd > 2) {
            EXPECT_EQ(target.rfind("/proc/", 0), 0u) << line;
        }
    }
    EXPECT_GE(seen, 3) << e2e_read_file(fds);
}

// A program still running when the console ends is ended with it: on SIGTERM, or on
// SIGKILL two seconds later when it ignores that; the shutdown lines say which.
TEST(EventProgram, AProgramStillRunningDoesNotOutliveTheConsole)
{
    const struct {
        const char* body;
        const char* line;
    } cases[] = {
        {"echo $$ > pid.tmp && mv pid.tmp pid; exec sleep 60", "*** EVENT PROGRAM STILL RUNNING AT EXIT: ENDED (SIGTERM)"},
        {"trap '' TERM; echo $$ > pid.tmp && mv pid.tmp pid; while :; do sleep 1; done",
         "*** EVENT PROGRAM STILL RUNNING AT EXIT: KILLED AFTER 2 SECONDS"},
    };
    for (const auto& c : cases) {
        remote_run run;
        run.dir = e2e_make_dir();
        std::string prog = write_script(run.dir, "on-event", c.body);
        ASSERT_TRUE(run.start({"--locked", "--speed=10", "--seconds=100000", "--seed=22", "--alarm=5:minor:0100"},
                              {"--on-event=" + prog}));
        std::string pid_path = run.path("pid");
        ASSERT_TRUE(e2e_wait_until([&] { return !e2e_read_file(pid_path).empty(); }, 60000))
            << console_errors(&run.con);
        pid_t pid = (pid_t)atoi(e2e_read_file(pid_path).c_str());
        ASSERT_GT(pid, 1);
        EXPECT_EQ(run.stop(), 0);
        bool gone = kill(pid, 0) != 0 && errno == ESRCH;
        if (!gone) kill(pid, SIGKILL);
        EXPECT_TRUE(gone) << c.body;
        std::string out = console_output(&run.con);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
}

// ---- Sharing the receiver's bytes

TEST(Sharing, TwoClientsGetExactlyTheBytesSentAndOneThatNeverReadsIsDropped)
{
    remote_run run;
    int port = e2e_free_port();
    run.dir = e2e_make_dir();
    std::string go = run.path("go");
    ASSERT_TRUE(run.start({"--locked", "--speed=100", "--seconds=1000", "--seed=9", "--go-file=" + go},
                          {"--share=" + std::to_string(port), "--status=" + run.path("status.json")}));
    // The simulator sends nothing until the clients are on and the go-ahead file exists.
    int a = -1, b = -1, idle = -1;
    ASSERT_TRUE(e2e_wait_until([&] { return (a = connect_to(port)) >= 0; }, 10000));
    b = connect_to(port);
    idle = connect_to(port, 4096);
    ASSERT_GE(b, 0);
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(wait_status(run.path("status.json"),
                            [](const json& j) { return j["counters"]["share_clients"].get<long>() == 3; }));
    FILE* f = fopen(go.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    std::string got_a, got_b;
    auto drain = [](int fd, std::string* into) {
        char buf[65536];
        for (;;) {
            ssize_t k = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (k <= 0) return;
            into->append(buf, (size_t)k);
        }
    };
    ASSERT_TRUE(e2e_wait_until([&] {
        drain(a, &got_a);
        drain(b, &got_b);
        return sim_wait_summary(&run.sim, 0);
    }, 90000));
    std::map<std::string, long long> summary = sim_summary(&run.sim);
    ASSERT_TRUE(e2e_wait_until([&] {
        drain(a, &got_a);
        drain(b, &got_b);
        return (long long)got_a.size() >= summary["sent_bytes"] && (long long)got_b.size() >= summary["sent_bytes"];
    }, 30000)) << got_a.size() << " of " << summary["sent_bytes"];
    EXPECT_EQ((long long)got_a.size(), summary["sent_bytes"]);
    EXPECT_EQ(got_a, got_b);
    EXPECT_EQ((long long)e2e_packets(got_a).size(), summary["sent_packets"]);

    // The client that never read was let go; the console saw every packet.
    char c;
    EXPECT_TRUE(e2e_wait_until([&] {
        ssize_t k;
        while ((k = recv(idle, &c, 1, MSG_DONTWAIT)) > 0) {
        }
        return k == 0 || (k < 0 && errno != EAGAIN);
    }, 30000));
    // The clients can be ahead of the console's own decoding on a slow machine.
    EXPECT_TRUE(wait_status(run.path("status.json"), [&](const json& j) {
        return j["counters"]["packets"].get<long long>() >= summary["sent_packets"];
    }));
    int code = run.stop();
    EXPECT_EQ(code, 0);
    console_counts counts = parse_counts(console_output(&run.con));
    EXPECT_EQ(counts.packets, summary["sent_packets"]);
    EXPECT_EQ(counts.bad, 0);
    EXPECT_NE(console_output(&run.con).find("1 share clients dropped"), std::string::npos) << console_output(&run.con);
    close(a);
    close(b);
    close(idle);
}

// ---- Stopping as a service manager does

// systemctl stop: SIGTERM to a logging console. It ends as after Ctrl-C, and the log
// holds every second up to the end, then its twelve deviation blocks, each with rows.
TEST(Service, SigtermEndsTheConsoleInOrder)
{
    remote_run run;
    ASSERT_TRUE(run.start({"--locked", "--speed=50", "--seconds=100000", "--seed=10"}, {"--status=status.json", "/l"}));
    json j;
    ASSERT_TRUE(wait_status(run.path("status.json"), [&](const json& s) {
        j = s;
        return s["counters"]["packets"].get<long>() > 20 && s["deviations"]["pps"]["rows"].size() >= 4 &&
               s["deviations"]["osc"]["rows"].size() >= 4;
    })) << j.dump(1);
    EXPECT_EQ(j["log"]["status"], "Log:     1 sec");
    EXPECT_EQ(j["log"]["file"], "REDAZ.LOG");
    for (const char* series : {"pps", "osc"}) {
        const json& rows = j["deviations"][series]["rows"];
        EXPECT_EQ(rows[0]["tau_s"], 1) << series;
        for (const json& row : rows) {
            ASSERT_TRUE(row["value"].is_number()) << series << row.dump();
            EXPECT_GT(row["value"].get<double>(), 0.0) << series << row.dump();
            EXPECT_GT(row["n"].get<long>(), 0) << series << row.dump();
        }
    }
    kill(run.con.pid, SIGTERM);
    EXPECT_EQ(console_wait_exit(&run.con, 20000), 0);
    std::string out = console_output(&run.con);
    EXPECT_GT(parse_counts(out).packets, 20) << out;
    EXPECT_EQ(out.find("LOG WRITE ERRORS"), std::string::npos) << out;

    std::string text = e2e_read_file(run.path("REDAZ.LOG"));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines = e2e_lines(text);
    for (size_t i = 0; i < lines.size(); i++) EXPECT_TRUE(e2e_log_known_line(lines[i])) << "line " << i << ": " << lines[i];
    ASSERT_GT(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[1], e2e_log_header_line)) << lines[1];
    int last_data, first_block;
    EXPECT_GE(e2e_log_data_lines(lines, &last_data), 10);
    ASSERT_EQ(e2e_log_dev_blocks(lines, &first_block), 12) << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    EXPECT_GT(first_block, last_data);
    // Each block has its rows; nothing follows the last one.
    const std::regex dev_row(R"(^# +\d+ tau  \d\.\d{4}e[-+]\d\d \(n=\d+\)$)");
    int blocks = 0, rows = 0;
    for (size_t i = (size_t)first_block; i < lines.size(); i++) {
        const std::string& l = lines[i];
        if (std::regex_match(l, e2e_log_dev_header)) {
            if (blocks++) {
                EXPECT_GT(rows, 0) << "block " << blocks - 1;
            }
            rows = 0;
        } else if (std::regex_match(l, dev_row)) {
            rows++;
        } else {
            EXPECT_EQ(l, "#") << "line " << i;
        }
    }
    EXPECT_GT(rows, 0) << "the last block";
}

} // namespace
