// The unattended services at run time: the once-a-second documents, the event
// program's queue, the web server's handler and the requests it hands to the main
// thread (the screen and the history are read where they are drawn).
#include "remote/remote.h"
#include "remote/metrics.h"
#include "remote/mqtt.h"
#include "link/com.h"
#include "logs/log.h"
#include "platform/display/display.h"
#include "platform/os/event.h"
#include "platform/os/files.h"
#include "platform/net/http.h"
#include "platform/net/net.h"
#include "platform/line/serial.h"
#include "platform/net/share.h"
#include "platform/display/snapshot.h"
#include "platform/os/spawn.h"
#include "receiver/rcvr_state.h"
#include "screen/video.h"
#include "stats/adev.h"
#include "queues/queues.h"
#include "frame/settings.h"
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
static uint32_t seen_samples;             // supplemental_count at the last look
static steady::time_point last_packet_at; // when packet_count last moved
static bool packet_seen;
static bool sample_pending;               // a supplemental timing report came since the last documents
static steady::time_point last_docs_at;
static bool docs_made;
static bool status_fail_reported;

// The latest documents and the last events, for the web server's thread.
static std::mutex docs_mutex;
static std::string status_doc, status_line, satellites_doc, metrics_doc;
static std::deque<std::string> events_kept; // event_json lines, oldest first, at most EVENTS_KEPT

// A request of the web server's thread run by the main thread.
static std::mutex job_mutex;
static std::condition_variable job_cv;
static std::function<bool()>* job;        // guarded by job_mutex; true = done
static bool job_done;
static bool jobs_closed;                  // stopping: nothing more is run

// The event program's queue. One event: its text and what the environment tells
// about it, taken when it happened (it may wait while an earlier one runs).
struct pending_event {
    std::string text;
    event_kind kind;
    std::string host_utc;      // ISO 8601 with Z
    std::string receiver_time; // the receiver's date and time and its scale; "" before a valid time
};

static int child_pid = -1;
static std::deque<pending_event> events_waiting;
static bool event_fail_reported;
static int child_ended_at_exit; // plat_end_child's answer for a program still running at exit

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
    int why = 0;
    if (plat_replace_file(status_path, doc.data(), doc.size(), &why)) {
        status_fail_reported = false;
        return;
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

static bool stream_published;          // a status went out on the live stream
static uint32_t last_stream_tow;        // seconds, time of week of the last one
static steady::time_point last_stream_at; // when it went out
static const double STREAM_REPEAT_S = 5; // s, a silent receiver's status again after this

static void make_docs()
{
    std::string doc, line, sats;
    status_docs(&doc, &line, &sats);
    status_writes++;
    // The server's documents first: a client that saw the file's new second then finds
    // at least that second on the server.
    if (http_port) {
        std::string m = metrics_text();
        {
            std::lock_guard<std::mutex> lock(docs_mutex);
            status_doc = doc;
            metrics_doc.swap(m);
            satellites_doc.swap(sats);
            status_line = line;
        }
        // The live stream gets each second once: a document made again while the
        // second's reports wait (or the receiver is silent) is not a new second, and
        // goes out only as a keep-alive every few seconds.
        double since_pub = std::chrono::duration<double>(steady::now() - last_stream_at).count();
        if (!stream_published || tow != last_stream_tow || since_pub >= STREAM_REPEAT_S) {
            plat_http_publish("event: status\ndata: " + line + "\n\n");
            stream_published = true;
            last_stream_tow = tow;
            last_stream_at = steady::now();
        }
    }
    if (status_path[0]) write_status_file(doc);
    mqtt_second(line);
}

// ---- The events the page shows

static void keep_event(const std::string& text)
{
    char when[48], utc[32];
    snprintf(when, sizeof when, "%04u-%02u-%02u %02u:%02u:%02u %s", time_year % 10000u, time_month % 100u,
             time_day % 100u, time_hour % 100u, time_min % 100u, time_sec % 100u, (time_flags & 0x01) ? "UTC" : "GPS");
    time_t now = time(nullptr);
    tm u;
    gmtime_r(&now, &u);
    strftime(utc, sizeof utc, "%Y-%m-%dT%H:%M:%SZ", &u);
    std::string line = event_json(text.c_str(), when, utc);
    {
        std::lock_guard<std::mutex> lock(docs_mutex);
        events_kept.push_back(line);
        while ((int)events_kept.size() > EVENTS_KEPT) events_kept.pop_front();
    }
    plat_http_publish("event: event\ndata: " + line + "\n\n");
}

// ---- The event program

static void start_child(const pending_event& ev)
{
    char err[160];
    std::string vars[4] = {"QUORVEL_EVENT=" + ev.text, std::string("QUORVEL_KIND=") + event_kind_name(ev.kind),
                           "QUORVEL_UTC=" + ev.host_utc, "QUORVEL_RECEIVER_TIME=" + ev.receiver_time};
    const char* env[5] = {vars[0].c_str(), vars[1].c_str(), vars[2].c_str(), vars[3].c_str(), nullptr};
    child_pid = plat_spawn(event_program, ev.text.c_str(), env, presenter == SHOW_TERMINAL, err, sizeof err);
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

static void queue_event(const pending_event& ev)
{
    if (child_pid > 0) {
        if ((int)events_waiting.size() >= EVENTS_WAITING_MAX) {
            events_dropped++;
            return;
        }
        events_waiting.push_back(ev);
        return;
    }
    start_child(ev);
}

std::string event_host_utc()
{
    time_t now = time(nullptr);
    tm utc;
    gmtime_r(&now, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return stamp;
}

std::string event_receiver_time()
{
    if (!time_valid) return "";
    char t[48];
    snprintf(t, sizeof t, "%04u-%02u-%02uT%02u:%02u:%02u %s", (unsigned)time_year, (unsigned)time_month,
             (unsigned)time_day, (unsigned)time_hour, (unsigned)time_min, (unsigned)time_sec,
             (time_flags & 1) ? "UTC" : "GPS");
    return t;
}

void remote_event(const char* text, event_kind kind)
{
    if (!event_program[0] && !http_port && !mqtt_on()) return;
    std::string host_utc = event_host_utc(), receiver_time = event_receiver_time();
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
            if (http_port) keep_event(line);
            if (mqtt_on()) mqtt_event(event_json(line.c_str(), receiver_time.c_str(), host_utc.c_str()));
            if (event_program[0]) queue_event({line, kind, host_utc, receiver_time});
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
            pending_event next = events_waiting.front();
            events_waiting.pop_front();
            start_child(next);
        }
    }
}

// ---- The web server

// Runs step on the main thread once per pass of its loop until it returns true (each
// call a slice of about a millisecond at most); false when the main thread did not
// finish it within timeout_ms (busy in a long operation) or the console is stopping.
static bool run_steps_on_main(const std::function<bool()>& step, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(job_mutex);
    if (jobs_closed) return false;
    std::function<bool()> fn = step;
    job = &fn;
    job_done = false;
    plat_wake();
    bool done = job_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [] { return job_done || jobs_closed; }) && job_done;
    job = nullptr;
    return done;
}

// A main-thread task done in one piece; the client gets 503 when it waited 3 s.
static bool run_on_main(const std::function<void()>& fn)
{
    return run_steps_on_main([&] {
        fn();
        return true;
    }, 3000);
}

static void run_job()
{
    std::lock_guard<std::mutex> lock(job_mutex);
    if (!job || job_done) return;
    if ((*job)()) {
        job_done = true;
        job_cv.notify_all();
    } else {
        plat_wake(); // the next slice on the next pass, without waiting for a packet
    }
}

static void unavailable(plat_http_reply* r)
{
    r->status = 503;
    r->body = "busy\n";
}

// dygraphs, read from the Debian package when the server starts.
static std::string dygraph_js, dygraph_css;
static const char* const dygraph_dir = "/usr/share/javascript/dygraphs/";

static std::string read_whole(const std::string& path)
{
    std::string s;
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return s;
    char buf[65536];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, k);
    fclose(f);
    return s;
}

static void refuse(plat_http_reply* r, int status, const std::string& why)
{
    r->status = status;
    r->content_type = "text/plain; charset=utf-8";
    r->body = why + "\n";
}

// A number in a query is plain decimal digits, nothing else ("0x10", " 1", "1e3", "+1"
// are not numbers), from lo to hi.
bool query_number(const std::string& text, long long lo, long long hi, long long* value)
{
    if (text.empty() || text.size() > 15) return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return false;
    *value = v;
    return true;
}

static bool is_loopback_name(const std::string& h)
{
    return h == "localhost" || h == "::1" || h == "[::1]" || h.rfind("127.", 0) == 0;
}

// Bound to loopback, the server answers only a Host that names loopback (with our port,
// or none): a page elsewhere whose name was rebound to 127.0.0.1 gets nothing.
bool host_allowed(const char* host_header, const char* bound_host, int port)
{
    if (!is_loopback_name(bound_host)) return true;
    if (!host_header) return true; // an HTTP/1.0 client of this machine; browsers always send one
    std::string h = host_header, name = h;
    size_t colon = h.rfind(':');
    size_t bracket = h.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        long long p;
        if (!query_number(h.substr(colon + 1), 1, 65535, &p) || p != port) return false;
        name = h.substr(0, colon);
    }
    for (char& c : name) c = (char)tolower((unsigned char)c);
    return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

// /history.json: ?hours=H (the first form: means), or ?span=SECONDS&steps=N (min, max
// and mean per step). The entries are read by the main thread in slices.
static void history_query(const plat_http_request& req, plat_http_reply* reply)
{
    long long hours = 0, span = 0, steps = 0;
    for (const auto& a : req.args) {
        long long* into = a.first == "hours" ? &hours : a.first == "span" ? &span : a.first == "steps" ? &steps : nullptr;
        if (!into) {
            refuse(reply, 400, "unknown parameter " + a.first + ": hours, or span and steps, are taken");
            return;
        }
        if (*into) {
            refuse(reply, 400, a.first + " given twice");
            return;
        }
        if (into == &hours && !query_number(a.second, 1, 24 * 366, into)) {
            refuse(reply, 400, "hours: a whole number of hours from 1 to 8784");
            return;
        }
        if (into == &span && !query_number(a.second, 1, history_span_max_s, into)) {
            refuse(reply, 400, "span: a whole number of seconds from 1 to 31622400");
            return;
        }
        if (into == &steps && !query_number(a.second, 1, history_steps_max, into)) {
            refuse(reply, 400, "steps: a whole number from 1 to 2000");
            return;
        }
    }
    if (hours && (span || steps)) {
        refuse(reply, 400, "hours, or span and steps: not both");
        return;
    }
    bool first_form = span == 0 && steps == 0;
    if (first_form && hours == 0) hours = 1;
    if (!first_form && span == 0) span = 3600;
    if (!first_form && steps == 0) steps = 500;
    history_read h;
    bool begun = false;
    bool got = run_steps_on_main([&] {
        if (!begun) {
            begun = true;
            history_begin(&h, first_form ? hours * 3600 : span, first_form ? 360 : (int32_t)steps);
        }
        return history_slice(&h, 1.0);
    }, 20000);
    if (!got || h.failed) {
        unavailable(reply);
        return;
    }
    // Written here, off the main thread.
    reply->body = first_form ? history_doc_hours(h, (double)hours) : history_doc(h);
    reply->content_type = "application/json";
}

// /phase.csv?series=pps&span=S: the last S seconds (all held without span) of the PPS
// history as phase with MJD time tags, for quorvel-stats and the offline tools.
static void phase_query(const plat_http_request& req, plat_http_reply* reply)
{
    long long span = 0;
    for (size_t i = 0; i < req.args.size(); i++) {
        const auto& a = req.args[i];
        for (size_t k = 0; k < i; k++)
            if (req.args[k].first == a.first) return refuse(reply, 400, a.first + " given twice");
        if (a.first == "series") {
            if (a.second != "pps") return refuse(reply, 400, "series: pps (the phase record)");
        } else if (a.first == "span") {
            if (!query_number(a.second, 1, history_span_max_s, &span))
                return refuse(reply, 400, "span: a whole number of seconds from 1 to 31622400");
        } else {
            return refuse(reply, 400, "unknown parameter " + a.first + ": series and span are taken");
        }
    }
    phase_read p;
    bool begun = false;
    bool got = run_steps_on_main([&] {
        if (!begun) {
            begun = true;
            phase_begin(&p, span);
        }
        return phase_slice(&p, 1.0);
    }, 20000);
    if (!got || p.failed) return unavailable(reply);
    reply->body = phase_csv(p); // written here, off the main thread
    reply->content_type = "text/csv; charset=utf-8";
}

// /deviations.json?series=pps|osc&type=adev|hdev|mdev|tdev&overlap=0|1: the series is
// copied by the main thread in slices, the table computed here with the code of the
// screen's tables and the log's blocks.
static void deviations_query(const plat_http_request& req, plat_http_reply* reply)
{
    int series = 1, type = 0, overlap = 1;
    static const char* const types[4] = {"adev", "hdev", "mdev", "tdev"};
    for (size_t i = 0; i < req.args.size(); i++) {
        const auto& a = req.args[i];
        for (size_t k = 0; k < i; k++)
            if (req.args[k].first == a.first) return refuse(reply, 400, a.first + " given twice");
        if (a.first == "series") {
            if (a.second != "pps" && a.second != "osc") return refuse(reply, 400, "series: pps or osc");
            series = a.second == "pps";
        } else if (a.first == "type") {
            type = -1;
            for (int k = 0; k < 4; k++)
                if (a.second == types[k]) type = k;
            if (type < 0) return refuse(reply, 400, "type: adev, hdev, mdev or tdev");
        } else if (a.first == "overlap") {
            if (a.second != "0" && a.second != "1") return refuse(reply, 400, "overlap: 0 or 1");
            overlap = a.second == "1";
        } else {
            return refuse(reply, 400, "unknown parameter " + a.first + ": series, type and overlap are taken");
        }
    }
    int dev_id = type * 2 + series;
    std::vector<float> x;
    int32_t total = -1, done = 0, out_seen = 0, count_seen = 0, period = 1;
    bool failed = false;
    bool got = run_steps_on_main([&] {
        if (total < 0) {
            total = adev_q_count > 0 ? adev_q_count : 0;
            period = adev_period;
            x.resize((size_t)total);
            out_seen = adev_q_out;
            count_seen = adev_q_count;
        }
        // Samples the full ring dropped since the last slice move our place; a queue
        // started afresh ends the copy.
        int32_t gone = adev_q_size > 0 ? (int32_t)(((int64_t)adev_q_out - out_seen + adev_q_size) % adev_q_size) : 0;
        if (adev_q_count + gone < count_seen || (done < total && done - gone < 0)) {
            failed = true;
            return true;
        }
        out_seen = adev_q_out;
        count_seen = adev_q_count;
        int32_t from = done - gone; // the next sample's index from the oldest, now
        int32_t chunk = total - done < 262144 ? total - done : 262144;
        copy_dev_series(dev_id, from, chunk, x.data() + done);
        done += chunk;
        return done >= total;
    }, 10000);
    if (!got || failed) return unavailable(reply);
    dev_table t;
    calc_dev_table(dev_id, overlap, x.data(), total, period, &t);
    reply->body = deviations_json(t, total, period);
    reply->content_type = "application/json";
}

static void handle(const plat_http_request& req, plat_http_reply* reply)
{
    if (!host_allowed(req.host, http_host, http_port)) {
        refuse(reply, 421, "this server answers only to localhost, 127.0.0.1 or [::1]");
        return;
    }
    if (strcmp(req.method, "GET") != 0 && strcmp(req.method, "HEAD") != 0) {
        reply->status = 405;
        reply->allow = "GET, HEAD";
        reply->body = "read-only\n";
        return;
    }
    // A %00 would end the decoded text early: the rest of the name or value is not ignored silently.
    if (req.nul_in_path) return refuse(reply, 404, "not found");
    if (req.nul_in_query) return refuse(reply, 400, "a query may not hold %00");
    std::string path = req.path;
    if (path == "/" || path == "/index.html") {
        std::string doc;
        std::vector<std::string> events;
        {
            std::lock_guard<std::mutex> lock(docs_mutex);
            doc = status_doc;
            events.assign(events_kept.begin(), events_kept.end());
        }
        reply->content_type = "text/html; charset=utf-8";
        reply->body = page_html(doc, events); // rendered here, off the main thread
    } else if (path == "/page.js" || path == "/page.css" || path == "/dygraph.min.js" || path == "/dygraph.min.css") {
        bool js = path.back() == 's' && path[path.size() - 2] == 'j';
        reply->content_type = js ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8";
        reply->body = path == "/page.js" ? status_page_js : path == "/page.css" ? status_page_css : js ? dygraph_js : dygraph_css;
        reply->fixed_body = true;
        if (reply->body.empty()) return refuse(reply, 404, "the charts' script is missing: install libjs-dygraphs");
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
        history_query(req, reply);
    } else if (path == "/phase.csv") {
        phase_query(req, reply);
    } else if (path == "/deviations.json") {
        deviations_query(req, reply);
    } else if (path == "/satellites.json" || path == "/events.json") {
        if (!req.args.empty()) return refuse(reply, 400, "no parameters are taken");
        bool sats = path == "/satellites.json";
        {
            std::lock_guard<std::mutex> lock(docs_mutex);
            if (sats) {
                reply->body = satellites_doc;
            } else {
                reply->body = "{\"events\":[";
                for (size_t i = 0; i < events_kept.size(); i++) reply->body += (i ? "," : "") + events_kept[i];
                reply->body += "]}\n";
            }
        }
        if (reply->body.empty()) return unavailable(reply);
        reply->content_type = "application/json";
    } else if (path == "/events") {
        if (!req.args.empty()) return refuse(reply, 400, "no parameters are taken");
        reply->content_type = "text/event-stream";
        if (strcmp(req.method, "HEAD") == 0) return;
        // The stream starts with the status of the moment; a page reconnects by itself
        // 2 s after the console went away.
        std::lock_guard<std::mutex> lock(docs_mutex);
        reply->stream = true;
        reply->body = "retry: 2000\n\n";
        if (!status_line.empty()) reply->body += "event: status\ndata: " + status_line + "\n\n";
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
    char why[80];
    // The status file is replaced by a regular file each second: whatever else is there
    // (a device, a FIFO, a link to somewhere) is refused now rather than replaced.
    if (status_path[0] && !plat_regular_or_absent(status_path, why, sizeof why)) {
        printf("*** ERROR: Cannot write the status file %s: %s.\n", status_path, why);
        fflush(stdout);
        return false;
    }
    if (!mqtt_start()) return false;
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
    if (http_fd >= 0 && dygraph_js.empty()) {
        dygraph_js = read_whole(std::string(dygraph_dir) + "dygraph.min.js");
        dygraph_css = read_whole(std::string(dygraph_dir) + "dygraph.min.css");
        if (dygraph_js.empty()) note("no charts on the web page: /usr/share/javascript/dygraphs/dygraph.min.js is missing (libjs-dygraphs)");
    }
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
    if (event_program[0] || http_port || mqtt_on()) log_event_hook = remote_event;
    com_wait_hook = remote_poll;
    started = status_path[0] || http_port || share_port || event_program[0] || mqtt_on();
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
    }
    // The second's sample once its report has been read to the end. This also runs as
    // the line's wait hook inside a packet, counted when it began: the packet just
    // counted may be a supplemental report whose sub-code has not come yet.
    if (supplemental_count != seen_samples) {
        seen_samples = supplemental_count;
        sample_pending = true;
    }
    mqtt_poll();
    if (status_path[0] || http_port || mqtt_on()) {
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
    mqtt_stop();
    started = false;
}

// A program still running when the console ends must not outlive it.
static void end_child()
{
    if (child_pid > 0) child_ended_at_exit = plat_end_child(child_pid, 2000);
    child_pid = -1;
}

void remote_stop()
{
    stop_servers();
    end_child();
}

void remote_shutdown_lines()
{
    if (events_dropped) printf("*** %lu EVENTS NOT RUN (too many waiting)\n", (unsigned long)events_dropped);
    if (event_failures) printf("*** %lu EVENTS FAILED TO RUN\n", (unsigned long)event_failures);
    if (child_ended_at_exit == 1) printf("*** EVENT PROGRAM STILL RUNNING AT EXIT: ENDED (SIGTERM)\n");
    if (child_ended_at_exit == 2) printf("*** EVENT PROGRAM STILL RUNNING AT EXIT: KILLED AFTER 2 SECONDS\n");
    // Behind a program that hangs, events wait; those the end leaves waiting are said too.
    if (!events_waiting.empty())
        printf("*** %lu EVENTS NOT RUN (still waiting at exit)\n", (unsigned long)events_waiting.size());
    if (plat_share_dropped.load()) printf("%lu share clients dropped for falling behind\n", plat_share_dropped.load());
}

void reset_remote()
{
    stop_servers();
    stream_published = false;
    last_stream_tow = 0;
    reset_metrics();
    reset_mqtt();
    status_path[0] = 0;
    http_host[0] = share_host[0] = 0;
    http_port = share_port = 0;
    event_program[0] = 0;
    events_dropped = event_failures = status_failures = status_writes = 0;
    plat_share_dropped = 0;
    plat_http_streams_dropped = 0;
    plat_http_streams_refused = 0;
    plat_http_streams_ended = 0;
    seen_packets = seen_samples = 0;
    packet_seen = sample_pending = docs_made = status_fail_reported = event_fail_reported = false;
    end_child();
    child_ended_at_exit = 0;
    events_waiting.clear();
    std::lock_guard<std::mutex> lock(docs_mutex);
    status_doc.clear();
    status_line.clear();
    satellites_doc.clear();
    metrics_doc.clear();
    events_kept.clear();
}
