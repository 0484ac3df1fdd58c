#include "platform/net/http.h"
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <map>
#include <microhttpd.h>
#include <netinet/in.h>
#include <mutex>
#include <zlib.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

std::atomic<unsigned long> plat_http_requests;
std::atomic<unsigned long> plat_http_cut;
std::atomic<unsigned long> plat_http_streams;
std::atomic<unsigned long> plat_http_streams_dropped;
std::atomic<unsigned long> plat_http_streams_refused;
std::atomic<unsigned long> plat_http_streams_ended;
std::atomic<int> plat_http_stream_life_s{3600};

namespace {
using steady = std::chrono::steady_clock;

// Each connection's progress: a request head must arrive whole within the deadline,
// else a client trickling bytes could keep its connection (and one of the limited
// slots) for ever; the library's own time-out only looks at idleness.
struct sse_stream;
struct conn_track {
    int fd;
    steady::time_point since; // connection start, or the end of its last request
    bool head_seen;           // the current request's head has arrived
    bool cut;
    sse_stream* stream;       // the stream this connection carries, if any
};

// One Server-Sent Events client. `pending` and `dropped` are guarded by streams_lock;
// the rest belongs to the server's thread.
struct sse_stream {
    MHD_Connection* conn;     // null once the connection closed
    std::string pending;      // bytes not yet handed to the library
    bool dropped = false;     // fell too far behind: to be cut
    bool suspended = false;   // waiting for more to send
    bool ending = false;      // its life is over: end it cleanly
    std::string address;      // the client's address, without its port
    steady::time_point born;  // when it began
};
} // namespace

static std::mutex streams_lock;
static std::list<sse_stream*> streams; // guarded by streams_lock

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
        tracks.push_back({info ? info->connect_fd : -1, steady::now(), false, false, nullptr});
        *socket_context = &tracks.back();
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *socket_context) {
        conn_track* t = (conn_track*)*socket_context;
        if (t->stream) {
            std::lock_guard<std::mutex> lock(streams_lock);
            t->stream->conn = nullptr;
        }
        tracks.remove_if([t](const conn_track& x) { return &x == t; });
        *socket_context = nullptr;
    }
}

static conn_track* track_of(MHD_Connection* c)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? (conn_track*)info->socket_context : nullptr;
}

static void on_completed(void*, MHD_Connection* c, void**, MHD_RequestTerminationCode code)
{
    if (conn_track* t = track_of(c)) {
        // A stream whose client read nothing for the idle time-out was dropped too.
        if (t->stream && code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED) plat_http_streams_dropped.fetch_add(1);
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

// gzip of a body (the format browsers take with Content-Encoding: gzip).
static bool gzip_of(const std::string& in, std::string* out)
{
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    out->resize(deflateBound(&z, in.size()) + 32);
    z.next_in = (Bytef*)in.data();
    z.avail_in = (uInt)in.size();
    z.next_out = (Bytef*)out->data();
    z.avail_out = (uInt)out->size();
    int r = deflate(&z, Z_FINISH);
    out->resize(z.total_out);
    deflateEnd(&z);
    return r == Z_STREAM_END;
}

// Compressed forms of fixed bodies, by their text (server thread only).
static std::map<std::string, std::string> gzip_kept;

static ssize_t stream_read(void* cls, uint64_t, char* buf, size_t max)
{
    sse_stream* s = (sse_stream*)cls;
    std::lock_guard<std::mutex> lock(streams_lock);
    if (s->dropped) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (s->pending.empty() && s->ending) return MHD_CONTENT_READER_END_OF_STREAM;
    if (s->pending.empty()) {
        // Nothing to send: the connection waits, out of the library's loop, until
        // plat_http_publish gives more (returning 0 alone would spin).
        s->suspended = true;
        MHD_suspend_connection(s->conn);
        return 0;
    }
    size_t n = s->pending.size() < max ? s->pending.size() : max;
    memcpy(buf, s->pending.data(), n);
    s->pending.erase(0, n);
    return (ssize_t)n;
}

static void stream_free(void* cls)
{
    sse_stream* s = (sse_stream*)cls;
    {
        std::lock_guard<std::mutex> lock(streams_lock);
        streams.remove(s);
    }
    for (conn_track& t : tracks)
        if (t.stream == s) t.stream = nullptr;
    plat_http_streams.fetch_sub(1);
    delete s;
}

void plat_http_publish(const std::string& text)
{
    bool any = false;
    {
        std::lock_guard<std::mutex> lock(streams_lock);
        for (sse_stream* s : streams) {
            if (s->dropped) continue;
            if (s->pending.size() + text.size() > HTTP_STREAM_BACKLOG) {
                s->dropped = true;
                s->pending.clear();
                plat_http_streams_dropped.fetch_add(1);
            } else {
                s->pending += text;
            }
            any = true;
        }
    }
    if (any && wake_pipe[1] >= 0) {
        char c = 1;
        ssize_t w = write(wake_pipe[1], &c, 1);
        (void)w;
    }
}

// Server thread: streams with something to send (or to end) go back into the loop;
// a dropped one's socket is shut, so the library closes it even if it cannot write.
static void service_streams()
{
    std::lock_guard<std::mutex> lock(streams_lock);
    auto now = steady::now();
    for (sse_stream* s : streams) {
        if (!s->conn) continue;
        if (!s->ending && !s->dropped && now - s->born >= std::chrono::seconds(plat_http_stream_life_s.load())) {
            s->ending = true;
            plat_http_streams_ended.fetch_add(1);
            // A clean end, not the reset a dropped stream gets: the client reconnects.
            conn_track* t = track_of(s->conn);
            linger normal = {0, 0};
            if (t && t->fd >= 0) setsockopt(t->fd, SOL_SOCKET, SO_LINGER, &normal, sizeof normal);
        }
        if (s->dropped) {
            conn_track* t = track_of(s->conn);
            if (t && !t->cut && t->fd >= 0) {
                shutdown(t->fd, SHUT_RDWR);
                t->cut = true;
            }
        }
        if (s->suspended && (s->dropped || s->ending || !s->pending.empty())) {
            s->suspended = false;
            MHD_resume_connection(s->conn);
        }
    }
}

// Before the library decodes it: whether the path or the query holds a %00, after which
// the decoded C strings would end. The answer is the request's first context.
enum { URI_SEEN = 1, URI_NUL_PATH = 2, URI_NUL_QUERY = 4 };
static void* on_uri(void*, const char* uri, MHD_Connection*)
{
    uintptr_t flags = URI_SEEN;
    const char* query = uri ? strchr(uri, '?') : nullptr;
    for (const char* p = uri ? strstr(uri, "%00") : nullptr; p; p = strstr(p + 1, "%00"))
        flags |= query && p > query ? URI_NUL_QUERY : URI_NUL_PATH;
    return (void*)flags;
}

// The client's address without its port: streams are counted by it.
static std::string address_of(MHD_Connection* c)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return "";
    const sockaddr* sa = info->client_addr;
    if (sa->sa_family == AF_INET) {
        const sockaddr_in* in = (const sockaddr_in*)sa;
        return std::string((const char*)&in->sin_addr, sizeof in->sin_addr);
    }
    if (sa->sa_family == AF_INET6) {
        const sockaddr_in6* in6 = (const sockaddr_in6*)sa;
        return std::string((const char*)&in6->sin6_addr, sizeof in6->sin6_addr);
    }
    return "";
}

static MHD_Result on_request(void*, MHD_Connection* c, const char* url, const char* method, const char*,
                             const char*, size_t* upload_size, void** req_cls)
{
    if (conn_track* t = track_of(c)) t->head_seen = true;
    // A body is never wanted: answer on the first call and let the library drop the rest.
    (void)upload_size;
    if (*req_cls == nullptr) *req_cls = (void*)(uintptr_t)URI_SEEN;
    uintptr_t uri_flags = (uintptr_t)*req_cls;
    plat_http_request req{method, url, MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Host"),
                          takes_gzip(MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Accept-Encoding")),
                          (uri_flags & URI_NUL_PATH) != 0, (uri_flags & URI_NUL_QUERY) != 0, {}};
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collect_arg, &req.args);
    plat_http_reply reply;
    handler_fn(req, &reply);
    MHD_Response* r = nullptr;
    bool gzipped = false;
    bool close_after = false;
    std::string address;
    if (reply.stream && reply.status == 200) {
        address = address_of(c);
        int all = 0, theirs = 0;
        {
            std::lock_guard<std::mutex> lock(streams_lock);
            for (const sse_stream* s : streams) {
                if (!s->conn || s->dropped) continue;
                all++;
                theirs += s->address == address;
            }
        }
        if (all >= HTTP_MAX_STREAMS || theirs >= HTTP_STREAMS_PER_CLIENT) {
            reply.stream = false;
            reply.status = 503;
            reply.content_type = "text/plain; charset=utf-8";
            reply.body = all >= HTTP_MAX_STREAMS ? "too many live streams open; try again later\n"
                                                 : "too many live streams open from this address\n";
            close_after = true;
            plat_http_streams_refused.fetch_add(1);
        }
    }
    if (reply.stream && reply.status == 200) {
        sse_stream* st = new sse_stream;
        st->conn = c;
        st->pending = reply.body;
        st->address = address;
        st->born = steady::now();
        r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16384, stream_read, st, stream_free);
        if (!r) {
            delete st;
            return MHD_NO;
        }
        {
            std::lock_guard<std::mutex> lock(streams_lock);
            streams.push_back(st);
        }
        if (conn_track* t = track_of(c)) {
            t->stream = st;
            // A small send buffer: a client that stops reading shows within seconds as a
            // backlog, instead of megabytes vanishing into an auto-tuned buffer.
            int size = 16384;
            // A stream only ends when it is dropped or the console stops: closed with a
            // reset, so a client that stopped reading learns it at once instead of the
            // end waiting behind the bytes it never took.
            linger abort_close = {1, 0};
            if (t->fd >= 0) {
                setsockopt(t->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
                setsockopt(t->fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
            }
        }
        plat_http_streams.fetch_add(1);
    } else {
        const std::string* body = &reply.body;
        std::string packed;
        if (req.gzip_ok && reply.body.size() >= HTTP_GZIP_MIN) {
            if (reply.fixed_body) {
                auto it = gzip_kept.find(reply.body);
                if (it == gzip_kept.end() && gzip_of(reply.body, &packed))
                    it = gzip_kept.emplace(reply.body, packed).first;
                if (it != gzip_kept.end()) {
                    body = &it->second;
                    gzipped = true;
                }
            } else if (gzip_of(reply.body, &packed)) {
                body = &packed;
                gzipped = true;
            }
        }
        r = MHD_create_response_from_buffer(body->size(), (void*)body->data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!r) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", reply.content_type);
    MHD_add_response_header(r, "Cache-Control", "no-store");
    // Nothing of the console's may be sniffed into another type, framed by another
    // site's page, or load anything from elsewhere.
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "X-Frame-Options", "DENY");
    // The one inline style the charts cannot do without is allowed by its hash: the
    // style attribute dygraphs measures its legend's em width with ("margin: 0;
    // padding: 0 0 0 1em; border: 0;"). Scripts stay the page's own files.
    MHD_add_response_header(r, "Content-Security-Policy",
                            "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-hashes' "
                            "'sha256-MJyOH6fkfzWPCLv2CfAAYjOtxkqoLBYZsmiMyy1D4sc='; img-src 'self'; "
                            "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    if (gzipped) MHD_add_response_header(r, "Content-Encoding", "gzip");
    MHD_add_response_header(r, "Vary", "Accept-Encoding");
    if (reply.allow) MHD_add_response_header(r, "Allow", reply.allow);
    if (close_after) {
        // The refused client's connection is not kept idle in a slot the others need.
        MHD_add_response_header(r, "Retry-After", "10");
        MHD_add_response_header(r, "Connection", "close");
    }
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
        service_streams();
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
        service_streams();
    }
    // The library refuses to stop with connections suspended: every stream ends, is
    // resumed and is seen once more before the daemon stops.
    {
        std::lock_guard<std::mutex> lock(streams_lock);
        for (sse_stream* s : streams) s->dropped = true;
    }
    service_streams();
    MHD_run(daemon_ptr);
}

bool plat_http_start(int listen_fd, plat_http_handler handler, char* err, size_t err_size)
{
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        snprintf(err, err_size, "%s", strerror(errno));
        return false;
    }
    handler_fn = handler;
    // Single-threaded inside: the handler and the connection tracks need no locks.
    daemon_ptr = MHD_start_daemon(MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, on_request, nullptr,
                                  MHD_OPTION_LISTEN_SOCKET, (MHD_socket)listen_fd,
                                  MHD_OPTION_CONNECTION_LIMIT, (unsigned)HTTP_MAX_CONNECTIONS,
                                  MHD_OPTION_CONNECTION_TIMEOUT, (unsigned)HTTP_IDLE_TIMEOUT_S,
                                  MHD_OPTION_CONNECTION_MEMORY_LIMIT, HTTP_REQUEST_MEMORY,
                                  MHD_OPTION_NOTIFY_CONNECTION, on_connection, nullptr,
                                  MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr,
                                  MHD_OPTION_URI_LOG_CALLBACK, on_uri, nullptr, MHD_OPTION_END);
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
    gzip_kept.clear();
    close(wake_pipe[0]);
    close(wake_pipe[1]);
    wake_pipe[0] = wake_pipe[1] = -1;
}
