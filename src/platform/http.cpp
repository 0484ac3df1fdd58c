#include "platform/http.h"
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <microhttpd.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

std::atomic<unsigned long> plat_http_requests;
std::atomic<unsigned long> plat_http_cut;

namespace {
using steady = std::chrono::steady_clock;

// Each connection's progress: a request head must arrive whole within the deadline,
// else a client trickling bytes could keep its connection (and one of the limited
// slots) for ever; the library's own time-out only looks at idleness.
struct conn_track {
    int fd;
    steady::time_point since; // connection start, or the end of its last request
    bool head_seen;           // the current request's head has arrived
    bool cut;
};
} // namespace

static MHD_Daemon* daemon_ptr;
static plat_http_handler handler_fn;
static std::thread server;
static std::atomic<bool> server_stop;
static int wake_pipe[2] = {-1, -1};
static std::list<conn_track> tracks; // touched by the server thread only

static void on_connection(void*, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code)
{
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        tracks.push_back({info ? info->connect_fd : -1, steady::now(), false, false});
        *socket_context = &tracks.back();
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *socket_context) {
        conn_track* t = (conn_track*)*socket_context;
        tracks.remove_if([t](const conn_track& x) { return &x == t; });
        *socket_context = nullptr;
    }
}

static conn_track* track_of(MHD_Connection* c)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? (conn_track*)info->socket_context : nullptr;
}

static void on_completed(void*, MHD_Connection* c, void**, MHD_RequestTerminationCode)
{
    if (conn_track* t = track_of(c)) {
        t->head_seen = false;
        t->since = steady::now();
    }
}

static MHD_Result collect_arg(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    auto* args = (std::vector<std::pair<std::string, std::string>>*)cls;
    if (args->size() < 64) args->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

// "gzip" among the codings of an Accept-Encoding header, and not refused with q=0.
static bool takes_gzip(const char* accept)
{
    if (!accept) return false;
    const char* p = strstr(accept, "gzip");
    if (!p) return false;
    const char* end = strchr(p, ',');
    std::string item(p, end ? end : p + strlen(p));
    size_t q = item.find("q=");
    return q == std::string::npos || strtod(item.c_str() + q + 2, nullptr) > 0.0;
}

static MHD_Result on_request(void*, MHD_Connection* c, const char* url, const char* method, const char*,
                             const char*, size_t* upload_size, void** req_cls)
{
    if (conn_track* t = track_of(c)) t->head_seen = true;
    // A body is never wanted: answer on the first call and let the library drop the rest.
    (void)upload_size;
    if (*req_cls == nullptr) *req_cls = (void*)1;
    plat_http_request req{method, url, MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Host"),
                          takes_gzip(MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Accept-Encoding")), {}};
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collect_arg, &req.args);
    plat_http_reply reply;
    handler_fn(req, &reply);
    MHD_Response* r = MHD_create_response_from_buffer(reply.body.size(), (void*)reply.body.data(),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", reply.content_type);
    MHD_add_response_header(r, "Cache-Control", "no-store");
    // Nothing of the console's may be sniffed into another type, framed by another
    // site's page, or load anything from elsewhere.
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "X-Frame-Options", "DENY");
    MHD_add_response_header(r, "Content-Security-Policy",
                            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                            "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    if (reply.gzipped) MHD_add_response_header(r, "Content-Encoding", "gzip");
    MHD_add_response_header(r, "Vary", "Accept-Encoding");
    if (reply.allow) MHD_add_response_header(r, "Allow", reply.allow);
    MHD_Result q = MHD_queue_response(c, (unsigned)reply.status, r);
    MHD_destroy_response(r);
    plat_http_requests.fetch_add(1);
    return q;
}

static void cut_slow_heads()
{
    auto now = steady::now();
    for (conn_track& t : tracks) {
        if (t.head_seen || t.cut || t.fd < 0) continue;
        if (now - t.since > std::chrono::milliseconds(HTTP_REQUEST_DEADLINE_MS)) {
            // The library sees the end of the stream and closes the connection itself.
            shutdown(t.fd, SHUT_RDWR);
            t.cut = true;
            plat_http_cut.fetch_add(1);
        }
    }
}

static void server_main()
{
    while (!server_stop.load()) {
        fd_set rs, ws, es;
        FD_ZERO(&rs);
        FD_ZERO(&ws);
        FD_ZERO(&es);
        MHD_socket max_fd = 0;
        MHD_get_fdset(daemon_ptr, &rs, &ws, &es, &max_fd);
        FD_SET(wake_pipe[0], &rs);
        if (wake_pipe[0] > max_fd) max_fd = wake_pipe[0];
        long wait_ms = tracks.empty() ? 60000 : 250;
        MHD_UNSIGNED_LONG_LONG lib_ms;
        if (MHD_get_timeout(daemon_ptr, &lib_ms) == MHD_YES && (long long)lib_ms < wait_ms) wait_ms = (long)lib_ms;
        timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
        int r = select(max_fd + 1, &rs, &ws, &es, &tv);
        if (r < 0 && errno != EINTR) break;
        if (r < 0) continue;
        if (FD_ISSET(wake_pipe[0], &rs)) {
            char buf[16];
            while (read(wake_pipe[0], buf, sizeof buf) > 0) {
            }
        }
        MHD_run_from_select(daemon_ptr, &rs, &ws, &es);
        cut_slow_heads();
    }
}

bool plat_http_start(int listen_fd, plat_http_handler handler, char* err, size_t err_size)
{
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        snprintf(err, err_size, "%s", strerror(errno));
        return false;
    }
    handler_fn = handler;
    // Single-threaded inside: the handler and the connection tracks need no locks.
    daemon_ptr = MHD_start_daemon(0, 0, nullptr, nullptr, on_request, nullptr,
                                  MHD_OPTION_LISTEN_SOCKET, (MHD_socket)listen_fd,
                                  MHD_OPTION_CONNECTION_LIMIT, (unsigned)HTTP_MAX_CONNECTIONS,
                                  MHD_OPTION_CONNECTION_TIMEOUT, (unsigned)HTTP_IDLE_TIMEOUT_S,
                                  MHD_OPTION_CONNECTION_MEMORY_LIMIT, HTTP_REQUEST_MEMORY,
                                  MHD_OPTION_NOTIFY_CONNECTION, on_connection, nullptr,
                                  MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr, MHD_OPTION_END);
    if (!daemon_ptr) {
        snprintf(err, err_size, "the HTTP server could not start");
        close(wake_pipe[0]);
        close(wake_pipe[1]);
        wake_pipe[0] = wake_pipe[1] = -1;
        return false;
    }
    server_stop = false;
    server = std::thread(server_main);
    return true;
}

void plat_http_stop()
{
    if (!daemon_ptr) return;
    server_stop = true;
    char c = 1;
    ssize_t w = write(wake_pipe[1], &c, 1);
    (void)w;
    if (server.joinable()) server.join();
    MHD_stop_daemon(daemon_ptr); // closes the listening socket too
    daemon_ptr = nullptr;
    tracks.clear();
    close(wake_pipe[0]);
    close(wake_pipe[1]);
    wake_pipe[0] = wake_pipe[1] = -1;
}
