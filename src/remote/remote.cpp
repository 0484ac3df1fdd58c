// The unattended services at run time: the once-a-second documents, the event
// program's queue, the web server's handler and the requests it hands to the main
// thread (the screen and the history are read where they are drawn).
#include "remote/remote.h"
#include "link/com.h"
#include "logs/log.h"
#include "platform/display.h"
#include "platform/event.h"
#include "platform/http.h"
#include "platform/net.h"
#include "platform/serial.h"
#include "platform/share.h"
#include "platform/snapshot.h"
#include "platform/spawn.h"
#include "receiver/rcvr_state.h"
#include "screen/video.h"
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <unistd.h>
#include <vector>

char status_path[256];
char http_host[128];
int http_port;
char event_program[256];
char share_host[128];
int share_port;
uint32_t events_dropped;
uint32_t event_failures;
uint32_t status_failures;
uint32_t status_writes;

using steady = std::chrono::steady_clock;

static bool started;                      // remote_start ran and something is on
static uint32_t seen_packets;             // packet_count at the last look
static steady::time_point last_packet_at; // when packet_count last moved
static bool packet_seen;
static bool sample_pending;               // a supplemental timing report came since the last documents
static steady::time_point last_docs_at;
static bool docs_made;
static bool status_fail_reported;

// The latest documents, for the web server's thread.
static std::mutex docs_mutex;
static std::string status_doc, metrics_doc;
// The last history document, for the hours asked; made again once the second's
// documents are new (docs_serial), so many clients cost the main thread one history a
// second, not one each. Under docs_mutex.
static uint64_t docs_serial;
static uint64_t history_serial;
static double history_hours;
static std::string history_doc;

// A request of the web server's thread run by the main thread.
static std::mutex job_mutex;
static std::condition_variable job_cv;
static std::function<void()>* job;        // guarded by job_mutex
static bool job_done;
static bool jobs_closed;                  // stopping: nothing more is run

// The event program's queue.
static int child_pid = -1;
static std::deque<std::string> events_waiting;
static bool event_fail_reported;

double report_age_s()
{
    if (!packet_seen) return -1;
    return std::chrono::duration<double>(steady::now() - last_packet_at).count();
}

bool parse_endpoint(const char* spec, char* host, size_t host_size, int* port)
{
    const char* colon = nullptr;
    std::string h;
    if (spec[0] == '[') {
        const char* close = strchr(spec, ']');
        if (!close || close[1] != ':') return false;
        h.assign(spec + 1, close);
        colon = close + 1;
    } else {
        colon = strrchr(spec, ':');
        if (colon) {
            h.assign(spec, colon);
            if (h.find(':') != std::string::npos) return false; // IPv6 needs its brackets
        }
    }
    const char* digits = colon ? colon + 1 : spec;
    if (!*digits) return false;
    char* end;
    long p = strtol(digits, &end, 10);
    if (*end || p < 1 || p > 65535) return false;
    if (colon && h.empty()) return false;
    if (h.empty()) h = "127.0.0.1";
    if (h.size() >= host_size) return false;
    snprintf(host, host_size, "%s", h.c_str());
    *port = (int)p;
    return true;
}

// Messages go where a person or the service's journal sees them, never over a terminal screen.
static void note(const char* text)
{
    if (presenter != SHOW_TERMINAL) fprintf(stderr, "quorvel: %s\n", text);
}

// ---- The status file

static void write_status_file(const std::string& doc)
{
    char tmp[300];
    snprintf(tmp, sizeof tmp, "%s.tmp%d", status_path, (int)getpid());
    int why = 0;
    FILE* f = fopen(tmp, "we");
    if (!f) {
        why = errno;
    } else {
        bool ok = fwrite(doc.data(), 1, doc.size(), f) == doc.size();
        if (!ok) why = errno;
        if (fclose(f) != 0 && ok) {
            ok = false;
            why = errno;
        }
        // The rename makes the new document appear whole: a reader never sees half of one.
        if (ok && rename(tmp, status_path) != 0) {
            ok = false;
            why = errno;
        }
        if (!ok) unlink(tmp);
        if (ok) {
            status_fail_reported = false;
            return;
        }
    }
    status_failures++;
    if (!status_fail_reported) {
        status_fail_reported = true;
        char text[400];
        snprintf(text, sizeof text, "cannot write the status file %s: %s (retried each second)", status_path,
                 strerror(why ? why : EIO));
        note(text);
    }
}

static void make_docs()
{
    std::string doc = status_json();
    status_writes++;
    if (status_path[0]) write_status_file(doc);
    if (http_port) {
        std::string m = metrics_text();
        std::lock_guard<std::mutex> lock(docs_mutex);
        status_doc.swap(doc);
        metrics_doc.swap(m);
        docs_serial++;
    }
}

// ---- The event program

static void start_child(const std::string& text)
{
    char err[160];
    child_pid = plat_spawn(event_program, text.c_str(), presenter == SHOW_TERMINAL, err, sizeof err);
    if (child_pid > 0) return;
    child_pid = -1;
    event_failures++;
    if (!event_fail_reported) {
        event_fail_reported = true;
        // Once, on the log status row where a person looks for the log's troubles.
        vidstr(5, 38, LRED, "Event prog FAILED");
        char line[512];
        snprintf(line, sizeof line, "cannot run the event program %s: %s", event_program, err);
        note(line);
    }
}

static void queue_event(const std::string& text)
{
    if (child_pid > 0) {
        if ((int)events_waiting.size() >= EVENTS_WAITING_MAX) {
            events_dropped++;
            return;
        }
        events_waiting.push_back(text);
        return;
    }
    start_child(text);
}

void remote_event(const char* text)
{
    if (!event_program[0]) return;
    // Each "#!" line is one event; its text is what follows the mark.
    const char* p = text;
    while (*p) {
        const char* end = strchr(p, '\n');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len >= 2 && p[0] == '#' && p[1] == '!') {
            std::string line(p + 2, len - 2);
            size_t a = line.find_first_not_of(' ');
            line = a == std::string::npos ? "" : line.substr(a);
            while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
            queue_event(line);
        }
        p += len;
        if (*p == '\n') p++;
    }
}

static void service_child()
{
    while (child_pid > 0 && plat_child_ended(child_pid)) {
        child_pid = -1;
        while (child_pid < 0 && !events_waiting.empty()) {
            std::string next = events_waiting.front();
            events_waiting.pop_front();
            start_child(next);
        }
    }
}

// ---- The web server

static bool run_on_main(std::function<void()> fn)
{
    std::unique_lock<std::mutex> lock(job_mutex);
    if (jobs_closed) return false;
    job = &fn;
    job_done = false;
    plat_wake();
    // A main thread busy in a long operation answers late; the client gets 503 then.
    bool done = job_cv.wait_for(lock, std::chrono::seconds(3), [] { return job_done || jobs_closed; }) && job_done;
    job = nullptr;
    return done;
}

static void run_job()
{
    std::lock_guard<std::mutex> lock(job_mutex);
    if (!job || job_done) return;
    (*job)();
    job_done = true;
    job_cv.notify_all();
}

static void unavailable(plat_http_reply* r)
{
    r->status = 503;
    r->body = "busy\n";
}

static void handle(const plat_http_request& req, plat_http_reply* reply)
{
    if (strcmp(req.method, "GET") != 0 && strcmp(req.method, "HEAD") != 0) {
        reply->status = 405;
        reply->allow = "GET, HEAD";
        reply->body = "read-only\n";
        return;
    }
    std::string path = req.path;
    if (path == "/" || path == "/index.html") {
        reply->content_type = "text/html; charset=utf-8";
        reply->body = status_page_html;
    } else if (path == "/status.json" || path == "/metrics") {
        bool metrics = path == "/metrics";
        {
            std::lock_guard<std::mutex> lock(docs_mutex);
            reply->body = metrics ? metrics_doc : status_doc;
        }
        if (reply->body.empty() &&
            !run_on_main([&] { reply->body = metrics ? metrics_text() : status_json(); })) {
            unavailable(reply);
            return;
        }
        reply->content_type = metrics ? "text/plain; version=0.0.4; charset=utf-8" : "application/json";
    } else if (path == "/screen.png") {
        std::vector<uint8_t> pixels;
        int w = 0, h = 0;
        bool got = run_on_main([&] {
            if (!surf_pixels) return;
            render_text_page();
            w = surf_width;
            h = surf_height;
            pixels.assign(surf_pixels, surf_pixels + (size_t)w * h);
        });
        if (!got) {
            unavailable(reply);
            return;
        }
        // Encoded here, off the main thread.
        if (pixels.empty() || !png_of_pixels(pixels.data(), w, h, &reply->body)) {
            reply->status = 500;
            reply->body = "no screen\n";
            return;
        }
        reply->content_type = "image/png";
    } else if (path == "/history.json") {
        std::string h = req.arg(req.ctx, "hours");
        double hours = 1.0;
        if (!h.empty()) {
            char* end;
            hours = strtod(h.c_str(), &end);
            if (*end || !(hours > 0.0) || hours > 24.0 * 366) {
                reply->status = 400;
                reply->body = "hours: a number of hours, more than 0\n";
                return;
            }
        }
        uint64_t serial;
        {
            std::lock_guard<std::mutex> lock(docs_mutex);
            serial = docs_serial;
            if (history_serial == serial && serial != 0 && history_hours == hours) reply->body = history_doc;
        }
        if (reply->body.empty()) {
            if (!run_on_main([&] { reply->body = history_json(hours); })) {
                unavailable(reply);
                return;
            }
            std::lock_guard<std::mutex> lock(docs_mutex);
            history_serial = serial;
            history_hours = hours;
            history_doc = reply->body;
        }
        reply->content_type = "application/json";
    } else {
        reply->status = 404;
        reply->body = "not found\n";
    }
}

// ---- Start, the main loop's share, stop

static void share_bytes(const uint8_t* b, size_t n) { plat_share_feed(b, n); }

static bool listen_on(const char* what, const char* host, int port, int* fd)
{
    char err[160];
    *fd = plat_listen_tcp(host, port, err, sizeof err);
    if (*fd >= 0) return true;
    const char* fmt = strchr(host, ':') ? "*** ERROR: %s cannot listen on [%s]:%d: %s\n" : "*** ERROR: %s cannot listen on %s:%d: %s\n";
    printf(fmt, what, host, port, err);
    fflush(stdout);
    return false;
}

static int http_fd = -1, share_fd = -1; // bound, not yet served

bool remote_start()
{
    if (http_port && !listen_on("--http", http_host, http_port, &http_fd)) return false;
    if (share_port && !listen_on("--share", share_host, share_port, &share_fd)) {
        plat_close_fd(http_fd);
        http_fd = -1;
        return false;
    }
    return true;
}

bool remote_run()
{
    char err[160];
    if (http_fd >= 0 && !plat_http_start(http_fd, handle, err, sizeof err)) {
        snprintf(err, sizeof err, "the web server could not start");
        note(err);
        plat_close_fd(http_fd);
    }
    http_fd = -1;
    if (share_fd >= 0) {
        if (plat_share_start(share_fd, err, sizeof err)) {
            plat_serial_rx_hook = share_bytes;
        } else {
            note("the sharing server could not start");
            plat_close_fd(share_fd);
        }
    }
    share_fd = -1;
    if (event_program[0]) log_event_hook = remote_event;
    com_wait_hook = remote_poll;
    started = status_path[0] || http_port || share_port || event_program[0];
    std::lock_guard<std::mutex> lock(job_mutex);
    jobs_closed = false;
    return true;
}

void remote_poll()
{
    if (!started) return;
    auto now = steady::now();
    if (packet_count != seen_packets) {
        seen_packets = packet_count;
        last_packet_at = now;
        packet_seen = true;
        // One packet per pass: the one just decoded.
        if (msg_id == 0x8F && subcode == 0xAC) sample_pending = true;
    }
    if (status_path[0] || http_port) {
        double since = std::chrono::duration<double>(now - last_docs_at).count();
        // After the second's reports; once a second without them when the receiver is silent.
        if (!docs_made || (sample_pending && since >= 0.5) || since >= 1.5) {
            make_docs();
            docs_made = true;
            last_docs_at = now;
            sample_pending = false;
        }
    }
    if (http_port) run_job();
    if (child_pid > 0) service_child();
}

static void stop_servers()
{
    if (!started) return;
    plat_serial_rx_hook = nullptr;
    if (log_event_hook == remote_event) log_event_hook = nullptr;
    if (com_wait_hook == remote_poll) com_wait_hook = nullptr;
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        jobs_closed = true;
        job_cv.notify_all();
    }
    plat_share_stop();
    plat_http_stop();
    started = false;
}

void remote_stop() { stop_servers(); }

void remote_shutdown_lines()
{
    if (events_dropped) printf("*** %lu EVENTS NOT RUN (too many waiting)\n", (unsigned long)events_dropped);
    if (event_failures) printf("*** %lu EVENTS FAILED TO RUN\n", (unsigned long)event_failures);
    // Behind a program that hangs, events wait; those the end leaves waiting are said too.
    if (!events_waiting.empty())
        printf("*** %lu EVENTS NOT RUN (still waiting at exit)\n", (unsigned long)events_waiting.size());
    if (plat_share_dropped.load()) printf("%lu share clients dropped for falling behind\n", plat_share_dropped.load());
}

void reset_remote()
{
    stop_servers();
    status_path[0] = 0;
    http_host[0] = share_host[0] = 0;
    http_port = share_port = 0;
    event_program[0] = 0;
    events_dropped = event_failures = status_failures = status_writes = 0;
    plat_share_dropped = 0;
    seen_packets = 0;
    packet_seen = sample_pending = docs_made = status_fail_reported = event_fail_reported = false;
    child_pid = -1;
    events_waiting.clear();
    std::lock_guard<std::mutex> lock(docs_mutex);
    status_doc.clear();
    metrics_doc.clear();
    history_doc.clear();
    docs_serial = history_serial = 0;
}
