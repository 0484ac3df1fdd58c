#include "platform/net/mqtt.h"
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

std::atomic<int> plat_mqtt_state;
std::atomic<uint64_t> plat_mqtt_published;
std::atomic<uint64_t> plat_mqtt_dropped;

static std::mutex lock; // guards everything below that both threads touch
static std::deque<plat_mqtt_message> queue;
static std::vector<plat_mqtt_message> birth;
static bool birth_changed;
static bool stopping;
static bool finished;
static plat_mqtt_message last_words;
static bool have_last_words;
static std::condition_variable finished_cv;
static char failure[200];

static std::thread client;
static int wake_pipe[2] = {-1, -1};
static bool lib_ready;

// The client's thread only.
static plat_mqtt_config config;
static mosquitto* mosq;
static int backlog;          // messages handed to the library and not yet written (or acknowledged)
static int connack = -1;     // the broker's answer to the last CONNECT; -1 none yet
static int last_mid = -1;
static bool last_acked;

// The guard on a plain connection: libmosquitto allocates a packet's whole claimed size
// (up to 256 MB) as soon as its header has come, and offers no limit of its own to a
// client. So it talks to the broker through this thread: its socket goes to our end on
// loopback, ours to the broker, and every packet header from the broker is read here
// first; one claiming more than MQTT_INCOMING_MAX ends the connection before libmosquitto
// sees it. The console subscribes to nothing: all a broker has to send it are CONNACK,
// PUBACK and PINGRESP, a few bytes each.
static int broker_fd = -1;   // our socket to the broker; -1 when not guarded
static int relay_fd = -1;    // our end of libmosquitto's socket
static std::string to_broker, to_lib; // bytes on their way, each at most GUARD_BUFFER
// Small, as the send buffer below: a broker that stops reading shows as a backlog soon.
constexpr size_t GUARD_BUFFER = 8192;
static struct {
    int stage;           // 0 the type byte next, 1 the length bytes, 2 the packet's body
    uint32_t remaining;  // length, then body bytes still to come
    uint32_t mult;
    int length_bytes;
    uint8_t type;
} frame;

std::string plat_mqtt_failure()
{
    std::lock_guard<std::mutex> g(lock);
    return failure;
}

static void set_failure(const char* text)
{
    std::lock_guard<std::mutex> g(lock);
    snprintf(failure, sizeof failure, "%s", text);
}

// The library opens its sockets without close-on-exec: marked at once, so that an
// event program started later inherits none of them.
static void mark_close_on_exec()
{
    DIR* d = opendir("/proc/self/fd");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (fd <= 2 || fd == dirfd(d)) continue;
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    closedir(d);
}

static void on_connect(mosquitto*, void*, int rc) { connack = rc; }
static void on_publish(mosquitto*, void*, int mid)
{
    if (backlog > 0) backlog--;
    if (mid == last_mid) last_acked = true;
}

static const char* error_text(int rc)
{
    if (rc == MOSQ_ERR_ERRNO) return strerror(errno);
    // The library's own text for these is "Unknown error.": say what was waited for.
    if (rc == MOSQ_ERR_KEEPALIVE) return "no answer to the keep-alive ping (PINGRESP) within 1.5 keep-alive periods";
    if (rc == MOSQ_ERR_MALFORMED_PACKET) return "the broker sent a malformed packet";
    static thread_local char text[64];
    const char* t = mosquitto_strerror(rc);
    if (strcmp(t, "Unknown error.") != 0) return t;
    snprintf(text, sizeof text, "libmosquitto error %d", rc);
    return text;
}

static const char* packet_name(uint8_t type)
{
    static const char* const names[16] = {"reserved", "CONNECT", "CONNACK", "PUBLISH", "PUBACK", "PUBREC",
                                          "PUBREL", "PUBCOMP", "SUBSCRIBE", "SUBACK", "UNSUBSCRIBE", "UNSUBACK",
                                          "PINGREQ", "PINGRESP", "DISCONNECT", "AUTH"};
    return names[type & 15];
}

// Walks the broker's bytes through the packets' fixed headers; false with the reason
// at a packet too long or a length field that is not one.
static bool frame_check(const unsigned char* p, size_t n, char* why, size_t why_size)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char b = p[i];
        if (frame.stage == 0) {
            frame.type = b >> 4;
            frame.stage = 1;
            frame.remaining = 0;
            frame.mult = 1;
            frame.length_bytes = 0;
        } else if (frame.stage == 1) {
            frame.remaining += (b & 127u) * frame.mult;
            frame.mult *= 128;
            frame.length_bytes++;
            if (b & 128) {
                if (frame.length_bytes == 4) {
                    snprintf(why, why_size, "the broker sent a packet length of more than 4 bytes (%s)", packet_name(frame.type));
                    return false;
                }
                continue;
            }
            if (frame.remaining > MQTT_INCOMING_MAX) {
                snprintf(why, why_size, "the broker sent a %s of %lu bytes, more than the %d this client takes",
                         packet_name(frame.type), (unsigned long)frame.remaining, MQTT_INCOMING_MAX);
                return false;
            }
            frame.stage = frame.remaining ? 2 : 0;
        } else {
            size_t skip = n - i < frame.remaining ? n - i : frame.remaining;
            frame.remaining -= (uint32_t)skip;
            i += skip - 1;
            if (frame.remaining == 0) frame.stage = 0;
        }
    }
    return true;
}

static void guard_close()
{
    if (relay_fd >= 0) close(relay_fd);
    if (broker_fd >= 0) close(broker_fd);
    relay_fd = broker_fd = -1;
    to_broker.clear();
    to_lib.clear();
    frame = {};
}

// After libmosquitto closed its socket: what it wrote last (its DISCONNECT) goes on to
// the broker, within a second.
static void guard_flush_and_close()
{
    if (broker_fd < 0) return;
    auto t0 = std::chrono::steady_clock::now();
    bool lib_open = relay_fd >= 0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1) && (lib_open || !to_broker.empty())) {
        pollfd fds[2] = {{lib_open ? relay_fd : -1, POLLIN, 0}, {broker_fd, (short)(to_broker.empty() ? 0 : POLLOUT), 0}};
        if (poll(fds, 2, 100) <= 0) continue;
        if (fds[0].revents) {
            char buf[4096];
            ssize_t n = read(relay_fd, buf, sizeof buf);
            if (n > 0) to_broker.append(buf, (size_t)n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) lib_open = false;
        }
        if (fds[1].revents & POLLOUT) {
            ssize_t n = send(broker_fd, to_broker.data(), to_broker.size(), MSG_NOSIGNAL);
            if (n > 0) to_broker.erase(0, (size_t)n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        }
    }
    guard_close();
}

// Connects to the broker ourselves, then libmosquitto to our end on loopback; the
// library's result (and the reason in err_text) as mosquitto_connect gives it.
static int guarded_connect(char* err_text, size_t err_size)
{
    guard_close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    char port[16];
    snprintf(port, sizeof port, "%d", config.port);
    int g = getaddrinfo(config.host.c_str(), port, &hints, &ai);
    if (g != 0) {
        snprintf(err_text, err_size, "%s", gai_strerror(g));
        return MOSQ_ERR_EAI;
    }
    int saved = ECONNREFUSED;
    for (addrinfo* a = ai; a && broker_fd < 0; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) broker_fd = fd;
        else saved = errno, close(fd);
    }
    freeaddrinfo(ai);
    if (broker_fd < 0) {
        snprintf(err_text, err_size, "%s", strerror(saved));
        return MOSQ_ERR_ERRNO;
    }
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in la{};
    la.sin_family = AF_INET;
    la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof la;
    if (lfd < 0 || bind(lfd, (sockaddr*)&la, sizeof la) != 0 || listen(lfd, 4) != 0 ||
        getsockname(lfd, (sockaddr*)&la, &len) != 0) {
        snprintf(err_text, err_size, "the loopback end: %s", strerror(errno));
        if (lfd >= 0) close(lfd);
        guard_close();
        return MOSQ_ERR_ERRNO;
    }
    int rc = mosquitto_connect(mosq, "127.0.0.1", ntohs(la.sin_port), MQTT_KEEPALIVE_S);
    mark_close_on_exec();
    if (rc != MOSQ_ERR_SUCCESS) {
        snprintf(err_text, err_size, "%s", error_text(rc));
        close(lfd);
        guard_close();
        return rc;
    }
    // Only libmosquitto's own connection is taken: its address is known.
    sockaddr_in mine{}, peer{};
    len = sizeof mine;
    getsockname(mosquitto_socket(mosq), (sockaddr*)&mine, &len);
    for (int tries = 0; tries < 20 && relay_fd < 0; tries++) {
        pollfd p = {lfd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        len = sizeof peer;
        int fd = accept4(lfd, (sockaddr*)&peer, &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) relay_fd = fd;
        else close(fd);
    }
    close(lfd);
    if (relay_fd < 0) {
        snprintf(err_text, err_size, "the loopback end did not connect");
        guard_close();
        return MOSQ_ERR_NO_CONN;
    }
    fcntl(broker_fd, F_SETFL, fcntl(broker_fd, F_GETFL) | O_NONBLOCK);
    int small = 8192;
    setsockopt(relay_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return MOSQ_ERR_SUCCESS;
}

// One pass of the guard's copying; false, with the failure set, when the connection ends.
static bool guard_io(const pollfd& lib_end, const pollfd& broker_end)
{
    char buf[GUARD_BUFFER];
    if (lib_end.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = read(relay_fd, buf, GUARD_BUFFER - to_broker.size());
        if (n > 0) to_broker.append(buf, (size_t)n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    }
    if (broker_end.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = read(broker_fd, buf, GUARD_BUFFER - to_lib.size());
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            char text[160];
            snprintf(text, sizeof text, "the connection ended: %s", n == 0 ? "closed by the broker" : strerror(errno));
            set_failure(text);
            return false;
        }
        if (n > 0) {
            char why[160];
            if (!frame_check((const unsigned char*)buf, (size_t)n, why, sizeof why)) {
                set_failure(why);
                return false;
            }
            to_lib.append(buf, (size_t)n);
        }
    }
    if (!to_broker.empty()) {
        ssize_t n = send(broker_fd, to_broker.data(), to_broker.size(), MSG_NOSIGNAL);
        if (n > 0) to_broker.erase(0, (size_t)n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            char text[160];
            snprintf(text, sizeof text, "the connection ended: %s", strerror(errno));
            set_failure(text);
            return false;
        }
    }
    if (!to_lib.empty()) {
        ssize_t n = send(relay_fd, to_lib.data(), to_lib.size(), MSG_NOSIGNAL);
        if (n > 0) to_lib.erase(0, (size_t)n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return true;
}

static bool apply_settings(mosquitto* m, const plat_mqtt_config& c, char* err, size_t err_size)
{
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    int rc = MOSQ_ERR_SUCCESS;
    if (!c.username.empty()) rc = mosquitto_username_pw_set(m, c.username.c_str(), c.password.empty() ? nullptr : c.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && (!c.cafile.empty() || !c.capath.empty() || c.tls_os_certs)) {
        if (c.tls_os_certs) rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (rc == MOSQ_ERR_SUCCESS && (!c.cafile.empty() || !c.capath.empty() || !c.certfile.empty()))
            rc = mosquitto_tls_set(m, c.cafile.empty() ? nullptr : c.cafile.c_str(), c.capath.empty() ? nullptr : c.capath.c_str(),
                                   c.certfile.empty() ? nullptr : c.certfile.c_str(),
                                   c.keyfile.empty() ? nullptr : c.keyfile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            snprintf(err, err_size, "the TLS files cannot be used: %s", error_text(rc));
            return false;
        }
    }
    if (rc == MOSQ_ERR_SUCCESS && !c.will.topic.empty())
        rc = mosquitto_will_set(m, c.will.topic.c_str(), (int)c.will.payload.size(), c.will.payload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        snprintf(err, err_size, "%s", error_text(rc));
        return false;
    }
    mosquitto_connect_callback_set(m, on_connect);
    mosquitto_publish_callback_set(m, on_publish);
    return true;
}

static bool send_one(const plat_mqtt_message& msg, int qos)
{
    if (backlog >= MQTT_BACKLOG_MAX) return false;
    int mid = 0;
    int rc = mosquitto_publish(mosq, &mid, msg.topic.c_str(), (int)msg.payload.size(), msg.payload.data(), qos, msg.retain);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    backlog++;
    last_mid = mid;
    plat_mqtt_published.fetch_add(1);
    return true;
}

// One pass of the connection: waits up to wait_ms for the socket or a wake-up; false
// when the connection ended.
static bool pump(int wait_ms)
{
    int fd = mosquitto_socket(mosq);
    if (fd < 0) return false;
    bool guarded = broker_fd >= 0;
    pollfd fds[4] = {{fd, (short)(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)), 0},
                     {wake_pipe[0], POLLIN, 0},
                     {guarded ? relay_fd : -1,
                      (short)((to_broker.size() < GUARD_BUFFER ? POLLIN : 0) | (to_lib.empty() ? 0 : POLLOUT)), 0},
                     {guarded ? broker_fd : -1,
                      (short)((to_lib.size() < GUARD_BUFFER ? POLLIN : 0) | (to_broker.empty() ? 0 : POLLOUT)), 0}};
    int r = poll(fds, 4, wait_ms);
    if (r < 0 && errno != EINTR) return false;
    if (fds[1].revents & POLLIN) {
        char buf[64];
        while (read(wake_pipe[0], buf, sizeof buf) > 0) {
        }
    }
    if (guarded && !guard_io(fds[2], fds[3])) return false;
    int rc = MOSQ_ERR_SUCCESS;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(mosq, 1);
    if (rc == MOSQ_ERR_SUCCESS && (fds[0].revents & POLLOUT)) rc = mosquitto_loop_write(mosq, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        char text[160];
        if (connack > 0) snprintf(text, sizeof text, "the broker refused the connection: %s", mosquitto_connack_string(connack));
        else snprintf(text, sizeof text, "the connection ended: %s", rc == MOSQ_ERR_ERRNO && errno == 0 ? "closed by the broker" : error_text(rc));
        set_failure(text);
        return false;
    }
    return true;
}

static bool stop_asked()
{
    std::lock_guard<std::mutex> g(lock);
    return stopping;
}

static void wait_retry()
{
    for (int i = 0; i < MQTT_RETRY_S * 10 && !stop_asked(); i++) {
        pollfd p = {wake_pipe[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[64];
            while (read(wake_pipe[0], buf, sizeof buf) > 0) {
            }
        }
    }
}

static void client_main()
{
    bool first = true;
    // TLS runs end to end between libmosquitto and the broker: nothing to read between.
    bool guard_wanted = config.cafile.empty() && config.capath.empty() && !config.tls_os_certs;
    while (!stop_asked()) {
        connack = -1;
        backlog = 0;
        char text[160] = "";
        int rc;
        if (guard_wanted) {
            rc = guarded_connect(text, sizeof text);
        } else {
            rc = first ? mosquitto_connect(mosq, config.host.c_str(), config.port, MQTT_KEEPALIVE_S) : mosquitto_reconnect(mosq);
            mark_close_on_exec();
            if (rc != MOSQ_ERR_SUCCESS) snprintf(text, sizeof text, "%s", error_text(rc));
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            set_failure(text);
            plat_mqtt_state = MQTT_FAILED;
            wait_retry();
            continue;
        }
        first = false;
        // A small send buffer: a broker that stops reading shows within seconds as a
        // backlog (and messages dropped), not as megabytes vanishing into the kernel.
        int sndbuf = 32768;
        if (mosquitto_socket(mosq) >= 0) setsockopt(mosquitto_socket(mosq), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        if (broker_fd >= 0) {
            // The library's share moves to the broker's socket; its own end stays small.
            sndbuf = 16384;
            setsockopt(broker_fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
            setsockopt(mosquitto_socket(mosq), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        }
        // Until the broker's CONNACK: nothing but the connection's own traffic.
        bool up = true;
        auto t0 = std::chrono::steady_clock::now();
        while (up && connack < 0 && !stop_asked()) {
            up = pump(200);
            if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(MQTT_CONNACK_WAIT_S)) {
                char wait_text[120];
                snprintf(wait_text, sizeof wait_text, "no CONNACK from the broker within %d s of connecting (the broker is silent)",
                         MQTT_CONNACK_WAIT_S);
                set_failure(wait_text);
                up = false;
            }
        }
        if (up && connack > 0) {
            char text[160];
            snprintf(text, sizeof text, "the broker refused the connection: %s", mosquitto_connack_string(connack));
            set_failure(text);
            up = false;
        }
        if (up && connack == 0) {
            plat_mqtt_state = MQTT_CONNECTED;
            {
                std::lock_guard<std::mutex> g(lock);
                birth_changed = true;
                queue.clear(); // what waited was for a connection that is gone: stale
            }
        }
        while (up && !stop_asked()) {
            std::vector<plat_mqtt_message> b;
            std::deque<plat_mqtt_message> q;
            {
                std::lock_guard<std::mutex> g(lock);
                if (birth_changed) b = birth;
                birth_changed = false;
                q.swap(queue);
            }
            for (const auto& m : b)
                if (!send_one(m, 1)) plat_mqtt_dropped.fetch_add(1);
            for (const auto& m : q)
                if (!send_one(m, 0)) plat_mqtt_dropped.fetch_add(1);
            up = pump(1000);
        }
        if (!up) {
            mosquitto_disconnect(mosq);
            guard_close();
            plat_mqtt_state = MQTT_FAILED;
            if (!stop_asked()) wait_retry();
        }
    }
    // The end: the last words (offline) while still connected, then a clean goodbye,
    // which tells the broker not to send the will.
    if (plat_mqtt_state == MQTT_CONNECTED) {
        plat_mqtt_message last;
        bool have;
        {
            std::lock_guard<std::mutex> g(lock);
            have = have_last_words;
            last = last_words;
        }
        last_acked = !have;
        if (have) {
            backlog = 0;
            if (!send_one(last, 1)) last_acked = true;
        }
        auto t0 = std::chrono::steady_clock::now();
        while (!last_acked && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2))
            if (!pump(100)) break;
        mosquitto_disconnect(mosq);
        for (int i = 0; i < 5 && mosquitto_want_write(mosq); i++) pump(100);
        guard_flush_and_close();
    }
    guard_close();
    std::lock_guard<std::mutex> g(lock);
    finished = true;
    finished_cv.notify_all();
}

bool plat_mqtt_check(const plat_mqtt_config& cfg, char* err, size_t err_size)
{
    if (!lib_ready) {
        mosquitto_lib_init();
        lib_ready = true;
    }
    mosquitto* m = mosquitto_new(nullptr, true, nullptr);
    mark_close_on_exec();
    if (!m) {
        snprintf(err, err_size, "%s", strerror(errno));
        return false;
    }
    bool ok = apply_settings(m, cfg, err, err_size);
    mosquitto_destroy(m);
    return ok;
}

bool plat_mqtt_start(const plat_mqtt_config& cfg, char* err, size_t err_size)
{
    if (!lib_ready) {
        mosquitto_lib_init();
        lib_ready = true;
    }
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        snprintf(err, err_size, "%s", strerror(errno));
        return false;
    }
    config = cfg;
    mosq = mosquitto_new(cfg.client_id.empty() ? nullptr : cfg.client_id.c_str(), true, nullptr);
    mark_close_on_exec();
    if (!mosq) {
        snprintf(err, err_size, "%s", strerror(errno));
        return false;
    }
    if (!apply_settings(mosq, cfg, err, err_size)) {
        mosquitto_destroy(mosq);
        mosq = nullptr;
        return false;
    }
    {
        std::lock_guard<std::mutex> g(lock);
        stopping = finished = false;
        have_last_words = false;
        failure[0] = 0;
    }
    plat_mqtt_state = MQTT_CONNECTING;
    client = std::thread(client_main);
    return true;
}

static void wake()
{
    if (wake_pipe[1] < 0) return;
    char c = 1;
    ssize_t w = write(wake_pipe[1], &c, 1);
    (void)w;
}

void plat_mqtt_set_birth(const std::vector<plat_mqtt_message>& msgs)
{
    {
        std::lock_guard<std::mutex> g(lock);
        birth = msgs;
        birth_changed = true;
    }
    wake();
}

bool plat_mqtt_publish(const std::string& topic, const std::string& payload, bool retain)
{
    if (plat_mqtt_state != MQTT_CONNECTED) {
        plat_mqtt_dropped.fetch_add(1);
        return false;
    }
    {
        std::lock_guard<std::mutex> g(lock);
        if ((int)queue.size() >= MQTT_QUEUE_MAX) {
            plat_mqtt_dropped.fetch_add(1);
            return false;
        }
        queue.push_back({topic, payload, retain});
    }
    wake();
    return true;
}

void plat_mqtt_stop(const plat_mqtt_message* last)
{
    if (!client.joinable()) return;
    {
        std::unique_lock<std::mutex> g(lock);
        stopping = true;
        if (last) {
            last_words = *last;
            have_last_words = true;
        }
    }
    wake();
    bool done;
    {
        std::unique_lock<std::mutex> g(lock);
        // A connection attempt to a host that does not answer may take the system's
        // time-out: the end does not wait for it.
        done = finished_cv.wait_for(g, std::chrono::seconds(4), [] { return finished; });
    }
    if (!done) {
        client.detach();
        return;
    }
    client.join();
    mosquitto_destroy(mosq);
    mosq = nullptr;
    close(wake_pipe[0]);
    close(wake_pipe[1]);
    wake_pipe[0] = wake_pipe[1] = -1;
    std::lock_guard<std::mutex> g(lock);
    queue.clear();
    birth.clear();
}
