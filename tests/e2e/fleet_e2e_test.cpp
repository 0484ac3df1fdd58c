// The fleet kit against the real engines, on loopback with this test's own ports and
// folders: Debian's mosquitto broker for --mqtt; Prometheus scraping two consoles with
// the shipped rules and handing the alerts to an Alertmanager with the shipped example,
// which posts them to this test's webhook; every query of the Grafana dashboard run
// against that Prometheus. Also what the options and the web server refuse.
#include "harness.h"
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <tuple>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

using json = nlohmann::json;

namespace {

bool have(const char* program)
{
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// A server of the test's (broker, Prometheus, Alertmanager), its output in log.
struct daemon_proc {
    pid_t pid = -1;
    std::string log;
};

bool daemon_start(daemon_proc* d, const std::vector<std::string>& args, const std::string& log)
{
    d->log = log;
    d->pid = fork();
    if (d->pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back((char*)a.c_str());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return d->pid > 0;
}

void daemon_stop(daemon_proc* d)
{
    if (d->pid <= 0) return;
    e2e_kill_and_reap(d->pid, SIGTERM, 5000);
    d->pid = -1;
}

struct http_answer {
    int status = 0;
    std::string body;
};

// One request on 127.0.0.1:port (HTTP/1.0: the server closes when done).
http_answer http(int port, const std::string& method, const std::string& target, const std::string& body = "")
{
    http_answer a;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&sa, sizeof sa) != 0) {
        close(fd);
        return a;
    }
    std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!body.empty())
        req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    timeval tv = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[16384];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, (size_t)n);
    close(fd);
    if (got.rfind("HTTP/1.", 0) == 0 && got.size() > 12) a.status = atoi(got.c_str() + 9);
    size_t at = got.find("\r\n\r\n");
    if (at != std::string::npos) a.body = got.substr(at + 4);
    return a;
}

std::string url_encode(const std::string& s)
{
    std::string out;
    char hex[4];
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += (char)c;
        } else {
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// ---- MQTT

struct mqtt_seen {
    std::string topic, payload;
    bool retained;
    std::chrono::steady_clock::time_point at;
};

// A subscriber of the test's to every topic of a broker.
struct subscriber {
    mosquitto* m = nullptr;
    std::mutex lock;
    std::vector<mqtt_seen> seen;

    static void on_message(mosquitto*, void* self, const mosquitto_message* msg)
    {
        auto* s = (subscriber*)self;
        std::lock_guard<std::mutex> g(s->lock);
        s->seen.push_back({msg->topic, std::string((const char*)msg->payload, (size_t)msg->payloadlen), msg->retain,
                           std::chrono::steady_clock::now()});
    }
    static void on_connect(mosquitto* m, void*, int rc)
    {
        if (rc == 0) mosquitto_subscribe(m, nullptr, "#", 1);
    }
    bool start(int port)
    {
        mosquitto_lib_init();
        m = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(m, on_message);
        mosquitto_connect_callback_set(m, on_connect);
        if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
        return mosquitto_loop_start(m) == MOSQ_ERR_SUCCESS;
    }
    void stop()
    {
        if (!m) return;
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, true);
        mosquitto_destroy(m);
        m = nullptr;
    }
    std::vector<mqtt_seen> matching(const std::string& topic_regex)
    {
        std::regex re(topic_regex);
        std::lock_guard<std::mutex> g(lock);
        std::vector<mqtt_seen> out;
        for (const auto& s : seen)
            if (std::regex_match(s.topic, re)) out.push_back(s);
        return out;
    }
    ~subscriber() { stop(); }
};

bool broker_start(daemon_proc* d, const std::string& dir, int port)
{
    std::ofstream(dir + "/mosquitto.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    if (!daemon_start(d, {"mosquitto", "-c", dir + "/mosquitto.conf"}, dir + "/mosquitto.log")) return false;
    return e2e_wait_until([&] { return e2e_read_file(d->log).find("running") != std::string::npos; }, 30000);
}

TEST(Mqtt, StatusEventsAvailabilityAndDiscoveryThenTheLastWillAfterAKill)
{
    ASSERT_TRUE(have("mosquitto")) << "mosquitto is missing (package mosquitto, installed by ./test.sh)";
    std::string dir = e2e_make_dir();
    int port = e2e_free_port();
    daemon_proc broker;
    ASSERT_TRUE(broker_start(&broker, dir, port)) << e2e_read_file(dir + "/mosquitto.log");
    sim_proc sim;
    // An antenna alarm from second 6: an event, besides the status each second.
    ASSERT_TRUE(sim_start(&sim, dir, {"--locked", "--speed=2", "--seed=5", "--alarm=6:minor:0002"}));
    console_proc con;
    ASSERT_TRUE(console_start(&con, dir, {"--port=" + sim.device, "--mqtt=127.0.0.1:" + std::to_string(port),
                                          "--mqtt-topic=lab/gpsdo1", "--status=" + dir + "/status.json"}));
    subscriber sub;
    ASSERT_TRUE(sub.start(port));
    EXPECT_TRUE(e2e_wait_until([&] { return sub.matching("lab/gpsdo1/status").size() >= 3; }, 60000))
        << console_errors(&con);
    EXPECT_TRUE(e2e_wait_until([&] {
        for (const auto& e : sub.matching("lab/gpsdo1/event"))
            if (e.payload.find("new minor alarm state") != std::string::npos) return true;
        return false;
    }, 60000)) << console_errors(&con);
    for (const auto& s : sub.matching("lab/gpsdo1/status")) {
        json j = json::parse(s.payload, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << s.payload;
        EXPECT_EQ(j["program"], "quorvel");
        EXPECT_EQ(s.payload.find('\n'), std::string::npos);
    }
    for (const auto& e : sub.matching("lab/gpsdo1/event")) {
        json j = json::parse(e.payload, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << e.payload;
        EXPECT_TRUE(j.contains("text") && j.contains("utc"));
    }
    // A subscriber that comes later gets the retained availability and discovery.
    subscriber late;
    ASSERT_TRUE(late.start(port));
    EXPECT_TRUE(e2e_wait_until([&] {
        auto a = late.matching("lab/gpsdo1/availability");
        return !a.empty() && a.back().retained && a.back().payload == "online";
    }, 30000));
    EXPECT_TRUE(e2e_wait_until([&] { return late.matching("homeassistant/.*").size() >= 10; }, 30000));
    std::set<std::string> ids;
    for (const auto& d : late.matching("homeassistant/.*")) {
        EXPECT_TRUE(d.retained) << d.topic;
        json c = json::parse(d.payload, nullptr, false);
        ASSERT_FALSE(c.is_discarded()) << d.payload;
        EXPECT_TRUE(ids.insert(c["unique_id"].get<std::string>()).second) << d.payload;
        EXPECT_EQ(c["availability_topic"], "lab/gpsdo1/availability");
    }
    late.stop();

    // Killed: no goodbye, so the broker's last will says offline, and keeps saying it.
    kill(con.pid, SIGKILL);
    waitpid(con.pid, nullptr, 0);
    con.pid = -1;
    EXPECT_TRUE(e2e_wait_until([&] {
        auto a = sub.matching("lab/gpsdo1/availability");
        return !a.empty() && a.back().payload == "offline";
    }, 60000));
    subscriber after;
    ASSERT_TRUE(after.start(port));
    EXPECT_TRUE(e2e_wait_until([&] {
        auto a = after.matching("lab/gpsdo1/availability");
        return !a.empty() && a.back().retained && a.back().payload == "offline";
    }, 30000));
    after.stop();
    sub.stop();
    sim_stop(&sim);
    daemon_stop(&broker);
    e2e_remove_dir(dir);
}

// Home Assistant's discovery as a subscriber reads it back from the broker, under the
// prefix given, with the status every --mqtt-interval seconds; then the broker restarts
// (losing every retained message): the console connects again and publishes its
// availability and discovery again, so a subscriber that comes after gets both.
TEST(Mqtt, DiscoveryReadBackThenPublishedAgainAfterTheBrokerRestarts)
{
    ASSERT_TRUE(have("mosquitto")) << "mosquitto is missing (package mosquitto, installed by ./test.sh)";
    std::string dir = e2e_make_dir();
    int port = e2e_free_port();
    daemon_proc broker;
    ASSERT_TRUE(broker_start(&broker, dir, port)) << e2e_read_file(dir + "/mosquitto.log");
    sim_proc sim;
    ASSERT_TRUE(sim_start(&sim, dir, {"--locked", "--speed=2", "--seed=12"}));
    console_proc con;
    ASSERT_TRUE(console_start(&con, dir, {"--port=" + sim.device, "--mqtt=127.0.0.1:" + std::to_string(port),
                                          "--mqtt-topic=lab/g2", "--mqtt-discovery=ha/lab", "--mqtt-interval=3",
                                          "--status=" + dir + "/status.json"}));
    auto read_back = [&](subscriber* s) {
        return e2e_wait_until([&] {
            auto a = s->matching("lab/g2/availability");
            return !a.empty() && a.back().retained && a.back().payload == "online" &&
                   s->matching("ha/lab/.*").size() >= 14;
        }, 60000);
    };
    // Once the console has published (its status seen), a subscriber gets what is retained.
    subscriber probe;
    ASSERT_TRUE(probe.start(port));
    ASSERT_TRUE(e2e_wait_until([&] { return !probe.matching("lab/g2/status").empty(); }, 60000)) << console_errors(&con);
    probe.stop();
    subscriber first;
    ASSERT_TRUE(first.start(port));
    ASSERT_TRUE(read_back(&first)) << console_errors(&con);
    EXPECT_TRUE(first.matching("homeassistant/.*").empty());
    for (const auto& d : first.matching("ha/lab/.*")) {
        json c = json::parse(d.payload, nullptr, false);
        ASSERT_FALSE(c.is_discarded()) << d.topic << " " << d.payload;
        EXPECT_TRUE(d.retained) << d.topic;
        EXPECT_FALSE(c.contains("object_id")) << d.payload;
        std::string key = d.topic.substr(d.topic.rfind('/', d.topic.size() - 8) + 1);
        key = key.substr(0, key.find('/'));
        EXPECT_EQ(c["default_entity_id"].get<std::string>().find(".quorvel_lab_g2_" + key), d.topic.find("/binary_sensor/") != std::string::npos ? 13u : 6u) << d.payload;
        EXPECT_EQ(c["device"]["manufacturer"], "Trimble");
        EXPECT_EQ(c["device"]["name"].get<std::string>().rfind("Thunderbolt ", 0), 0u) << c["device"];
        EXPECT_EQ(c["origin"]["name"], "quorvel");
        if (c["device_class"] == "enum") {
            EXPECT_TRUE(c["options"].is_array() && !c["options"].empty()) << d.payload;
            EXPECT_FALSE(c.contains("state_class")) << d.payload;
        }
        if (key == "satellites_used" || key == "satellites_tracked") {
            EXPECT_EQ(c["state_class"], "measurement");
        }
    }
    // The status every 3 s of the host's clock, whatever the receiver's pace.
    ASSERT_TRUE(e2e_wait_until([&] { return first.matching("lab/g2/status").size() >= 4; }, 60000));
    auto status = first.matching("lab/g2/status");
    for (size_t i = 1; i < status.size(); i++)
        EXPECT_GT(std::chrono::duration<double>(status[i].at - status[i - 1].at).count(), 2.5) << i;
    first.stop();

    daemon_stop(&broker);
    ASSERT_TRUE(broker_start(&broker, dir, port)) << e2e_read_file(dir + "/mosquitto.log");
    EXPECT_TRUE(e2e_wait_until([&] { return console_errors(&con).find("connected again") != std::string::npos; }, 60000))
        << console_errors(&con);
    subscriber later;
    ASSERT_TRUE(later.start(port));
    EXPECT_TRUE(read_back(&later)) << console_errors(&con);
    later.stop();
    EXPECT_EQ(console_stop(&con), 0);
    sim_stop(&sim);
    daemon_stop(&broker);
    e2e_remove_dir(dir);
}

// A broker that is not there yet: one line when it fails, one when it works, however
// many tries lie between; the console goes on meanwhile. The default prefix is the
// receiver's serial number.
TEST(Mqtt, ABrokerThatIsDownIsRetriedWithOneLineEachWay)
{
    ASSERT_TRUE(have("mosquitto")) << "mosquitto is missing (package mosquitto, installed by ./test.sh)";
    std::string dir = e2e_make_dir();
    int port = e2e_free_port();
    sim_proc sim;
    ASSERT_TRUE(sim_start(&sim, dir, {"--locked", "--speed=2", "--seed=6"}));
    console_proc con;
    ASSERT_TRUE(console_start(&con, dir, {"--port=" + sim.device, "--mqtt=127.0.0.1:" + std::to_string(port),
                                          "--status=" + dir + "/status.json"}));
    EXPECT_TRUE(e2e_wait_until([&] { return console_errors(&con).find("MQTT broker") != std::string::npos; }, 60000));
    // Two more tries (5 s apart) go by unsaid while the console goes on: 30 simulated seconds.
    long long packets = e2e_status_count(dir + "/status.json", "packets");
    EXPECT_TRUE(e2e_wait_until([&] { return e2e_status_count(dir + "/status.json", "packets") > packets + 150; }, 90000));
    daemon_proc broker;
    ASSERT_TRUE(broker_start(&broker, dir, port));
    subscriber sub;
    ASSERT_TRUE(sub.start(port));
    EXPECT_TRUE(e2e_wait_until([&] { return console_errors(&con).find("connected again") != std::string::npos; }, 60000))
        << console_errors(&con);
    EXPECT_TRUE(e2e_wait_until([&] { return !sub.matching("quorvel/[0-9]+/status").empty(); }, 60000));
    std::vector<std::string> lines = e2e_lines(console_errors(&con));
    int mqtt_lines = 0;
    for (const auto& l : lines) mqtt_lines += l.find("MQTT") != std::string::npos;
    EXPECT_EQ(mqtt_lines, 2) << console_errors(&con);
    EXPECT_TRUE(std::regex_search(console_errors(&con),
                                  std::regex("quorvel: MQTT broker 127\\.0\\.0\\.1:[0-9]+: .*\\(tried again every 5 s\\)\n")))
        << console_errors(&con);
    // Stopped in order: a goodbye and "offline", no will needed.
    EXPECT_EQ(console_stop(&con), 0);
    EXPECT_TRUE(e2e_wait_until([&] {
        auto a = sub.matching("quorvel/[0-9]+/availability");
        return !a.empty() && a.back().payload == "offline";
    }, 30000));
    sub.stop();
    sim_stop(&sim);
    daemon_stop(&broker);
    e2e_remove_dir(dir);
}

// A broker that takes the connection and then reads nothing more (a stuck process, a
// full link): the console goes on writing its status each second, and the messages it
// cannot hand over are dropped and counted.
TEST(Mqtt, ABrokerThatStopsReadingCostsMessagesNotTheMainLoop)
{
    std::string dir = e2e_make_dir();
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(lfd, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    getsockname(lfd, (sockaddr*)&a, &len);
    int port = ntohs(a.sin_port);
    std::atomic<int> conn{-1};
    std::atomic<bool> stop{false};
    std::mutex m;
    std::condition_variable cv;
    std::thread broker([&] {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[512];
        timeval tv = {30, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (recv(c, buf, sizeof buf, 0) <= 0) return; // the CONNECT
        const unsigned char connack[4] = {0x20, 0x02, 0x00, 0x00};
        send(c, connack, sizeof connack, MSG_NOSIGNAL);
        conn = c; // and nothing is read from here on
        // Its keep-alive answers still come (it writes, it does not read), so the
        // connection stays up however long a loaded machine takes: only the backlog
        // is under test.
        const unsigned char pingresp[2] = {0xD0, 0x00};
        std::unique_lock<std::mutex> g(m);
        while (!cv.wait_for(g, std::chrono::seconds(5), [&] { return stop.load(); }))
            send(c, pingresp, sizeof pingresp, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    sim_proc sim;
    ASSERT_TRUE(sim_start(&sim, dir, {"--locked", "--speed=20", "--seed=9"}));
    int http_port = e2e_free_port();
    console_proc con;
    ASSERT_TRUE(console_start(&con, dir, {"--port=" + sim.device, "--mqtt=127.0.0.1:" + std::to_string(port),
                                          "--mqtt-topic=stuck", "--status=" + dir + "/status.json",
                                          "--http=127.0.0.1:" + std::to_string(http_port)}));
    auto metric = [&](const char* name) {
        std::string m = http(http_port, "GET", "/metrics").body;
        size_t at = m.find(std::string("\n") + name + " ");
        return at == std::string::npos ? -1.0 : strtod(m.c_str() + at + strlen(name) + 2, nullptr);
    };
    EXPECT_TRUE(e2e_wait_until([&] { return metric("quorvel_mqtt_dropped_total") > 20; }, 120000))
        << console_errors(&con);
    // Still going: the status file's packets move on, the second's documents are made.
    long long packets = e2e_status_count(dir + "/status.json", "packets");
    EXPECT_TRUE(e2e_wait_until([&] { return e2e_status_count(dir + "/status.json", "packets") > packets + 100; }, 60000));
    EXPECT_EQ(metric("quorvel_mqtt_connected"), 1.0);
    EXPECT_EQ(console_stop(&con), 0);
    sim_stop(&sim);
    {
        std::lock_guard<std::mutex> g(m);
        stop = true;
    }
    cv.notify_all();
    broker.join();
    if (conn >= 0) close(conn);
    close(lfd);
    e2e_remove_dir(dir);
}

long vm_peak_kb(pid_t pid)
{
    std::string st = e2e_read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = st.find("VmPeak:");
    return at == std::string::npos ? -1 : atol(st.c_str() + at + 7);
}

// A broker of the test's own on loopback that answers each CONNECT its way: a PUBLISH
// header claiming 268435455 bytes after the CONNACK (and 64 KB of its body), or nothing
// at all. The console says what happened in one line and tries again; the claimed size
// is never taken (its peak of memory stays where it was), on any of the tries.
TEST(Mqtt, ABrokerClaimingAHugePacketOrSayingNothingGetsALineAndNoMemory)
{
    const struct {
        bool huge;
        const char* line;
    } cases[] = {{true, "the broker sent a PUBLISH of 268435455 bytes, more than the 4096 this client takes"},
                 {false, "no CONNACK from the broker within 10 s of connecting"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string dir = e2e_make_dir();
        int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(lfd, (sockaddr*)&a, sizeof a), 0);
        ASSERT_EQ(listen(lfd, 4), 0);
        getsockname(lfd, (sockaddr*)&a, &len);
        int port = ntohs(a.sin_port);
        std::atomic<pid_t> console_pid{-1};
        std::atomic<bool> done{false};
        std::atomic<int> connects{0}, closed_by_console{0};
        std::atomic<long> peak_before{-1};
        std::thread broker([&] {
            while (!done) {
                pollfd p = {lfd, POLLIN, 0};
                if (poll(&p, 1, 200) <= 0) continue;
                int conn = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) continue;
                timeval tv = {1, 0};
                setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                char buf[4096];
                bool got_connect = false;
                while (!done && !got_connect) got_connect = recv(conn, buf, sizeof buf, 0) > 0;
                connects++;
                if (c.huge) {
                    // The peak before any header: the console's pid is known once it started.
                    e2e_wait_until([&] { return console_pid > 0; }, 10000);
                    if (peak_before < 0 && console_pid > 0) peak_before = vm_peak_kb(console_pid);
                    const unsigned char connack[4] = {0x20, 0x02, 0x00, 0x00};
                    send(conn, connack, sizeof connack, MSG_NOSIGNAL);
                    std::string publish = std::string("\x30\xff\xff\xff\x7f", 5) + std::string(65536, 'x');
                    send(conn, publish.data(), publish.size(), MSG_NOSIGNAL);
                }
                // Until the console hangs up (or the test ends).
                while (!done) {
                    ssize_t n = recv(conn, buf, sizeof buf, 0);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                        closed_by_console++;
                        break;
                    }
                }
                close(conn);
            }
        });
        sim_proc sim;
        ASSERT_TRUE(sim_start(&sim, dir, {"--locked", "--speed=2", "--seed=13"}));
        console_proc con;
        ASSERT_TRUE(console_start(&con, dir, {"--port=" + sim.device, "--mqtt=127.0.0.1:" + std::to_string(port),
                                              "--mqtt-topic=bounded", "--status=" + dir + "/status.json"}));
        console_pid = con.pid;
        EXPECT_TRUE(e2e_wait_until([&] { return console_errors(&con).find(c.line) != std::string::npos; }, 60000))
            << console_errors(&con);
        if (c.huge) {
            // Tried again (every 5 s), and left again the same way.
            EXPECT_TRUE(e2e_wait_until([&] { return connects >= 2 && closed_by_console >= 2; }, 60000))
                << connects << " " << closed_by_console << "\n" << console_errors(&con);
            ASSERT_GT(peak_before.load(), 0);
            // Half the claim: a new thread's malloc arena alone reserves 64 MB.
            EXPECT_LT(vm_peak_kb(con.pid) - peak_before, 128 * 1024) << "kB more at the peak";
        }
        EXPECT_EQ(console_stop(&con), 0);
        done = true;
        broker.join();
        sim_stop(&sim);
        close(lfd);
        e2e_remove_dir(dir);
    }
}

// Malformed options and credentials files: one line, exit code 1, before anything runs.
TEST(FleetOptions, BadValuesAndCredentialsFilesGiveOneLineAndTheConfigurationExitCode)
{
    std::string dir = e2e_make_dir();
    std::ofstream(dir + "/bad.auth") << "login=clock\n";
    std::ofstream(dir + "/nopass.auth") << "password=x\n";
    const std::vector<std::vector<std::string>> cases = {
        {"--mqtt=broker.lan"},
        {"--mqtt=127.0.0.1:99999"},
        {"--metrics-label=site"},
        {"--metrics-label=__name__=x"},
        {"--metrics-label=site=a", "--metrics-label=site=b"},
        {"--mqtt=127.0.0.1:1883", "--mqtt-topic=lab/#"},
        {"--mqtt=127.0.0.1:1883", "--mqtt-auth=" + dir + "/bad.auth"},
        {"--mqtt=127.0.0.1:1883", "--mqtt-auth=" + dir + "/nopass.auth"},
        {"--mqtt=127.0.0.1:1883", "--mqtt-auth=" + dir + "/missing.auth"},
        {"--mqtt=127.0.0.1:1883", "--mqtt-auth=" + dir},
    };
    for (const auto& args : cases) {
        console_proc con;
        std::vector<std::string> a = args;
        a.push_back("/0");
        ASSERT_TRUE(console_start(&con, dir, a));
        EXPECT_EQ(console_wait_exit(&con, 30000), E2E_EXIT_CONFIG) << args.back();
        std::string said = after_startup(console_output(&con)) + console_errors(&con);
        EXPECT_EQ(e2e_lines(said).size(), 1u) << args.back() << ":\n" << said;
    }
    e2e_remove_dir(dir);
}

// A %00 would cut the decoded text: the rest of a value or a path is not dropped silently.
TEST(FleetHttp, PercentEncodedNulAndRepeatedParametersAreRefused)
{
    std::string dir = e2e_make_dir();
    sim_proc sim;
    ASSERT_TRUE(sim_start(&sim, dir, {"--locked", "--speed=5", "--seed=8"}));
    int port = e2e_free_port();
    console_proc con;
    ASSERT_TRUE(console_start(&con, dir, {"--port=" + sim.device, "--http=127.0.0.1:" + std::to_string(port)}));
    ASSERT_TRUE(e2e_wait_until([&] { return http(port, "GET", "/status.json").status == 200; }, 60000));
    const struct {
        const char* target;
        int status;
    } cases[] = {{"/history.json?span=1%00abc", 400},  {"/history.json?span=60", 200},
                 {"/history.json?sp%00an=60", 400},     {"/status.json%00zzz", 404},
                 {"/metrics%00", 404},                  {"/deviations.json?series=pps&series=osc", 400},
                 {"/deviations.json?type=adev&type=adev", 400}, {"/deviations.json?series=pps&type=mdev", 200},
                 {"/deviations.json?series=pps%00", 400}};
    for (const auto& c : cases) EXPECT_EQ(http(port, "GET", c.target).status, c.status) << c.target;
    EXPECT_EQ(console_stop(&con), 0);
    sim_stop(&sim);
    e2e_remove_dir(dir);
}

// ---- Prometheus, Alertmanager, Grafana

// The test's webhook: every body Alertmanager posts.
struct webhook {
    int fd = -1, port = 0;
    std::thread t;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<json> posts;

    bool start()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 8) != 0) return false;
        getsockname(fd, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
        t = std::thread([this] {
            while (!stop) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 200) <= 0) continue;
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                timeval tv = {5, 0};
                setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                std::string got;
                char buf[8192];
                ssize_t n;
                size_t want = std::string::npos;
                while ((n = recv(c, buf, sizeof buf, 0)) > 0) {
                    got.append(buf, (size_t)n);
                    size_t head = got.find("\r\n\r\n");
                    if (head != std::string::npos && want == std::string::npos) {
                        std::smatch m;
                        std::string h = got.substr(0, head);
                        if (std::regex_search(h, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)")))
                            want = head + 4 + std::stoul(m[1]);
                    }
                    if (want != std::string::npos && got.size() >= want) break;
                }
                const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
                close(c);
                size_t head = got.find("\r\n\r\n");
                if (head == std::string::npos) continue;
                json j = json::parse(got.substr(head + 4), nullptr, false);
                if (j.is_discarded()) continue;
                std::lock_guard<std::mutex> g(lock);
                posts.push_back(j);
            }
        });
        return true;
    }
    // The alerts posted so far: (alertname, instance, status) of each.
    std::vector<std::tuple<std::string, std::string, std::string>> alerts()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::tuple<std::string, std::string, std::string>> out;
        for (const auto& p : posts)
            for (const auto& a : p["alerts"])
                out.emplace_back(a["labels"].value("alertname", ""), a["labels"].value("instance", ""),
                                 a.value("status", ""));
        return out;
    }
    ~webhook()
    {
        stop = true;
        if (t.joinable()) t.join();
        if (fd >= 0) close(fd);
    }
};

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

// Two consoles, one with the OSC critical alarm from simulated second 20 to 120: the
// shipped rules (their for: shortened) fire QuorvelCriticalAlarm for that console only,
// the shipped Alertmanager example posts it to the webhook, and posts it resolved once
// the alarm clears. Meanwhile every query of the dashboard returns data.
TEST(Prometheus, TheCriticalAlarmOfOneConsoleReachesTheWebhookAndResolves)
{
    ASSERT_TRUE(have("prometheus")) << "prometheus is missing (package prometheus, installed by ./test.sh)";
    ASSERT_TRUE(have("prometheus-alertmanager")) << "prometheus-alertmanager is missing (installed by ./test.sh)";
    std::string dir = e2e_make_dir();
    mkdir((dir + "/a").c_str(), 0755);
    mkdir((dir + "/b").c_str(), 0755);
    sim_proc sim_a, sim_b;
    ASSERT_TRUE(sim_start(&sim_a, dir + "/a", {"--locked", "--speed=2", "--seed=11", "--alarm=20:critical:0010",
                                               "--clear=120:critical:0010"}));
    ASSERT_TRUE(sim_start(&sim_b, dir + "/b", {"--locked", "--speed=2", "--seed=12"}));
    int port_a = e2e_free_port(), port_b = e2e_free_port();
    console_proc con_a, con_b;
    ASSERT_TRUE(console_start(&con_a, dir + "/a", {"--port=" + sim_a.device, "--http=127.0.0.1:" + std::to_string(port_a),
                                                   "--metrics-label=receiver=a"}));
    ASSERT_TRUE(console_start(&con_b, dir + "/b", {"--port=" + sim_b.device, "--http=127.0.0.1:" + std::to_string(port_b),
                                                   "--metrics-label=receiver=b"}));
    webhook hook;
    ASSERT_TRUE(hook.start());

    // The shipped Alertmanager example, with the test's receiver and short waits.
    std::string am = e2e_read_file(std::string(QUORVEL_SOURCE_DIR) + "/contrib/alertmanager/alertmanager.yml");
    size_t recv_at = am.find("\nreceivers:");
    ASSERT_NE(recv_at, std::string::npos);
    am = am.substr(0, recv_at + 1);
    am = replace_all(am, "group_wait: 30s", "group_wait: 1s");
    am = replace_all(am, "group_interval: 5m", "group_interval: 1s");
    std::string url = "http://127.0.0.1:" + std::to_string(hook.port) + "/hook";
    am += "receivers:\n  - name: timing-team\n    webhook_configs:\n      - url: " + url +
          "\n        send_resolved: true\n  - name: timing-pager\n    webhook_configs:\n      - url: " + url +
          "\n        send_resolved: true\n";
    std::ofstream(dir + "/alertmanager.yml") << am;
    int am_port = e2e_free_port();
    daemon_proc alertmanager;
    ASSERT_TRUE(daemon_start(&alertmanager, {"prometheus-alertmanager", "--config.file=" + dir + "/alertmanager.yml",
                                             "--storage.path=" + dir + "/am", "--web.listen-address=127.0.0.1:" + std::to_string(am_port),
                                             "--cluster.listen-address="},
                             dir + "/alertmanager.log"));

    // The shipped rules, for: shortened and the recording group evaluated each second.
    std::string rules = e2e_read_file(std::string(QUORVEL_SOURCE_DIR) + "/contrib/prometheus/quorvel.rules.yml");
    rules = std::regex_replace(rules, std::regex("for: [0-9]+[smh]"), "for: 2s");
    rules = replace_all(rules, "interval: 30s", "interval: 1s");
    std::ofstream(dir + "/quorvel.rules.yml") << rules;
    int prom_port = e2e_free_port();
    std::ofstream(dir + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        << "rule_files:\n  - " << dir << "/quorvel.rules.yml\n"
        << "alerting:\n  alertmanagers:\n    - static_configs:\n        - targets: ['127.0.0.1:" << am_port << "']\n"
        << "scrape_configs:\n  - job_name: quorvel\n    static_configs:\n      - targets: ['127.0.0.1:" << port_a
        << "', '127.0.0.1:" << port_b << "']\n        labels:\n          site: testsite\n";
    daemon_proc prometheus;
    ASSERT_TRUE(daemon_start(&prometheus, {"prometheus", "--config.file=" + dir + "/prometheus.yml",
                                           "--storage.tsdb.path=" + dir + "/tsdb", "--web.listen-address=127.0.0.1:" + std::to_string(prom_port),
                                           "--rules.alert.resend-delay=1s"},
                             dir + "/prometheus.log"));
    std::string inst_a = "127.0.0.1:" + std::to_string(port_a), inst_b = "127.0.0.1:" + std::to_string(port_b);

    auto fired_for = [&](const std::string& status) {
        std::set<std::string> out;
        for (const auto& a : hook.alerts())
            if (std::get<0>(a) == "QuorvelCriticalAlarm" && std::get<2>(a) == status) out.insert(std::get<1>(a));
        return out;
    };
    EXPECT_TRUE(e2e_wait_until([&] { return !fired_for("firing").empty(); }, 180000))
        << e2e_read_file(dir + "/prometheus.log").substr(0, 3000) << e2e_read_file(dir + "/alertmanager.log").substr(0, 3000);
    EXPECT_EQ(fired_for("firing"), std::set<std::string>{inst_a});

    // Every query of the dashboard, its variables as Grafana would fill them.
    json dash = json::parse(e2e_read_file(std::string(QUORVEL_SOURCE_DIR) + "/contrib/grafana/quorvel.json"), nullptr, false);
    ASSERT_FALSE(dash.is_discarded());
    int queries = 0;
    for (const auto& v : dash["templating"]["list"]) {
        if (v["type"] != "query") continue;
        std::string q = v["query"]["query"];
        std::smatch m;
        ASSERT_TRUE(std::regex_match(q, m, std::regex("label_values\\((.*), *([a-z_]+)\\)"))) << q;
        std::string sel = replace_all(m[1].str(), "$site", "testsite");
        http_answer a = http(prom_port, "GET", "/api/v1/label/" + m[2].str() + "/values?match[]=" + url_encode(sel));
        json j = json::parse(a.body, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << a.body;
        EXPECT_FALSE(j["data"].empty()) << q;
        queries++;
    }
    for (const auto& p : dash["panels"]) {
        bool needs_fault = p.value("description", "").find("Needs a fault") != std::string::npos;
        for (const auto& t : p["targets"]) {
            std::string expr = t["expr"];
            expr = replace_all(expr, "$site", "testsite");
            expr = replace_all(expr, "$instance", ".*");
            expr = replace_all(expr, "$__rate_interval", "1m");
            bool got = e2e_wait_until([&] {
                http_answer a = http(prom_port, "POST", "/api/v1/query", "query=" + url_encode(expr));
                json j = json::parse(a.body, nullptr, false);
                return !j.is_discarded() && j["status"] == "success" && !j["data"]["result"].empty();
            }, 60000, 500);
            EXPECT_TRUE(got) << p["title"] << ": " << expr << (needs_fault ? " (needs a fault, and one is set)" : "");
            queries++;
        }
    }
    EXPECT_GE(queries, 15);

    // The alarm clears at second 120: the alert is posted resolved.
    EXPECT_TRUE(e2e_wait_until([&] { return !fired_for("resolved").empty(); }, 240000));
    EXPECT_EQ(fired_for("resolved"), std::set<std::string>{inst_a});
    EXPECT_EQ(fired_for("firing").count(inst_b), 0u);

    daemon_stop(&prometheus);
    daemon_stop(&alertmanager);
    EXPECT_EQ(console_stop(&con_a), 0);
    EXPECT_EQ(console_stop(&con_b), 0);
    sim_stop(&sim_a);
    sim_stop(&sim_b);
    e2e_remove_dir(dir);
}

} // namespace
